// Supervision of the scent bridge process: the reset at launch (end a stale bridge that can be
// proven to be the configured one, start a fresh one hidden, verify it owns the port), making
// sure a bridge runs before scent commands, and the operator-facing hardware status.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "platform/serial.hpp"
#include "platform/udp.hpp"

namespace olv::scent {

inline constexpr std::string_view DEFAULT_EXE = "/opt/olvanta/scent-bridge/scent-bridge";
inline constexpr std::string_view DEFAULT_UDP_HOST = "127.0.0.1";
inline constexpr int DEFAULT_UDP_PORT = 5000;
inline constexpr std::string_view DEFAULT_COM_PORT = "/dev/ttyUSB0";

// Where the bridge lives and listens, and the serial port of its dongle.
struct ScentSettings {
  std::string exe_path{DEFAULT_EXE};
  std::string udp_host{DEFAULT_UDP_HOST};
  int udp_port = DEFAULT_UDP_PORT;
  std::string serial_port{DEFAULT_COM_PORT};

  // OLVANTA_SCENT_BRIDGE_EXE, OLVANTA_SCENT_SERIAL_PORT and, for tests that must not share UDP
  // 5000, OLVANTA_SCENT_UDP_PORT (1..65535); unset or empty variables keep the defaults.
  static ScentSettings from_environment();
};

// The kernel refused to end the bridge process.
using BridgeAccessDenied = platform::AccessDenied;

// The bridge could not be brought up: a missing executable, or a port that stayed free.
class BridgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Levels "info", "warning", "error".
struct BridgeLogLine {
  std::string level;
  std::string message;

  bool operator==(const BridgeLogLine&) const = default;
};

// How a reset ended.  Only restarted and started leave a bridge of ours on the port.
enum class ResetOutcome {
  started,          // nothing owned the port; the bridge was launched
  restarted,        // the configured bridge owned it; it was replaced
  unidentified,     // the port owner could not be identified; left alone
  foreign_process,  // another program owns the port; left alone
  unexpected_path,  // a bridge from another location owns it; left alone
  exe_missing,      // the configured executable does not exist
  access_denied,    // the old bridge could not be ended
  exit_timeout,     // the old bridge did not end in time
  port_busy,        // the port stayed bound after the old bridge ended
  launch_failed,    // the new bridge did not start or did not bind
  verify_failed,    // the port is bound by a process other than the one launched
};
std::string_view to_string(ResetOutcome outcome);

// The record of one reset.
struct BridgeResetResult {
  ResetOutcome outcome = ResetOutcome::launch_failed;
  std::string exe_path;
  std::string host;
  int port = 0;
  std::optional<int> old_pid;
  std::optional<std::string> old_image;
  std::optional<int> new_pid;
  std::optional<int> listener_pid;
  std::string detail;
  std::vector<BridgeLogLine> log;

  bool ok() const { return outcome == ResetOutcome::restarted || outcome == ResetOutcome::started; }
  nlohmann::json to_json() const;
};

struct BridgeWaits {
  double exit_s = 5.0;       // for the old bridge to end
  double port_free_s = 2.0;  // for its port to be released
  double start_s = 3.0;      // for the new bridge to bind
};

// The operations a reset uses; tests replace some of them.
struct BridgeOps {
  std::function<std::vector<platform::UdpListener>(const std::string& host, int port)>
      find_udp_listeners;
  std::function<std::optional<std::string>(int pid)> process_image_path;
  std::function<bool(int pid, double wait_s)> terminate_process_and_wait;
  std::function<platform::ChildProcess(const std::string& exe)> start_bridge_hidden;
  std::function<bool(const std::string& host, int port)> udp_port_in_use;
  std::function<void(double seconds)> sleep;
  std::function<double()> monotonic;  // seconds
};
BridgeOps default_bridge_ops();

// Whether the serial port of the dongle is there, looked at without opening it.
platform::SerialPresence com_port_presence(const std::string& port);
// True when the UDP address is bound (a bind attempt fails).
bool udp_port_in_use(const std::string& host, int port);
// Starts the bridge without arguments, detached and hidden. BridgeError "Bridge EXE not found:
// {exe}" when it does not exist; PlatformError when it cannot be started.
platform::ChildProcess start_bridge_hidden(const std::string& exe);
// Returns at once when the port is bound; otherwise starts the bridge and waits up to wait_s for
// the port to become bound. Throws BridgeError (or PlatformError) when it cannot.
void ensure_bridge_running(const std::string& exe, const std::string& host, int port,
                           double wait_s = 3.0);

// Two paths name the same bridge when they lead to the same file (symbolic links and "." and
// ".." resolved).
bool same_bridge_path(const std::string& a, const std::string& b);

// The reset; every expected failure becomes an outcome with its evidence in the log. Never ends a
// process it cannot identify as the configured bridge.
BridgeResetResult reset_bridge(const std::string& exe, const std::string& host, int port,
                               const BridgeWaits& waits = {},
                               const BridgeOps& ops = default_bridge_ops());
// The launcher's reset: as reset_bridge with the settings, but never throws; an unexpected
// failure becomes "launch_failed" with one error line.
BridgeResetResult reset_bridge_at_launch(const ScentSettings& settings,
                                         const BridgeWaits& waits = {},
                                         const BridgeOps& ops = default_bridge_ops());

struct HardwareStatus {
  std::string state;  // "ok", "warning", "offline"
  std::string message;

  bool operator==(const HardwareStatus&) const = default;
};
HardwareStatus scent_hardware_status(const std::optional<BridgeResetResult>& last_reset,
                                     bool port_in_use, bool dongle_present,
                                     const std::string& com_port,
                                     bool dongle_permission_denied = false);

// What the application keeps about the bridge for the life of the process: the launch reset's
// result, and the lock that keeps two callers from starting two bridges at once.
class BridgeState {
 public:
  void record_last_reset(BridgeResetResult result);
  std::optional<BridgeResetResult> last_bridge_reset() const;

  // ensure_bridge_running, one caller at a time: a second caller waits and then finds the port
  // bound by the bridge the first one started.
  void ensure_running(const ScentSettings& settings, double wait_s = 3.0);

 private:
  mutable std::mutex mutex_;
  std::optional<BridgeResetResult> last_reset_;
  std::mutex ensure_mutex_;
};

// ---- what the service calls

using LogFn = std::function<void(std::string_view level, std::string_view message)>;

// Replays the reset's lines, in order, at their levels.
void replay_reset_log(const BridgeResetResult& result, const LogFn& log);

// The start-up hook's scent steps: make sure the bridge runs (a failure is logged and the start
// goes on; /health tells what is wrong), then probe the dongle's serial port and log the finding.
void run_scent_startup(BridgeState& state, const ScentSettings& settings, const LogFn& log);

// The scent fields of /health, computed afresh: bridge_udp_port_in_use, hardware_dongle,
// hardware_port, bridge_reset, bridge_reset_detail, scent_hardware, scent_hardware_message.
nlohmann::json scent_health_fields(const ScentSettings& settings, const BridgeState& state);

}  // namespace olv::scent
