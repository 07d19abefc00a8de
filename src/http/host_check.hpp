// Which requests the Studio serves at all, judged from their Host and Origin headers before any
// route sees them.
//
// The Studio has no login: anything on the venue network may use it.  A web page of some other
// site must not, though, even when its browser runs on the venue network: a foreign Origin gets
// no cross-origin allowance and is refused, and a Host that is none of the Studio's own names
// (a page that rebound its own name to the Studio's address) is refused as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace olv::http {

// The name and port of a Host header value ("name", "name:port", "[v6]:port").  The name is
// lower-cased without a trailing dot, an address in its canonical text form (an IPv6 address
// without brackets, an IPv4-mapped one as IPv4).  nullopt for an empty or malformed value.
struct HostAndPort {
  std::string name;
  std::optional<std::uint16_t> port;
};
std::optional<HostAndPort> parse_host_header(std::string_view value);

// The canonical form of a host name or address as parse_host_header gives it ("" when it is
// not one).
std::string canonical_host_name(std::string_view name);

// localhost, 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view canonical_name);

enum class OriginVerdict {
  None,       // no Origin: a headset, a tool, a same-origin navigation
  SameSite,   // the page was served by this Studio under the name the request addresses
  OtherSite,  // anything else, "null" included
};
// Judges an Origin header against the request's Host: the same site when the Origin is http
// or https with the same host name and the same port (the scheme's default when absent).
OriginVerdict judge_origin(std::optional<std::string_view> origin, std::string_view host_header);

// The names listed in a setting such as OLVANTA_ALLOWED_HOSTS: comma-separated, blanks
// around each ignored, in canonical form; empty entries dropped.
std::vector<std::string> parse_allowed_hosts(const char* value);

// The host names this Studio answers to: loopback, fixed names (the machine's host name, its
// .local name, the advertised name, the configured ones) and the addresses of the machine's
// adapters, listed afresh when they may have changed.  Thread-safe.
class AllowedHosts {
 public:
  using Clock = std::chrono::steady_clock;
  struct Settings {
    std::vector<std::string> names;  // any form; kept canonical
    // The machine's current addresses (any family); unset: none.
    std::function<std::vector<std::string>()> list_addresses;
    // Addresses are listed again when older than this, and on a miss when older than
    // `recheck_on_miss` (an address the machine just gained is accepted at once).
    std::chrono::milliseconds refresh_after{5000};
    std::chrono::milliseconds recheck_on_miss{1000};
  };
  explicit AllowedHosts(Settings settings);

  // Whether a request with this Host header value is for this Studio.
  bool allows(std::string_view host_header, Clock::time_point now = Clock::now());
  // The names and addresses accepted now (tests, diagnostics).
  std::set<std::string> snapshot() const;

 private:
  void relist_locked(Clock::time_point now);

  Settings settings_;
  std::set<std::string, std::less<>> names_;
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> addresses_;
  std::optional<Clock::time_point> listed_at_;
};

}  // namespace olv::http
