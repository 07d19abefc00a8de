// Who may use the Studio over the network: headsets and the Studio's own pages, addressed by any
// of the Studio's own names and addresses.  A web page of another site, or one that rebinds its
// own name to the Studio's address, neither reads (the venue's Wi-Fi password) nor drives it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/net_adapters.hpp"
#include "support/sim_fleet.hpp"
#include "support/studio_process.hpp"
#include "support/ws_client.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* PASSWORD = "venue-secret-42";

class VenueNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path() / "programdata" / "Olvanta" / "config");
    std::ofstream(tmp.path() / "programdata" / "Olvanta" / "config" / "demo_seed.json")
        << R"({"clip_id": "x"})";
    studio = std::make_unique<StudioProcess>(
        tmp.path(),
        StudioProcess::Options{.env = {{"OLVANTA_ALLOWED_HOSTS", " studio.venue.example ,x.test"}}});
    ASSERT_EQ(http_post(url("/config/network"),
                        json{{"target_ssid", "Venue"}, {"target_password", PASSWORD}}.dump())
                  .status,
              200);
  }
  std::string url(const std::string& path) const { return studio->url(path); }
  std::string port() const { return std::to_string(studio->port()); }
  // A non-loopback address of this machine, when it has one (named in a Host header only: the
  // test connects to loopback all the same).
  static std::optional<std::string> adapter_address() {
    for (const auto& a : platform::list_local_addresses())
      if (a.find(':') == std::string::npos && !a.starts_with("127.")) return a;
    return std::nullopt;
  }

  TempDir tmp;
  std::unique_ptr<StudioProcess> studio;
};

TEST_F(VenueNetworkTest, PagesOfOtherSitesGetNeitherTheConfigurationNorAnAllowance) {
  const std::string own = "http://127.0.0.1:" + port();
  struct Case {
    const char* what;
    std::optional<std::string> origin;
    long status;
  } cases[] = {
      {"no origin (a headset)", std::nullopt, 200},
      {"the Studio's own page", own, 200},
      {"another site", std::string("http://evil.example"), 403},
      {"the Studio's address on another port", "http://127.0.0.1:1", 403},
      {"a sandboxed page", std::string("null"), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> headers;
    if (c.origin) headers.push_back("Origin: " + *c.origin);
    const auto read = http_call({"GET", url("/api/headset/config"), "", headers});
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.body.find(PASSWORD) != std::string::npos, c.status == 200) << read.body;
    EXPECT_EQ(read.header("access-control-allow-origin"), "");

    auto write_headers = headers;
    write_headers.push_back("Content-Type: application/json");
    const auto write = http_call({"POST", url("/config/network"),
                                  json{{"target_ssid", "Venue"}, {"target_password", PASSWORD}}.dump(),
                                  write_headers});
    EXPECT_EQ(write.status, c.status);

    EXPECT_EQ(websocket_handshake_status(studio->port(), "/ws/dashboard", "127.0.0.1:" + port(),
                                         c.origin.value_or("")),
              c.status == 200 ? 101 : 403);
  }
  // A preflight from another site is refused and allows nothing.
  const auto preflight = http_call({"OPTIONS",
                                    url("/config/network"),
                                    "",
                                    {"Origin: http://evil.example",
                                     "Access-Control-Request-Method: POST",
                                     "Access-Control-Request-Headers: content-type"}});
  EXPECT_EQ(preflight.status, 403);
  for (const auto& [name, value] : preflight.headers)
    EXPECT_FALSE(name.starts_with("access-control-allow")) << name;
}

TEST_F(VenueNetworkTest, OnlyTheStudiosOwnNamesAndAddressesAreServed) {
  const std::string machine = platform::machine_host_name();
  struct Host {
    std::string name;
    bool served;
  };
  std::vector<Host> hosts = {
      {"127.0.0.1:" + port(), true},
      {"localhost:" + port(), true},
      {"[::1]:" + port(), true},
      {"olvanta-studio.local:" + port(), true},  // the advertised name
      {"Studio.Venue.Example:" + port(), true},  // listed in OLVANTA_ALLOWED_HOSTS
      {"x.test", true},
      {"evil.example:" + port(), false},
      {"studio.venue.example.evil.example:" + port(), false},
      {"192.0.2.7:" + port(), false},  // an address of another machine
      {"", false},
  };
  if (!machine.empty()) {
    hosts.push_back({machine + ":" + port(), true});
    hosts.push_back({machine.substr(0, machine.find('.')) + ".local:" + port(), true});
  }
  if (auto address = adapter_address()) hosts.push_back({*address + ":" + port(), true});

  for (const auto& h : hosts) {
    SCOPED_TRACE("Host: " + h.name);
    const std::string header = h.name.empty() ? "Host;" : "Host: " + h.name;
    const auto read = http_call({"GET", url("/api/headset/config"), "", {header}});
    EXPECT_EQ(read.status, h.served ? 200 : 421);
    EXPECT_EQ(read.body.find(PASSWORD) != std::string::npos, h.served);
    if (!h.served) {
      const auto answer = json::parse(read.body, nullptr, false);
      ASSERT_TRUE(answer.is_object()) << read.body;
      EXPECT_TRUE(answer["detail"].get<std::string>().starts_with("Misdirected request"))
          << read.body;
    }
    const auto write = http_call({"POST",
                                  url("/headset-config/headset"),
                                  json{{"hostname", "q-1"}, {"label", "Front"}}.dump(),
                                  {header, "Content-Type: application/json"}});
    EXPECT_EQ(write.status, h.served ? 200 : 421);
    EXPECT_EQ(websocket_handshake_status(studio->port(), "/ws/headset/q-9", h.name),
              h.served ? 101 : 421);
  }
  EXPECT_EQ(http_get(url("/health")).status, 200);
}

// A headset finds the Studio by its advertised name or is given its address; either way it
// connects.  One that names a foreign host is turned away.
TEST_F(VenueNetworkTest, TheHeadsetSimulatorConnectsByAddressAndByName) {
  struct Case {
    std::string host;
    std::string prefix;
    bool connects;
  };
  std::vector<Case> cases = {
      {"olvanta-studio.local", "byname", true},
      {"studio.venue.example", "bysetting", true},
      {"evil.example", "foreign", false},
  };
  if (auto address = adapter_address()) cases.push_back({*address, "byaddress", true});
  std::vector<std::unique_ptr<SimFleet>> fleets;
  for (const auto& c : cases)
    fleets.push_back(std::make_unique<SimFleet>(
        tmp.path(), "http://" + c.host + ":" + port(),
        std::vector<std::string>{"--count", "1", "--id-prefix", c.prefix, "--connect-to",
                                 "127.0.0.1", "--report-ms", "200"}));
  auto status = [&] { return json::parse(http_get(url("/headsets/status")).body); };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].connects) continue;
    const std::string id = cases[i].prefix + "-01";
    EXPECT_TRUE(eventually([&] { return !fleets[i]->events("connected", id).empty(); }, 20s))
        << cases[i].host;
  }
  // The foreign one had as long as the others, and more.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(fleets[2]->events("connected").empty());
  const json all = status();
  EXPECT_FALSE(all.dump().find("foreign-01") != std::string::npos) << all.dump();
}

// Another program that answers on the Studio's port: the launcher must not take its answers for
// its own service (and open the window, with its native functions, on that program's pages),
// whether its listener keeps the Studio from listening or shares the port with it.
TEST(LauncherPort, AStudioWhosePortAnotherProgramAnswersEndsWithAClearMessage) {
  for (const bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "the other program allows address reuse" : "it does not");
    TempDir tmp;
    const std::uint16_t port = free_tcp_port();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const int one = 1;
    if (reuse) ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    std::atomic<bool> done{false};
    std::thread impostor([&] {
      while (!done) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) continue;
        char buf[2048];
        (void)::recv(c, buf, sizeof buf, 0);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}";
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
    StudioProcess studio(tmp.path(), {.env = {{"OLVANTA_HTTP_PORT", std::to_string(port)}},
                                      .wait_ready = false});
    const auto code = studio.process().wait_exit(12s);
    done = true;
    impostor.join();
    ::close(listener);
    ASSERT_TRUE(code.has_value()) << "the launcher went on with another program's service";
    EXPECT_EQ(*code, 1);
    EXPECT_NE(studio.output().find("Olvanta cannot start: "), std::string::npos)
        << studio.output();
    EXPECT_NE(studio.output().find(std::to_string(port)), std::string::npos);
    EXPECT_EQ(studio.output().find("No display available"), std::string::npos);
  }
}

}  // namespace
}  // namespace olv::test
