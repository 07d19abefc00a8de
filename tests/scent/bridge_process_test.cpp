// The reset, ensure-running and the health fields against real processes: the scent bridge
// simulator installed as the bridge in a temporary folder, on a free loopback port, with short
// waits. Every process a test starts is recorded and ended by its pid.
#include <fcntl.h>
#include "build_dirs.hpp"
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/platform_test_helpers.hpp"
#include "scent/bridge.hpp"
#include "scent/udp_scent.hpp"

#ifndef OLVANTA_BUILD_DIR
#error "OLVANTA_BUILD_DIR must name the build folder that holds scent-bridge-sim"
#endif

namespace olv::scent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const BridgeWaits SHORT_WAITS{2.0, 1.0, 3.0};

// Each test gets its own temporary folder holding a copy of the simulator at
// root_/bridge/scent-bridge, its own free loopback port, and environment variables that steer the
// simulator it launches.
class BridgeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simulator_ = fs::path(OLVANTA_BUILD_DIR) / "scent-bridge-sim";
    ASSERT_TRUE(fs::exists(simulator_)) << "build scent-bridge-sim first: " << simulator_;
    // The folder is made canonical because the reset compares the configured path with the image
    // path the kernel reports, which is fully resolved, and TearDown's prefix check relies on the
    // same form.
    root_ = fs::canonical(dir_.path());
    exe_ = install_copy("bridge");
    record_ = root_ / "record.jsonl";
    port_ = test::free_udp_port();
    where_ = "udp://127.0.0.1:" + std::to_string(port_);
    // A failed earlier test may have left these set, and a launched simulator sees the test's
    // environment, so they are cleared before each test; only the port and the record file are set
    // for every test.
    for (const char* name : {"SCENT_BRIDGE_SIM_HOST", "SCENT_BRIDGE_SIM_EXIT_BEFORE_BIND",
                             "SCENT_BRIDGE_SIM_EXIT_CODE"}) {
      unsetenv(name);
    }
    setenv("SCENT_BRIDGE_SIM_PORT", std::to_string(port_).c_str(), 1);
    setenv("SCENT_BRIDGE_SIM_RECORD", record_.c_str(), 1);
  }

  // Tracked pids are killed only while their image still lies under root_, so a pid the system has
  // already reused for another program is left alone. Each pid then gets up to 300 polls of 10ms
  // (about 3 s) to vanish, so no copy still runs when dir_ is removed after TearDown. Forked
  // holders are children of this process, so waitpid reaps them.
  void TearDown() override {
    for (int pid : started_pids_) {
      // Only a process still running one of this test's copies is ours.
      const auto image = platform::process_image_path(pid);
      if (image && image->starts_with(root_.string())) kill(pid, SIGKILL);
    }
    for (int pid : started_pids_) {
      for (int i = 0; i < 300 && platform::process_running(pid); ++i) {
        std::this_thread::sleep_for(10ms);
      }
    }
    for (int pid : forked_pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (const char* name :
         {"SCENT_BRIDGE_SIM_PORT", "SCENT_BRIDGE_SIM_RECORD", "SCENT_BRIDGE_SIM_HOST",
          "SCENT_BRIDGE_SIM_EXIT_BEFORE_BIND", "SCENT_BRIDGE_SIM_EXIT_CODE"}) {
      unsetenv(name);
    }
  }

  // copy_file with default options fails if the target already exists, so each folder and name
  // pair can be installed only once per test.
  fs::path install_copy(const std::string& folder, const std::string& name = "scent-bridge") {
    const fs::path target = root_ / folder / name;
    fs::create_directories(target.parent_path());
    fs::copy_file(simulator_, target);
    return target;
  }

  // An empty pid is skipped, so a reset result that launched nothing can be passed in directly.
  void track(std::optional<int> pid) {
    if (pid) started_pids_.push_back(*pid);
  }

  // Polls up to 300 times at 10ms, about 3 s, for the port to be in use on the loopback address.
  // It returns false on timeout instead of failing, and the caller decides how to report that.
  bool wait_bound() const {
    for (int i = 0; i < 300; ++i) {
      if (udp_port_in_use("127.0.0.1", port_)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // A bridge already running before the reset.
  platform::ChildProcess start_stale(const fs::path& exe) {
    // The pid is tracked before the bind wait, so TearDown still kills the process if it never
    // binds.
    platform::ChildProcess child = platform::start_hidden(exe.string());
    track(child.pid());
    EXPECT_TRUE(wait_bound()) << "stale bridge did not bind";
    return child;
  }

  // Another program, this test binary itself, holding the port.
  int start_foreign_holder() {
    // The pipe makes the parent wait until the child has tried to bind, and the child reports 'y'
    // or 'n'. The child never calls exec, so its image is this test binary, which the reset must
    // treat as foreign. It blocks in pause forever, holding the port until TearDown kills it.
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      local.sin_port = htons(static_cast<std::uint16_t>(port_));
      const char ok = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      for (;;) pause();
    }
    forked_pids_.push_back(child);
    // Closing the parent's write end means that, if the child dies before writing, read returns 0
    // instead of blocking forever, and the expectations below fail.
    close(ready[1]);
    char ok = 'n';
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    EXPECT_EQ(ok, 'y');
    return child;
  }

  // Any process the reset launched is tracked so TearDown ends it, whatever the outcome.
  BridgeResetResult reset(const BridgeWaits& waits = SHORT_WAITS) {
    BridgeResetResult r = reset_bridge(exe_.string(), "127.0.0.1", port_, waits);
    track(r.new_pid);
    return r;
  }

  // The serial port names a path that does not exist in the temporary folder, so dongle detection
  // reports it absent unless a test replaces it.
  ScentSettings settings() const {
    ScentSettings s;
    s.exe_path = exe_.string();
    s.udp_port = port_;
    s.serial_port = (root_ / "no-such-tty").string();
    return s;
  }

  // The recorded datagram texts, once `count` have arrived.
  std::vector<std::string> recorded(std::size_t count) const {
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) {
      texts.clear();
      std::ifstream in(record_);
      std::string line;
      while (std::getline(in, line)) texts.push_back(nlohmann::json::parse(line).at("text"));
      if (texts.size() >= count) break;
      std::this_thread::sleep_for(10ms);
    }
    return texts;
  }

  // Members are destroyed in reverse order, so dir_ outlives every path below that points into it.
  test::TempDir dir_;
  fs::path simulator_;
  fs::path root_;
  fs::path exe_;
  fs::path record_;
  int port_ = 0;
  std::string where_;
  std::vector<int> started_pids_;
  // Kept apart from started_pids_ because these are this process's own forks: they are killed
  // without the image check and reaped with waitpid.
  std::vector<int> forked_pids_;
};

// With the port free, the reset has nothing to terminate, so it launches the bridge and the
// launched pid must itself be the listener.
TEST_F(BridgeProcessTest, StartsTheBridgeThatThenReceivesTheDatagrams) {
  const BridgeResetResult r = reset();
  ASSERT_EQ(to_string(r.outcome), "started") << r.detail;
  ASSERT_TRUE(r.new_pid);
  EXPECT_EQ(r.listener_pid, r.new_pid);
  EXPECT_EQ(r.old_pid, std::nullopt);
  EXPECT_EQ(platform::process_image_path(*r.new_pid), exe_.string());
  const std::string pid = std::to_string(*r.new_pid);
  const std::vector<BridgeLogLine> expected = {
      {"info", "Bridge reset: executable=" + exe_.string() + " listener=" + where_},
      {"info", "Bridge reset: no process owns " + where_ + " - nothing to terminate"},
      {"info", "Bridge reset: launched " + exe_.string() + " as pid " + pid +
                   " (cwd=" + exe_.parent_path().string() + ")"},
      {"info", "Bridge reset: started - pid " + pid + " owns " + where_},
  };
  EXPECT_EQ(r.log, expected);

  // The channel and the value 5 appear in the play datagram as 09 and 0005 after the 01FF prefix,
  // and the record holds four lines for the three calls, in send order.
  ScentBridge bridge("127.0.0.1", port_, "01", "FF", false, 10ms);
  bridge.play_channel("09", 5);
  bridge.stop();
  EXPECT_EQ(recorded(4), (std::vector<std::string>{"open 01FF000000\r\n", "call 01FF000000\r\n",
                                                   "play 01FF090005\r\n", "stop 01FF000000\r\n"}));
}

// The stale bridge is started from the very same configured path, so the reset treats it as its
// own and replaces it.
TEST_F(BridgeProcessTest, RestartsAStaleInstanceOfTheConfiguredBridge) {
  platform::ChildProcess stale = start_stale(exe_);
  const BridgeResetResult r = reset();
  ASSERT_EQ(to_string(r.outcome), "restarted") << r.detail;
  EXPECT_EQ(r.old_pid, stale.pid());
  EXPECT_EQ(r.old_image, exe_.string());
  ASSERT_TRUE(r.new_pid);
  EXPECT_NE(*r.new_pid, stale.pid());
  EXPECT_EQ(r.listener_pid, r.new_pid);
  // The old process must actually end; only then is its exit code checked.
  ASSERT_TRUE(stale.wait_for(2s));
  EXPECT_EQ(stale.exit_code(), 0);  // the simulator ends cleanly on SIGTERM
  EXPECT_TRUE(platform::process_running(*r.new_pid));
  EXPECT_EQ(r.log.back().message, "Bridge reset: restarted - pid " + std::to_string(*r.new_pid) +
                                      " owns " + where_ + " (replaced pid " +
                                      std::to_string(stale.pid()) + ")");
}

// HOST is set only while the stale copy starts, so it binds the wildcard address, and is cleared
// before the reset so that the replacement binds loopback.
TEST_F(BridgeProcessTest, FindsAWildcardListenerAsTheOwner) {
  setenv("SCENT_BRIDGE_SIM_HOST", "0.0.0.0", 1);
  platform::ChildProcess stale = start_stale(exe_);
  unsetenv("SCENT_BRIDGE_SIM_HOST");
  const BridgeResetResult r = reset();
  ASSERT_EQ(to_string(r.outcome), "restarted") << r.detail;
  EXPECT_EQ(r.old_pid, stale.pid());
  EXPECT_EQ(r.log[1].message, "Bridge reset: udp://0.0.0.0:" + std::to_string(port_) +
                                  " is owned by pid " + std::to_string(stale.pid()) +
                                  " image=" + exe_.string());
}

TEST_F(BridgeProcessTest, LeavesAForeignProcessAlone) {
  const int holder = start_foreign_holder();
  const BridgeResetResult r = reset();
  // The forked holder never calls exec, so its image is the same one /proc/self/exe gives for this
  // test.
  const std::string image = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(to_string(r.outcome), "foreign_process");
  EXPECT_EQ(r.old_pid, holder);
  EXPECT_EQ(r.old_image, image);
  EXPECT_EQ(r.detail, "pid " + std::to_string(holder) + " is " + image + ", not " + exe_.string());
  EXPECT_EQ(r.new_pid, std::nullopt);
  EXPECT_TRUE(platform::process_running(holder));
  EXPECT_EQ(scent_hardware_status(r, true, true, "/dev/ttyUSB0"),
            (HardwareStatus{"warning", where_ + " is used by another program, pid " +
                                           std::to_string(holder) + " (" + image +
                                           ") - the scent bridge cannot run."}));
}

// The copy has the same content as the configured bridge but lives in another folder. The owner is
// judged by its path, so it is not terminated.
TEST_F(BridgeProcessTest, LeavesACopyInAnotherFolderAlone) {
  const fs::path other = install_copy("old-install");
  platform::ChildProcess stranger = start_stale(other);
  const BridgeResetResult r = reset();
  EXPECT_EQ(to_string(r.outcome), "unexpected_path");
  EXPECT_EQ(r.old_pid, stranger.pid());
  EXPECT_EQ(r.old_image, other.string());
  EXPECT_EQ(r.log.back(),
            (BridgeLogLine{"warning", "Bridge reset: port owner pid " +
                                          std::to_string(stranger.pid()) + " (" + other.string() +
                                          ") is not the configured bridge (" + exe_.string() +
                                          ") - left alone, nothing terminated [unexpected_path]"}));
  EXPECT_TRUE(platform::process_running(stranger.pid()));
}

// The executable points into a folder that was never created, so the reset stops before launching
// and the port stays free.
TEST_F(BridgeProcessTest, MissingExecutableLaunchesNothing) {
  exe_ = root_ / "absent" / "scent-bridge";
  const BridgeResetResult r = reset();
  EXPECT_EQ(to_string(r.outcome), "exe_missing");
  EXPECT_EQ(r.detail, exe_.string() + " does not exist");
  EXPECT_EQ(r.log.back(), (BridgeLogLine{"error",
                                         "Bridge reset: configured bridge executable is "
                                         "missing (" +
                                             exe_.string() + ") - not launched"}));
  EXPECT_FALSE(udp_port_in_use("127.0.0.1", port_));
  EXPECT_EQ(scent_hardware_status(r, false, true, "/dev/ttyUSB0"),
            (HardwareStatus{"offline", "Scent bridge is not running (exe_missing: " +
                                           exe_.string() + " does not exist)."}));
}

// On Linux a running executable can be removed. The reset still finds the owner but cannot launch
// a replacement, so it leaves the old pid running.
TEST_F(BridgeProcessTest, RunningBridgeWhoseExecutableWasRemovedIsLeftRunning) {
  platform::ChildProcess stale = start_stale(exe_);
  fs::remove(exe_);
  const BridgeResetResult r = reset();
  EXPECT_EQ(to_string(r.outcome), "exe_missing");
  EXPECT_EQ(r.old_pid, stale.pid());
  EXPECT_EQ(r.log.back().message, "Bridge reset: configured bridge executable is missing (" +
                                      exe_.string() + ") - existing bridge pid " +
                                      std::to_string(stale.pid()) + " left running");
  EXPECT_TRUE(platform::process_running(stale.pid()));
  EXPECT_EQ(scent_hardware_status(r, true, true, "/dev/ttyUSB0").state, "warning");
}

// These variables make the launched simulator exit with code 2 before it binds. new_pid is still
// set because the launch itself succeeded.
TEST_F(BridgeProcessTest, BridgeThatExitsBeforeBindingIsLaunchFailed) {
  setenv("SCENT_BRIDGE_SIM_EXIT_BEFORE_BIND", "1", 1);
  setenv("SCENT_BRIDGE_SIM_EXIT_CODE", "2", 1);
  const BridgeResetResult r = reset();
  EXPECT_EQ(to_string(r.outcome), "launch_failed");
  ASSERT_TRUE(r.new_pid);
  const std::string pid = std::to_string(*r.new_pid);
  EXPECT_EQ(r.detail, "pid " + pid + " exited with code 2 before binding");
  EXPECT_EQ(r.log.back(),
            (BridgeLogLine{"error", "Bridge reset: pid " + pid +
                                        " exited with code 2 before binding " + where_}));
}

// The simulator is told to bind a different free port, so it keeps running but never takes port_.
// The third wait, 0.5 s, runs out and the detail quotes it. TearDown kills the process through the
// tracked new_pid.
TEST_F(BridgeProcessTest, BridgeThatBindsElsewhereTimesOut) {
  setenv("SCENT_BRIDGE_SIM_PORT", std::to_string(test::free_udp_port()).c_str(), 1);
  const BridgeResetResult r = reset(BridgeWaits{2.0, 1.0, 0.5});
  EXPECT_EQ(to_string(r.outcome), "launch_failed");
  ASSERT_TRUE(r.new_pid);
  EXPECT_EQ(r.detail,
            "pid " + std::to_string(*r.new_pid) + " did not bind " + where_ + " within 0.5s");
}

// ensure_bridge_running does not return the pid it started, so the test finds it through the
// listener table in order to track it and check its image.
TEST_F(BridgeProcessTest, EnsureRunningStartsTheBridgeOnlyWhenThePortIsFree) {
  ensure_bridge_running(exe_.string(), "127.0.0.1", port_, 3.0);
  const auto listeners = platform::find_udp_listeners("127.0.0.1", port_);
  ASSERT_EQ(listeners.size(), 1u);
  track(listeners[0].pid);
  EXPECT_EQ(platform::process_image_path(listeners[0].pid), exe_.string());

  // Bound already: returns at once, even with no executable to start.
  EXPECT_NO_THROW(ensure_bridge_running((root_ / "absent").string(), "127.0.0.1", port_, 0.2));
}

// The first failure comes before any launch. The second comes from a simulator that exits on its
// own before binding, so the port is still free when the 0.5 s wait ends.
TEST_F(BridgeProcessTest, EnsureRunningFailsWithTheOperatorMessages) {
  try {
    ensure_bridge_running((root_ / "absent").string(), "127.0.0.1", port_, 0.5);
    FAIL() << "started a missing bridge";
  } catch (const BridgeError& e) {
    EXPECT_EQ(std::string(e.what()), "Bridge EXE not found: " + (root_ / "absent").string());
  }
  setenv("SCENT_BRIDGE_SIM_EXIT_BEFORE_BIND", "1", 1);
  try {
    ensure_bridge_running(exe_.string(), "127.0.0.1", port_, 0.5);
    FAIL() << "a bridge that never binds counted as running";
  } catch (const BridgeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Bridge did not start (UDP port still free). Check EXE/config/DLLs.");
  }
}

TEST_F(BridgeProcessTest, StartupAndHealthTellTheTruth) {
  // A pseudo-terminal gives a real terminal device path through ptsname, so dongle detection finds
  // a device while the master stays open.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  ScentSettings s = settings();
  s.serial_port = ptsname(master);

  BridgeState state;
  // The launch-time reset is recorded in the state first. Because the bridge is already bound,
  // startup logs only the dongle line and no ensure error.
  state.record_last_reset(reset_bridge_at_launch(s, SHORT_WAITS));
  track(state.last_bridge_reset()->new_pid);
  std::vector<std::pair<std::string, std::string>> lines;
  const LogFn log = [&](std::string_view level, std::string_view message) {
    lines.emplace_back(level, message);
  };
  run_scent_startup(state, s, log);
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                       {"info", "✅ Hardware dongle detected on " + s.serial_port}}));
  // The health answer is built fresh from the state and the settings on each call, which the
  // second half of the test relies on.
  EXPECT_EQ(scent_health_fields(s, state),
            (nlohmann::json{{"bridge_udp_port_in_use", true},
                            {"hardware_dongle", true},
                            {"hardware_port", s.serial_port},
                            {"bridge_reset", "started"},
                            {"bridge_reset_detail", ""},
                            {"scent_hardware", "ok"},
                            {"scent_hardware_message",
                             "Scent bridge started at start, dongle on " + s.serial_port + "."}}));

  // The bridge goes away and the dongle is unplugged: the next answer says so.
  ASSERT_TRUE(platform::terminate_process_and_wait(*state.last_bridge_reset()->new_pid, 2.0));
  // Closing the master and pointing at a path that does not exist both make the dongle absent, and
  // the terminated bridge leaves the port free.
  close(master);
  s.serial_port = (root_ / "ttyUSB9").string();
  const auto health = scent_health_fields(s, state);
  EXPECT_EQ(health["bridge_udp_port_in_use"], false);
  EXPECT_EQ(health["hardware_dongle"], false);
  EXPECT_EQ(health["scent_hardware"], "offline");
  EXPECT_EQ(health["scent_hardware_message"], "No scent dongle detected on " + s.serial_port + ".");
}

// No reset is recorded in this state, so the health fields report a null reset and an empty
// detail.
TEST_F(BridgeProcessTest, FailedStartupEnsureIsLoggedAndTheStartGoesOn) {
  ScentSettings s = settings();
  s.exe_path = (root_ / "absent").string();
  BridgeState state;
  std::vector<std::pair<std::string, std::string>> lines;
  run_scent_startup(state, s, [&](std::string_view level, std::string_view message) {
    lines.emplace_back(level, message);
  });
  // Exactly two lines are expected: the ensure error, which is logged instead of stopping the
  // startup, and then the dongle warning.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, "error");
  EXPECT_NE(lines[0].second.find("Bridge EXE not found: " + s.exe_path), std::string::npos);
  EXPECT_EQ(lines[1], (std::pair<std::string, std::string>{
                          "warning", "⚠️  Hardware dongle not detected on " + s.serial_port +
                                         " — scent device may be offline"}));
  const auto health = scent_health_fields(s, state);
  EXPECT_EQ(health["bridge_reset"], nullptr);
  EXPECT_EQ(health["bridge_reset_detail"], "");
  EXPECT_EQ(health["scent_hardware"], "offline");
}

}  // namespace
}  // namespace olv::scent
