/*
 * Collects network facts about this Linux machine: the IPv4 addresses grouped by adapter, every
 * local IPv4 and IPv6 address, the host name, the Wi-Fi network name of an adapter, and one likely
 * local address. The adapter and address lists each walk a single getifaddrs snapshot. The Wi-Fi
 * name comes from running "iw dev <adapter> link" through run_command and parsing its text with
 * ssid_from_report. best_guess_local_address tries routing lookups first, then resolving the
 * machine's own host name, and falls back to loopback.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/net_adapters.hpp"
#include "platform/run_command.hpp"

namespace olv::platform {

namespace {

// The buffer is zero-filled, so the returned text is empty rather than garbage if inet_ntop fails.
std::string dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// Adapters that the kernel marks as Wi-Fi carry a "wireless" folder in sysfs.
bool is_wireless(const std::string& name) {
  // The error_code overload makes a missing or unreadable sysfs entry count as "not wireless"
  // instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path("/sys/class/net") / name / "wireless", ec);
}

// Returns the local IPv4 address the kernel would use to reach host:port. It yields nullopt when
// there is no socket or no route, or when the kernel left the source unspecified. The one-second
// timeouts bound any blocking on the socket.
std::optional<std::string> source_address_towards(const char* host, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host, &target.sin_addr);
  std::optional<std::string> result;
  // Connecting a datagram socket only picks the route and the source address; nothing is sent.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_addr.s_addr != htonl(INADDR_ANY))
      result = dotted(local.sin_addr);
  }
  ::close(fd);
  return result;
}

// Resolves the machine's own host name and returns the first IPv4 result only. The size passed to
// gethostname is one less than the buffer, so the zero-filled last byte always terminates the
// name.
std::optional<std::string> own_host_address() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  std::string text = dotted(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
  ::freeaddrinfo(found);
  return text;
}

bool is_blank_char(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Adapters come out in the order in which their first IPv4 address appears. Entries without an
// address, without a name, or of another family are skipped, so an adapter with only IPv6
// addresses is not listed. Throws PlatformError when the snapshot cannot be taken.
std::vector<NetAdapter> list_net_adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    throw PlatformError(std::string("could not list network adapters: ") + std::strerror(errno));
  std::vector<NetAdapter> adapters;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
    std::string name = entry->ifa_name;
    // An alias label ("eth0:1") names an address of its adapter, not an adapter of its own.
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    // Linear search by name. For example, "eth0" and "eth0:1" both land in one "eth0" adapter, and
    // that adapter collects both addresses.
    auto it = std::find_if(adapters.begin(), adapters.end(),
                           [&](const NetAdapter& a) { return a.name == name; });
    if (it == adapters.end()) {
      adapters.push_back({name, {}, is_wireless(name)});
      it = std::prev(adapters.end());
    }
    std::string ip = dotted(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
    // An address already recorded for the adapter is not added twice.
    if (std::find(it->ipv4.begin(), it->ipv4.end(), ip) == it->ipv4.end())
      it->ipv4.push_back(std::move(ip));
  }
  ::freeifaddrs(list);
  return adapters;
}

// Unlike list_net_adapters, this keeps both IPv4 and IPv6 and does no de-duplication. Entries of
// any other family leave the text empty and are dropped.
std::vector<std::string> list_local_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    throw PlatformError(std::string("could not list network addresses: ") + std::strerror(errno));
  std::vector<std::string> out;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ifa_addr->sa_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                  sizeof text);
    else if (entry->ifa_addr->sa_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr,
                  text, sizeof text);
    if (text[0] != '\0') out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

std::string machine_host_name() {
  char host[256] = {};
  // An empty string means the host name could not be read.
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

// Scans the report line by line and returns the trimmed value of the first line whose first word
// is "SSID" followed by optional blanks and a colon. For example, "\tSSID: home net " gives "home
// net", while "SSIDX: a" is skipped. The "<=" lets a last line without a newline be read, and
// after that line pos passes the size and ends the loop.
std::optional<std::string> ssid_from_report(std::string_view report) {
  std::size_t pos = 0;
  while (pos <= report.size()) {
    std::size_t end = report.find('\n', pos);
    if (end == std::string_view::npos) end = report.size();
    std::string_view line = report.substr(pos, end - pos);
    pos = end + 1;
    std::size_t i = 0;
    while (i < line.size() && is_blank_char(line[i])) ++i;
    if (line.substr(i, 4) != "SSID") continue;
    i += 4;
    while (i < line.size() && is_blank_char(line[i])) ++i;
    if (i >= line.size() || line[i] != ':') continue;
    ++i;
    std::string_view value = line.substr(i);
    while (!value.empty() && is_blank_char(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_blank_char(value.back())) value.remove_suffix(1);
    // A line of the form "SSID:" with nothing after the colon does not end the search; later lines
    // are still tried.
    if (value.empty()) continue;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> current_wifi_name(const std::string& adapter,
                                             std::chrono::milliseconds timeout) {
  // A command that fails to start, times out or exits non-zero all give nullopt, the same as
  // having no network.
  auto result = run_command({"iw", "dev", adapter, "link"}, timeout);
  if (!result || result->exit_code != 0) return std::nullopt;
  return ssid_from_report(result->output);
}

std::string best_guess_local_address() {
  // Each fixed peer is asked in turn which source address the kernel would route from. Nothing is
  // sent to them.
  for (auto [host, port] : {std::pair{"192.168.8.1", 80}, std::pair{"8.8.8.8", 80}})
    if (auto ip = source_address_towards(host, port)) return *ip;
  if (auto ip = own_host_address()) return *ip;
  // Loopback is the last resort, so the function always returns some address.
  return "127.0.0.1";
}

}  // namespace olv::platform
