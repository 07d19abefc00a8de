// The Studio's own bridge supervisor with the simulator standing in for the vendor's bridge:
// the launch reset, /health in each outcome, and manual cues reaching the bridge.
#include <arpa/inet.h>
#include "build_dirs.hpp"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/udp.hpp"
#include "support/studio_process.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Each test gets a private copy of the simulator, its own UDP port and a pseudo-terminal. The pids
// of bridges it starts are recorded so TearDown can end them.
class ScentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_dir = tmp.path() / "bridge";
    fs::create_directories(bridge_dir);
    bridge_exe = bridge_dir / "scent-bridge";
    // The simulator is copied under the name scent-bridge into its own folder, which
    // OLVANTA_SCENT_BRIDGE_EXE then points to.
    fs::copy_file(fs::path(OLVANTA_BUILD_DIR) / "scent-bridge-sim", bridge_exe);
    udp_port = free_udp_port();
    // A pseudo-terminal stands in for the dongle's serial port.
    pty_master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(pty_master, 0);
    ::grantpt(pty_master);
    ::unlockpt(pty_master);
    // The slave side's path becomes the serial port handed to the Studio; the master stays open
    // until TearDown.
    pty_path = ::ptsname(pty_master);
  }
  void TearDown() override {
    // The bridge outlives the Studio by design; end the one this test's Studio started.
    for (pid_t pid : bridge_pids) ::kill(pid, SIGTERM);
    if (pty_master >= 0) ::close(pty_master);
  }

  // The Studio and the simulator are given the same UDP port. SCENT_BRIDGE_SIM_RECORD makes the
  // simulator write each datagram it receives to datagrams.jsonl.
  std::map<std::string, std::string> env() {
    return {{"OLVANTA_SCENT_BRIDGE_EXE", bridge_exe.string()},
            {"OLVANTA_SCENT_UDP_PORT", std::to_string(udp_port)},
            {"OLVANTA_SCENT_SERIAL_PORT", pty_path},
            {"SCENT_BRIDGE_SIM_PORT", std::to_string(udp_port)},
            {"SCENT_BRIDGE_SIM_RECORD", (tmp.path() / "datagrams.jsonl").string()}};
  }

  void remember_bridge() {
    // This must run while the bridge is listening: every process bound to the test's port is taken
    // as a bridge to end later.
    for (const auto& l : platform::find_udp_listeners("127.0.0.1", udp_port)) bridge_pids.push_back(l.pid);
  }

  std::vector<std::string> datagrams() {
    std::vector<std::string> out;
    std::istringstream in(read_file(tmp.path() / "datagrams.jsonl"));
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line)["text"]);
    return out;
  }

  TempDir tmp;
  fs::path bridge_dir, bridge_exe;
  std::uint16_t udp_port = 0;
  int pty_master = -1;
  std::string pty_path;
  std::vector<pid_t> bridge_pids;
};

TEST_F(ScentEndToEnd, LaunchStartsTheBridgeAndManualCuesReachIt) {
  StudioProcess studio(tmp.path(), {.env = env()});
  remember_bridge();
  // An empty list means no process ever bound the port, and the server log is printed to show why.
  ASSERT_FALSE(bridge_pids.empty()) << studio.server_log();

  auto h = json::parse(http_get(studio.url("/health")).body);
  EXPECT_EQ(h["bridge_reset"], "started") << h.dump();
  EXPECT_EQ(h["bridge_udp_port_in_use"], true);
  EXPECT_EQ(h["hardware_dongle"], true);
  EXPECT_EQ(h["scent_hardware"], "ok") << h.dump();
  EXPECT_NE(studio.server_log().find("[olvanta.bridge]"), std::string::npos) << "the reset's record is replayed";

  // The cartridge is set first, so "Forest" is a known cell when the cue names it.
  auto set = http_post(studio.url("/config/cartridge"), R"({"scent_cartridge": {"03": "Forest"}})");
  ASSERT_EQ(set.status, 200) << set.body;
  auto cue = http_post(studio.url("/cue/scent"), R"({"cell": "Forest", "duration_s": 5})");
  ASSERT_EQ(cue.status, 200) << cue.body;
  std::vector<std::string> got;
  // Polls up to 50 times, 100 ms apart (5 s in all), until some datagram starts with "play".
  for (int i = 0; i < 50; ++i) {
    got = datagrams();
    if (std::any_of(got.begin(), got.end(), [](auto& t) { return t.starts_with("play"); })) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(got.empty());
  // The last datagram must match the expected command text exactly, line end included.
  EXPECT_EQ(got.back(), "play 01FF030005\r\n");

  // Refused cues send nothing.
  auto before = datagrams().size();
  // A cell missing from the cartridge gets 400, and a duration sent as a string gets 422.
  EXPECT_EQ(http_post(studio.url("/cue/scent"), R"({"cell": "Sea", "duration_s": 5})").status, 400);
  EXPECT_EQ(http_post(studio.url("/cue/scent"), R"({"cell": "Forest", "duration_s": "5"})").status, 422);
  // The 200 ms pause gives any datagram from a refused cue time to be recorded before the count is
  // compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(datagrams().size(), before);
}

TEST_F(ScentEndToEnd, HealthTellsTheTruthWhenTheBridgeCannotRun) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> overrides;
    // When set, the test itself binds the port before the Studio starts.
    bool foreign_listener;
    const char* outcome;
    bool port_in_use;
    bool dongle;
  };
  std::vector<Case> cases = {
      {"missing executable", {{"OLVANTA_SCENT_BRIDGE_EXE", "/nonexistent/scent-bridge"}}, false, "exe_missing", false, true},
      {"another program owns the port", {}, true, "foreign_process", true, true},
      {"no dongle", {{"OLVANTA_SCENT_SERIAL_PORT", "/nonexistent/ttyUSB9"}}, false, "started", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Bridges from earlier cases are ended only in TearDown, so each case takes a fresh port so an
    // old bridge cannot answer for it.
    udp_port = free_udp_port();
    int foreign = -1;
    if (c.foreign_listener) {
      foreign = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(udp_port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(foreign, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    auto e = env();
    // The overrides replace single variables and keep the rest of the shared environment.
    for (auto& [k, v] : c.overrides) e[k] = v;
    // A separate root per case means no configuration or marker carries over from one case to the
    // next.
    TempDir root;
    StudioProcess studio(root.path(), {.env = e});
    // With a foreign listener, the only process on the port is this test's own socket, so nothing
    // is recorded for TearDown.
    if (!c.foreign_listener) remember_bridge();
    auto h = json::parse(http_get(studio.url("/health")).body);
    EXPECT_EQ(h["bridge_reset"], c.outcome) << h.dump();
    EXPECT_EQ(h["bridge_udp_port_in_use"], c.port_in_use) << h.dump();
    EXPECT_EQ(h["hardware_dongle"], c.dongle) << h.dump();
    // No case may report the scent hardware as ok, and each must explain why in a non-empty
    // message, even when the bridge did start without a dongle.
    EXPECT_NE(h["scent_hardware"], "ok") << h.dump();
    EXPECT_FALSE(h["scent_hardware_message"].get<std::string>().empty());
    if (foreign >= 0) ::close(foreign);
  }
}

}  // namespace
}  // namespace olv::test
