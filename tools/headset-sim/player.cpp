/*
 * Simulates one headset's video player as a state machine driven by two calls: on_command for each
 * Studio command and on_time as time passes, both given the current time in ms. Studio timestamps
 * are read as the headset's own clock and converted by subtracting the clock offset. The position
 * is not ticked; it is computed from an anchor (the position and wall time at the last start or
 * hold) and the drift rate. Timed steps such as buffering done, a scheduled start, a seek answer
 * or resume, a crash and the clip end are stored as due moments, which next_moment_ms and
 * next_check_ms expose so the caller knows when to call on_time. Every happening is appended to an
 * event list, and the take_ methods hand over and clear what has accumulated.
 */
#include "player.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

namespace olv::sim {

using json = nlohmann::json;

namespace {

// An absent field, or one that is not numeric, reads as missing, so a string "5" timestamp is
// treated like no timestamp at all.
std::optional<double> number_field(const json& c, const char* key) {
  auto it = c.find(key);
  if (it == c.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> text_field(const json& c, const char* key) {
  auto it = c.find(key);
  if (it == c.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing side is ignored: earliest(nullopt, 5) is 5, and two missing values stay nullopt.
std::optional<double> earliest(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Milliseconds with three decimals: a microsecond is the finest step worth reporting.
double to_micros(double ms) {
  // Example: 1.23456 ms becomes round(1234.56) / 1000 = 1.235.
  return std::round(ms * 1000.0) / 1000.0;
}

}  // namespace

std::string to_string(PlayerState state) {
  switch (state) {
    case PlayerState::idle:
      return "idle";
    case PlayerState::buffering:
      return "buffering";
    case PlayerState::prepared:
      return "prepared";
    case PlayerState::playing:
      return "playing";
    case PlayerState::paused:
      return "paused";
    case PlayerState::waiting_room:
      return "waiting_room";
    case PlayerState::seeking:
      return "seeking";
  }
  // Reached only for a value outside the enumerators, since every enumerator returns above.
  return "idle";
}

Player::Player(PlayerSettings settings) : settings_(std::move(settings)) {}

// Holds exactly the names on_command dispatches; on_command returns without an event or an on_time
// call for any other name.
bool Player::handles(const std::string& command) {
  static const std::unordered_set<std::string> names = {"prepare",
                                                        "play_at",
                                                        "pause",
                                                        "resume",
                                                        "stop",
                                                        "waiting_room_hold",
                                                        "waiting_room_resume",
                                                        "seek",
                                                        "seek_prepare",
                                                        "seek_resume",
                                                        "seek_cancel"};
  return names.count(command) > 0;
}

// Seeking counts as active, so the open clip's held position and the "playing" status continue
// while a seek is pending.
bool Player::clip_active() const {
  return state_ == PlayerState::playing || state_ == PlayerState::paused ||
         state_ == PlayerState::waiting_room || state_ == PlayerState::seeking;
}

// Returns zero when no clip is active and the frozen anchor while paused, waiting or seeking.
// While playing, the position advances by elapsed wall time times 1 + drift_rate and is capped at
// the clip length: anchor 1000 ms, 500 ms elapsed and drift 0.02 give 1510 ms.
double Player::position_ms(double now) const {
  if (!clip_active()) return 0;
  if (state_ != PlayerState::playing) return anchor_pos_;
  const double pos = anchor_pos_ + (now - anchor_wall_) * (1.0 + settings_.drift_rate);
  return std::min(pos, settings_.clip_s * 1000.0);
}

// Gives the wall moment when the drifting position reaches clip_s. With the anchor at 0, a 30 s
// clip and drift 0.02, the clip finishes 30000 / 1.02, about 29412 ms, after the anchor.
std::optional<double> Player::finish_at() const {
  if (state_ != PlayerState::playing) return std::nullopt;
  return anchor_wall_ + (settings_.clip_s * 1000.0 - anchor_pos_) / (1.0 + settings_.drift_rate);
}

// Returns moments fixed by Studio timestamps: the scheduled start (moved from the headset clock by
// subtracting the offset) and a scheduled seek resume, which is already converted. While
// buffering, the start is left out because on_time will not start playback yet.
std::optional<double> Player::next_moment_ms() const {
  std::optional<double> next;
  if (start_timestamp_ && state_ != PlayerState::buffering)
    next = *start_timestamp_ - settings_.clock_offset_ms;
  if (seek_ && seek_->resume_at) next = earliest(next, seek_->resume_at);
  return next;
}

// Returns the earliest of the moments the player sets itself: clip end, crash (only while a clip
// is active), buffering done and seek answer.
std::optional<double> Player::next_check_ms() const {
  std::optional<double> next = finish_at();
  if (clip_active()) next = earliest(next, crash_at_);
  if (state_ == PlayerState::buffering) next = earliest(next, buffered_at_);
  if (seek_ && seek_->answer_at) next = earliest(next, seek_->answer_at);
  return next;
}

// An absent "command" field reads as empty, and on_command then returns without changing anything.
void Player::on_command(const json& c, double now) {
  const std::string name = c.value("command", "");
  if (name == "prepare")
    cmd_prepare(c, now);
  else if (name == "play_at")
    cmd_play_at(c, now);
  else if (name == "pause")
    cmd_pause(now);
  else if (name == "resume")
    cmd_resume(now);
  else if (name == "stop")
    cmd_stop(now);
  else if (name == "waiting_room_hold")
    cmd_waiting_room_hold(c, now);
  else if (name == "waiting_room_resume")
    cmd_waiting_room_resume(c, now);
  else if (name == "seek")
    cmd_seek(c, now);
  else if (name == "seek_prepare")
    cmd_seek_prepare(c, now);
  else if (name == "seek_resume")
    cmd_seek_resume(c, now);
  else if (name == "seek_cancel")
    cmd_seek_cancel(c, now);
  else
    return;
  on_time(now);  // whatever the command made due already (a start moment in the past)
}

// The steps run in a fixed order so one call can chain them. Buffering can end and an already-due
// start can begin in the same call. The crash check comes after the starts, so a crash due at once
// fires, and the finish check comes last. Each step runs at most once per call.
void Player::on_time(double now) {
  if (state_ == PlayerState::buffering && buffered_at_ && now >= *buffered_at_) {
    buffered_at_.reset();
    state_ = PlayerState::prepared;
    record("prepared", now);
    changed();
  }
  // A player still buffering at its start moment starts once it has buffered, late.
  if (start_timestamp_ && state_ != PlayerState::buffering) {
    // due is the start timestamp moved off the headset clock: timestamp 10000 with offset 50 is
    // due at 9950. late_ms records how far past due playback actually began.
    const double due = *start_timestamp_ - settings_.clock_offset_ms;
    if (now >= due) {
      const double timestamp = *start_timestamp_;
      // Cleared before starting so the start fires only once.
      start_timestamp_.reset();
      start_playing(now, 0);
      record("started", now,
             {{"own_ms", to_micros(own_ms(now))},
              {"timestamp", timestamp},
              {"late_ms", to_micros(now - due)}});
      changed();
    }
  }
  if (seek_ && seek_->answer_at && now >= *seek_->answer_at) answer_seek(now);
  if (seek_ && seek_->resume_at && now >= *seek_->resume_at) {
    // Copied before the reset because the start and the event still need the seek's target and
    // resume moment.
    const Seek seek = *seek_;
    seek_.reset();
    start_playing(now, seek.target_ms);
    record("seek_resumed", now,
           {{"seek_id", seek.id},
            {"position_ms", seek.target_ms},
            {"own_ms", to_micros(own_ms(now))},
            {"late_ms", to_micros(now - *seek.resume_at)}});
    changed();
  }
  // Fires only while a clip is active. crashed_ then keeps start_playing from arming another
  // crash, so each player crashes at most once.
  if (crash_at_ && clip_active() && now >= *crash_at_) {
    crash_at_.reset();
    crashed_ = true;
    seek_.reset();
    state_ = PlayerState::idle;
    record("crashed", now, {{"position_ms", to_micros(position_ms(now))}});
    changed();
  }
  // Checked last. Once idle, position_ms would read 0, so the event records the clip length
  // instead.
  if (auto end = finish_at(); end && now >= *end) {
    state_ = PlayerState::idle;
    record("finished", now, {{"position_ms", settings_.clip_s * 1000.0}});
    changed();
  }
}

// ---- commands

void Player::cmd_prepare(const json& c, double now) {
  // A player that cannot open any clip drops everything scheduled and stays idle; the same setting
  // makes play_at ignored as well.
  if (settings_.cannot_open) {
    clip_ = nullptr;
    seek_.reset();
    start_timestamp_.reset();
    buffered_at_.reset();
    state_ = PlayerState::idle;
    record("open_failed", now, {{"filename", c.value("filename", "")}});
    changed();
    return;
  }
  clip_ = c;
  // Before any crash, a new clip restarts the crash countdown from its first play. After a crash,
  // crash_at_ is already empty and crashed_ keeps it that way.
  if (!crashed_) crash_at_.reset();
  seek_.reset();
  start_timestamp_.reset();
  anchor_pos_ = 0;
  state_ = PlayerState::buffering;
  // on_time moves buffering to prepared at this moment: a prepare at 1000 with a 300 ms buffer is
  // prepared at 1300.
  buffered_at_ = now + settings_.buffer_ms;
  changed();
}

void Player::cmd_play_at(const json& c, double now) {
  // Only schedules the start. on_command calls on_time right after, so a timestamp already past
  // starts at once and is logged with its lateness.
  auto timestamp = number_field(c, "timestamp");
  if (!timestamp) return ignore("play_at", now, "no timestamp");
  if (settings_.cannot_open) return ignore("play_at", now, "no clip could be opened");
  // A playing, paused, seeking or idle player is put back to prepared so the scheduled start
  // applies to it too; the clip it last had is left as it is.
  if (state_ != PlayerState::buffering && state_ != PlayerState::prepared) {
    // Obeyed all the same: the player plays whatever it last had.
    record("play_at_unprepared", now, {{"timestamp", *timestamp}});
    seek_.reset();
    state_ = PlayerState::prepared;
    changed();
  }
  start_timestamp_ = *timestamp;
}

// Pausing while playing freezes the current position. Pausing a seek freezes at the seek's target,
// which seek_prepare already made the anchor. Other states ignore the pause without an event.
void Player::cmd_pause(double now) {
  if (state_ == PlayerState::playing) {
    hold_at(PlayerState::paused, now, position_ms(now));
  } else if (state_ == PlayerState::seeking) {
    seek_.reset();  // a seek given up: paused at its target
    hold_at(PlayerState::paused, now, anchor_pos_);
  } else {
    return;
  }
  record("paused", now, {{"position_ms", to_micros(anchor_pos_)}});
  changed();
}

// Only a paused player resumes, from where it paused; a player in the waiting room or seeking
// needs its own resume command.
void Player::cmd_resume(double now) {
  if (state_ != PlayerState::paused) return;
  start_playing(now, anchor_pos_);
  record("resumed", now, {{"position_ms", to_micros(anchor_pos_)}});
  changed();
}

void Player::cmd_stop(double now) {
  // Stopping is a no-op only when idle with no start scheduled, so stop also cancels a play_at
  // pending on an idle player.
  if (state_ == PlayerState::idle && !start_timestamp_) return;
  state_ = PlayerState::idle;
  start_timestamp_.reset();
  buffered_at_.reset();
  seek_.reset();
  anchor_pos_ = 0;
  record("stopped", now);
  changed();
}

void Player::cmd_waiting_room_hold(const json& c, double now) {
  auto timecode = number_field(c, "timecode");
  // A missing timecode is logged even when no clip is active; the active-clip check comes after
  // it.
  if (!timecode) return ignore("waiting_room_hold", now, "no timecode");
  if (!clip_active()) return;
  seek_.reset();
  // The timecode is in seconds and the hold is in ms: 12.5 holds at 12500. Any open seek is
  // dropped first.
  hold_at(PlayerState::waiting_room, now, *timecode * 1000.0);
  record("waiting_room_hold", now, {{"position_ms", to_micros(anchor_pos_)}});
  changed();
}

void Player::cmd_waiting_room_resume(const json& c, double now) {
  auto timecode = number_field(c, "timecode");
  if (!timecode) return ignore("waiting_room_resume", now, "no timecode");
  if (!clip_active()) return;
  seek_.reset();
  // Plays from the given timecode, whatever active state the player was in.
  start_playing(now, *timecode * 1000.0);
  record("waiting_room_resume", now, {{"position_ms", to_micros(anchor_pos_)}});
  changed();
}

void Player::cmd_seek(const json& c, double now) {
  auto timecode = number_field(c, "timecode");
  if (!timecode) return ignore("seek", now, "no timecode");
  if (!clip_active()) return;
  const auto seek_id = text_field(c, "seek_id");
  // The position is taken before the jump so the event can show the distance moved.
  const double from = position_ms(now);
  const double to = *timecode * 1000.0;
  // A playing player jumps and keeps playing. A held player moves its held position and stays in
  // the waiting room if it was there; any other held state, seeking included, becomes paused.
  if (state_ == PlayerState::playing) {
    start_playing(now, to);
  } else {
    seek_.reset();  // a plain seek replaces a coordinated one left open
    hold_at(state_ == PlayerState::waiting_room ? PlayerState::waiting_room : PlayerState::paused,
            now, to);
  }
  json fields = {{"from_ms", to_micros(from)}, {"to_ms", to}};
  if (seek_id) fields["seek_id"] = *seek_id;
  // Without a seek id it is the Studio correcting this headset's drift.
  record(seek_id ? "seeked" : "drift_seek", now, std::move(fields));
  changed();
}

// Starts a coordinated seek: the player holds at the target in the seeking state and, unless
// silent, schedules its answer seek_delay_ms later for on_time to send. A new seek_prepare
// replaces any open seek.
void Player::cmd_seek_prepare(const json& c, double now) {
  auto seek_id = text_field(c, "seek_id");
  auto timecode = number_field(c, "timecode");
  if (!seek_id || !timecode) return ignore("seek_prepare", now, "no seek_id or timecode");
  if (!clip_active()) {
    // With no active clip the failure is immediate, and a silent headset sends nothing.
    if (!settings_.seek_silent) fail_seek(now, *seek_id, "no_active_clip", "nothing is playing");
    return;
  }
  Seek seek;
  seek.id = *seek_id;
  seek.target_ms = *timecode * 1000.0;
  seek.requested_at = now;
  if (!settings_.seek_silent) seek.answer_at = now + settings_.seek_delay_ms;
  seek_ = seek;
  hold_at(PlayerState::seeking, now, seek.target_ms);
  record("seeking", now, {{"seek_id", seek.id}, {"position_ms", seek.target_ms}});
  changed();
}

// Runs when the answer is due. A configured failure reason answers seek_failed and marks the seek
// failed, so a later seek_resume for it is ignored. Otherwise it answers seek_ready with the
// rounded latency: prepared at 1000 and answered at 1200.4 gives 200.
void Player::answer_seek(double now) {
  seek_->answer_at.reset();
  if (settings_.seek_fail_reason) {
    seek_->phase = "failed";
    fail_seek(now, seek_->id, *settings_.seek_fail_reason, "simulated seek failure");
    return;
  }
  seek_->phase = "ready";
  seek_->latency_ms = std::round(now - seek_->requested_at);
  // seek_report_ holds the answer until take_report merges it into the next status report.
  seek_report_ = {{"seek_ready",
                   {{"seek_id", seek_->id},
                    {"position_ms", std::llround(seek_->target_ms)},
                    {"latency_ms", *seek_->latency_ms}}}};
  record("seek_ready", now, {{"seek_id", seek_->id}, {"latency_ms", *seek_->latency_ms}});
  changed();
}

void Player::fail_seek(double now, const std::string& seek_id, const std::string& reason,
                       const std::string& detail) {
  // Overwrites any answer still pending, so only the latest seek answer reaches a report.
  seek_report_ = {{"seek_failed", {{"seek_id", seek_id}, {"reason", reason}, {"detail", detail}}}};
  record("seek_failed", now, {{"seek_id", seek_id}, {"reason", reason}});
  changed();
}

void Player::cmd_seek_resume(const json& c, double now) {
  auto seek_id = text_field(c, "seek_id");
  auto timestamp = number_field(c, "timestamp");
  if (!seek_id || !timestamp) return ignore("seek_resume", now, "no seek_id or timestamp");
  // Accepted only for the open seek with the same id that has not failed; it need not have
  // answered ready yet.
  if (!seek_ || seek_->id != *seek_id || seek_->phase == "failed")
    return ignore("seek_resume", now, "no such seek");
  const double due = *timestamp - settings_.clock_offset_ms;
  // The resume fails as epoch_missed only when its moment passed more than EPOCH_MISSED_MS ago. A
  // moment passed by less still resumes in the call's on_time at once, with its lateness logged.
  if (now - due > EPOCH_MISSED_MS) {
    seek_->phase = "failed";
    seek_->answer_at.reset();
    fail_seek(now, *seek_id, "epoch_missed",
              "resume moment passed " + std::to_string(std::llround(now - due)) + " ms ago");
    return;
  }
  // A resume arriving before the answer cancels that pending answer.
  seek_->answer_at.reset();
  seek_->phase = "scheduled";
  seek_->resume_at = due;
}

void Player::cmd_seek_cancel(const json& c, double now) {
  auto seek_id = text_field(c, "seek_id");
  // Without a seek_id any open seek is cancelled; with one, only a matching seek is. The player is
  // left paused at the seek's target.
  if (!seek_ || (seek_id && *seek_id != seek_->id)) return;
  const Seek seek = *seek_;
  seek_.reset();
  hold_at(PlayerState::paused, now, seek.target_ms);
  record("seek_cancelled", now, {{"seek_id", seek.id}, {"position_ms", seek.target_ms}});
  changed();
}

// ---- state

void Player::start_playing(double now, double from_ms) {
  // The countdown is armed by the first start after each prepare and is not re-armed by later
  // resumes or seeks: crash_after_s 5 with a first play at 2000 crashes at 7000.
  if (settings_.crash_after_s && !crashed_ && !crash_at_)
    crash_at_ = now + *settings_.crash_after_s * 1000.0;
  state_ = PlayerState::playing;
  // From here position_ms counts from this position and this wall time.
  anchor_pos_ = from_ms;
  anchor_wall_ = now;
}

void Player::hold_at(PlayerState state, double now, double at_ms) {
  // position_ms reads anchor_pos_ directly while not playing, so this freezes the position at
  // at_ms.
  state_ = state;
  anchor_pos_ = at_ms;
  anchor_wall_ = now;
}

void Player::record(std::string name, double now, json fields) {
  // Events carry the time the caller passed in and wait here until take_events.
  events_.push_back({std::move(name), now, std::move(fields)});
}

void Player::ignore(const std::string& command, double now, const std::string& reason) {
  // An ignored command leaves the player unchanged apart from this event.
  record("command_ignored", now, {{"command", command}, {"reason", reason}});
}

// Reads the state at now and clears the pending seek answer, so each seek_ready or seek_failed
// goes out in exactly one report.
json Player::take_report(double now) {
  json r;
  const bool active = clip_active();
  // The Studio reads any status other than "playing" after "playing" as the clip finished, so
  // pause, waiting room and seeking all report "playing"; player_state tells them apart.
  r["status"] = active ? "playing" : "idle";
  // A prepared player with a start scheduled reports "scheduled", while a buffering one with a
  // start pending still reports "buffering".
  r["player_state"] =
      start_timestamp_ && state_ == PlayerState::prepared ? "scheduled" : to_string(state_);
  const double pos = position_ms(now);
  // video_time_ms appears only while a clip is active. current_time is in seconds rounded to the
  // ms and is 0 when idle.
  if (active) r["video_time_ms"] = std::llround(pos);
  r["current_time"] = std::round(pos) / 1000.0;
  r["quest_system_time_ms"] = to_micros(own_ms(now));
  r["caps"] = settings_.seek_v2 ? json::array({"seek_v2"}) : json::array();
  r["seeking"] = state_ == PlayerState::seeking;
  if (seek_) {
    r["seek_id"] = seek_->id;
    r["seek_phase"] = seek_->phase;
    if (seek_->latency_ms) r["seek_latency_ms"] = *seek_->latency_ms;
  }
  // The pending seek answer becomes a top-level key of the report, beside the status fields.
  for (auto& [key, value] : seek_report_.items()) r[key] = value;
  seek_report_ = json::object();
  return r;
}

std::vector<PlayerEvent> Player::take_events() {
  std::vector<PlayerEvent> out;
  // The swap leaves the player's list empty for the next events.
  out.swap(events_);
  return out;
}

bool Player::take_report_request() {
  // Returns the flag and clears it, so each request is seen only once.
  return std::exchange(report_requested_, false);
}

}  // namespace olv::sim
