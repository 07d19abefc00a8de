// The reset's decisions over replaced operations: the outcomes that real processes cannot be
// made to produce on demand (a refused termination, a process that will not exit, a port that
// stays bound, a listener that is not the launched bridge), with their details and log lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/platform_test_helpers.hpp"
#include "scent/bridge.hpp"

namespace olv::scent {
namespace {

namespace fs = std::filesystem;
using platform::UdpListener;

// These pids are never real processes. Every operation the reset uses is replaced, so they only
// need to match between the fakes and the expectations.
constexpr int OLD = 77;
constexpr int NEW = 4242;

// A port owned by a stale bridge; termination, launch and binding all succeed unless a case
// changes them. Time is virtual: sleeping moves the clock.
struct World {
  // The listener fake counts its calls. The first lookup sees the stale owner in `before`, and
  // each later one, made after the launch, sees `after` or throws when after_error is set.
  explicit World(const fs::path& exe_path) : exe(exe_path.string()) {
    ops.find_udp_listeners = [this](const std::string&, int) {
      ++lookups;
      if (lookups == 1) return before;
      if (after_error) throw platform::PlatformError("table gone");
      return after;
    };
    ops.process_image_path = [this](int pid) -> std::optional<std::string> {
      if (pid == OLD) return old_image;
      return std::nullopt;
    };
    // The 5.0 checked here is the termination wait that the default BridgeWaits passes. A
    // successful exit frees the port unless port_stays_bound keeps it bound.
    ops.terminate_process_and_wait = [this](int pid, double wait_s) {
      EXPECT_EQ(pid, OLD);
      EXPECT_EQ(wait_s, 5.0);
      const bool exited = terminate();
      if (exited && !port_stays_bound) bound = false;
      return exited;
    };
    // launched is set only after launch() returns, so a launch that throws leaves it false, as the
    // "launch raises" case expects.
    ops.start_bridge_hidden = [this](const std::string& path) {
      EXPECT_EQ(path, exe);
      platform::ChildProcess child = launch();
      launched = true;
      if (binds) bound = true;
      return child;
    };
    ops.udp_port_in_use = [this](const std::string& host, int port) {
      EXPECT_EQ(host, "127.0.0.1");
      EXPECT_EQ(port, 5000);
      return bound;
    };
    // Sleeping only advances the virtual clock, so waits of several seconds expire at once, after
    // a fixed number of polls.
    ops.sleep = [this](double s) { now += s; };
    ops.monotonic = [this] { return now; };
  }

  // Default waits, which the messages show as 5.0 s to exit, 2.0 s for the port to free, and 3.0 s
  // to bind.
  BridgeResetResult reset() { return reset_bridge(exe, "127.0.0.1", 5000, BridgeWaits{}, ops); }

  std::string exe;
  std::vector<UdpListener> before{{OLD, "127.0.0.1", 1}};
  std::vector<UdpListener> after{{NEW, "127.0.0.1", 2}};
  bool after_error = false;
  // This copies `exe`, which must be declared above this member so that it is already set when
  // this initializer runs.
  std::optional<std::string> old_image = exe;
  std::function<bool()> terminate = [] { return true; };
  bool port_stays_bound = false;
  std::function<platform::ChildProcess()> launch = [] { return platform::ChildProcess(NEW); };
  bool binds = true;

  BridgeOps ops;
  int lookups = 0;
  // The port starts bound because the stale owner holds it.
  bool bound = true;
  bool launched = false;
  double now = 1000.0;
};

class BridgeResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = fs::canonical(dir_.path()) / "bridge" / "scent-bridge";
    fs::create_directories(exe_.parent_path());
    // The reset checks that the configured executable exists. A stub file is enough because
    // launching is replaced and nothing runs it.
    std::ofstream(exe_) << "#!/bin/sh\n";
  }
  test::TempDir dir_;
  fs::path exe_;
};

TEST_F(BridgeResetTest, RestartLogsEveryStep) {
  World world(exe_);
  const BridgeResetResult r = world.reset();
  EXPECT_EQ(to_string(r.outcome), "restarted");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.old_pid, OLD);
  EXPECT_EQ(r.old_image, exe_.string());
  EXPECT_EQ(r.new_pid, NEW);
  EXPECT_EQ(r.listener_pid, NEW);
  EXPECT_EQ(r.detail, "");
  const std::string e = exe_.string();
  const std::vector<BridgeLogLine> expected = {
      {"info", "Bridge reset: executable=" + e + " listener=udp://127.0.0.1:5000"},
      {"info", "Bridge reset: udp://127.0.0.1:5000 is owned by pid 77 image=" + e},
      {"info", "Bridge reset: terminating stale bridge pid 77 (" + e + ")"},
      {"info", "Bridge reset: pid 77 exited"},
      {"info",
       "Bridge reset: launched " + e + " as pid 4242 (cwd=" + exe_.parent_path().string() + ")"},
      {"info", "Bridge reset: restarted - pid 4242 owns udp://127.0.0.1:5000 (replaced pid 77)"},
  };
  EXPECT_EQ(r.log, expected);
}

TEST_F(BridgeResetTest, EveryFailureHasItsOutcomeDetailAndLastLine) {
  struct Case {
    std::string name;
    // Each case changes one part of a fresh World, and `launched` tells whether the failure came
    // before or after the launch.
    std::function<void(World&)> arrange;
    std::string outcome;
    std::string detail;
    BridgeLogLine last;
    bool launched;
  };
  const std::string e = exe_.string();
  const std::vector<Case> cases = {
      {"listener table unreadable",
       [](World& w) {
         // The lookup throws before any owner is known, so nothing is terminated and the error
         // text is carried into both the detail and the log.
         w.ops.find_udp_listeners = [](const std::string&, int) -> std::vector<UdpListener> {
           throw platform::PlatformError("cannot read /proc/net/udp: Permission denied");
         };
       },
       "unidentified",
       "listener lookup failed: PlatformError('cannot read /proc/net/udp: "
       "Permission denied')",
       {"warning",
        "Bridge reset: could not read the UDP listener table (PlatformError('cannot read "
        "/proc/net/udp: Permission denied')) - nothing terminated"},
       false},
      {"owner cannot be queried",
       [](World& w) { w.old_image.reset(); },
       "unidentified",
       "pid 77 could not be queried",
       {"warning",
        "Bridge reset: pid 77 could not be identified - left running, nothing terminated"},
       false},
      {"same file name in another case",
       [](World& w) { w.old_image = "/srv/old/SCENT-Bridge"; },
       "unexpected_path",
       "pid 77 is /srv/old/SCENT-Bridge, not " + e,
       {"warning",
        "Bridge reset: port owner pid 77 (/srv/old/SCENT-Bridge) is not the configured "
        "bridge (" +
            e + ") - left alone, nothing terminated [unexpected_path]"},
       false},
      {"access denied",
       [](World& w) {
         // AccessDenied gets its own outcome and an error line that quotes the refusal. Any other
         // exception from terminating becomes launch_failed, as the next case shows.
         w.terminate = []() -> bool {
           throw platform::AccessDenied("SIGTERM refused for pid 77 (EPERM)");
         };
       },
       "access_denied",
       "SIGTERM refused for pid 77 (EPERM)",
       {"error",
        "Bridge reset: ACCESS DENIED terminating pid 77 (" + e +
            "). The bridge was probably started elevated (start_olvanta.bat ran as administrator) "
            "while Studio is not elevated. It was left running and will be reused as-is; to reset "
            "it, close it from an elevated prompt or run Studio elevated once. (SIGTERM refused "
            "for pid 77 (EPERM))"},
       false},
      {"termination fails otherwise",
       [](World& w) { w.terminate = []() -> bool { throw std::runtime_error("weird"); }; },
       "launch_failed",
       "terminate raised runtime_error('weird')",
       {"error",
        "Bridge reset: terminating pid 77 failed unexpectedly (runtime_error('weird')) - "
        "nothing launched"},
       false},
      {"old bridge does not exit",
       [](World& w) { w.terminate = [] { return false; }; },
       "exit_timeout",
       "pid 77 still alive after 5.0s",
       {"error", "Bridge reset: pid 77 did not exit within 5.0s - nothing launched"},
       false},
      {"port stays bound after exit",
       [](World& w) { w.port_stays_bound = true; },
       "port_busy",
       "udp 127.0.0.1:5000 still bound 2.0s after exit",
       {"error",
        "Bridge reset: udp://127.0.0.1:5000 still bound 2.0s after pid 77 exited - "
        "nothing launched"},
       false},
      {"launch raises",
       [](World& w) {
         // Because launch() throws, the world never marks itself launched.
         w.launch = []() -> platform::ChildProcess {
           throw platform::PlatformError("cannot start: Exec format error");
         };
       },
       "launch_failed",
       "launch raised PlatformError('cannot start: Exec format error')",
       {"error", "Bridge reset: launching " + e +
                     " failed: PlatformError('cannot start: Exec format error')"},
       false},
      {"new bridge never binds",
       [](World& w) { w.binds = false; },
       "launch_failed",
       "pid 4242 did not bind udp://127.0.0.1:5000 within 3.0s",
       {"error", "Bridge reset: pid 4242 did not bind udp://127.0.0.1:5000 within 3.0s"},
       true},
      {"port bound by someone else",
       [](World& w) {
         // After the launch the listener is a different pid on the wildcard address, so
         // verification fails even though the port is bound.
         w.after = {{99, "0.0.0.0", 3}};
       },
       "verify_failed",
       "listener owned by pid 99, launched pid 4242",
       {"error",
        "Bridge reset: udp://127.0.0.1:5000 is bound by pid 99, not the launched pid 4242"},
       true},
      {"table unreadable after launch",
       [](World& w) { w.after_error = true; },
       "verify_failed",
       "listener owned by pid unknown, launched pid 4242",
       {"error",
        "Bridge reset: udp://127.0.0.1:5000 is bound by pid unknown, not the launched pid 4242"},
       true},
  };
  // Each expectation carries the case name to identify a failing case. An empty log aborts the
  // test instead of calling back() on it.
  for (const auto& c : cases) {
    World world(exe_);
    c.arrange(world);
    const BridgeResetResult r = world.reset();
    EXPECT_EQ(to_string(r.outcome), c.outcome) << c.name;
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.detail, c.detail) << c.name;
    ASSERT_FALSE(r.log.empty()) << c.name;
    EXPECT_EQ(r.log.back(), c.last) << c.name;
    EXPECT_EQ(world.launched, c.launched) << c.name;
  }
  // The unreadable table after launch also leaves its own warning.
  World world(exe_);
  world.after_error = true;
  const auto log = world.reset().log;
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2],
            (BridgeLogLine{"warning",
                           "Bridge reset: listener table unreadable after launch "
                           "(PlatformError('table gone'))"}));
}

TEST_F(BridgeResetTest, PortFreedWithinTheBoundIsWaitedFor) {
  World world(exe_);
  int polls = 0;
  // Before the launch the port reports busy for the first nine polls and then free. After the
  // launch it stays bound, so the bind wait succeeds at once.
  world.ops.udp_port_in_use = [&](const std::string&, int) {
    ++polls;
    if (!world.launched) return polls < 10;  // released after a few polls at 0.05 s
    return true;
  };
  const auto r = world.reset();
  EXPECT_EQ(to_string(r.outcome), "restarted");
  // At least ten polls show that the reset kept polling until the port was released, within its
  // 2.0 s bound, instead of failing at the first busy answer.
  EXPECT_GE(polls, 10);
}

TEST_F(BridgeResetTest, ConfiguredPathThroughASymlinkIsTheSameBridge) {
  const fs::path link = fs::canonical(dir_.path()) / "current";
  fs::create_directory_symlink(exe_.parent_path(), link);
  // The configured path goes through a directory symlink while the owner's image is the resolved
  // path. A restart shows that the two are compared after resolution, and the launch fake checks
  // that the launch still uses the configured path as given.
  World world(link / "scent-bridge");
  world.old_image = exe_.string();  // the kernel reports the resolved path
  EXPECT_EQ(world.reset().outcome, ResetOutcome::restarted);
}

TEST_F(BridgeResetTest, ExitBeforeBindingReportsTheCode) {
  World world(exe_);
  world.binds = false;
  // The child is marked as exited with code 2 and never binds, so the reset reports the exit code
  // instead of a bind timeout.
  world.launch = [] {
    platform::ChildProcess child(NEW);
    child.set_exited(2);
    return child;
  };
  const auto r = world.reset();
  EXPECT_EQ(to_string(r.outcome), "launch_failed");
  EXPECT_EQ(r.detail, "pid 4242 exited with code 2 before binding");
  EXPECT_EQ(r.log.back(), (BridgeLogLine{"error",
                                         "Bridge reset: pid 4242 exited with code 2 before binding "
                                         "udp://127.0.0.1:5000"}));
}

TEST_F(BridgeResetTest, LaunchResetTurnsAnUnexpectedFailureIntoAnOutcome) {
  World world(exe_);
  // A plain runtime_error from the owner query escapes reset_bridge. The launch wrapper turns it
  // into launch_failed, with the error text as the detail and only its own single log line.
  world.ops.process_image_path = [](int) -> std::optional<std::string> {
    throw std::runtime_error("proc vanished");
  };
  ScentSettings settings;
  settings.exe_path = world.exe;
  const BridgeResetResult r = reset_bridge_at_launch(settings, BridgeWaits{}, world.ops);
  EXPECT_EQ(to_string(r.outcome), "launch_failed");
  EXPECT_EQ(r.detail, "proc vanished");
  EXPECT_EQ(r.exe_path, world.exe);
  // The port comes from the default ScentSettings, 5000 here, which the World's port check also
  // expects.
  EXPECT_EQ(r.port, 5000);
  const std::vector<BridgeLogLine> expected = {
      {"error", "Bridge reset: unexpected failure proc vanished"}};
  EXPECT_EQ(r.log, expected);
}

}  // namespace
}  // namespace olv::scent
