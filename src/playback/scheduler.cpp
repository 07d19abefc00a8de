/*
 * Loading maps a clip's scent cues onto the channels of the configured cartridge, and each start
 * spawns a run thread that fires due cues through the CueSender while sleeping to absolute
 * deadlines on the MonotonicClock. While running, the position is position_base_ plus the clock
 * time since clock_base_; pause, resume, hold, release and seek re-base those two under mutex_.
 * Every stop advances generation_ and sets the old Run's stop flag, so a thread that outlives its
 * stop fires nothing. Load, start, stop and the destructor serialise on control_mutex_. A stop and
 * the last check before a datagram both take send_mutex_ before mutex_, and hooks are copied under
 * mutex_ and called outside it.
 */
#include "playback/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "content/common.hpp"
#include "content/media.hpp"
#include "core/logging.hpp"
#include "platform/precise_clock.hpp"
#include "platform/udp.hpp"
#include "scent/udp_scent.hpp"
#include "text/json_input.hpp"

namespace olv::playback {

using nlohmann::json;

namespace {

const core::Logger LOG{"olvanta.scheduler"};

// A real number as the log lines show it: shortest text that reads back, with a fraction ("5.0").
std::string number_text(double value) {
  return json(value).dump();
}

// Two decimals for the log lines, e.g. 3.14159 gives "3.14".
std::string fixed2(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Rounds to one decimal by formatting and reading the text back, e.g. 2.4567 becomes 2.5; used for
// the "in_s" countdown.
double round1(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return std::strtod(text, nullptr);
}

// The active cartridge map of the program configuration, in the document's key order: channel
// key -> scent name.  The file is read as plain JSON; a missing `scent_cartridge` is empty.
nlohmann::ordered_json read_cartridge(const std::filesystem::path& config_path) {
  // Binary mode hands the bytes to the parser unchanged.
  std::ifstream in(config_path, std::ios::binary);
  if (!in) {
    throw content::MalformedDataError("could not read program configuration " +
                                      config_path.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  nlohmann::ordered_json config;
  try {
    config = text::parse_json_input<nlohmann::ordered_json>(text.str());
  } catch (const nlohmann::json::exception& e) {
    // Parse failures are rethrown with the configuration's path, so the caller sees one error type
    // for every unreadable configuration.
    throw content::MalformedDataError("program configuration " + config_path.string() +
                                      " is not valid JSON: " + e.what());
  }
  if (!config.is_object()) {
    throw content::MalformedDataError("program configuration " + config_path.string() +
                                      " is not a JSON object");
  }
  const auto found = config.find("scent_cartridge");
  // An explicit null counts the same as an absent key: no channels, so every cue of the next load
  // is skipped.
  if (found == config.end() || found->is_null()) return nlohmann::ordered_json::object();
  if (!found->is_object()) throw content::MalformedDataError("'scent_cartridge' must be an object");
  return *found;
}

// The cue as one JSON object, used in the failure log line.
json cue_json(const ScheduledCue& cue) {
  return {{"time_s", cue.time_s},
          {"scent", cue.scent},
          {"channel", cue.channel},
          {"duration_s", cue.duration_s},
          {"fired", cue.fired}};
}

}  // namespace

// ---- clocks and senders

double SystemMonotonicClock::now_monotonic() {
  return platform::monotonic_now_s();
}

void SystemMonotonicClock::wait_until(double deadline, bool precise) {
  // The wake count is taken before anything else, so a wake_sleepers() that arrives before the
  // wait blocks still makes the predicate true and ends the wait.
  const std::uint64_t seen = wakes_.load();
  // For a precise wait the sleep stops short of the deadline, e.g. a deadline of 10.000 s sleeps
  // to 9.998 s and spins the rest.
  const double sleep_to = precise ? deadline - SPIN_MARGIN_S : deadline;
  const double left = sleep_to - platform::monotonic_now_s();
  if (left > 0) {
    // steady_clock is CLOCK_MONOTONIC, the clock the deadline is on.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(left));
    std::unique_lock lock(mutex_);
    // True only when woken, which returns at once without spinning; a timeout falls through to the
    // spin.
    if (woken_.wait_until(lock, until, [&] { return wakes_.load() != seen; })) return;
  }
  // A routine wake-up needs no spin; the run thread tolerates waking a little late.
  if (!precise) return;
  while (platform::monotonic_now_s() < deadline && wakes_.load() == seen) platform::spin_pause();
}

void SystemMonotonicClock::wake_sleepers() {
  {
    std::lock_guard lock(mutex_);
    // Incremented under the mutex so a waiter between its predicate check and blocking cannot miss
    // it; the notify can then go out unlocked.
    wakes_.fetch_add(1);
  }
  woken_.notify_all();
}

SystemMonotonicClock& system_monotonic_clock() {
  // A function-local static, built on first use and shared by every scheduler that takes the
  // default clock.
  static SystemMonotonicClock clock;
  return clock;
}

void ScentBridgeSender::ensure_ready() {
  bridge_.ensure_ready();
}

void ScentBridgeSender::ensure_ready_for_show() {
  bridge_.ensure_ready_for_current_bridge();
}

void ScentBridgeSender::play_channel(std::string_view channel, int duration_s) {
  bridge_.play_channel(channel, duration_s);
  // This check comes after the datagram has left, so it never delays the cue; its exception
  // reaches fire(), which reports the cue with "ok" false.
  if (!platform::udp_port_in_use(bridge_.host(), bridge_.port()))
    throw std::runtime_error("the scent bridge is not running (nothing listens on udp://" +
                             bridge_.host() + ":" + std::to_string(bridge_.port()) + ")");
}

// ---- the scheduler

// One run: its own stop request, so that a thread left behind by a stop never sees the request
// cleared by the next start, and its generation, which must still be the scheduler's for the
// thread to fire anything.
struct ProgramScheduler::Run {
  std::uint64_t generation = 0;
  std::atomic<bool> stop{false};
  // exited, with its mutex and condition, lets a stop wait a bounded time for the thread and lets
  // reaping tell a finished thread from one still inside the bridge.
  std::mutex exit_mutex;
  std::condition_variable exit_changed;
  bool exited = false;
};

ProgramScheduler::ProgramScheduler(CueSender& bridge, std::filesystem::path config_path,
                                   MonotonicClock& clock, SchedulerOptions options)
    : bridge_(bridge), config_path_(std::move(config_path)), clock_(clock), options_(options) {}

// Every abandoned thread is joined here, even one still in the readiness sequence. A thread
// destroying the scheduler from its own hook is detached instead, because a thread cannot join
// itself.
ProgramScheduler::~ProgramScheduler() {
  std::vector<std::pair<std::shared_ptr<Run>, std::thread>> left_behind;
  {
    std::lock_guard control(control_mutex_);
    internal_stop();
    left_behind = std::move(abandoned_);
  }
  for (auto& [run, thread] : left_behind) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void ProgramScheduler::set_on_cue_fire(EventHook hook) {
  std::lock_guard lock(mutex_);
  on_cue_fire_ = std::move(hook);
}

void ProgramScheduler::set_on_cue_timing(CueTimingHook hook) {
  std::lock_guard lock(mutex_);
  on_cue_timing_ = std::move(hook);
}

// idle and any value outside the enum both give "idle".
std::string_view to_string(SchedulerState state) {
  switch (state) {
    case SchedulerState::running:
      return "running";
    case SchedulerState::paused:
      return "paused";
    case SchedulerState::idle:
      break;
  }
  return "idle";
}

std::string ProgramScheduler::loaded_clip() const {
  std::lock_guard lock(mutex_);
  return loaded_clip_;
}

std::string ProgramScheduler::loaded_clip_id() const {
  std::lock_guard lock(mutex_);
  return loaded_clip_id_;
}

std::optional<double> ProgramScheduler::duration_s() const {
  std::lock_guard lock(mutex_);
  return duration_s_;
}

std::vector<ScheduledCue> ProgramScheduler::cues() const {
  std::lock_guard lock(mutex_);
  return cues_;
}

// The caller holds mutex_. Example: base 12.0, clock_base_ 100.0 and the clock at 103.5 give 15.5.
// When paused or idle, the frozen base is returned.
double ProgramScheduler::position_locked() const {
  if (state_.load() == SchedulerState::running)
    return position_base_ + (clock_.now_monotonic() - clock_base_);
  return position_base_;
}

double ProgramScheduler::elapsed_s() const {
  std::lock_guard lock(mutex_);
  return position_locked();
}

bool ProgramScheduler::current(const Run& run) const {
  // The stop flag is set only by a stop. The generation also moves when start() fails to spawn its
  // thread, so both conditions are checked.
  return !run.stop.load() && run.generation == generation_;
}

void ProgramScheduler::set_permission(bool allowed) {
  {
    std::lock_guard lock(permission_mutex_);
    permission_ = allowed;
  }
  // Only an allow is notified: the run thread waits for permission or stop, and a withdrawn
  // permission is seen on its next pass.
  if (allowed) permission_changed_.notify_all();
}

void ProgramScheduler::report(const json& event) {
  // The hook is copied under the lock and called outside it, so a hook that calls back into the
  // scheduler holds nothing.
  EventHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = on_cue_fire_;
  }
  if (!hook) return;
  try {
    hook(event);
  } catch (...) {
    // The hook's failures are its own; the timeline goes on.
  }
}

void ProgramScheduler::reap_finished_threads() {
  // Only entries whose thread has marked itself exited are removed, so the join that follows waits
  // just for the thread's return. The calling thread's own entry is kept.
  std::erase_if(abandoned_, [](auto& entry) {
    auto& [run, thread] = entry;
    {
      std::lock_guard lock(run->exit_mutex);
      if (!run->exited) return false;
    }
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) return false;
      thread.join();
    }
    return true;
  });
}

void ProgramScheduler::internal_stop() {
  std::shared_ptr<Run> run;
  std::thread thread;
  {
    // Taken before mutex_, like fire() does. If a fire is between its last check and its datagram,
    // the stop waits until the datagram has left; any later check in fire() sees the new
    // generation.
    std::lock_guard send(send_mutex_);
    std::lock_guard lock(mutex_);
    ++generation_;  // from here on the old run can fire nothing
    run = std::move(run_);
    thread = std::move(run_thread_);
    if (run) run->stop.store(true);
  }
  // A paused thread wakes and sees the stop.
  set_permission(true);
  // Cuts a clock wait short, so the thread notices the stop without sleeping out its tick.
  clock_.wake_sleepers();

  if (run && thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      // Stopped from its own hook: it ends once the hook returns.
      abandoned_.emplace_back(std::move(run), std::move(thread));
    } else {
      bool ended = false;
      {
        std::unique_lock lock(run->exit_mutex);
        // Waits at most stop_wait_s (5 ms by default) for the thread to mark itself exited.
        ended = run->exit_changed.wait_for(
            lock, std::chrono::duration<double>(options_.stop_wait_s), [&] { return run->exited; });
      }
      if (ended) {
        thread.join();
      } else {
        LOG.info("Scheduler thread still finishing after " + number_text(options_.stop_wait_s) +
                 "s - left to end on its own; it fires nothing more");
        abandoned_.emplace_back(std::move(run), std::move(thread));
      }
    }
  }
  reap_finished_threads();

  // State and position are reset only after the old thread has been dealt with, so a live thread
  // cannot overwrite them.
  std::lock_guard lock(mutex_);
  state_.store(SchedulerState::idle);
  position_base_ = 0.0;
  waiting_room_held_.store(false);
}

void ProgramScheduler::load(const std::filesystem::path& clip_path,
                            std::optional<double> duration_s) {
  std::lock_guard control(control_mutex_);
  // The old run ends before parsing. If loading the clip or the cartridge throws, the scheduler is
  // left idle with the previous cues_, name and duration.
  internal_stop();

  const content::MediaClip clip = content::load_media(clip_path);
  const nlohmann::ordered_json cartridge = read_cartridge(config_path_);

  std::vector<ScheduledCue> cues;
  for (const auto& cue : clip.cues) {
    if (cue.type != "scent") continue;
    const std::string scent = cue.scent.value_or("");
    const std::string* channel = nullptr;
    // ordered_json keeps the document's key order, so the first matching channel wins: with
    // {"1":"rose","2":"rose"}, a rose cue goes to "1". Non-string values never match.
    for (const auto& [key, name] : cartridge.items()) {
      if (name.is_string() && name.get_ref<const std::string&>() == scent) {
        channel = &key;
        break;
      }
    }
    if (channel == nullptr) {
      LOG.warning("Scent '" + scent + "' not in cartridge — cue at " + number_text(cue.time_s) +
                  "s skipped");
      report({{"event", "skipped"}, {"scent", scent}, {"time_s", cue.time_s}});
      continue;
    }
    // A cue without a duration is sent with duration 0.
    cues.push_back({cue.time_s, scent, *channel, cue.duration_s.value_or(0), false});
  }
  // Time order is relied on by next_wake_locked and completion; the stable sort keeps the document
  // order of cues with equal times.
  std::stable_sort(cues.begin(), cues.end(), [](const ScheduledCue& a, const ScheduledCue& b) {
    return a.time_s < b.time_s;
  });

  const std::string label = clip.display_name.empty() ? clip.clip_id : clip.display_name;
  const std::size_t count = cues.size();
  {
    std::lock_guard lock(mutex_);
    cues_ = std::move(cues);
    loaded_clip_ = label;
    loaded_clip_id_ = clip.clip_id;
    // Taken with the clip it belongs to: a clip that fails to load keeps the previous one's.
    duration_s_ = duration_s;
    state_.store(SchedulerState::idle);
  }
  LOG.info("Loaded '" + label + "' — " + std::to_string(count) + " scent cues");
}

void ProgramScheduler::start() {
  std::lock_guard control(control_mutex_);
  internal_stop();
  auto run = std::make_shared<Run>();
  {
    std::lock_guard lock(mutex_);
    // A new run replays from the start, so earlier fired marks are cleared.
    for (auto& cue : cues_) cue.fired = false;
    position_base_ = 0.0;
    // The Run and the scheduler share this generation until the next stop or start moves it on.
    run->generation = ++generation_;
    set_permission(true);
    state_.store(SchedulerState::running);
    // Taken last before the thread starts, so position 0 is this moment.
    clock_base_ = clock_.now_monotonic();
    run_ = run;
  }
  try {
    // Thread creation can throw std::system_error. The rollback moves the generation on, so the
    // Run is no longer current, and returns to idle.
    run_thread_ = std::thread(&ProgramScheduler::run_thread, this, run);
  } catch (...) {
    std::lock_guard lock(mutex_);
    run_.reset();
    ++generation_;
    state_.store(SchedulerState::idle);
    throw;
  }
}

void ProgramScheduler::stop() {
  std::lock_guard control(control_mutex_);
  internal_stop();
  LOG.info("Scheduler stopped");
}

SchedulerState ProgramScheduler::toggle_pause() {
  {
    std::lock_guard lock(mutex_);
    const SchedulerState state = state_.load();
    if (state == SchedulerState::running) {
      // The position is frozen before the state changes, since position_locked reads the state.
      // Example: base 10.0 with 2.5 s elapsed gives a base of 12.5.
      position_base_ = position_locked();
      set_permission(false);
      state_.store(SchedulerState::paused);
      LOG.info("Paused at " + fixed2(position_base_) + "s");
    } else if (state == SchedulerState::paused) {
      // Re-basing the clock on resume keeps the paused time out of the position.
      clock_base_ = clock_.now_monotonic();
      set_permission(true);
      state_.store(SchedulerState::running);
      LOG.info("Resumed from " + fixed2(position_base_) + "s");
    }
  }
  // Wakes the run thread so it takes the new state into account at once.
  clock_.wake_sleepers();
  return state();
}

bool ProgramScheduler::hold_waiting_room() {
  std::lock_guard lock(mutex_);
  const SchedulerState state = state_.load();
  // A program that was already paused stays paused but becomes held; releasing the hold then
  // resumes it.
  if (waiting_room_held_.load() || state == SchedulerState::idle) return false;
  if (state == SchedulerState::running) {
    position_base_ = position_locked();
    set_permission(false);
    state_.store(SchedulerState::paused);
  }
  waiting_room_held_.store(true);
  LOG.info("Waiting Room hold at " + fixed2(position_base_) + "s");
  return true;
}

bool ProgramScheduler::release_waiting_room() {
  {
    std::lock_guard lock(mutex_);
    if (!waiting_room_held_.load()) return false;
    waiting_room_held_.store(false);
    // Only a paused program resumes; one stopped meanwhile stays idle.
    if (state_.load() == SchedulerState::paused) {
      clock_base_ = clock_.now_monotonic();
      set_permission(true);
      state_.store(SchedulerState::running);
    }
    LOG.info("Waiting Room released - resumed from " + fixed2(position_base_) + "s");
  }
  clock_.wake_sleepers();
  return true;
}

void ProgramScheduler::seek(double position_s) {
  {
    std::lock_guard lock(mutex_);
    position_base_ = position_s;
    clock_base_ = clock_.now_monotonic();
    // Example: cues at 5, 10 and 20 with a seek to 10 leave 5 and 10 fired and 20 armed, so a cue
    // exactly at the seek position does not fire. A paused program stays paused at the new base.
    for (auto& cue : cues_) cue.fired = cue.time_s <= position_s;
    LOG.info("Scheduler seeked to " + fixed2(position_s) + "s");
  }
  clock_.wake_sleepers();
}

json ProgramScheduler::next_cue_info() const {
  std::lock_guard lock(mutex_);
  const double position = position_locked();
  for (const auto& cue : cues_) {
    // A cue that is due but not yet fired by the run thread is passed over. Example: a cue at 20.0
    // with the position at 17.46 gives in_s 2.5.
    if (!cue.fired && cue.time_s > position) {
      return {
          {"scent", cue.scent}, {"time_s", cue.time_s}, {"in_s", round1(cue.time_s - position)}};
    }
  }
  return nullptr;
}

void ProgramScheduler::prepare_bridge() {
  bridge_.ensure_ready_for_show();
}

std::pair<double, bool> ProgramScheduler::next_wake_locked(double now) const {
  // The caller holds mutex_. Example: now 100.0 with a 0.05 tick gives 100.05; the next cue at
  // 12.03, base 12.0 and clock_base_ 100.0 is due at 100.03, so that becomes the precise deadline.
  // A due time already past makes the wait return at once.
  double deadline = now + options_.tick_s;
  if (options_.fixed_tick) return {deadline, false};
  bool precise = false;
  // Cues are in time order, so the first unfired one is the next due.
  const auto next =
      std::find_if(cues_.begin(), cues_.end(), [](const auto& c) { return !c.fired; });
  if (next != cues_.end()) {
    const double due = clock_base_ + (next->time_s - position_base_);
    if (due <= deadline) {
      deadline = due;
      precise = true;
    }
  }
  if (duration_s_) {
    const double end = clock_base_ + (*duration_s_ - position_base_);
    // When the reference end comes first, the wake-up is routine, because nothing is sent at that
    // moment.
    if (end < deadline) {
      deadline = end;
      precise = false;
    }
  }
  return {deadline, precise};
}

void ProgramScheduler::run_thread(std::shared_ptr<Run> run) {
  platform::request_precise_wakeups();
  platform::raise_current_thread_priority();
  LOG.info("Scheduler thread running");
  try {
    while (!run->stop.load()) {
      {
        std::unique_lock lock(permission_mutex_);
        // Blocks while paused or held; the stop flag also releases it.
        permission_changed_.wait(lock, [&] { return permission_ || run->stop.load(); });
      }
      if (run->stop.load()) break;

      // Every cue that is due, marked fired in the same step, in time order.
      std::vector<ScheduledCue> due;
      double position = 0.0;
      {
        std::lock_guard lock(mutex_);
        if (!current(*run)) break;
        position = position_locked();
        // Cues are marked fired under the same lock that collects them, so a later pass or a
        // concurrent read cannot see them as unfired.
        for (auto& cue : cues_) {
          if (!cue.fired && cue.time_s <= position) {
            cue.fired = true;
            due.push_back(cue);
          }
        }
      }
      for (const auto& cue : due) {
        {
          std::lock_guard lock(mutex_);
          // Checked before each send in the batch; fire() checks once more under send_mutex_.
          if (!current(*run)) break;
        }
        fire(cue, *run);
      }
      if (run->stop.load()) break;

      bool cues_complete = false;
      bool duration_reached = false;
      std::string clip;
      double deadline = 0.0;
      bool precise = false;
      {
        std::lock_guard lock(mutex_);
        if (!current(*run)) break;
        // Uses the position from the start of this pass, not the time after the sends.
        duration_reached = duration_s_.has_value() && position >= *duration_s_;
        // With a known duration beyond the last cue the film plays on after the last scent: the
        // program ends with the film, not with the cues.
        const bool film_outlasts_cues =
            duration_s_.has_value() && !cues_.empty() && *duration_s_ > cues_.back().time_s;
        // Example: cues at 5 and 10 with a 60 s duration end the program at 60. Without a
        // duration, it ends once both have fired. With no cues and no duration it never completes
        // and runs until stopped.
        cues_complete =
            !cues_.empty() && !film_outlasts_cues &&
            std::all_of(cues_.begin(), cues_.end(), [](const auto& c) { return c.fired; });
        if (cues_complete || duration_reached) {
          state_.store(SchedulerState::idle);
          clip = loaded_clip_;
        } else if (state_.load() != SchedulerState::running) {
          // Returns to the permission wait at the top of the loop.
          continue;  // paused: wait for the permission
        } else {
          std::tie(deadline, precise) = next_wake_locked(clock_.now_monotonic());
        }
      }
      if (cues_complete || duration_reached) {
        LOG.info(std::string("Program complete — ") +
                 (cues_complete ? "all cues fired" : "reference duration reached"));
        report({{"event", "complete"}, {"clip", clip}});
        break;
      }
      // May return early on wake_sleepers(); the next pass reads the clock again.
      clock_.wait_until(deadline, precise);
    }
  } catch (const std::exception& e) {
    LOG.error(std::string("Scheduler error: ") + e.what());
  } catch (...) {
    LOG.error("Scheduler error: unknown failure");
  }
  LOG.info("Scheduler thread exited");
  {
    // exited is set last, so a stop or a reap sees it only when the thread has nothing left to do
    // but return.
    std::lock_guard lock(run->exit_mutex);
    run->exited = true;
  }
  run->exit_changed.notify_all();
}

void ProgramScheduler::fire(const ScheduledCue& cue, const Run& run) {
  if (run.stop.load()) return;
  // Durations beyond int stay beyond the bridge's bound, so the bridge refuses them.
  const int duration = static_cast<int>(std::clamp<std::int64_t>(cue.duration_s, INT_MIN, INT_MAX));
  // The datagram goes out first: the log line is not allowed to make the cue late.
  std::optional<std::string> failure;
  double late_ms = 0.0;
  try {
    // The readiness sequence (about a second, the first time) runs outside the send lock, so a
    // stop never waits for it.
    bridge_.ensure_ready();
    // Held through the datagram, so a stop cannot return between this check and the send.
    std::lock_guard send(send_mutex_);
    {
      std::lock_guard lock(mutex_);
      if (run.stop.load() || !current(run)) return;  // stopped meanwhile: nothing leaves
      // Example: a position of 12.0304 at the send for a cue at 12.03 gives 0.4 ms.
      late_ms = (position_locked() - cue.time_s) * 1000.0;
    }
    bridge_.play_channel(cue.channel, duration);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // A cue cut off by a stop has already returned above, so it is neither logged nor reported.
  LOG.info("FIRE → " + cue.scent + " (CH " + cue.channel + ") for " +
           std::to_string(cue.duration_s) + "s at " + number_text(cue.time_s) + "s");
  if (failure) LOG.error("Failed to fire cue " + cue_json(cue).dump() + ": " + *failure);
  CueTimingHook timing;
  {
    std::lock_guard lock(mutex_);
    timing = on_cue_timing_;
  }
  if (timing) {
    try {
      // failure is nullopt when the datagram left and the bridge's port was bound.
      timing(cue, late_ms, failure);
    } catch (...) {
      // A hook must not stop the cues.
    }
  }
  json event = {{"event", "scent"},
                {"scent", cue.scent},
                {"channel", cue.channel},
                {"duration", cue.duration_s},
                {"time_s", cue.time_s},
                {"ok", !failure}};
  if (failure) event["error"] = *failure;
  report(event);
}

}  // namespace olv::playback
