/*
 * Tests two parts of the scent bridge layer: how scent_hardware_status turns an optional reset
 * result, the bound state of the UDP port and dongle presence into a level and a message, and how
 * ScentSettings::from_environment lays three environment variables over its defaults. The status
 * test is a table. Each row gives an optional reset built by reset_with, whether the port is in
 * use, whether a dongle is present, and the expected pair. The settings test sets or unsets each
 * variable per case and reads the settings back. It unsets all three at the end because the
 * environment is shared by the whole process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "scent/bridge.hpp"

namespace olv::scent {
namespace {

BridgeResetResult reset_with(ResetOutcome outcome, std::optional<int> old_pid = 77,
                             std::optional<std::string> old_image = "/opt/vendor/bridge",
                             std::string detail = "") {
  BridgeResetResult r;
  r.outcome = outcome;
  r.exe_path = "/opt/olvanta/scent-bridge/scent-bridge";
  r.host = "127.0.0.1";
  r.port = 5000;
  r.old_pid = old_pid;
  r.old_image = std::move(old_image);
  r.new_pid = 4242;
  r.listener_pid = 99;
  r.detail = std::move(detail);
  return r;
}

// The rows pin which condition is reported when several hold. An access_denied reset gives a
// warning even with no dongle. A started reset with no dongle gives offline. A started reset whose
// port is no longer in use gives a warning. port_busy and exe_missing with a free port give
// offline, naming the outcome and its detail.
TEST(ScentHardwareStatus, FirstMatchingRowWins) {
  struct Case {
    std::string name;
    std::optional<BridgeResetResult> reset;
    bool port_in_use;
    bool dongle;
    HardwareStatus expected;
  };
  // Built from the host and port that reset_with sets, which is the form the messages use to name
  // the endpoint.
  const std::string where = "udp://127.0.0.1:5000";
  // A missing old image drops the parenthesised path. A missing pid is written as "pid unknown".
  // For launch_failed and exit_timeout with the port still bound, the detail goes inside the
  // message after the outcome name.
  const std::vector<Case> cases = {
      {"no reset, all well",
       std::nullopt,
       true,
       true,
       {"ok", "Scent bridge running, dongle on COM5."}},
      {"started",
       reset_with(ResetOutcome::started),
       true,
       true,
       {"ok", "Scent bridge started at start, dongle on COM5."}},
      {"restarted",
       reset_with(ResetOutcome::restarted),
       true,
       true,
       {"ok", "Scent bridge restarted at start, dongle on COM5."}},
      {"access denied, whatever the dongle",
       reset_with(ResetOutcome::access_denied),
       true,
       false,
       {"warning",
        "Scent bridge could not be restarted: access denied terminating pid 77 "
        "(/opt/vendor/bridge). It was probably started elevated; close it or run Studio "
        "elevated once."}},
      {"foreign process",
       reset_with(ResetOutcome::foreign_process),
       true,
       true,
       {"warning", where + " is used by another program, pid 77 (/opt/vendor/bridge) - the scent "
                           "bridge cannot run."}},
      {"foreign process without image",
       reset_with(ResetOutcome::foreign_process, 77, std::nullopt),
       true,
       true,
       {"warning", where + " is used by another program, pid 77 - the scent bridge cannot run."}},
      {"unexpected path",
       reset_with(ResetOutcome::unexpected_path),
       true,
       true,
       {"warning", where + " is served by a bridge from an unexpected location, pid 77 "
                           "(/opt/vendor/bridge) - left alone."}},
      {"unidentified without pid",
       reset_with(ResetOutcome::unidentified, std::nullopt, std::nullopt),
       true,
       true,
       {"warning",
        where + " is owned by pid unknown, which could not be identified - left alone."}},
      {"verify failed",
       reset_with(ResetOutcome::verify_failed),
       true,
       true,
       {"warning", where + " is bound by pid 99, not the bridge Studio launched (pid 4242)."}},
      {"launch failed, previous bridge still bound",
       reset_with(ResetOutcome::launch_failed, 77, "/x",
                  "pid 4242 exited with code 2 before binding"),
       true,
       true,
       {"warning",
        "Scent bridge reset failed (launch_failed: pid 4242 exited with code 2 before binding) - "
        "running on the previous bridge."}},
      {"exit timeout, port bound",
       reset_with(ResetOutcome::exit_timeout, 77, "/x", "d"),
       true,
       true,
       {"warning",
        "Scent bridge reset failed (exit_timeout: d) - running on the previous bridge."}},
      {"port busy, port free",
       reset_with(ResetOutcome::port_busy, 77, "/x", "d"),
       false,
       true,
       {"offline", "Scent bridge is not running (port_busy: d)."}},
      {"exe missing, port free",
       reset_with(ResetOutcome::exe_missing, std::nullopt, std::nullopt, "/opt/b does not exist"),
       false,
       true,
       {"offline", "Scent bridge is not running (exe_missing: /opt/b does not exist)."}},
      {"started, dongle absent",
       reset_with(ResetOutcome::started),
       true,
       false,
       {"offline", "No scent dongle detected on COM5."}},
      {"no reset, dongle absent, port free",
       std::nullopt,
       false,
       false,
       {"offline", "No scent dongle detected on COM5."}},
      {"started, bridge gone since",
       reset_with(ResetOutcome::started),
       false,
       true,
       {"warning", "Scent bridge is not running."}},
  };
  // Each row's name is streamed into the failure output so that a mismatch points at its row.
  for (const auto& c : cases) {
    // The fourth argument, the dongle's port name, is what every message quotes. The optional
    // fifth argument, used below, marks a dongle that is present but cannot be opened.
    EXPECT_EQ(scent_hardware_status(c.reset, c.port_in_use, c.dongle, "COM5"), c.expected)
        << c.name;
  }
  // A dongle that is there but may not be opened is a permission problem, not a missing dongle.
  EXPECT_EQ(scent_hardware_status(reset_with(ResetOutcome::started), true, true, "COM5", true),
            (HardwareStatus{"warning",
                            "Scent dongle on COM5 cannot be opened: permission denied for this "
                            "user."}));
}

// Unset and empty variables both keep the defaults. A port of 0, of 65536 or with trailing letters
// like "50x" is rejected and falls back to 5000 rather than being partly parsed.
TEST(ScentSettings, EnvironmentOverridesDefaults) {
  struct Case {
    const char* exe;
    const char* serial;
    const char* port;
    ScentSettings expected;
  };
  // The defaults are asserted first, so the cases that expect defaults compare against known
  // values.
  const ScentSettings defaults;
  ASSERT_EQ(defaults.exe_path, "/opt/olvanta/scent-bridge/scent-bridge");
  ASSERT_EQ(defaults.serial_port, "/dev/ttyUSB0");
  ASSERT_EQ(defaults.udp_port, 5000);
  for (const Case& c : {
           // The expected settings are built positionally: executable path, host, UDP port, serial
           // port. The host is checked separately because no variable sets it.
           Case{nullptr, nullptr, nullptr, defaults},
           Case{"", "", "", defaults},
           Case{"/srv/bridge/run",
                "/dev/ttyACM1",
                "45001",
                {"/srv/bridge/run", "127.0.0.1", 45001, "/dev/ttyACM1"}},
           Case{nullptr, nullptr, "0", defaults},
           Case{nullptr, nullptr, "65536", defaults},
           Case{nullptr, nullptr, "50x", defaults},
       }) {
    // A null value unsets the variable rather than setting it empty. The overwrite flag 1 replaces
    // whatever the previous case left.
    const auto put = [](const char* name, const char* value) {
      value ? setenv(name, value, 1) : unsetenv(name);
    };
    put("OLVANTA_SCENT_BRIDGE_EXE", c.exe);
    put("OLVANTA_SCENT_SERIAL_PORT", c.serial);
    put("OLVANTA_SCENT_UDP_PORT", c.port);
    const ScentSettings s = ScentSettings::from_environment();
    EXPECT_EQ(s.exe_path, c.expected.exe_path);
    EXPECT_EQ(s.udp_host, "127.0.0.1");
    // Streaming a null char pointer is undefined behaviour, hence the fallback text for unset
    // cases.
    EXPECT_EQ(s.udp_port, c.expected.udp_port) << (c.port ? c.port : "unset");
    EXPECT_EQ(s.serial_port, c.expected.serial_port);
  }
  // Without this, the last case's port "50x" would stay in the environment for later tests in the
  // same process.
  unsetenv("OLVANTA_SCENT_BRIDGE_EXE");
  unsetenv("OLVANTA_SCENT_SERIAL_PORT");
  unsetenv("OLVANTA_SCENT_UDP_PORT");
}

}  // namespace
}  // namespace olv::scent
