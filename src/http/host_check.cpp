/*
 * Parses Host and Origin header values into canonical host names and decides whether a request is
 * addressed to this Studio. Names are lower-cased and lose a trailing dot; IPv4 text is rewritten
 * in inet_ntop's form, and an IPv4-mapped IPv6 address becomes plain IPv4, so that equal hosts
 * compare equal as strings. judge_origin compares an Origin's host and port with the Host
 * header's. AllowedHosts accepts loopback, a fixed set of names, and the machine's addresses,
 * which it lists again through a callback, under a mutex, when the list is old or when a lookup
 * misses.
 */
#include "http/host_check.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "text/ascii.hpp"

namespace olv::http {

namespace {

bool host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The five-digit limit keeps value from overflowing before the 65535 check, which then refuses
  // values such as 99999.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string ipv4_text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &a, buf, sizeof buf) ? std::string(buf) : std::string();
}

// The canonical text of an IPv6 address (IPv4-mapped ones as IPv4), or "" when it is none.
std::string ipv6_canonical(std::string_view text) {
  const std::string s(text);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) != 1) return {};
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    in_addr a4{};
    std::memcpy(&a4, a6.s6_addr + 12, 4);
    return ipv4_text(a4);
  }
  char buf[INET6_ADDRSTRLEN];
  return ::inet_ntop(AF_INET6, &a6, buf, sizeof buf) ? std::string(buf) : std::string();
}

// A host name or dotted IPv4 address (no brackets, no port) in canonical form, or "".
std::string name_canonical(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return {};
  for (char c : name)
    if (!host_name_char(c)) return {};
  std::string lower = text::ascii_lower(name);
  in_addr a4{};
  // Text that inet_pton reads as IPv4 is written back in inet_ntop's form; any other valid name
  // stays lower-cased as it is.
  if (::inet_pton(AF_INET, lower.c_str(), &a4) == 1) return ipv4_text(a4);
  return lower;
}

}  // namespace

std::optional<HostAndPort> parse_host_header(std::string_view value) {
  value = text::trim_blanks(value);
  if (value.empty()) return std::nullopt;
  HostAndPort out;
  std::string_view rest;
  // For example, "[::1]:8080" gives the name "::1" and port 8080; anything after ']' must be empty
  // or ":" followed by a port.
  if (value.front() == '[') {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.name = ipv6_canonical(value.substr(1, close - 1));
    rest = value.substr(close + 1);
  } else {
    const auto colon = value.find(':');
    if (colon != std::string_view::npos && value.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;  // an IPv6 address must be in brackets
    out.name = name_canonical(value.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (out.name.empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    // A bare trailing colon, as in "studio:", gives an empty port text, which parse_port refuses,
    // so the whole value is refused.
    out.port = parse_port(rest.substr(1));
    if (!out.port) return std::nullopt;
  }
  return out;
}

std::string canonical_host_name(std::string_view name) {
  name = text::trim_blanks(name);
  if (!name.empty() && name.front() == '[' && name.back() == ']')
    return ipv6_canonical(name.substr(1, name.size() - 2));
  // Unlike a Host header, bare text with a colon is read as IPv6 here, so a setting may list ::1
  // without brackets.
  if (name.find(':') != std::string_view::npos) return ipv6_canonical(name);
  return name_canonical(name);
}

bool is_loopback_host(std::string_view name) {
  if (name == "localhost" || name == "::1") return true;
  in_addr a4{};
  const std::string s(name);
  return ::inet_pton(AF_INET, s.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

OriginVerdict judge_origin(std::optional<std::string_view> origin, std::string_view host_header) {
  if (!origin) return OriginVerdict::None;
  std::string_view o = text::trim_blanks(*origin);
  std::uint16_t default_port = 0;
  for (auto [scheme, port] : {std::pair{std::string_view("http://"), std::uint16_t{80}},
                              std::pair{std::string_view("https://"), std::uint16_t{443}}}) {
    // The scheme is matched ignoring case and must be followed by something; "null", or any other
    // scheme, gives OtherSite.
    if (o.size() > scheme.size() && text::iequals(o.substr(0, scheme.size()), scheme)) {
      o.remove_prefix(scheme.size());
      default_port = port;
      break;
    }
  }
  if (default_port == 0) return OriginVerdict::OtherSite;
  if (!o.empty() && o.back() == '/') o.remove_suffix(1);
  const auto from = parse_host_header(o);
  const auto to = parse_host_header(host_header);
  if (!from || !to) return OriginVerdict::OtherSite;
  if (from->name != to->name) return OriginVerdict::OtherSite;
  return from->port.value_or(default_port) == to->port.value_or(default_port)
             ? OriginVerdict::SameSite
             : OriginVerdict::OtherSite;
}

// A null value gives an empty list; entries that do not canonicalise, such as blank ones, are
// dropped.
std::vector<std::string> parse_allowed_hosts(const char* value) {
  std::vector<std::string> out;
  if (!value) return out;
  std::string_view rest(value);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string name = canonical_host_name(rest.substr(0, comma));
    if (!name.empty()) out.push_back(name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

AllowedHosts::AllowedHosts(Settings settings) : settings_(std::move(settings)) {
  // names_ is filled only here and never changes afterwards, so allows reads it without the lock.
  for (const auto& n : settings_.names)
    if (auto c = canonical_host_name(n); !c.empty()) names_.insert(std::move(c));
}

// The caller must hold mutex_. listed_at_ is moved forward even when there is no callback or it
// throws, so a failing lister is tried again no sooner than the intervals allow.
void AllowedHosts::relist_locked(Clock::time_point now) {
  listed_at_ = now;
  if (!settings_.list_addresses) return;
  std::vector<std::string> listed;
  try {
    listed = settings_.list_addresses();
  } catch (const std::exception&) {
    return;  // keep the last known addresses
  }
  // Clearing happens only after a successful listing, so an address that has gone stops being
  // accepted at the next listing.
  addresses_.clear();
  for (const auto& a : listed)
    if (auto c = canonical_host_name(a); !c.empty()) addresses_.insert(std::move(c));
}

bool AllowedHosts::allows(std::string_view host_header, Clock::time_point now) {
  const auto host = parse_host_header(host_header);
  if (!host) return false;
  // Loopback and fixed names are accepted without taking the lock.
  if (is_loopback_host(host->name) || names_.contains(host->name)) return true;
  std::lock_guard lock(mutex_);
  // After this line listed_at_ is always set, which the dereference below relies on.
  if (!listed_at_ || now - *listed_at_ >= settings_.refresh_after) relist_locked(now);
  if (addresses_.contains(host->name)) return true;
  // With the defaults, a miss on a listing 3 s old lists again, while a miss on one 0.5 s old is
  // refused without listing; so misses cause at most one listing per recheck_on_miss.
  if (now - *listed_at_ >= settings_.recheck_on_miss) {
    relist_locked(now);
    return addresses_.contains(host->name);
  }
  return false;
}

std::set<std::string> AllowedHosts::snapshot() const {
  std::lock_guard lock(mutex_);
  // Returns the union of the fixed names and the addresses last listed, copied under the lock.
  std::set<std::string> all(names_.begin(), names_.end());
  all.insert(addresses_.begin(), addresses_.end());
  return all;
}

}  // namespace olv::http
