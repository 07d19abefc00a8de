/*
 * Keeps the roster of one show, meaning one clip's play session, and takes each member through
 * joining or returning. The path runs from preparing, where the media is loaded, to starting,
 * where play is set for a shared moment, to aligning, where it seeks to the program's position,
 * and back to none. Headset reports drive `advance`, `consider` and `publish_part`, while
 * disconnects and PREPARE or start send errors end a return through `fail`. A show generation and
 * a global attempt counter are captured by every timer and posted callback, so work for a replaced
 * show or superseded attempt returns without acting. It stamps the session watch at each start and
 * seek, so drift grace, cool-down and completion cover returning headsets.
 */
#include "playback/show_attendance.hpp"

#include <cmath>

#include "core/errors.hpp"
#include "headsets/headset_config_file.hpp"
#include "playback/pending_seek.hpp"
#include "playback/refusal.hpp"

namespace olv::playback {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Lead of the moment a returning headset starts over the moment "play_at" is sent, as at a start.
constexpr std::int64_t RETURN_LEAD_MS = 500;
// A returned headset is back once a report after it was moved puts it within the drift bound.
constexpr double BACK_WITHIN_MS = DRIFT_THRESHOLD_S * 1000.0;

// A whole number prints without decimals, so 30.0 gives "30", while 2.5 is shown with one decimal
// through `fixed_decimals`.
std::string seconds_text(double seconds) {
  const double whole = std::round(seconds);
  // The 1e-9 tolerance lets values such as 30.0000000001 still print as a whole number.
  if (std::fabs(seconds - whole) < 1e-9) return std::to_string(static_cast<long long>(whole));
  return fixed_decimals(seconds, 1);
}

}  // namespace

// ================================================================ show

void ShowAttendance::begin_show(const content::MediaClip& clip,
                                std::map<std::string, json> saved_languages,
                                const std::vector<std::string>& started, double moment_s) {
  // An older show is ended first with reason "new_clip", which cancels its returns before the
  // roster is replaced.
  if (show_) end_show("new_clip");
  Show show;
  // The new generation makes every timer or posted callback of the old show find a mismatch and do
  // nothing.
  show.generation = ++generation_;
  show.clip = clip;
  show.saved_languages = std::move(saved_languages);
  for (const auto& id : started) {
    Member m;
    // Every starting member counts as playing only from `moment_s`, so a report of playing before
    // that moment does not mark it seen.
    m.p.play_from = moment_s;
    // A headset with no status record keeps the default connection fields.
    if (auto rec = deps_.headsets.status(id)) {
      m.p.connected = rec->connected;
      m.p.connected_at = rec->connected_at;
    }
    show.members.emplace(id, std::move(m));
  }
  show_ = std::move(show);
}

// Does nothing without a show; otherwise every member still in a return is cancelled before the
// show is dropped.
void ShowAttendance::end_show(std::string_view reason) {
  if (!show_) return;
  for (auto& [id, m] : show_->members) {
    // A headset still preparing has only received PREPARE and is not playing, so even at "end" it
    // gets no stop command.
    if (m.p.phase == ReturnPhase::none) continue;
    // At the program's end the others have finished; a returning headset is told to stop too.
    if (reason == "end" && m.p.phase != ReturnPhase::preparing)
      deps_.headsets.send_command(id, stop_command());
    cancel(id, m, reason);
  }
  // The show is dropped after the loop, so `cancel` still sees `show_` while announcing.
  show_.reset();
}

// Unlike `end_show`, the show stays in place and only its in-flight returns are stopped.
void ShowAttendance::cancel_returns(std::string_view reason) {
  if (!show_) return;
  for (auto& [id, m] : show_->members) {
    if (m.p.phase == ReturnPhase::none) continue;
    // Not yet told to start: it still has to be brought back, once the seek is over.
    if (m.p.phase == ReturnPhase::preparing) m.p.owed = true;
    // `owed` is set before the phase is cleared, and `begin_return` resets it when the headset is
    // next brought back.
    cancel(id, m, reason);
  }
}

// The returned pointer refers to a map node and is looked up again after any step that could reach
// `end_show` or a migration.
ShowAttendance::Member* ShowAttendance::member(const std::string& headset_id) {
  if (!show_) return nullptr;
  auto it = show_->members.find(headset_id);
  return it == show_->members.end() ? nullptr : &it->second;
}

// True only if the same show, the same member and the same attempt are still in a return. A timer
// from a finished, failed or restarted attempt therefore sees false.
bool ShowAttendance::current(std::uint64_t generation, const std::string& headset_id,
                             std::uint64_t attempt) const {
  if (!show_ || show_->generation != generation) return false;
  auto it = show_->members.find(headset_id);
  return it != show_->members.end() && it->second.attempt == attempt &&
         it->second.p.phase != ReturnPhase::none;
}

ProgramFacts ShowAttendance::program_facts() const {
  ProgramFacts f;
  // A show counts as a session only while the registry also has a session id.
  f.session = show_.has_value() && deps_.headsets.session_id().has_value();
  const SchedulerState state = deps_.scheduler.state();
  f.running = state == SchedulerState::running;
  f.paused = state == SchedulerState::paused;
  f.seek_pending = deps_.seeks.pending_seek() != nullptr;
  f.position_s = deps_.scheduler.elapsed_s();
  f.duration_s = deps_.scheduler.duration_s();
  return f;
}

bool ShowAttendance::takes_part_in_seeks(const std::string& headset_id) const {
  // Headsets outside any show, or not members of it, take part in seeks; only members are judged
  // by their participant state.
  if (!show_) return true;
  auto it = show_->members.find(headset_id);
  return it == show_->members.end() || playback::takes_part_in_seeks(it->second.p, now());
}

// These two phases come before the align seek, while the headset is still playing from the clip's
// start rather than the program's position.
bool ShowAttendance::restarting(const std::string& headset_id) const {
  if (!show_) return false;
  auto it = show_->members.find(headset_id);
  return it != show_->members.end() && (it->second.p.phase == ReturnPhase::preparing ||
                                        it->second.p.phase == ReturnPhase::starting);
}

// Requires `show_` to be set, since it reads the clip without checking.
HeadsetPlay ShowAttendance::play_for(const std::string& headset_id,
                                     const json& saved_language) const {
  return plan_headset_play(show_->clip, saved_language,
                           deps_.headsets.reported_field(headset_id, "language"));
}

bool ShowAttendance::can_join(const std::string& headset_id) const {
  // A headset already in the roster cannot join again, even one whose return failed.
  if (!show_ || show_->members.contains(headset_id)) return false;
  if (deps_.scheduler.state() != SchedulerState::running || deps_.scheduler.waiting_room_held())
    return false;
  // With no saved language a JSON null is passed, and the plan falls back to the language the
  // headset reported.
  const auto saved = show_->saved_languages.find(headset_id);
  return play_for(headset_id, saved == show_->saved_languages.end() ? json(nullptr) : saved->second)
      .prepare.has_value();
}

json ShowAttendance::status() const {
  // Without a show the status is JSON null rather than an empty object.
  if (!show_) return nullptr;
  const double t = now();
  json participants = json::array();
  for (const auto& [id, m] : show_->members)
    participants.push_back({{"headset_id", id},
                            {"label", deps_.headsets.label(id)},
                            {"part", to_string(show_part(m.p, t))},
                            {"joined", m.p.joined},
                            {"returns", m.p.returns},
                            {"returns_failed", m.p.returns_failed}});
  json joinable = json::array();
  // Only connected headsets are offered as joinable, each tested with the same rules `join`
  // applies.
  for (const auto& id : deps_.headsets.connected_ids())
    if (can_join(id)) joinable.push_back(id);
  return {{"participants", std::move(participants)}, {"joinable", std::move(joinable)}};
}

// ================================================================ reports

void ShowAttendance::on_report(const std::string& headset_id, const json&, double now) {
  Member* m = member(headset_id);
  // A non-member gets no show part when there is no show, and "outside" with its joinability when
  // there is one.
  if (!m) {
    if (!show_)
      deps_.headsets.set_show_part(headset_id, nullptr, false);
    else
      deps_.headsets.set_show_part(headset_id, std::string(to_string(ShowPart::outside)),
                                   can_join(headset_id));
    return;
  }
  Participant& p = m->p;
  // Connection and playing come from the registry record instead of the message body.
  if (auto rec = deps_.headsets.status(headset_id)) {
    p.connected = rec->connected;
    p.connected_at = rec->connected_at;
    p.playing = rec->playing();
  }
  p.last_report_at = now;
  // Playing counts as seen only from `play_from` on, so a returning headset that plays before its
  // shared moment is not yet seen.
  if (p.playing && now >= p.play_from) p.seen_playing = true;
  advance(headset_id, *m, now);
  // Each later step looks the member up again and stops if it is gone.
  if ((m = member(headset_id))) {
    // `consider` runs after `advance`, so a return that has just finished or moved on is judged in
    // its new phase.
    consider(headset_id);
    if ((m = member(headset_id))) publish_part(headset_id, *m, now);
  }
}

// Playing is cleared along with connected, so a later decision does not treat the headset as still
// playing. A return in progress fails as "disconnected".
void ShowAttendance::on_disconnected(const std::string& headset_id) {
  Member* m = member(headset_id);
  if (!m) return;
  m->p.connected = false;
  m->p.playing = false;
  // A member not in a return is only marked offline here.
  if (m->p.phase != ReturnPhase::none) fail(headset_id, *m, "disconnected", "disconnected again");
}

// The member keeps its state under the new id, and `insert_or_assign` replaces any member already
// stored under `new_id`.
void ShowAttendance::on_headset_id_migrated(const std::string& old_id, const std::string& new_id) {
  if (!show_) return;
  auto it = show_->members.find(old_id);
  if (it == show_->members.end()) return;
  // The member is moved out before `erase`, since erasing destroys the node it was held in.
  Member moved = std::move(it->second);
  show_->members.erase(it);
  show_->members.insert_or_assign(new_id, std::move(moved));
}

// The registry record always gets the current part, but the observer hears only when it changes. A
// first part of taking part is assumed and never announced.
void ShowAttendance::publish_part(const std::string& headset_id, Member& m, double now) {
  const ShowPart part = show_part(m.p, now);
  deps_.headsets.set_show_part(headset_id, std::string(to_string(part)), false);
  // Worked case: with `told` unset and the part taking part, no observer call is made and `told`
  // becomes taking part. A later not-playing part reaches the observer and logs the warning.
  if (m.told == part) return;
  // The record hears of a participant that stopped playing and of its way back; taking part is
  // what it assumes until told otherwise.
  if (m.told || part != ShowPart::taking_part) {
    if (show_observer_) show_observer_->headset_part(headset_id, to_string(part), now);
    if (part == ShowPart::not_playing)
      log_.warning("Not playing: " + deps_.headsets.label(headset_id) +
                   " — left out of chapter seeks until it plays");
  }
  m.told = part;
}

// Moves a return on with what the headset reports.
void ShowAttendance::advance(const std::string& headset_id, Member& m, double now) {
  // Moves starting to aligning once the headset plays past its shared moment, and moves aligning
  // back to none once a report after the seek shows it in place.
  Participant& p = m.p;
  if (p.phase == ReturnPhase::starting && p.playing && now >= p.play_from) return align(headset_id, m, now);
  // `now <= aligned_at` skips the report that came in the same instant as the seek, which cannot
  // show the seek's effect yet.
  if (p.phase != ReturnPhase::aligning || !p.playing || now <= m.aligned_at) return;
  if (deps_.scheduler.state() == SchedulerState::running) {
    // Back once its position is within the drift bound; until then drift correction works on it.
    const auto rec = deps_.headsets.status(headset_id);
    // Worked case: a sync error of -620 ms is 620 in absolute terms, above the 500 ms bound, so
    // the member stays aligning. A missing error also keeps it waiting.
    if (!rec || !rec->sync_error_ms || std::fabs(*rec->sync_error_ms) > BACK_WITHIN_MS) return;
  }
  // Paused or held programs need no position check, since a headset that plays after the align is
  // counted as back at once.
  back(headset_id, m);
}

void ShowAttendance::consider(const std::string& headset_id) {
  Member* m = member(headset_id);
  if (!m) return;
  const double t = now();
  // The decision depends on the participant, the program facts and the limits at time `t`; each
  // action is carried out here.
  const ReturnDecision d = decide_return(m->p, program_facts(), deps_.limits, t);
  switch (d.action) {
    case ReturnDecision::Action::none:
      return;
    case ReturnDecision::Action::give_up:
      return fail(headset_id, *m,  "not_playing",
                  "not playing " + seconds_text(deps_.limits.give_up_s) + " s after the return began");
    case ReturnDecision::Action::begin:
      return begin_return(headset_id, *m, t);
    case ReturnDecision::Action::wait: {
      // A wait for the same moment keeps the timer already set rather than arming another.
      if (m->wait_until == d.at) return;
      m->wait_until = d.at;
      // The timer captures the generation, so it does nothing after the show is replaced.
      const std::uint64_t generation = show_->generation;
      m->wait_timer = deps_.loop.call_later(loop_delay(d.at - t), [this, generation, headset_id] {
        // The callback clears `wait_until` before reconsidering, so the next decision may arm a
        // fresh timer.
        if (!show_ || show_->generation != generation) return;
        if (Member* again = member(headset_id)) {
          again->wait_until.reset();
          consider(headset_id);
          if ((again = member(headset_id))) publish_part(headset_id, *again, now());
        }
      });
      return;
    }
  }
}

// ================================================================ a return

void ShowAttendance::begin_return(const std::string& headset_id, Member& m, double now,
                                  const std::optional<HeadsetPlay>& known) {
  // Resets the attempt, announces it and arms the give-up timer, then prepares the headset. It
  // uses the known play plan, or else reads the saved language on a worker and prepares back on
  // the loop.
  Participant& p = m.p;
  p.phase = ReturnPhase::preparing;
  p.attempt_began = now;
  p.last_attempt_at = now;
  p.owed = false;
  // `attempts_` is shared by all members, so each attempt number is used only once during this
  // object's life.
  m.attempt = ++attempts_;
  m.wait_until.reset();
  m.wait_timer.reset();
  const std::string label = deps_.headsets.label(headset_id);
  // A member that never started in this show is joining rather than returning, which changes only
  // the wording of the messages.
  const bool joining = !p.started;
  announce(headset_id, "returning", std::nullopt,
           label + (joining ? " — joining the show" : " — returning to the show"), p.joined);
  publish_part(headset_id, m, now);
  // The give-up timer is armed before preparing, so even a PREPARE that never resolves is judged
  // after `give_up_s`.
  give_up_later(headset_id, m.attempt);
  const std::uint64_t generation = show_->generation, attempt = m.attempt;
  // With a known plan, such as the one `join` has already computed, no file read is needed.
  if (known) return prepare(headset_id, attempt, *known);
  // The saved language is read from its file off the loop.
  deps_.loop.post_work([this, generation, attempt, headset_id] {
    json saved = saved_language_of(headset_id);
    deps_.loop.post([this, generation, attempt, headset_id, saved = std::move(saved)] {
      // A show replaced, or an attempt failed or restarted during the read, makes the result
      // stale, and it is dropped.
      if (!current(generation, headset_id, attempt)) return;
      prepare(headset_id, attempt, play_for(headset_id, saved));
    });
  });
}

// Reconsiders the member once `give_up_s` has passed, but only if the same attempt is still in
// progress.
void ShowAttendance::give_up_later(const std::string& headset_id, std::uint64_t attempt) {
  const std::uint64_t generation = show_->generation;
  deps_.loop.call_later(loop_delay(deps_.limits.give_up_s), [this, generation, attempt, headset_id] {
    if (!current(generation, headset_id, attempt)) return;
    consider(headset_id);
    if (Member* m = member(headset_id)) publish_part(headset_id, *m, now());
  });
}

// The caller must have checked that the member exists, since it is dereferenced without a test.
void ShowAttendance::prepare(const std::string& headset_id, std::uint64_t attempt,
                             const HeadsetPlay& play) {
  Member& m = *member(headset_id);
  if (!play.prepare) {
    // Not retried on this connection: the clip has no media for it.
    m.p.refused_connection = m.p.connected_at;
    return fail(headset_id, m, "missing_language",
                "no " + play.language + " media for " + show_->clip.display_name);
  }
  // A failed send ends the attempt without a retry timer.
  if (!deps_.headsets.send_command(headset_id, *play.prepare))
    return fail(headset_id, m, "prepare_failed", "PREPARE could not be sent");
  const std::uint64_t generation = show_->generation;
  // After `RETURN_BUFFERING_S` the headset is given a shared start moment, unless the attempt is
  // no longer current by then.
  deps_.loop.call_later(loop_delay(RETURN_BUFFERING_S), [this, generation, attempt, headset_id] {
    if (current(generation, headset_id, attempt)) play_at(headset_id, attempt);
  });
}

// Requires the member to exist, as checked by `current` in the timer that calls it.
void ShowAttendance::play_at(const std::string& headset_id, std::uint64_t) {
  Member& m = *member(headset_id);
  const double t = now();
  // Worked case: at t = 100.2345 s, the floor gives 100234 ms, and the 500 ms lead makes the start
  // moment 100734 ms. `play_from` then becomes 100.734 s.
  const auto moment_ms = static_cast<std::int64_t>(std::floor(t * 1000.0)) + RETURN_LEAD_MS;
  // The offset from its latest report on this connection: a headset that restarted may have come
  // back with its clock set anew, which the window of its earlier reports does not show yet.  The
  // seek to the program's position that follows the start makes up for the coarser estimate.
  std::optional<double> offset = deps_.headsets.clock_offset(headset_id);
  // A report that has a clock reading replaces the registry's offset with last-seen wall time
  // minus that reading, both in milliseconds.
  if (const auto rec = deps_.headsets.status(headset_id)) {
    const auto clock = rec->reported.find("quest_system_time_ms");
    if (clock != rec->reported.end() && clock->is_number())
      offset = rec->last_seen * 1000.0 - clock->get<double>();
  }
  const auto timestamp = headset_timestamp_ms(moment_ms, offset);
  // A send failure is treated as the headset having disconnected again.
  if (!deps_.headsets.send_command(headset_id, play_at_command(timestamp)))
    return fail(headset_id, m, "disconnected", "disconnected again");
  // Drift correction leaves it alone through the start, as after a common start.
  deps_.watch.mark_play_at_sent(headset_id, t);
  // The session watch waits for this headset again, so the program does not end before it plays
  // and stops.
  deps_.watch.rejoin(headset_id);
  m.p.play_from = static_cast<double>(moment_ms) / 1000.0;
  // `seen_playing` is cleared so only playing after the new moment counts.
  m.p.seen_playing = false;
  m.p.phase = ReturnPhase::starting;
}

// Playing from the start of the clip: to the program's position, paused there, or held in the
// waiting room, whichever the program is now.
void ShowAttendance::align(const std::string& headset_id, Member& m, double now) {
  // One position is read once and used for the hold, the pause-and-seek and the running seek.
  const double position = deps_.scheduler.elapsed_s();
  bool sent = false;
  // The waiting room takes precedence over the scheduler state; its hold position is rounded to
  // two decimals.
  if (deps_.scheduler.waiting_room_held()) {
    sent = deps_.headsets.send_command(headset_id, waiting_room_hold_command(round_to(position, 2)));
  } else if (deps_.scheduler.state() == SchedulerState::paused) {
    // With `&&`, the seek is skipped when the pause command cannot be sent.
    sent = deps_.headsets.send_command(headset_id, pause_command()) &&
           deps_.headsets.send_command(headset_id, seek_command(position));
  } else {
    sent = deps_.headsets.send_command(headset_id, seek_command(position));
  }
  // The seek stamp is written even when sending failed, which starts the drift cool-down for this
  // headset.
  deps_.watch.mark_seek_sent(headset_id, now);
  if (!sent) return fail(headset_id, m, "disconnected", "disconnected again");
  m.p.phase = ReturnPhase::aligning;
  m.aligned_at = now;
}

// Ends a return in success: a first start marks the member started, and any later one counts as a
// return.
void ShowAttendance::back(const std::string& headset_id, Member& m) {
  m.p.phase = ReturnPhase::none;
  const bool joining = !m.p.started;
  // `started` is read before being set, so the message still says "joined" for a first start.
  if (joining)
    m.p.started = true;
  else
    ++m.p.returns;
  const std::string label = deps_.headsets.label(headset_id);
  announce(headset_id, "back", std::nullopt,
           label + (joining ? " — joined the show" : " — back in the show"), m.p.joined);
  // The observer hears "joined" or "back" with an empty reason.
  if (show_observer_) show_observer_->headset_returned(headset_id, joining ? "joined" : "back", "", now());
}

// The attempt ends and the failure count rises. The part is then published again so the record
// shows the headset's state after the failure.
void ShowAttendance::fail(const std::string& headset_id, Member& m, const std::string& reason,
                          const std::string& why) {
  m.p.phase = ReturnPhase::none;
  ++m.p.returns_failed;
  const std::string label = deps_.headsets.label(headset_id);
  announce(headset_id, "failed", reason,
           label + (!m.p.started ? " — could not join the show: "
                                                   : " — could not return to the show: ") + why,
           m.p.joined);
  // `reason` is a short code passed to the page, the event log and the observer, while `why` only
  // fills the logged message.
  if (show_observer_) show_observer_->headset_returned(headset_id, "failed", reason, now());
  publish_part(headset_id, m, now());
}

// Unlike `fail`, the failure count stays the same and no part is published.
void ShowAttendance::cancel(const std::string& headset_id, Member& m, std::string_view reason) {
  m.p.phase = ReturnPhase::none;
  const std::string label = deps_.headsets.label(headset_id);
  // Any reason other than "stop", "seek" or "end" is worded as a new clip.
  const std::string why = reason == "stop"   ? "the show was stopped"
                          : reason == "seek" ? "a chapter seek"
                          : reason == "end"  ? "the program ended"
                                             : "a new clip started";
  // The reason code is stored as given, so the wording chosen above appears only in the message.
  announce(headset_id, "cancelled", std::string(reason), label + " — return cancelled: " + why,
           m.p.joined);
  if (show_observer_) show_observer_->headset_returned(headset_id, "cancelled", std::string(reason), now());
}

void ShowAttendance::announce(const std::string& headset_id, const std::string& phase,
                              const std::optional<std::string>& reason, const std::string& message,
                              bool joined) {
  const std::string label = deps_.headsets.label(headset_id);
  // Failed and cancelled returns are logged as warnings and every other phase as info.
  if (phase == "failed" || phase == "cancelled")
    log_.warning(message);
  else
    log_.info(message);
  // Phases without a reason send JSON null, so the field is always present.
  const json reason_json = reason ? json(*reason) : json(nullptr);
  deps_.pages.push(json{{"event", "headset_return"},
                        {"headset", headset_id},
                        {"label", label},
                        {"phase", phase},
                        {"reason", reason_json},
                        {"joined", joined},
                        {"message", message}});
  // The event log uses `ordered_json` and its own key names, `device_id` and `friendly_name`,
  // instead of the page event's keys.
  deps_.events.log_event("headset_return", ordered_json{{"device_id", headset_id},
                                                        {"friendly_name", label},
                                                        {"phase", phase},
                                                        {"reason", reason_json},
                                                        {"joined", joined}});
}

// ================================================================ join

void ShowAttendance::join(const std::string& headset_id, Answer answer) {
  // Each path calls `answer` once, with either a result or an exception.
  auto refuse = [&](const std::string& reason, const std::string& detail) {
    answer(nullptr, std::make_exception_ptr(SeekRefusal(reason, {headset_id}, detail)));
  };
  const std::string label = deps_.headsets.label(headset_id);
  const SchedulerState state = deps_.scheduler.state();
  // These quick checks are run on the loop before the file read; the ones that can change are run
  // again afterwards.
  if (!show_ || !deps_.headsets.session_id() || state == SchedulerState::idle)
    return refuse("no_show", "No show is running for " + label + " to join");
  if (!deps_.headsets.is_connected(headset_id))
    return answer(nullptr, std::make_exception_ptr(
                               core::NotFoundError("Headset '" + headset_id + "' is not connected")));
  if (show_->members.contains(headset_id))
    return refuse("already_in_show", label + " is already in the show");
  // Joining is refused while a chapter seek is pending.
  if (deps_.seeks.pending_seek())
    return refuse("seek_pending", "Chapter seek in progress — " + label +
                                      " can join once the program resumes");
  // The generation is captured so a join that finishes after the show was replaced is refused.
  const std::uint64_t generation = show_->generation;
  deps_.loop.post_work([this, generation, headset_id, answer = std::move(answer)]() mutable {
    json saved = saved_language_of(headset_id);
    // Back on the loop, the show, roster and connection are checked again, since any of them may
    // have changed during the file read.
    deps_.loop.post([this, generation, headset_id, saved = std::move(saved),
                     answer = std::move(answer)] {
      const std::string label = deps_.headsets.label(headset_id);
      auto refuse = [&](const std::string& reason, const std::string& detail) {
        answer(nullptr, std::make_exception_ptr(SeekRefusal(reason, {headset_id}, detail)));
      };
      // The re-check also covers the scheduler going idle while the file was being read.
      if (!show_ || show_->generation != generation ||
          deps_.scheduler.state() == SchedulerState::idle)
        return refuse("no_show", "No show is running for " + label + " to join");
      if (show_->members.contains(headset_id))
        return refuse("already_in_show", label + " is already in the show");
      const auto rec = deps_.headsets.status(headset_id);
      if (!rec || !rec->connected)
        return answer(nullptr, std::make_exception_ptr(core::NotFoundError(
                                   "Headset '" + headset_id + "' is not connected")));
      // The plan uses the saved language just read, and without media for it the join is refused
      // before any member is added.
      const HeadsetPlay play = play_for(headset_id, saved);
      if (!play.prepare)
        return refuse("missing_language", "No " + play.language + " media for '" +
                                              show_->clip.display_name + "' — " + label +
                                              " cannot join the show");
      const double t = now();
      Member m;
      // `joined` marks a member added by `join` rather than at the show's start, and `started`
      // stays false until `back` runs.
      m.p.joined = true;
      m.p.started = false;
      m.p.connected = true;
      m.p.connected_at = rec->connected_at;
      m.p.last_report_at = rec->last_seen;
      m.p.playing = rec->playing();
      // `insert_or_assign` keeps the stored member, and its reference is what `begin_return` works
      // on.
      Member& added = show_->members.insert_or_assign(headset_id, std::move(m)).first->second;
      // Eligibility is added before the return begins, so the headset counts as a participant for
      // sync error and seeks.
      deps_.headsets.add_to_playback_eligibility(headset_id);
      if (show_observer_) {
        ShowParticipant participant{headset_id, label, play.language,
                                    deps_.headsets.clock_offset(headset_id)};
        show_observer_->headset_joined(participant, t);
      }
      // The computed plan is passed on, so `begin_return` prepares straight away with no second
      // file read.
      begin_return(headset_id, added, t, play);
      // The caller is answered right after the return begins, not when the headset is back.
      answer(json{{"ok", true}, {"headset_id", headset_id}, {"label", label},
                  {"language", play.language}},
             nullptr);
    });
  });
}

// The headset's saved language, read from the configuration file (worker threads only); null
// when it has none or the file cannot be read (the live language is used then).
json ShowAttendance::saved_language_of(const std::string& headset_id) {
  // Any exception from reading the file is caught and logged, so a join or return goes on with the
  // live language.
  try {
    const auto languages = deps_.headset_config.saved_languages();
    // The saved entry is returned as stored, which may be any JSON value.
    if (auto it = languages.find(headset_id); it != languages.end()) return it->second;
  } catch (const std::exception& e) {
    log_.warning(std::string("Headset configuration unreadable, using the live language: ") +
                 e.what());
  }
  // Null, both when the id has no entry and when reading failed.
  return nullptr;
}

}  // namespace olv::playback
