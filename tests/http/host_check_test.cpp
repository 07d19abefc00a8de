// Which Host and Origin headers reach the routes: the Studio's own names and addresses, pages of
// its own site, and nothing a page of another site or a rebound name could send.
#include "http/host_check.hpp"

#include <gtest/gtest.h>

namespace olv::http {
namespace {

using namespace std::chrono_literals;

// parse_host_header trims, lower-cases and drops a trailing dot. It strips IPv6 brackets and gives
// addresses their short form, and an IPv4-mapped IPv6 address comes back as plain IPv4. The port
// is nullopt when none is written. 99999 is refused because it exceeds 65535, and so are an empty
// port, letters after the port, "@", "/" and a lone dot.
TEST(HostCheck, HostHeadersParseIntoCanonicalNameAndPort) {
  struct Case {
    const char* header;
    std::optional<std::string> name;  // nullopt: refused as malformed
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"127.0.0.1:8765", "127.0.0.1", 8765},
      {"Studio.Example.", "studio.example", std::nullopt},
      {"  olvanta-studio.local:80 ", "olvanta-studio.local", 80},
      {"[::1]:8765", "::1", 8765},
      {"[0:0:0:0:0:0:0:1]", "::1", std::nullopt},
      {"[::ffff:192.168.8.20]:8765", "192.168.8.20", 8765},
      {"", std::nullopt, std::nullopt},
      {":8765", std::nullopt, std::nullopt},
      {"::1", std::nullopt, std::nullopt},  // an IPv6 address needs its brackets
      {"[::1", std::nullopt, std::nullopt},
      {"[nonsense]:1", std::nullopt, std::nullopt},
      {"host:99999", std::nullopt, std::nullopt},
      {"host:", std::nullopt, std::nullopt},
      {"host:80x", std::nullopt, std::nullopt},
      {"evil.example@127.0.0.1", std::nullopt, std::nullopt},
      {"a/b", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
  };
  // Whether a header parses must match the table, and name and port are only compared for headers
  // that parse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto parsed = parse_host_header(c.header);
    ASSERT_EQ(parsed.has_value(), c.name.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->name, *c.name);
    EXPECT_EQ(parsed->port, c.port);
  }
}

// None means no Origin header at all. SameSite needs the same scheme, host and port as the Host
// header; case and a bare trailing "/" do not matter, and an http origin without a port matches
// :80. Names are not resolved, so localhost is another site for 127.0.0.1.
TEST(HostCheck, OriginsAreJudgedAgainstTheAddressedHost) {
  struct Case {
    std::optional<std::string_view> origin;
    std::string_view host;
    OriginVerdict verdict;
  } cases[] = {
      {std::nullopt, "127.0.0.1:8765", OriginVerdict::None},
      {"http://127.0.0.1:8765", "127.0.0.1:8765", OriginVerdict::SameSite},
      {"HTTP://Studio.Local:8765/", "studio.local:8765", OriginVerdict::SameSite},
      {"http://studio.example", "studio.example:80", OriginVerdict::SameSite},
      {"http://[::1]:8765", "[::1]:8765", OriginVerdict::SameSite},
      {"http://evil.example", "127.0.0.1:8765", OriginVerdict::OtherSite},
      {"http://127.0.0.1:1", "127.0.0.1:8765", OriginVerdict::OtherSite},
      {"http://localhost:8765", "127.0.0.1:8765", OriginVerdict::OtherSite},
      {"https://127.0.0.1", "127.0.0.1:8765", OriginVerdict::OtherSite},
      {"null", "127.0.0.1:8765", OriginVerdict::OtherSite},
      {"", "127.0.0.1:8765", OriginVerdict::OtherSite},
      {"file://", "127.0.0.1:8765", OriginVerdict::OtherSite},
      {"http://127.0.0.1:8765/path", "127.0.0.1:8765", OriginVerdict::OtherSite},
      {"http://127.0.0.1:8765", "", OriginVerdict::OtherSite},
  };
  // The failure message names both the origin and the host.
  for (const auto& c : cases)
    EXPECT_EQ(judge_origin(c.origin, c.host), c.verdict)
        << c.origin.value_or("(none)") << " for " << c.host;
}

// A null setting gives an empty list. Entries are trimmed and lower-cased, empty entries are
// skipped, brackets are removed, and a name with "/" is dropped.
TEST(HostCheck, AllowedHostsSettingIsACommaSeparatedListOfNames) {
  EXPECT_EQ(parse_allowed_hosts(nullptr), std::vector<std::string>{});
  EXPECT_EQ(parse_allowed_hosts(" Studio.Venue.Example , ,10.0.0.9,[::2],bad/name,"),
            (std::vector<std::string>{"studio.venue.example", "10.0.0.9", "::2"}));
}

// Fixed names come from the options, and addresses come from the callback, which the test controls
// through the captured vector.
TEST(HostCheck, OwnNamesAndAddressesAreServedOthersRefused) {
  std::vector<std::string> addresses = {"192.168.8.20", "fe80::1", "127.0.0.1"};
  AllowedHosts hosts({.names = {"venue-pc", "venue-pc.local", "Studio.Venue.Example"},
                      .list_addresses = [&] { return addresses; }});
  // Time is passed in explicitly, one hour after the clock's epoch, so no case depends on the real
  // clock.
  const auto t0 = AllowedHosts::Clock::time_point{} + 1h;
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8765", true},
      {"127.3.4.5:8765", true},
      {"localhost:8765", true},
      {"LOCALHOST.", true},
      {"[::1]:8765", true},
      {"venue-pc:8765", true},
      {"VENUE-PC.local:8765", true},
      {"studio.venue.example", true},
      {"192.168.8.20:8765", true},
      {"192.168.8.20:1", true},  // any port
      {"[fe80::1]:8765", true},
      {"evil.example:8765", false},
      {"venue-pc.evil.example", false},
      {"192.168.8.21:8765", false},  // another machine
      {"10.0.0.1", false},
      {"", false},
      {"[::1", false},
  };
  // Each Host header is judged at the same instant, so no case triggers a relisting for another.
  for (const auto& c : cases) EXPECT_EQ(hosts.allows(c.host, t0), c.allowed) << c.host;
}

// The adapters' addresses are followed: an address the machine gains is served as soon as it is
// asked for, and one it loses is refused once the list is renewed.
TEST(HostCheck, AdapterAddressesFollowChanges) {
  // listings counts how often the callback runs, which shows when AllowedHosts asks for addresses
  // again.
  std::vector<std::string> addresses = {"192.168.8.20"};
  int listings = 0;
  // A full renewal is due 5 s after a listing. A miss may relist, but only once 1 s has passed
  // since the last listing.
  AllowedHosts hosts({.list_addresses =
                          [&] {
                            ++listings;
                            return addresses;
                          },
                      .refresh_after = 5s,
                      .recheck_on_miss = 1s});
  auto t = AllowedHosts::Clock::time_point{} + 1h;
  // The first call lists once. The miss that follows at the same instant is less than 1 s later,
  // so it is refused without relisting.
  EXPECT_TRUE(hosts.allows("192.168.8.20", t));
  EXPECT_FALSE(hosts.allows("10.1.1.1", t));
  EXPECT_EQ(listings, 1) << "a miss within a second lists nothing again";

  addresses.push_back("10.1.1.1");
  // 1.5 s after the last listing, a miss is allowed to relist, and that picks up the new address.
  t += 1500ms;
  EXPECT_TRUE(hosts.allows("10.1.1.1", t)) << "a new address is listed again on a miss";

  addresses = {"10.1.1.1"};
  // Only 2 s after that listing, and under the 5 s renewal, a known address is served from the old
  // list.
  t += 2s;
  EXPECT_TRUE(hosts.allows("192.168.8.20", t)) << "a known address is not listed again at once";
  // Now 7 s have passed since the last listing, so the list is renewed and the dropped address is
  // refused.
  t += 5s;
  EXPECT_FALSE(hosts.allows("192.168.8.20", t)) << "a lost address goes with the next listing";
  EXPECT_TRUE(hosts.allows("10.1.1.1", t));

  // When the callback throws, allows must not let the exception out. Loopback is judged without
  // the list, and adapter addresses are refused.
  AllowedHosts failing({.list_addresses = []() -> std::vector<std::string> {
    throw std::runtime_error("no adapters");
  }});
  EXPECT_TRUE(failing.allows("127.0.0.1:1", t)) << "loopback never needs the adapters";
  EXPECT_FALSE(failing.allows("192.168.8.20", t));
}

}  // namespace
}  // namespace olv::http
