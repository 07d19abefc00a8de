/*
 * Watches each participant's reports during a play session and turns them into three outcomes. A
 * report first becomes a sync error kept on the headset's record and passed to the show observer.
 * Next, drift past the threshold sends the headset a seek to the scheduler's position. Last, it
 * moves the headset through playing and then stopped, to end the program once no one is left to
 * wait for. Seek replies and disconnects go to the pending seek, if there is one. Start and seek
 * stamps from outside feed the drift grace and cool-down, and every map and set is touched only
 * under `mutex_`.
 */
#include "playback/session_watch.hpp"

#include <cmath>
#include <cstdio>

#include "core/clock.hpp"
#include "playback/participation.hpp"
#include "playback/sync_error.hpp"

namespace olv::playback {

namespace {

// Formats with `%.*f`, so `fixed(0.8123, 2)` gives "0.81"; the 64-byte buffer is ample for the
// small positions and drifts logged here.
std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// True only for a JSON boolean `true`; a missing key, a string "true" or the number 1 all count as
// unset.
bool flag_set(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_boolean() && it->get<bool>();
}

// Any JSON number, integer or floating, comes back as a double; a missing key or non-number gives
// no value rather than zero.
std::optional<double> number_field(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

// Duplicate ids in `participants` collapse into one waiting entry, and every participant starts as
// not yet seen playing, so a report of "stopped" before any "playing" cannot complete the session.
void SessionWatch::watch_session(const std::vector<std::string>& participants) {
  std::lock_guard lock(mutex_);
  waiting_ = std::set<std::string>(participants.begin(), participants.end());
  seen_playing_.clear();
  for (const auto& h : participants) seen_playing_[h] = false;
}

// Read by `correct_drift` as the start of the drift grace window; a later stamp for the same
// headset replaces the earlier one.
void SessionWatch::mark_play_at_sent(const std::string& headset_id, double when) {
  std::lock_guard lock(mutex_);
  play_at_sent_[headset_id] = when;
}

// Shares `last_seek_sent_` with `correct_drift`, so a seek stamped here also starts the drift
// cool-down for that headset.
void SessionWatch::mark_seek_sent(const std::string& headset_id, double when) {
  std::lock_guard lock(mutex_);
  last_seek_sent_[headset_id] = when;
}

// Resetting the seen flag makes the rejoined headset play again before a stop can count as
// finishing, even if it had already played once.
void SessionWatch::rejoin(const std::string& headset_id) {
  std::lock_guard lock(mutex_);
  waiting_.insert(headset_id);
  seen_playing_[headset_id] = false;
}

// Returns a copy taken under the lock, so callers can iterate it without holding `mutex_`.
std::set<std::string> SessionWatch::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

bool SessionWatch::running() const {
  return deps_.scheduler.state() == SchedulerState::running;
}

// ---- listener

void SessionWatch::on_seek_reply(const std::string& headset_id, const json& message) {
  // Seek replies are dropped when no coordinated seek is pending.
  auto seek = deps_.seeks.pending_seek();
  if (!seek) return;
  // A message may carry both keys; each object found is handed on, ready before failed.
  if (auto it = message.find("seek_ready"); it != message.end() && it->is_object())
    seek->on_seek_ready(headset_id, *it);
  if (auto it = message.find("seek_failed"); it != message.end() && it->is_object())
    seek->on_seek_failed(headset_id, *it);
}

// The three steps run in this order for every report: sync error, then drift correction, then
// completion tracking.
void SessionWatch::on_report(const std::string& headset_id, const json& message, double now) {
  measure_sync_error(headset_id, message, now);
  correct_drift(headset_id, message, now);
  track_completion(headset_id, message);
}

void SessionWatch::on_disconnected(const std::string& headset_id) {
  // The show observer hears of the disconnect before the pending seek does, and both run before
  // the waiting set is touched.
  if (show_) show_->headset_disconnected(headset_id, core::wall_seconds());
  if (auto seek = deps_.seeks.pending_seek()) seek->on_disconnect(headset_id);
  bool was_waiting = false;
  {
    std::lock_guard lock(mutex_);
    // Only a headset the session was still waiting for can trigger completion, so the last
    // waited-for participant dropping out can end the program.
    was_waiting = waiting_.erase(headset_id) > 0;
  }
  if (was_waiting) try_completion();
}

// ---- sync error

void SessionWatch::measure_sync_error(const std::string& headset_id, const json& m, double now) {
  // With the program not running only `program_running` is set, and the other inputs keep their
  // defaults.
  SyncErrorInput in;
  in.program_running = running();
  if (in.program_running) {
    in.program_position_s = deps_.scheduler.elapsed_s();
    const auto participants = deps_.headsets.eligible_snapshot();
    // A null eligibility snapshot counts every headset as a participant; a headset that the
    // restarting test reports, playing from the clip's start, is not counted as playing the
    // program.
    in.playing_program = deps_.headsets.is_playing(headset_id) &&
                         (!participants || participants->contains(headset_id)) &&
                         !(restarting_ && restarting_(headset_id));
    in.seeking = flag_set(m, "seeking");
    in.video_time_ms = number_field(m, "video_time_ms");
    in.headset_time_ms = number_field(m, "quest_system_time_ms");
    in.clock_offset_ms = deps_.headsets.clock_offset(headset_id);
  }
  // The error is stored on the headset's record only when one is produced, so an earlier value
  // stays when this report yields none.
  const auto error = sync_error_ms(in, now);
  if (error) deps_.headsets.set_sync_error(headset_id, error);
  if (show_) tell_show(headset_id, m, now, error);
}

// Gathers the report facts again on their own rather than reusing the sync-error input, so the
// observer gets them even when the program is not running.
void SessionWatch::tell_show(const std::string& headset_id, const json& m, double now,
                             std::optional<double> sync_error) {
  ShowReportFacts facts;
  facts.playing = deps_.headsets.is_playing(headset_id);
  facts.seeking = flag_set(m, "seeking");
  facts.video_time_ms = number_field(m, "video_time_ms");
  facts.headset_time_ms = number_field(m, "quest_system_time_ms");
  facts.clock_offset_ms = deps_.headsets.clock_offset(headset_id);
  facts.sync_error_ms = sync_error;
  show_->headset_report(headset_id, facts, now);
}

// ---- drift

bool SessionWatch::seek_suspends_drift(const std::string& headset_id, const json& message) const {
  // A participant of a pending seek is left alone even if its own report does not say it is
  // seeking.
  if (auto seek = deps_.seeks.pending_seek(); seek && seek->is_participant(headset_id)) return true;
  return flag_set(message, "seeking");
}

// Worked case: a report of 12300 ms against a scheduler at 11.5 s gives a drift of 0.8 s. That is
// above the 0.5 s threshold, so a seek to 11.5 is sent unless this headset had one less than 5 s
// ago.
void SessionWatch::correct_drift(const std::string& headset_id, const json& m, double now) {
  auto vt = m.find("video_time_ms");
  // A missing, non-numeric, zero or negative video time ends drift checks for this report.
  if (vt == m.end() || !vt->is_number() || vt->get<double>() <= 0) return;
  if (!deps_.headsets.is_playing(headset_id)) return;
  double since_start = 0;
  {
    std::lock_guard lock(mutex_);
    auto sent = play_at_sent_.find(headset_id);
    // With no start stamp the subtraction is from zero, so `since_start` equals `now` and the
    // grace check passes at once.
    since_start = now - (sent == play_at_sent_.end() ? 0.0 : sent->second);
  }
  if (!running()) return;
  // For 4 s after the start command the headset is still buffering, and drift is not judged.
  if (since_start < DRIFT_GRACE_AFTER_START_S) return;
  if (flag_set(m, "seeking")) return;
  if (seek_suspends_drift(headset_id, m)) return;

  // The headset reports milliseconds and the scheduler works in seconds, so the report is scaled
  // before the absolute difference is taken.
  const double headset_pos = vt->get<double>() / 1000.0;
  const double server_pos = deps_.scheduler.elapsed_s();
  const double drift = std::fabs(headset_pos - server_pos);
  if (drift <= DRIFT_THRESHOLD_S) return;

  const std::string label = deps_.headsets.label(headset_id);
  bool cooling_down = false;
  {
    std::lock_guard lock(mutex_);
    auto last = last_seek_sent_.find(headset_id);
    // As with the start stamp, a missing seek stamp counts from zero and so never cools down.
    // Testing and stamping under one lock means two reports close together cannot both send a
    // seek.
    cooling_down =
        now - (last == last_seek_sent_.end() ? 0.0 : last->second) < DRIFT_SEEK_COOLDOWN_S;
    // The stamp is written before the command is sent, so a send that fails or throws still starts
    // the 5 s cool-down.
    if (!cooling_down) last_seek_sent_[headset_id] = now;
  }
  if (cooling_down) {
    log_.debug("Drift detected but cooldown active: " + label + " drift=" + fixed(drift, 2) + "s");
    return;
  }
  log_.warning("Drift detected: " + label + " | server=" + fixed(server_pos, 2) +
               "s headset=" + fixed(headset_pos, 2) + "s drift=" + fixed(drift, 2) +
               "s — sending seek to headset");
  // Send errors are logged and swallowed, so a failed seek never stops the report's completion
  // tracking that follows.
  try {
    const bool sent = deps_.headsets.send_command(
        headset_id, headsets::Command{{"command", "seek"}, {"timecode", server_pos}});
    if (sent && show_) show_->drift_correction(headset_id, headset_pos, server_pos, now);
  } catch (const std::exception& e) {
    log_.warning("Failed to send seek to " + label + ": " + e.what());
  }
}

// ---- completion

bool SessionWatch::seek_suppresses_completion(const std::string& headset_id,
                                              const json& message) const {
  // Besides membership in a pending seek, a report carrying a non-empty `seek_phase` holds
  // completion back too. This holds only when its `seek_id` names a seek issued in this play
  // session, so a phase left over from an older seek does not.
  if (auto seek = deps_.seeks.pending_seek(); seek && seek->is_participant(headset_id)) return true;
  auto phase = message.find("seek_phase");
  auto id = message.find("seek_id");
  if (phase == message.end() || !phase->is_string() || phase->get_ref<const std::string&>().empty())
    return false;
  return id != message.end() && id->is_string() &&
         deps_.seeks.seek_issued_this_session(id->get<std::string>());
}

// Each waited-for headset moves from unseen to seen playing, then to finished once a later report
// shows it not playing. A stop long before the end instead resets it to unseen.
void SessionWatch::track_completion(const std::string& headset_id, const json& m) {
  {
    std::lock_guard lock(mutex_);
    if (!waiting_.contains(headset_id)) return;
  }
  // While the waiting room holds the program, stopped headsets are expected and do not count as
  // finishing.
  if (deps_.scheduler.waiting_room_held()) return;
  if (seek_suppresses_completion(headset_id, m)) return;
  // These are read outside the lock because the mutex is never held across calls into the registry
  // or scheduler.
  const bool playing = deps_.headsets.is_playing(headset_id);
  // A headset that stops long before the film's known end dropped out (its player crashed or
  // slept): it is brought back, and the session waits for it to play again.
  const bool dropped_out =
      !playing && long_before_end(deps_.scheduler.elapsed_s(), deps_.scheduler.duration_s());
  bool finished = false;
  {
    // The lock was released for the calls above, so membership is checked again before the waiting
    // set is changed.
    std::lock_guard lock(mutex_);
    if (!waiting_.contains(headset_id)) return;
    if (playing) {
      seen_playing_[headset_id] = true;
    } else if (seen_playing_[headset_id] && dropped_out) {
      // A headset seen playing that stopped early goes back to unseen and stays in `waiting_`, to
      // be counted only after it plays again.
      seen_playing_[headset_id] = false;
    } else if (seen_playing_[headset_id]) {
      // A stop with no earlier playing report falls through every branch and changes nothing.
      waiting_.erase(headset_id);
      finished = true;
    }
  }
  // Called outside the lock, because `try_completion` takes the mutex itself and then calls into
  // the scheduler.
  if (finished) try_completion();
}

// Ends the program only when nothing is left in `waiting_` and the scheduler is running; otherwise
// it returns with the waiting set left as it is.
void SessionWatch::try_completion() {
  {
    std::lock_guard lock(mutex_);
    // An empty set on its own is not enough: an idle or paused scheduler also makes this a no-op.
    if (!waiting_.empty()) return;
  }
  if (!running()) return;
  const std::string clip = deps_.scheduler.loaded_clip();
  // The clip name is read before `stop`, so it is still available for the event log, the dashboard
  // push and the observer below.
  deps_.scheduler.stop();
  // Eligibility is cleared so the finished program no longer marks any headset as a participant.
  deps_.headsets.clear_playback_eligibility();
  log_.info("Program stopped.");
  deps_.events.log_event("clip_stopped", {{"clip", clip}});
  deps_.dashboard.push({{"event", "complete"}, {"clip", clip}});
  if (show_) show_->show_ended("completed", core::wall_seconds());
  if (on_complete_) on_complete_();
}

}  // namespace olv::playback
