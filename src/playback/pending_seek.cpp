/*
 * Drives one coordinated seek from "preparing" through "scheduled" and "started" to "done", or
 * ends it as "failed" or "cancelled". begin sends seek_prepare to each participant. on_seek_ready
 * collects readiness until every participant is ready. issue_epoch then sends each one a resume
 * moment converted to its own clock and arms a timer, and at_epoch resumes the scheduler and opens
 * a grace period. Send errors, failure reports, disconnects and the readiness window all end in
 * abort, mostly through a task posted to the loop; tasks and timers hold weak references, so they
 * do nothing once the seek is destroyed.
 */
#include "playback/pending_seek.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "content/common.hpp"

namespace olv::playback {

using nlohmann::json;

namespace {

// Gives an empty string when the report is not an object, lacks the key or holds a non-string
// there; callers treat that as a mismatched id or a missing reason.
std::string text_field(const json& report, const char* key) {
  if (!report.is_object()) return {};
  auto it = report.find(key);
  if (it == report.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Gives "?" for a missing or null value, otherwise the value's JSON text, so a string appears
// quoted and a number as written; only log lines use it.
std::string figure_field(const json& report, const char* key) {
  if (!report.is_object()) return "?";
  auto it = report.find(key);
  if (it == report.end() || it->is_null()) return "?";
  return it->dump();
}

}  // namespace

std::string new_seek_id() { return content::random_uuid4(); }

// The negated comparison sends zero, negatives and NaN all to a zero delay; other values round to
// the nearest nanosecond, e.g. 0.5 becomes 500000000.
std::chrono::nanoseconds loop_delay(double seconds) {
  if (!(seconds > 0.0)) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

std::shared_ptr<PendingSeek> PendingSeek::create(http::Loop& loop, SeekHooks hooks,
                                                 std::optional<std::string> session_id,
                                                 double target_s,
                                                 std::vector<std::string> participants,
                                                 std::string seek_id) {
  // Uses plain new because the constructor is private; the object must be owned by a shared_ptr
  // before weak_from_this in task and timer_after can work.
  return std::shared_ptr<PendingSeek>(new PendingSeek(loop, std::move(hooks), std::move(session_id),
                                                      target_s, std::move(participants),
                                                      std::move(seek_id)));
}

PendingSeek::PendingSeek(http::Loop& loop, SeekHooks hooks, std::optional<std::string> session_id,
                         double target_s, std::vector<std::string> participants,
                         std::string seek_id)
    : loop_(loop),
      hooks_(std::move(hooks)),
      seek_id_(std::move(seek_id)),
      session_id_(std::move(session_id)),
      target_s_(target_s),
      participants_(std::move(participants)) {
  // The wall_now hook is called here, so it must be set before construction; issue_epoch logs how
  // long readiness took from this moment.
  created_at_ = hooks_.wall_now();
}

PendingSeek::~PendingSeek() { cancel_timers(); }

bool PendingSeek::pending() const {
  return phase_ == SEEK_PREPARING || phase_ == SEEK_SCHEDULED || phase_ == SEEK_STARTED;
}

bool PendingSeek::is_participant(const std::string& headset_id) const {
  return std::find(participants_.begin(), participants_.end(), headset_id) != participants_.end();
}

// Without an is_current hook, every seek counts as current.
bool PendingSeek::current() const { return !hooks_.is_current || hooks_.is_current(*this); }

bool PendingSeek::has_failed(const std::string& headset_id) const {
  return std::any_of(failed_.begin(), failed_.end(),
                     [&](const Failure& f) { return f.headset == headset_id; });
}

// Only a headset's first failure is kept, so its reason is the earliest one; failed_ keeps arrival
// order for the abort log line.
void PendingSeek::mark_failed(const std::string& headset_id, const std::string& reason) {
  if (has_failed(headset_id)) return;
  failed_.push_back({headset_id, reason});
}

// Each participant goes into "ready" if ready, else into "waiting" unless it has failed; a failed
// one appears only under "failed". Labels fall back to the raw id when there is no label hook.
json PendingSeek::snapshot() const {
  json labels = json::array(), ready = json::array(), waiting = json::array();
  for (const auto& id : participants_) {
    std::string label = hooks_.label ? hooks_.label(id) : id;
    labels.push_back(label);
    if (ready_.count(id))
      ready.push_back(label);
    else if (!has_failed(id))
      waiting.push_back(label);
  }
  json failed = json::array(), failed_ids = json::array();
  for (const auto& f : failed_) {
    failed_ids.push_back(f.headset);
    failed.push_back({{"headset", f.headset},
                      {"label", hooks_.label ? hooks_.label(f.headset) : f.headset},
                      {"reason", f.reason}});
  }
  return json{{"seek_id", seek_id_},
              {"session_id", session_id_ ? json(*session_id_) : json(nullptr)},
              {"position", target_s_},
              {"phase", phase_},
              {"participants", participants_},
              {"labels", std::move(labels)},
              {"ready", std::move(ready)},
              {"waiting", std::move(waiting)},
              {"epoch_ms", epoch_ms_ ? json(*epoch_ms_) : json(nullptr)},
              {"reason", reason_ ? json(*reason_) : json(nullptr)},
              {"headsets", std::move(failed_ids)},
              {"failed", std::move(failed)}};
}

void PendingSeek::push_event() {
  if (!hooks_.push) return;
  json event = snapshot();
  event["event"] = "seek";
  hooks_.push(event);
}

// Defers a step to a later loop turn, so it runs after the current handler returns; if the seek is
// gone by then, the weak lock fails and nothing runs.
void PendingSeek::task(void (PendingSeek::*fn)()) {
  loop_.post([weak = weak_from_this(), fn] {
    if (auto self = weak.lock()) ((*self).*fn)();
  });
}

void PendingSeek::task_abort(std::string reason) {
  loop_.post([weak = weak_from_this(), reason = std::move(reason)] {
    if (auto self = weak.lock()) self->abort(reason);
  });
}

std::shared_ptr<http::Timer> PendingSeek::timer_after(double seconds, void (PendingSeek::*fn)()) {
  return loop_.call_later(loop_delay(seconds), [weak = weak_from_this(), fn] {
    if (auto self = weak.lock()) ((*self).*fn)();
  });
}

// Leaves all three timer pointers empty whether or not they were set.
void PendingSeek::cancel_timers() {
  for (auto* timer : {&window_timer_, &epoch_timer_, &grace_timer_}) {
    if (*timer) (*timer)->cancel();
    timer->reset();
  }
}

// ---- the steps

void PendingSeek::begin() {
  log_.info("Seek " + id8() + ": seek_prepare target=" + fixed_decimals(target_s_, 2) +
            "s participants=" + std::to_string(participants_.size()));
  // Pushes the preparing state before any command goes out.
  push_event();
  bool any_failed = false;
  // Every participant gets the command even after an earlier send fails, so all send failures are
  // recorded before the single abort.
  for (const auto& id : participants_) {
    if (!hooks_.send(id, seek_prepare_command(seek_id_, target_s_))) {
      mark_failed(id, "send_failed");
      any_failed = true;
    }
  }
  if (any_failed) {
    abort("send_failed");
    return;
  }
  // If the phase moved on during the sends, nothing more happens here.
  if (phase_ != SEEK_PREPARING) return;
  // With no participants, both sizes are 0 and the epoch is issued at once without a readiness
  // window.
  if (ready_.size() == participants_.size()) {
    issue_epoch();
    return;
  }
  window_timer_ = timer_after(SEEK_READY_WINDOW_S, &PendingSeek::at_window_expiry);
}

// A report counts only from a participant, carrying this seek's id, while preparing; the set check
// drops a repeated ready.
void PendingSeek::on_seek_ready(const std::string& headset_id, const json& report) {
  if (!is_participant(headset_id)) return;
  const std::string reported = text_field(report, "seek_id");
  if (reported != seek_id_ || phase_ != SEEK_PREPARING) {
    log_.info("Seek " + id8() + ": ignoring late or obsolete seek_ready from " +
              hooks_.label(headset_id) + " (seek_id=" + reported + ", phase=" + phase_ + ")");
    return;
  }
  if (ready_.count(headset_id)) return;
  ready_.insert(headset_id);
  log_.info("Seek " + id8() + ": " + hooks_.label(headset_id) + " ready (" +
            std::to_string(ready_.size()) + "/" + std::to_string(participants_.size()) +
            ") position_ms=" + figure_field(report, "position_ms") +
            " latency_ms=" + figure_field(report, "latency_ms"));
  // The last ready posts issue_epoch instead of calling it; issue_epoch rechecks the phase and
  // is-current test, so a cancel or abort that runs first wins.
  if (ready_.size() == participants_.size()) task(&PendingSeek::issue_epoch);
}

void PendingSeek::on_seek_failed(const std::string& headset_id, const json& report) {
  // Accepted in every pending phase, including after the epoch, so a failure during the grace
  // period still aborts and pauses the scheduler again.
  if (!is_participant(headset_id) || !pending()) return;
  const std::string reported = text_field(report, "seek_id");
  if (reported != seek_id_) {
    log_.info("Seek " + id8() + ": ignoring obsolete seek_failed from " +
              hooks_.label(headset_id) + " (seek_id=" + reported + ")");
    return;
  }
  std::string reason = text_field(report, "reason");
  if (reason.empty()) reason = "failed";
  mark_failed(headset_id, reason);
  log_.warning("Seek " + id8() + ": " + hooks_.label(headset_id) + " failed (" + reason +
               "): " + text_field(report, "detail"));
  task_abort(reason);
}

// Recorded as "disconnected", which later spares this headset the pause command; the abort reason
// is "participant_lost", not the headset's own.
void PendingSeek::on_disconnect(const std::string& headset_id) {
  if (!is_participant(headset_id) || !pending()) return;
  mark_failed(headset_id, "disconnected");
  task_abort("participant_lost");
}

void PendingSeek::issue_epoch() {
  if (phase_ != SEEK_PREPARING || !current()) return;
  if (window_timer_) window_timer_->cancel();
  window_timer_.reset();
  phase_ = std::string(SEEK_SCHEDULED);
  const double now = hooks_.wall_now();
  // Example: now 1700.1234 s floors to 1700123 ms, so the epoch is 1700623 ms.
  const auto now_ms = static_cast<std::int64_t>(std::floor(now * 1000.0));
  epoch_ms_ = now_ms + SEEK_RESUME_LEAD_MS;
  log_.info("Seek " + id8() + ": all " + std::to_string(participants_.size()) +
            " participant(s) ready after " + fixed_decimals(now - created_at_, 2) + "s; epoch in " +
            std::to_string(SEEK_RESUME_LEAD_MS) + " ms");
  bool any_failed = false;
  for (const auto& id : participants_) {
    // Every headset gets the same Studio epoch, shifted by its own offset; without the offset
    // hook, the offset is 0.
    const double offset = hooks_.clock_offset_ms ? hooks_.clock_offset_ms(id) : 0.0;
    const bool sent =
        hooks_.send(id, seek_resume_command(seek_id_, headset_timestamp_ms(*epoch_ms_, offset)));
    if (hooks_.stamp_epoch) hooks_.stamp_epoch(id, static_cast<double>(*epoch_ms_) / 1000.0);
    if (!sent) {
      mark_failed(id, "send_failed");
      any_failed = true;
    }
  }
  if (any_failed) {
    abort("send_failed");
    return;
  }
  if (phase_ != SEEK_SCHEDULED) return;
  // Time left is measured after the sends; if they ran past the epoch, the delay clamps to 0.
  // Example: epoch 1700623 ms, now 1700.2 s gives 0.423 s.
  const double left_s = static_cast<double>(*epoch_ms_) / 1000.0 - hooks_.wall_now();
  epoch_timer_ = timer_after(std::max(0.0, left_s), &PendingSeek::at_epoch);
  // Pushed after scheduling, so the snapshot carries epoch_ms and phase "scheduled".
  push_event();
}

void PendingSeek::at_epoch() {
  if (phase_ != SEEK_SCHEDULED || !current()) return;
  epoch_timer_.reset();
  if (hooks_.resume_scheduler) hooks_.resume_scheduler();
  // epoch_fired_ tells abort that the scheduler was resumed and has to be paused again.
  epoch_fired_ = true;
  phase_ = std::string(SEEK_STARTED);
  log_.info("Seek " + id8() + ": resumed at epoch, position " + fixed_decimals(target_s_, 2) + "s");
  // After the grace period the phase becomes "done", pending() turns false, and later failure
  // reports and disconnects are ignored.
  grace_timer_ = timer_after(SEEK_POST_EPOCH_GRACE_S, &PendingSeek::at_grace_end);
  task(&PendingSeek::push_event);
}

void PendingSeek::at_grace_end() {
  if (phase_ != SEEK_STARTED || !current()) return;
  grace_timer_.reset();
  phase_ = std::string(SEEK_DONE);
}

void PendingSeek::at_window_expiry() {
  if (phase_ != SEEK_PREPARING || !current()) return;
  window_timer_.reset();
  // Marks every participant that is neither ready nor failed as "ready_timeout", which empties
  // "waiting" in later snapshots.
  for (const auto& id : participants_)
    if (!ready_.count(id) && !has_failed(id)) mark_failed(id, "ready_timeout");
  task_abort("ready_timeout");
}

void PendingSeek::abort(const std::string& reason) {
  // Runs at most once: after the first call, the phase is "failed" and pending() is false.
  if (!pending() || !current()) return;
  cancel_timers();
  const bool had_fired = epoch_fired_;
  phase_ = std::string(SEEK_FAILED);
  reason_ = reason;

  std::string names;
  for (const auto& f : failed_) {
    if (!names.empty()) names += ", ";
    names += hooks_.label(f.headset) + " (" + f.reason + ")";
  }
  // When no headset is recorded, the log line names just the reason.
  if (names.empty()) names = reason;
  std::string line = "Seek " + id8() + ": ABORTED (" + reason + ") - " + names +
                     "; program stays paused at " + fixed_decimals(target_s_, 2) + "s";
  if (had_fired) line += " (epoch had fired - scheduler paused again)";
  log_.warning(line);

  // The scheduler is paused only if at_epoch had resumed it.
  if (had_fired && hooks_.pause_scheduler) hooks_.pause_scheduler();
  // seek_cancel goes only to headsets not recorded as failed, while pause goes to every
  // participant except the disconnected ones; neither send result is checked.
  for (const auto& id : participants_)
    if (!has_failed(id)) hooks_.send(id, seek_cancel_command(seek_id_));
  for (const auto& id : participants_) {
    const bool disconnected = std::any_of(failed_.begin(), failed_.end(), [&](const Failure& f) {
      return f.headset == id && f.reason == "disconnected";
    });
    if (!disconnected) hooks_.send(id, pause_command());
  }
  push_event();
}

bool PendingSeek::cancel(const std::string& reason) {
  // Timers are cleared even when the seek is no longer pending; cancelling a finished seek returns
  // false and changes nothing else.
  cancel_timers();
  if (!pending()) return false;
  phase_ = std::string(SEEK_CANCELLED);
  reason_ = reason;
  log_.info("Seek " + id8() + ": cancelled (" + reason + ")");
  return true;
}

}  // namespace olv::playback
