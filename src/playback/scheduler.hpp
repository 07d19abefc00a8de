// The program scheduler: the Studio's own clock for the clip that is playing, and the clip's scent
// cues fired on it.  Coordinated start starts it at the moment the headsets start, coordinated
// seek moves it, the headset registry compares headset positions against it and the status
// endpoints report it.  One per process.
//
// Position runs on the monotonic clock from a position base and a clock base that every pause,
// resume and seek re-bases, so time never accumulates error.  Cues are fired by one run thread per
// run, which sleeps to absolute deadlines: it wakes at least every tick (50 ms) and, when a cue
// falls due sooner, at that cue's time, so a cue goes out within about a millisecond of its time.
// Callers may rely only on "between 0 and about 50 ms after its time".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace olv::scent {
class ScentBridge;
}

namespace olv::playback {

// ---- what the scheduler runs on; tests put their own in

// The clock of the timeline, in seconds.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual double now_monotonic() = 0;
  // Returns once the clock reads `deadline` or later.  May return earlier (after
  // wake_sleepers()); the caller looks at the clock again.  `precise`: the deadline is a cue's
  // time and must be met to a fraction of a millisecond; otherwise it is a routine wake-up.
  virtual void wait_until(double deadline, bool precise) = 0;
  // Cuts the current waits short, so that a stop or a pause is seen at once.
  virtual void wake_sleepers() {}
};

// CLOCK_MONOTONIC.  A precise wait sleeps to SPIN_MARGIN_S before the deadline on an absolute
// monotonic deadline, then spins on the clock: waking an idle processor costs up to a millisecond
// on the machines the Studio runs on, spinning the last stretch costs nothing measurable.  The
// sleep and the spin both end early when wake_sleepers() is called.
class SystemMonotonicClock final : public MonotonicClock {
 public:
  static constexpr double SPIN_MARGIN_S = 0.002;
  double now_monotonic() override;
  void wait_until(double deadline, bool precise) override;
  void wake_sleepers() override;

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  std::atomic<std::uint64_t> wakes_{0};
};
// The process's one system clock.
SystemMonotonicClock& system_monotonic_clock();

// Where fired cues go: the scent bridge sender, or a test's recorder.
class CueSender {
 public:
  virtual ~CueSender() = default;
  // The bridge's readiness sequence, unless it has been sent already (blocks about 1 s).
  virtual void ensure_ready() = 0;
  // Before a show: the readiness sequence unless the bridge serving now already had it.
  virtual void ensure_ready_for_show() { ensure_ready(); }
  // Releases a scent.  Throws on a bad channel or duration, when the send fails, or when it is
  // known that nothing received it; the exception's text says why.
  virtual void play_channel(std::string_view channel, int duration_s) = 0;
};

// The real bridge.  A datagram to a port that nobody listens on leaves without an error, so
// after each release the sender looks whether the bridge's port is bound (one bind attempt, after
// the datagram so that it never makes a cue late); when it is not, the bridge is not running and
// nothing was released.
class ScentBridgeSender final : public CueSender {
 public:
  explicit ScentBridgeSender(scent::ScentBridge& bridge) : bridge_(bridge) {}
  void ensure_ready() override;
  void ensure_ready_for_show() override;
  void play_channel(std::string_view channel, int duration_s) override;

 private:
  scent::ScentBridge& bridge_;
};

// ---- records

// One playable scent cue of the loaded clip.
struct ScheduledCue {
  double time_s = 0.0;  // from clip start
  std::string scent;
  std::string channel;  // key of the active cartridge map
  std::int64_t duration_s = 0;
  bool fired = false;

  bool operator==(const ScheduledCue&) const = default;
};

struct SchedulerOptions {
  // Longest sleep of the run thread between passes.
  double tick_s = 0.05;
  // Sleep one whole tick after every pass instead of waking at the cues' times: the timing a
  // plain tick loop gets, kept as the benchmark's reference.
  bool fixed_tick = false;
  // How long a stop waits for the run thread to end before it leaves it to finish on its own (it
  // fires nothing more): a stop runs on the event loop and must not hold it.  The thread ends at
  // once unless it is inside the bridge's readiness sequence.
  double stop_wait_s = 0.005;
};

// Events reported through the hook: {"event": "skipped", "scent", "time_s"},
// {"event": "scent", "scent", "channel", "duration", "time_s", "ok"} with "error" (why nothing
// was released) when "ok" is false, {"event": "complete", "clip"}.
using EventHook = std::function<void(const nlohmann::json&)>;
// Told of every cue the run thread fires: the cue, how late its datagram left against the cue's
// time (ms, the program position at the send minus the cue's time) and, when the release failed,
// why (nullopt when it went out).  Called on the run thread, never under the scheduler's lock;
// its exceptions are ignored.
using CueTimingHook = std::function<void(const ScheduledCue& cue, double late_ms,
                                         const std::optional<std::string>& error)>;

enum class SchedulerState { idle, running, paused };
// "idle", "running", "paused": the state's name in answers and events.
std::string_view to_string(SchedulerState state);

class ProgramScheduler {
 public:
  // `config_path`: the program configuration, read at each load for the active cartridge.
  ProgramScheduler(CueSender& bridge, std::filesystem::path config_path,
                   MonotonicClock& clock = system_monotonic_clock(), SchedulerOptions options = {});
  // Ends the run and waits for every run thread this scheduler started.
  ~ProgramScheduler();
  ProgramScheduler(const ProgramScheduler&) = delete;
  ProgramScheduler& operator=(const ProgramScheduler&) = delete;

  // The hook through which events are reported: on the run thread ("scent", "complete") and on
  // the loading thread ("skipped"), never under the scheduler's lock.  Its exceptions are ignored.
  void set_on_cue_fire(EventHook hook);
  void set_on_cue_timing(CueTimingHook hook);

  // Stops any run, reads the clip document (its errors propagate; the previous clip then stays
  // loaded, stopped) and the active cartridge, and maps every scent cue to the first channel that
  // holds its scent; cues whose scent no channel holds are reported "skipped".  State "idle".
  // `duration_s`: the length of the clip's reference video, when known.
  void load(const std::filesystem::path& clip_path, std::optional<double> duration_s);
  // A new run from position 0 with every cue unfired.  Does not check that a clip is loaded.
  void start();
  // Ends the run: state "idle", position 0, hold cleared; the clip stays loaded.  Sends nothing.
  void stop();
  // "running" <-> "paused"; "idle" stays "idle".  Returns the new state.
  SchedulerState toggle_pause();
  // Freezes the position (a running program pauses) and marks the hold.  False when already held
  // or idle.
  bool hold_waiting_room();
  // Clears the hold and runs on from the held position.  False without a hold.
  bool release_waiting_room();
  // Moves the position; cues at or before it count as fired, later ones are armed again.  The
  // state is left as it is.
  void seek(double position_s);

  // The current position in seconds.
  double elapsed_s() const;
  // {"scent", "time_s", "in_s"} of the next cue still to fire after the position, or null.
  nlohmann::json next_cue_info() const;

  // Sends the readiness sequence now unless the bridge serving the port already had it.  Blocks
  // about 1 s when it is sent:
  // the coordinated start runs it during its buffering wait, off the event loop, so that the
  // sequence is not sent (and the run thread not held) at the first cue of the show.
  void prepare_bridge();

  // Readable without the lock.
  SchedulerState state() const { return state_.load(); }
  bool waiting_room_held() const { return waiting_room_held_.load(); }

  std::string loaded_clip() const;     // display name, or the clip id when that is empty
  std::string loaded_clip_id() const;  // "" before the first load
  std::optional<double> duration_s() const;
  std::vector<ScheduledCue> cues() const;

 private:
  struct Run;

  void internal_stop();
  void reap_finished_threads();
  double position_locked() const;
  bool current(const Run& run) const;
  void set_permission(bool allowed);
  void run_thread(std::shared_ptr<Run> run);
  void fire(const ScheduledCue& cue, const Run& run);
  void report(const nlohmann::json& event);
  // The next wake-up of the run thread and whether it is a cue's time.
  std::pair<double, bool> next_wake_locked(double now) const;

  CueSender& bridge_;
  const std::filesystem::path config_path_;
  MonotonicClock& clock_;
  const SchedulerOptions options_;

  // Serialises load, start, stop and destruction: each replaces the run thread.
  mutable std::recursive_mutex control_mutex_;
  // Held around the last check of a run and its datagram, and around a stop: once a stop has
  // returned, no datagram of the stopped run leaves.  Taken before mutex_.
  std::mutex send_mutex_;

  // Guards everything below it, against the run thread.
  mutable std::recursive_mutex mutex_;
  std::vector<ScheduledCue> cues_;
  std::string loaded_clip_;
  std::string loaded_clip_id_;
  std::optional<double> duration_s_;
  double position_base_ = 0.0;
  double clock_base_ = 0.0;
  std::uint64_t generation_ = 0;  // moves on with every stop and start
  EventHook on_cue_fire_;
  CueTimingHook on_cue_timing_;
  std::atomic<SchedulerState> state_{SchedulerState::idle};
  std::atomic<bool> waiting_room_held_{false};

  // The run permission: cleared while paused; the run thread waits on it.
  std::mutex permission_mutex_;
  std::condition_variable permission_changed_;
  bool permission_ = true;

  // The current run and the runs given up on, joined once they have ended.
  std::shared_ptr<Run> run_;
  std::thread run_thread_;
  std::vector<std::pair<std::shared_ptr<Run>, std::thread>> abandoned_;
};

}  // namespace olv::playback
