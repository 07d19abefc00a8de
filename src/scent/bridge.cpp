/*
 * Manages the external scent bridge process that serves a UDP port, and reports its state together
 * with the serial dongle's. Settings come from environment variables with defaults, and
 * ensure_bridge_running starts the bridge only when the port is free. A reset, run through
 * BridgeReset, finds the port's owner and ends it only when its image path resolves to the
 * configured executable. It then launches a new bridge and checks that the new pid holds the port,
 * recording each step as a log line and one ResetOutcome. BridgeOps carries every process, port,
 * sleep and clock call so a reset can run against replacement functions. BridgeState keeps the
 * last reset for the health fields, whose status text comes from that outcome, the port and the
 * dongle presence.
 */
#include "scent/bridge.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <typeinfo>

#include "platform/serial.hpp"
#include "text/ascii.hpp"

namespace olv::scent {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one both fall back, so setting a variable to "" cannot blank a
// setting.
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

// Waits as they print in messages: seconds with one decimal.
std::string seconds_text(double seconds) {
  // %.1f rounds to one decimal, so 5 seconds prints as "5.0".
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// An absent pid prints as "unknown" in messages.
std::string pid_text(const std::optional<int>& pid) {
  return pid ? std::to_string(*pid) : "unknown";
}

// An error as a developer reads it in the log: its kind and its message.
std::string error_repr(const std::exception& e) {
  // Demangles the dynamic type name when the ABI call succeeds, otherwise keeps the raw name. It
  // then keeps only what follows the last "::", so a std::runtime_error with "boom" gives
  // runtime_error('boom').
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  std::string kind = status == 0 && demangled ? demangled.get() : typeid(e).name();
  if (const auto colon = kind.rfind("::"); colon != std::string::npos) kind.erase(0, colon + 2);
  return kind + "('" + e.what() + "')";
}

// Resolves links and dot segments for paths that exist at least in part. On error it falls back to
// a purely lexical normal form, so paths can still be compared when they are missing.
fs::path resolved(const std::string& path) {
  std::error_code error;
  fs::path result = fs::weakly_canonical(fs::path(path), error);
  return error ? fs::path(path).lexically_normal() : result;
}

// An error while checking the path counts as missing.
bool exe_exists(const std::string& exe) {
  std::error_code error;
  return fs::exists(exe, error);
}

// Builds the result step by step.
class ResetRecord {
 public:
  // Executable, host and port are filled in at once, so every result, even an early failure, names
  // what was tried.
  ResetRecord(const std::string& exe, const std::string& host, int port) {
    result_.exe_path = exe;
    result_.host = host;
    result_.port = port;
  }
  // Log lines keep their order and carry one of the level strings info, warning or error.
  void info(std::string message) { result_.log.push_back({"info", std::move(message)}); }
  void warning(std::string message) { result_.log.push_back({"warning", std::move(message)}); }
  void error(std::string message) { result_.log.push_back({"error", std::move(message)}); }
  // Lets the steps fill the pid and image fields before the outcome is known.
  BridgeResetResult& result() { return result_; }
  // Moves the result out, so the record is not used after finish. Every return path of a reset
  // calls it exactly once.
  BridgeResetResult finish(ResetOutcome outcome, std::string detail = "") {
    result_.outcome = outcome;
    result_.detail = std::move(detail);
    return std::move(result_);
  }

 private:
  BridgeResetResult result_;
};

}  // namespace

// ---- settings

ScentSettings ScentSettings::from_environment() {
  // Starts from the defaults in ScentSettings; a variable replaces a value only when it is set and
  // non-empty.
  ScentSettings settings;
  settings.exe_path = env_or("OLVANTA_SCENT_BRIDGE_EXE", DEFAULT_EXE);
  settings.serial_port = env_or("OLVANTA_SCENT_SERIAL_PORT", DEFAULT_COM_PORT);
  const std::string port = env_or("OLVANTA_SCENT_UDP_PORT", "");
  // The UDP port is taken only as 1 to 5 ASCII digits with a value from 1 to 65535. "8080" is
  // used, while "70000" and "+80" leave the default; the length limit also keeps stoi in range.
  if (!port.empty() && port.size() <= 5 &&
      std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    const int value = std::stoi(port);
    if (value >= 1 && value <= 65535) settings.udp_port = value;
  }
  return settings;
}

// ---- result

std::string_view to_string(ResetOutcome outcome) {
  // Each enumerator maps to its name; a value outside the enum falls back to "launch_failed".
  switch (outcome) {
    case ResetOutcome::started:
      return "started";
    case ResetOutcome::restarted:
      return "restarted";
    case ResetOutcome::unidentified:
      return "unidentified";
    case ResetOutcome::foreign_process:
      return "foreign_process";
    case ResetOutcome::unexpected_path:
      return "unexpected_path";
    case ResetOutcome::exe_missing:
      return "exe_missing";
    case ResetOutcome::access_denied:
      return "access_denied";
    case ResetOutcome::exit_timeout:
      return "exit_timeout";
    case ResetOutcome::port_busy:
      return "port_busy";
    case ResetOutcome::launch_failed:
      return "launch_failed";
    case ResetOutcome::verify_failed:
      return "verify_failed";
  }
  return "launch_failed";
}

nlohmann::json BridgeResetResult::to_json() const {
  // Absent optional fields become JSON null rather than being left out.
  const auto optional_json = [](const auto& value) -> nlohmann::json {
    if (value) return *value;
    return nullptr;
  };
  nlohmann::json lines = nlohmann::json::array();
  // Each log line becomes a two-element array of level and message.
  for (const auto& line : log) lines.push_back({line.level, line.message});
  return {{"outcome", to_string(outcome)},
          {"exe_path", exe_path},
          {"host", host},
          {"port", port},
          {"old_pid", optional_json(old_pid)},
          {"old_image", optional_json(old_image)},
          {"new_pid", optional_json(new_pid)},
          {"listener_pid", optional_json(listener_pid)},
          {"detail", detail},
          {"log", lines},
          {"ok", ok()}};
}

// ---- operations

platform::SerialPresence com_port_presence(const std::string& port) {
  return platform::probe_serial_port(port);
}

bool udp_port_in_use(const std::string& host, int port) {
  return platform::udp_port_in_use(host, port);
}

// The executable path is checked first, so a missing file gives a BridgeError that names it.
platform::ChildProcess start_bridge_hidden(const std::string& exe) {
  if (!exe_exists(exe)) throw BridgeError("Bridge EXE not found: " + exe);
  return platform::start_hidden(exe);
}

void ensure_bridge_running(const std::string& exe, const std::string& host, int port,
                           double wait_s) {
  // Any process holding the port counts as running; unlike a reset, this does not check the owner.
  if (udp_port_in_use(host, port)) return;
  // The child handle is discarded; only the port shows whether the start succeeded.
  start_bridge_hidden(exe);
  // The double wait is converted to steady_clock ticks, and the port is polled every 100 ms. A
  // wait_s of 3 gives about 30 checks before the BridgeError.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(wait_s));
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (udp_port_in_use(host, port)) return;
  }
  throw BridgeError("Bridge did not start (UDP port still free). Check EXE/config/DLLs.");
}

// Compares the resolved forms, so a relative path and its absolute form, or a path through a link,
// match.
bool same_bridge_path(const std::string& a, const std::string& b) {
  return resolved(a) == resolved(b);
}

BridgeOps default_bridge_ops() {
  BridgeOps ops;
  // The default operations are the platform calls. monotonic returns steady_clock seconds as a
  // double and is used only against deadlines.
  ops.find_udp_listeners = platform::find_udp_listeners;
  ops.process_image_path = platform::process_image_path;
  ops.terminate_process_and_wait = platform::terminate_process_and_wait;
  ops.start_bridge_hidden = start_bridge_hidden;
  ops.udp_port_in_use = platform::udp_port_in_use;
  ops.sleep = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
  ops.monotonic = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  return ops;
}

// ---- reset

namespace {

// One reset as a few steps; a step that ends the reset returns its result.
class BridgeReset {
 public:
  BridgeReset(const std::string& exe, const std::string& host, int port, const BridgeWaits& waits,
              const BridgeOps& ops)
      : exe_(exe),
        host_(host),
        port_(port),
        waits_(waits),
        ops_(ops),
        record_(exe, host, port),
        where_("udp://" + host + ":" + std::to_string(port)) {}

  // The steps run in order: read the listener table, then either replace the owner or require the
  // executable, then launch and verify. Any step that returns a finished result ends the reset.
  BridgeResetResult run() {
    record_.info("Bridge reset: executable=" + exe_ + " listener=" + where_);
    std::vector<platform::UdpListener> listeners;
    // A failed listener lookup ends the reset as unidentified, without terminating or launching
    // anything.
    try {
      listeners = ops_.find_udp_listeners(host_, port_);
    } catch (const std::exception& e) {
      record_.warning("Bridge reset: could not read the UDP listener table (" + error_repr(e) +
                      ") - nothing terminated");
      return record_.finish(ResetOutcome::unidentified, "listener lookup failed: " + error_repr(e));
    }
    // Only the first listener is considered, and whether one exists decides between restarted and
    // started.
    const bool relaunch = !listeners.empty();
    if (relaunch) {
      if (auto ended = replace_owner(listeners.front())) return std::move(*ended);
    } else {
      record_.info("Bridge reset: no process owns " + where_ + " - nothing to terminate");
      // With no owner, the executable is checked here because replace_owner, which checks it
      // otherwise, did not run.
      if (!exe_exists(exe_)) {
        record_.error("Bridge reset: configured bridge executable is missing (" + exe_ +
                      ") - not launched");
        return record_.finish(ResetOutcome::exe_missing, exe_ + " does not exist");
      }
    }
    if (auto ended = launch()) return std::move(*ended);
    if (auto ended = verify_listener()) return std::move(*ended);

    const ResetOutcome outcome = relaunch ? ResetOutcome::restarted : ResetOutcome::started;
    std::string line = "Bridge reset: " + std::string(to_string(outcome)) + " - pid " + launched_ +
                       " owns " + where_;
    // old_pid is set only on the relaunch path.
    if (relaunch) line += " (replaced pid " + pid_text(result().old_pid) + ")";
    record_.info(line);
    return record_.finish(outcome);
  }

 private:
  BridgeResetResult& result() { return record_.result(); }

  // Identifies the port's owner and, when it is the configured bridge, ends it and waits for the
  // port to be released.  Anything else is left running.
  std::optional<BridgeResetResult> replace_owner(const platform::UdpListener& owner) {
    // The pid and its image path are stored before any decision, so the result names the owner
    // even when it is left alone.
    const int old_pid = owner.pid;
    const std::string old = std::to_string(old_pid);
    result().old_pid = old_pid;
    result().old_image = ops_.process_image_path(old_pid);
    record_.info("Bridge reset: udp://" + owner.address + ":" + std::to_string(port_) +
                 " is owned by pid " + old +
                 " image=" + result().old_image.value_or("<unavailable>"));
    // Without an image path the owner cannot be identified, so it is not terminated.
    if (!result().old_image) {
      record_.warning("Bridge reset: pid " + old +
                      " could not be identified - left running, nothing terminated");
      return record_.finish(ResetOutcome::unidentified, "pid " + old + " could not be queried");
    }
    const std::string old_image = *result().old_image;
    if (!same_bridge_path(old_image, exe_)) {
      // A different path with the same file name, compared in ASCII lower case, is reported as
      // unexpected_path; any other name is foreign_process. Either way the owner is left running.
      const bool same_name = text::ascii_lower(fs::path(old_image).filename().string()) ==
                             text::ascii_lower(fs::path(exe_).filename().string());
      const ResetOutcome outcome =
          same_name ? ResetOutcome::unexpected_path : ResetOutcome::foreign_process;
      record_.warning("Bridge reset: port owner pid " + old + " (" + old_image +
                      ") is not the configured bridge (" + exe_ +
                      ") - left alone, nothing terminated [" + std::string(to_string(outcome)) +
                      "]");
      return record_.finish(outcome, "pid " + old + " is " + old_image + ", not " + exe_);
    }
    // The executable is checked before terminating so that a missing file never leaves the port
    // without any bridge.
    if (!exe_exists(exe_)) {
      record_.error("Bridge reset: configured bridge executable is missing (" + exe_ +
                    ") - existing bridge pid " + old + " left running");
      return record_.finish(ResetOutcome::exe_missing, exe_ + " does not exist");
    }
    // The port is waited on only after the old process has exited.
    if (auto ended = end_old_bridge(old_pid, old_image)) return ended;
    return wait_port_released(old);
  }

  std::optional<BridgeResetResult> end_old_bridge(int old_pid, const std::string& old_image) {
    const std::string old = std::to_string(old_pid);
    record_.info("Bridge reset: terminating stale bridge pid " + old + " (" + old_image + ")");
    bool exited = false;
    try {
      // BridgeAccessDenied is caught before the general handler, so it gets its own outcome and
      // advice.
      exited = ops_.terminate_process_and_wait(old_pid, waits_.exit_s);
    } catch (const BridgeAccessDenied& e) {
      record_.error(
          "Bridge reset: ACCESS DENIED terminating pid " + old + " (" + old_image +
          "). The bridge was probably started elevated (start_olvanta.bat ran as administrator) "
          "while Studio is not elevated. It was left running and will be reused as-is; to reset "
          "it, close it from an elevated prompt or run Studio elevated once. (" +
          e.what() + ")");
      return record_.finish(ResetOutcome::access_denied, e.what());
    } catch (const std::exception& e) {
      record_.error("Bridge reset: terminating pid " + old + " failed unexpectedly (" +
                    error_repr(e) + ") - nothing launched");
      return record_.finish(ResetOutcome::launch_failed, "terminate raised " + error_repr(e));
    }
    const std::string exit_wait = seconds_text(waits_.exit_s);
    // A process still alive after exit_s stops the reset before a second bridge is started.
    if (!exited) {
      record_.error("Bridge reset: pid " + old + " did not exit within " + exit_wait +
                    "s - nothing launched");
      return record_.finish(ResetOutcome::exit_timeout,
                            "pid " + old + " still alive after " + exit_wait + "s");
    }
    record_.info("Bridge reset: pid " + old + " exited");
    return std::nullopt;
  }

  std::optional<BridgeResetResult> wait_port_released(const std::string& old) {
    // The port is checked before the deadline, so a port that is already free returns at once even
    // with a zero wait. Otherwise it is polled every 50 ms.
    const double free_deadline = ops_.monotonic() + waits_.port_free_s;
    while (ops_.udp_port_in_use(host_, port_)) {
      if (ops_.monotonic() >= free_deadline) {
        const std::string free_wait = seconds_text(waits_.port_free_s);
        record_.error("Bridge reset: " + where_ + " still bound " + free_wait + "s after pid " +
                      old + " exited - nothing launched");
        return record_.finish(ResetOutcome::port_busy, "udp " + host_ + ":" +
                                                           std::to_string(port_) + " still bound " +
                                                           free_wait + "s after exit");
      }
      ops_.sleep(0.05);
    }
    return std::nullopt;
  }

  // Starts the bridge and waits for it to bind the port.
  std::optional<BridgeResetResult> launch() {
    std::optional<platform::ChildProcess> child;
    try {
      // A launch exception ends the reset as launch_failed, and new_pid stays unset.
      child = ops_.start_bridge_hidden(exe_);
    } catch (const std::exception& e) {
      record_.error("Bridge reset: launching " + exe_ + " failed: " + error_repr(e));
      return record_.finish(ResetOutcome::launch_failed, "launch raised " + error_repr(e));
    }
    new_pid_ = child->pid();
    launched_ = std::to_string(new_pid_);
    result().new_pid = new_pid_;
    record_.info("Bridge reset: launched " + exe_ + " as pid " + launched_ +
                 " (cwd=" + fs::path(exe_).parent_path().string() + ")");

    // Each round checks the port, then whether the child exited, then the deadline, and sleeps 100
    // ms before the next round. A port bound by any process ends the wait; verify_listener then
    // checks who holds it.
    const double start_deadline = ops_.monotonic() + waits_.start_s;
    for (;;) {
      if (ops_.udp_port_in_use(host_, port_)) return std::nullopt;
      if (child->exited()) {
        const auto code = child->exit_code();
        // An exit code that cannot be read prints as "unknown".
        const std::string code_text = code ? std::to_string(*code) : "unknown";
        record_.error("Bridge reset: pid " + launched_ + " exited with code " + code_text +
                      " before binding " + where_);
        return record_.finish(
            ResetOutcome::launch_failed,
            "pid " + launched_ + " exited with code " + code_text + " before binding");
      }
      if (ops_.monotonic() >= start_deadline) {
        const std::string text = "pid " + launched_ + " did not bind " + where_ + " within " +
                                 seconds_text(waits_.start_s) + "s";
        record_.error("Bridge reset: " + text);
        return record_.finish(ResetOutcome::launch_failed, text);
      }
      ops_.sleep(0.1);
    }
  }

  // The port must be bound by the process just launched.
  std::optional<BridgeResetResult> verify_listener() {
    std::vector<platform::UdpListener> after;
    try {
      // An unreadable table only adds a warning. listener_pid then stays unset and never equals
      // new_pid_, so the reset ends as verify_failed with listener "unknown".
      after = ops_.find_udp_listeners(host_, port_);
    } catch (const std::exception& e) {
      record_.warning("Bridge reset: listener table unreadable after launch (" + error_repr(e) +
                      ")");
    }
    if (!after.empty()) result().listener_pid = after.front().pid;
    // Only the first listener's pid is compared with the launched pid.
    if (result().listener_pid == new_pid_) return std::nullopt;
    const std::string listener = pid_text(result().listener_pid);
    record_.error("Bridge reset: " + where_ + " is bound by pid " + listener +
                  ", not the launched pid " + launched_);
    return record_.finish(ResetOutcome::verify_failed,
                          "listener owned by pid " + listener + ", launched pid " + launched_);
  }

  // These refer to the caller's arguments; a BridgeReset exists only inside the reset_bridge call,
  // while those arguments are alive.
  const std::string& exe_;
  const std::string& host_;
  const int port_;
  const BridgeWaits& waits_;
  const BridgeOps& ops_;
  ResetRecord record_;
  const std::string where_;
  // Set by launch: new_pid_ for the check in verify_listener, and launched_ as its text for
  // messages.
  int new_pid_ = 0;
  std::string launched_;
};

}  // namespace

BridgeResetResult reset_bridge(const std::string& exe, const std::string& host, int port,
                               const BridgeWaits& waits, const BridgeOps& ops) {
  return BridgeReset(exe, host, port, waits, ops).run();
}

BridgeResetResult reset_bridge_at_launch(const ScentSettings& settings, const BridgeWaits& waits,
                                         const BridgeOps& ops) {
  // Any exception escaping the reset becomes a launch_failed result with one error line, so
  // start-up always gets a result.
  try {
    return reset_bridge(settings.exe_path, settings.udp_host, settings.udp_port, waits, ops);
  } catch (const std::exception& e) {
    BridgeResetResult result;
    result.outcome = ResetOutcome::launch_failed;
    result.exe_path = settings.exe_path;
    result.host = settings.udp_host;
    result.port = settings.udp_port;
    result.detail = e.what();
    result.log.push_back({"error", std::string("Bridge reset: unexpected failure ") + e.what()});
    return result;
  }
}

// ---- status

HardwareStatus scent_hardware_status(const std::optional<BridgeResetResult>& last_reset,
                                     bool port_in_use, bool dongle_present,
                                     const std::string& com_port, bool dongle_permission_denied) {
  // The last reset's outcome is checked first. The dongle and port checks below run only when no
  // reset was recorded or it started or restarted the bridge, since every other outcome returns
  // here.
  if (last_reset) {
    const BridgeResetResult& reset = *last_reset;
    const ResetOutcome outcome = reset.outcome;
    const std::string where = "udp://" + reset.host + ":" + std::to_string(reset.port);
    // who reads, for example, "pid 1234", with the image path added in parentheses when it is
    // known.
    std::string who = "pid " + pid_text(reset.old_pid);
    if (reset.old_image) who += " (" + *reset.old_image + ")";

    if (outcome == ResetOutcome::access_denied) {
      return {"warning", "Scent bridge could not be restarted: access denied terminating " + who +
                             ". It was probably started elevated; close it or run Studio "
                             "elevated once."};
    }
    if (outcome == ResetOutcome::foreign_process) {
      return {"warning",
              where + " is used by another program, " + who + " - the scent bridge cannot run."};
    }
    if (outcome == ResetOutcome::unexpected_path) {
      return {"warning", where + " is served by a bridge from an unexpected location, " + who +
                             " - left alone."};
    }
    if (outcome == ResetOutcome::unidentified) {
      return {"warning",
              where + " is owned by " + who + ", which could not be identified - left alone."};
    }
    if (outcome == ResetOutcome::verify_failed) {
      return {"warning", where + " is bound by pid " + pid_text(reset.listener_pid) +
                             ", not the bridge Studio launched (pid " + pid_text(reset.new_pid) +
                             ")."};
    }
    // For these failures the port decides the state: if it is still bound, the previous bridge
    // keeps serving (warning); if it is free, the state is offline.
    if (outcome == ResetOutcome::launch_failed || outcome == ResetOutcome::exit_timeout ||
        outcome == ResetOutcome::port_busy || outcome == ResetOutcome::exe_missing) {
      const std::string why = std::string(to_string(outcome)) + ": " + reset.detail;
      if (port_in_use) {
        return {"warning",
                "Scent bridge reset failed (" + why + ") - running on the previous bridge."};
      }
      return {"offline", "Scent bridge is not running (" + why + ")."};
    }
  }
  // Without a reset failure, a missing dongle outranks both a permission problem and a missing
  // bridge.
  if (!dongle_present) return {"offline", "No scent dongle detected on " + com_port + "."};
  if (dongle_permission_denied)
    return {"warning",
            "Scent dongle on " + com_port + " cannot be opened: permission denied for this user."};
  if (!port_in_use) return {"warning", "Scent bridge is not running."};
  // The ok message says how the bridge came up: restarted or started by the last reset, otherwise
  // just running.
  std::string how = "running";
  if (last_reset && last_reset->outcome == ResetOutcome::restarted) how = "restarted at start";
  if (last_reset && last_reset->outcome == ResetOutcome::started) how = "started at start";
  return {"ok", "Scent bridge " + how + ", dongle on " + com_port + "."};
}

// ---- state

void BridgeState::record_last_reset(BridgeResetResult result) {
  // mutex_ guards last_reset_, and readers get a copy taken under the lock.
  std::lock_guard lock(mutex_);
  last_reset_ = std::move(result);
}

std::optional<BridgeResetResult> BridgeState::last_bridge_reset() const {
  std::lock_guard lock(mutex_);
  return last_reset_;
}

void BridgeState::ensure_running(const ScentSettings& settings, double wait_s) {
  // A separate mutex serializes start attempts so that two callers who both see a free port do not
  // both launch a bridge.
  std::lock_guard lock(ensure_mutex_);
  ensure_bridge_running(settings.exe_path, settings.udp_host, settings.udp_port, wait_s);
}

// ---- service hooks

void replay_reset_log(const BridgeResetResult& result, const LogFn& log) {
  // Forwards the recorded lines to the log function in the order they were recorded.
  for (const auto& line : result.log) log(line.level, line.message);
}

void run_scent_startup(BridgeState& state, const ScentSettings& settings, const LogFn& log) {
  // A failed start is logged and the service carries on; the dongle is probed either way.
  try {
    state.ensure_running(settings);
  } catch (const std::exception& e) {
    log("error", std::string("Scent bridge could not be started: ") + e.what() +
                     " - serving on without it; /health reports the scent hardware state.");
  }
  // Present, PermissionDenied and any other presence value are logged as detected, unopenable and
  // not detected.
  const auto presence = com_port_presence(settings.serial_port);
  if (presence == platform::SerialPresence::Present) {
    log("info", "✅ Hardware dongle detected on " + settings.serial_port);
  } else if (presence == platform::SerialPresence::PermissionDenied) {
    log("warning", "⚠️  Hardware dongle on " + settings.serial_port +
                       " cannot be opened: permission denied for this user");
  } else {
    log("warning", "⚠️  Hardware dongle not detected on " + settings.serial_port +
                       " — scent device may be offline");
  }
}

nlohmann::json scent_health_fields(const ScentSettings& settings, const BridgeState& state) {
  const bool port_in_use = udp_port_in_use(settings.udp_host, settings.udp_port);
  const auto presence = com_port_presence(settings.serial_port);
  // A dongle that exists but cannot be opened still counts as present in hardware_dongle; the
  // permission case is passed on separately.
  const bool dongle = presence != platform::SerialPresence::Absent;
  const auto last = state.last_bridge_reset();
  const HardwareStatus status =
      scent_hardware_status(last, port_in_use, dongle, settings.serial_port,
                            presence == platform::SerialPresence::PermissionDenied);
  // bridge_reset is null and its detail empty when no reset has been recorded.
  return {
      {"bridge_udp_port_in_use", port_in_use},
      {"hardware_dongle", dongle},
      {"hardware_port", settings.serial_port},
      {"bridge_reset", last ? nlohmann::json(to_string(last->outcome)) : nlohmann::json(nullptr)},
      {"bridge_reset_detail", last ? last->detail : std::string()},
      {"scent_hardware", status.state},
      {"scent_hardware_message", status.message}};
}

}  // namespace olv::scent
