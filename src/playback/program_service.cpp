/*
 * Drives a clip's playback across the connected headsets and the scent cue scheduler. A start runs
 * in three stages: prepare_start on a worker (library scan, scent bridge, clip load), begin_start
 * on the loop (prepare commands, buffering wait), then after_buffering (a common moment sent as
 * play_at, then the scheduler). Each stage checks start_generation_, which play, stop, load and
 * start bump, so a superseded start answers with a conflict instead of playing. Transport and
 * waiting-room calls act on the scheduler and broadcast to eligible headsets. Coordinated seeks
 * run in a PendingSeek that calls back through seek_hooks; current_seek_ and issued_seeks_ tie
 * seeks to the headsets' session.
 */
#include "playback/program_service.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

#include "content/common.hpp"
#include "content/media.hpp"
#include "core/clock.hpp"
#include "headsets/headset_config_file.hpp"
#include "library/cms_library.hpp"
#include "library/reference_preview_registry.hpp"
#include "scent/scent_service.hpp"

namespace olv::playback {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

json results_object(const headsets::SendResults& results) {
  return headsets::results_json(results);
}

// The capabilities a headset lists in its heartbeat; anything but an array counts as none.
bool has_capability(const json& caps, std::string_view capability) {
  if (!caps.is_array()) return false;
  return std::any_of(caps.begin(), caps.end(), [&](const json& c) {
    return c.is_string() && c.get_ref<const std::string&>() == capability;
  });
}

// The saved languages of the headset configuration, by headset id; null where none is saved.
std::map<std::string, json> saved_languages(const headsets::HeadsetConfigFile& config,
                                            const core::Logger& log) {
  try {
    return config.saved_languages();
  } catch (const std::exception& e) {
    // The live language still applies; an unreadable configuration must not stop a show.
    log.warning(std::string("Headset configuration unreadable, using live languages: ") + e.what());
    return {};
  }
}

// These two helpers build an Outcome carrying only a body or only an exception.
ProgramService::Outcome answered(json body) {
  return {std::move(body), nullptr};
}

template <class E>
ProgramService::Outcome refused(E error) {
  // The error is kept as an exception_ptr so the answer callback can rethrow it and dispatch on
  // its type.
  return {nullptr, std::make_exception_ptr(std::move(error))};
}

}  // namespace

// What the worker prepares for a coordinated start.
struct ProgramService::StartPlan {
  content::MediaClip clip;
  std::string label;  // the scheduler's clip label
  std::map<std::string, json> saved_languages;
  std::size_t cues = 0;
  // Ids whose prepare command was sent. after_buffering sends play_at only to these.
  std::vector<std::string> playable;  // registration order
  // One record per skipped headset, with id, label, language and reason. It goes into every start
  // event and answer.
  json skipped = json::array();
  double prepared_at = 0.0;
};

// scheduler_ is given *own_sender_, so own_sender_ must be declared before scheduler_ in the class
// to exist when the scheduler is built.
ProgramService::ProgramService(const ProgramServiceDeps& deps)
    : deps_(deps),
      headsets_(deps.headsets),
      own_sender_(std::make_unique<ScentBridgeSender>(deps.scent.bridge())),
      scheduler_(*own_sender_, deps.paths.program_config_path()),
      wall_now_(core::wall_seconds) {}

// For an injected cue sender and clock: own_sender_ stays empty, and an empty wall clock falls
// back to core::wall_seconds.
ProgramService::ProgramService(const ProgramServiceDeps& deps, CueSender& cue_sender,
                               WallClock wall_now)
    : deps_(deps),
      headsets_(deps.headsets),
      scheduler_(cue_sender, deps.paths.program_config_path()),
      wall_now_(wall_now ? std::move(wall_now) : WallClock(core::wall_seconds)) {}

// The "complete" event reaches the pages on the scheduler's callback. Ending the show is posted to
// the loop, with the time captured when the event fired.
void ProgramService::attach() {
  scheduler_.set_on_cue_fire([this](const json& event) {
    deps_.pages.push(event);
    // The program ran to its end.  Posted as the cues are, so that the last cue is in the
    // record before it closes.
    if (event.value("event", std::string()) == "complete")
      loop().post([this, now = wall_now()] {
        attendance_.end_show("end");
        if (show_) show_->show_ended("completed", now);
      });
  });
  // A completion seen by the session watch ends attendance the same way the scheduler's complete
  // event does.
  session_watch_.set_on_complete([this] { attendance_.end_show("end"); });
  session_watch_.set_restarting_test(
      [this](const std::string& id) { return attendance_.restarting(id); });
  headsets_.add_listener(session_watch_);
  // After the watch: a report has been measured and counted before the attendance reads it.
  headsets_.add_listener(attendance_);
}

void ProgramService::set_show_observer(ShowObserver& observer) {
  show_ = &observer;
  session_watch_.set_show_observer(&observer);
  attendance_.set_show_observer(&observer);
  // The run thread only hands the cue over: the record is kept on the loop.
  scheduler_.set_on_cue_timing([this](const ScheduledCue& cue, double late_ms, bool sent) {
    loop().post([this, cue, late_ms, sent, now = wall_now()] {
      show_->cue_fired(cue, late_ms, sent, now);
    });
  });
}

// Participants get the same language resolution the start used: the plan's saved language, then
// each headset's reported one. A clip scent cue is listed as skipped when no scheduled cue carries
// its scent name.
void ProgramService::tell_show_started(const StartPlan& plan, std::int64_t moment_ms,
                                       const std::vector<std::string>& started) {
  ShowStart start;
  start.clip_id = plan.clip.clip_id;
  start.clip_name = plan.clip.display_name;
  start.clip_number = plan.clip.clip_number;
  start.moment_ms = moment_ms;
  start.skipped = plan.skipped;
  for (const auto& id : started) {
    const auto saved = plan.saved_languages.find(id);
    start.participants.push_back(
        {id, headsets_.label(id),
         resolve_headset_language(saved == plan.saved_languages.end() ? json(nullptr) : saved->second,
                                  headsets_.reported_field(id, "language")),
         headsets_.clock_offset(id)});
  }
  start.cues = scheduler_.cues();
  std::set<std::string> scheduled;
  for (const auto& cue : start.cues) scheduled.insert(cue.scent);
  for (const auto& cue : plan.clip.cues)
    if (cue.type == "scent" && !scheduled.contains(cue.scent.value_or("")))
      start.skipped_cues.emplace_back(cue.time_s, cue.scent.value_or(""));
  show_->show_started(start, wall_now());
}

// Adds the scheduler state, the loaded clip and elapsed seconds to two places to a health report.
void ProgramService::add_health_fields(json& health) const {
  health["scheduler_state"] = to_string(scheduler_.state());
  health["loaded_clip"] = scheduler_.loaded_clip();
  health["elapsed_s"] = elapsed_2();
}

SessionWatchDeps ProgramService::session_watch_deps(const ProgramServiceDeps& deps,
                                                    ProgramScheduler& scheduler,
                                                    const SeekState& seeks) {
  return SessionWatchDeps{deps.headsets, scheduler, seeks, deps.pages, deps.events};
}

// A seek still stored at destruction is cancelled with the reason "stop".
ProgramService::~ProgramService() {
  if (current_seek_) current_seek_->cancel("stop");
}

http::Loop& ProgramService::loop() const {
  return deps_.loop;
}

// Seek events that carry a seek_id also go to the show observer before being pushed to the pages.
void ProgramService::push(json event) {
  if (show_ && event.value("event", std::string()) == "seek" && event.contains("seek_id"))
    show_->seek_update(event, wall_now());
  deps_.pages.push(event);
}

double ProgramService::elapsed_2() const {
  // Elapsed seconds rounded to two places, such as 83.4567 to 83.46.
  return round_to(scheduler_.elapsed_s(), 2);
}

// ================================================================ coordinated start

bool ProgramService::start_is_current(std::uint64_t generation) const {
  // A start stays current only while no play, stop, load or start has bumped the counter since it
  // took its generation.
  return start_generation_.load() == generation;
}

void ProgramService::abandon_start(const std::string& clip, Answer& answer) {
  log_.info("Start of '" + clip + "' abandoned — a newer start or a stop arrived meanwhile");
  answer(refused(core::ConflictError("Start of '" + clip +
                                     "' abandoned — a newer start or a stop arrived while the "
                                     "headsets were buffering")));
}

// The generation is taken on the calling thread before the worker runs. A later play or stop
// therefore makes this start stale even if its work has not begun.
void ProgramService::play(std::int64_t clip_number, Answer answer) {
  const std::uint64_t generation = ++start_generation_;
  loop().post_work([this, generation, clip_number, answer = std::move(answer)]() mutable {
    prepare_start(generation, clip_number, std::move(answer));
  });
}

// Worker: everything that reads files or waits on processes.
void ProgramService::prepare_start(std::uint64_t generation, std::int64_t clip_number,
                                   Answer answer) {
  std::string label = "#" + std::to_string(clip_number);
  try {
    // The mutex runs prepare_start calls one at a time, so two workers never load the scheduler
    // together. The check under the lock drops a start that was superseded while it waited.
    std::lock_guard order(start_mutex_);
    if (!start_is_current(generation)) return abandon_start(label, answer);

    const auto& paths = deps_.paths;
    const auto clips = library::scan_media_library(paths.clips_dir());
    auto plan = std::make_shared<StartPlan>();
    plan->clip = library::resolve_clip_number(clips, clip_number);
    // From here on, messages use the clip's display name, or its id when the name is empty,
    // instead of the requested number.
    label = plan->clip.display_name.empty() ? plan->clip.clip_id : plan->clip.display_name;

    // The bridge must run before any headset is addressed; a bridge that cannot be started fails
    // the start.
    try {
      auto& scent = deps_.scent;
      // A bridge that cannot start fails the start with UnavailableError, before any clip is
      // loaded.
      scent.bridge_state().ensure_running(scent.settings());
    } catch (const std::exception& e) {
      log_.error("Scent bridge could not be started for '" + label + "': " + e.what());
      answer(refused(
          core::UnavailableError(std::string("Scent bridge could not be started: ") + e.what())));
      return;
    }

    std::optional<double> duration;
    // A duration is read only when the clip has a reference video; otherwise the scheduler is
    // loaded without one.
    if (auto video = library::resolve_reference_video_path(plan->clip, paths))
      duration = library::read_mp4_duration_s(*video);
    const auto clip_path = library::clip_file_path(paths.clips_dir(), plan->clip.clip_id);
    if (!clip_path) throw std::runtime_error("clip id cannot name a file: " + plan->clip.clip_id);
    // Checked again after the scan, the bridge startup and the duration read. A stop or newer
    // start that arrived meanwhile must not have its loaded clip replaced.
    if (!start_is_current(generation)) return abandon_start(label, answer);
    scheduler_.load(*clip_path, duration);
    plan->label = scheduler_.loaded_clip();
    plan->cues = scheduler_.cues().size();
    // The configuration is read here on the worker. If it is unreadable the map is empty, and only
    // live languages count.
    plan->saved_languages = saved_languages(deps_.headset_config, log_);

    loop().post([this, generation, plan, answer = std::move(answer)]() mutable {
      begin_start(generation, std::move(plan), std::move(answer));
    });
  } catch (const content::ClipNumberNotFoundError&) {
    // Clip-number errors are passed on unchanged, so answering maps them by their own type. Any
    // other error is logged and answered as unavailable.
    answer({nullptr, std::current_exception()});  // not found
  } catch (const content::DuplicateClipNumberError&) {
    answer({nullptr, std::current_exception()});  // conflict
  } catch (const std::exception& e) {
    log_.error("Start of '" + label + "' failed: " + e.what());
    answer(refused(core::UnavailableError(std::string(e.what()))));
  }
}

// Loop: participants, prepare commands, the buffering wait.
void ProgramService::begin_start(std::uint64_t generation, std::shared_ptr<StartPlan> plan,
                                 Answer answer) {
  if (!start_is_current(generation)) return abandon_start(plan->label, answer);
  // A new start ends any seek and the previous show's attendance before any headset is addressed.
  cancel_current_seek("new_clip");
  attendance_.end_show("new_clip");

  const auto participants = headsets_.connected_ids();
  // Eligibility first covers every connected headset while they prepare. after_buffering narrows
  // it to the headsets actually started.
  headsets_.begin_playback_eligibility(participants);
  const std::string& clip_name = plan->clip.display_name;
  for (const auto& id : participants) {
    const auto saved = plan->saved_languages.find(id);
    // plan_headset_play resolves the language from the saved and reported values. It gives no
    // prepare command when the clip lacks media for that language.
    const HeadsetPlay headset_play = plan_headset_play(
        plan->clip, saved == plan->saved_languages.end() ? json(nullptr) : saved->second,
        headsets_.reported_field(id, "language"));
    const std::string headset_label = headsets_.label(id);
    auto skip = [&](const char* reason) {
      plan->skipped.push_back(json{{"headset_id", id},
                                   {"label", headset_label},
                                   {"language", headset_play.language},
                                   {"reason", reason}});
    };
    if (!headset_play.prepare) {
      log_.warning("No Headset Media asset for language '" + headset_play.language +
                   "' — skipping headset '" + headset_label + "' (" + id + ") for clip '" +
                   clip_name + "'");
      skip("missing_language");
      continue;
    }
    // A failed prepare send is not retried; the headset is skipped as prepare_failed.
    if (headsets_.send_command(id, *headset_play.prepare)) {
      plan->playable.push_back(id);
    } else {
      log_.warning("PREPARE send failed — skipping headset '" + headset_label + "' (" + id +
                   ") for clip '" + clip_name + "'");
      skip("prepare_failed");
    }
  }

  // If headsets are connected but none could be prepared, eligibility is cleared and the answer is
  // ok false. With no headsets at all the start continues, so the scent program runs alone.
  if (!participants.empty() && plan->playable.empty()) {
    headsets_.clear_playback_eligibility();
    push(json{{"event", "playback_skipped"},
              {"clip", plan->label},
              {"display", clip_name},
              {"skipped", plan->skipped}});
    deps_.events.log_event("playback_no_playable_headsets",
                           ordered_json{{"clip", plan->label}, {"skipped", plan->skipped}});
    answer(answered(
        json{{"ok", false}, {"reason", "no_playable_headsets"}, {"skipped", plan->skipped}}));
    return;
  }

  push(json{{"event", "preparing"},
            {"clip", plan->label},
            {"display", clip_name},
            {"cues", plan->cues},
            {"skipped", plan->skipped}});
  plan->prepared_at = wall_now();

  // The bridge's readiness sequence goes out now, during the buffering, so that the first cue of
  // the show is not held back by it.
  loop().post_work([this] {
    try {
      scheduler_.prepare_bridge();
    } catch (const std::exception& e) {
      log_.warning(std::string("Scent bridge readiness sequence failed: ") + e.what());
    }
  });

  // Headsets get START_BUFFERING_S to buffer before play_at goes out. The generation is checked
  // again when the wait ends.
  loop().call_later(loop_delay(START_BUFFERING_S),
                    [this, generation, plan, answer = std::move(answer)]() mutable {
                      after_buffering(generation, std::move(plan), std::move(answer));
                    });
}

// Loop: the common moment and play_at on each headset's clock.
void ProgramService::after_buffering(std::uint64_t generation, std::shared_ptr<StartPlan> plan,
                                     Answer answer) {
  if (!start_is_current(generation)) return abandon_start(plan->label, answer);
  // The common moment is the wall time in whole milliseconds plus START_LEAD_MS: at 1700.0127 s it
  // is 1700012 ms plus the lead.
  const auto moment_ms = static_cast<std::int64_t>(std::floor(wall_now() * 1000.0)) + START_LEAD_MS;
  const std::set<std::string> playable(plan->playable.begin(), plan->playable.end());
  std::vector<std::string> started;
  // Only currently connected ids are visited, so a prepared headset that dropped during buffering
  // gets no play_at.
  for (const auto& id : headsets_.connected_ids()) {
    if (!playable.count(id)) continue;
    // Each headset gets the moment converted to its own clock through its measured offset.
    const auto timestamp = headset_timestamp_ms(moment_ms, headsets_.clock_offset(id));
    // A failed play_at send is logged, and that headset is left out of the session, the
    // eligibility and attendance.
    if (headsets_.send_command(id, play_at_command(timestamp))) {
      session_watch_.mark_play_at_sent(id, wall_now());
      started.push_back(id);
    } else {
      log_.warning("play_at failed for " + id + ": send failed");
    }
  }
  // Only headsets that were told when to play take part from here on (pause, resume, seek, the
  // waiting room): one skipped at the start would otherwise hold up every seek.
  headsets_.begin_playback_eligibility(started);
  headsets_.begin_play_session();
  session_watch_.watch_session(started);
  attendance_.begin_show(plan->clip, plan->saved_languages, started,
                         static_cast<double>(moment_ms) / 1000.0);
  if (show_) tell_show_started(*plan, moment_ms, started);
  auto devices = std::make_shared<std::vector<std::string>>(std::move(started));
  // The scheduler starts at the common moment itself, after the remaining lead. The answer is sent
  // only then, after a last generation check.
  const double wait_s = static_cast<double>(moment_ms) / 1000.0 - wall_now();
  loop().call_later(
      loop_delay(wait_s), [this, generation, plan, devices, answer = std::move(answer)]() mutable {
        if (!start_is_current(generation)) return abandon_start(plan->label, answer);
        scheduler_.start();
        push(json{{"event", "play"},
                  {"clip", plan->label},
                  {"clip_id", plan->clip.clip_id},
                  {"display", plan->clip.display_name},
                  {"cues", plan->cues},
                  {"skipped", plan->skipped}});
        log_.info("Epoch sync started — '" + plan->clip.display_name + "' (" +
                  std::to_string(plan->cues) + " cues)");
        deps_.events.log_event("clip_played", ordered_json{{"clip", plan->label},
                                                           {"devices", *devices},
                                                           {"device_count", devices->size()},
                                                           {"skipped_headsets", plan->skipped}});
        answer(answered(json{{"ok", true},
                             {"state", "running"},
                             {"clip", plan->label},
                             {"cues", plan->cues},
                             {"skipped", plan->skipped}}));
      });
}

// ================================================================ transport

void ProgramService::toggle(std::int64_t clip_number, Answer answer) {
  // Refused while the waiting room holds. A running program pauses, and a paused one resumes
  // unless a chapter seek is pending. Any other state starts the clip as play would.
  if (scheduler_.waiting_room_held())
    return answer(refused(core::ConflictError(std::string(WAITING_ROOM_REFUSAL))));
  const SchedulerState state = scheduler_.state();
  if (state == SchedulerState::running) {
    cancel_current_seek("pause");
    scheduler_.toggle_pause();
    broadcast_participants(pause_command());
    push(json{{"event", "paused"}, {"clip", scheduler_.loaded_clip()}, {"elapsed", elapsed_2()}});
    return answer(answered(json{{"ok", true}, {"state", "paused"}}));
  }
  if (state == SchedulerState::paused) {
    if (pending_seek())
      return answer(refused(SeekRefusal(
          "seek_pending", {},
          "Chapter seek in progress — the program resumes at the common epoch (or press Pause / "
          "Stop)")));
    cancel_current_seek("resume");
    scheduler_.toggle_pause();
    broadcast_participants(resume_command());
    push(json{{"event", "running"}, {"clip", scheduler_.loaded_clip()}, {"elapsed", elapsed_2()}});
    return answer(answered(json{{"ok", true}, {"state", "running"}}));
  }
  play(clip_number, std::move(answer));
}

headsets::SendResults ProgramService::broadcast_participants(const Command& command) {
  return headsets_.broadcast_to_eligible(command);
}

// A paused program with a pending seek stays paused: the seek is cancelled and pause is broadcast
// again instead of toggling to running. Otherwise the scheduler toggles, and the event and answer
// name the state it ended in.
json ProgramService::pause() {
  if (scheduler_.waiting_room_held()) throw core::ConflictError(std::string(WAITING_ROOM_REFUSAL));
  if (scheduler_.state() == SchedulerState::paused && pending_seek()) {
    cancel_current_seek("pause");
    broadcast_participants(pause_command());
    push(json{{"event", "paused"}, {"clip", scheduler_.loaded_clip()}, {"elapsed", elapsed_2()}});
    return json{{"ok", true}, {"state", "paused"}, {"elapsed_s", elapsed_2()}};
  }
  if (scheduler_.state() == SchedulerState::running) cancel_current_seek("pause");
  const SchedulerState state = scheduler_.toggle_pause();
  push(json{
      {"event", to_string(state)}, {"clip", scheduler_.loaded_clip()}, {"elapsed", elapsed_2()}});
  return json{{"ok", true}, {"state", to_string(state)}, {"elapsed_s", elapsed_2()}};
}

json ProgramService::stop() {
  // Bumping the generation first abandons any start still in its worker, buffering or lead stage.
  ++start_generation_;
  const std::string clip = scheduler_.loaded_clip();
  cancel_current_seek("stop");
  attendance_.end_show("stop");
  scheduler_.stop();
  // Stop goes to the eligible headsets before eligibility is cleared. Clearing first would leave
  // no recipient.
  broadcast_participants(stop_command());
  headsets_.clear_playback_eligibility();
  push(json{{"event", "stop"}, {"clip", clip}});
  if (show_) show_->show_ended("stopped", wall_now());
  log_.info("Program stopped.");
  deps_.events.log_event("clip_stopped", ordered_json{{"clip", clip}});
  return json{{"ok", true}};
}

// Only a running or paused session can be held. The scheduler is held once, but the hold command
// is broadcast on every call, so a repeated hold sends it to the headsets again.
json ProgramService::hold_waiting_room() {
  const SchedulerState state = scheduler_.state();
  if (state != SchedulerState::running && state != SchedulerState::paused)
    throw core::ConflictError("No active playback session to send to the Waiting Room");
  cancel_current_seek("waiting_room_hold");
  if (!scheduler_.waiting_room_held()) scheduler_.hold_waiting_room();
  // The same elapsed value goes to the headsets, the observer, the pages and the event log.
  const double elapsed = elapsed_2();
  const auto results = broadcast_participants(waiting_room_hold_command(elapsed));
  if (show_) show_->waiting_room(true, elapsed, wall_now());
  const std::string clip = scheduler_.loaded_clip();
  const std::string clip_id = scheduler_.loaded_clip_id();
  push(json{
      {"event", "waiting_room_hold"}, {"clip", clip}, {"clip_id", clip_id}, {"elapsed", elapsed}});
  deps_.events.log_event(
      "waiting_room_hold",
      ordered_json{{"clip", clip}, {"clip_id", clip_id}, {"elapsed_s", elapsed}});
  return json{{"ok", true},
              {"held", true},
              {"state", to_string(scheduler_.state())},
              {"elapsed_s", elapsed},
              {"headsets", results_object(results)}};
}

json ProgramService::release_waiting_room() {
  if (!scheduler_.waiting_room_held())
    throw core::ConflictError("Program is not held in the Waiting Room");
  const double elapsed = elapsed_2();
  // The headsets hear it before the clock runs again.
  const auto results = broadcast_participants(waiting_room_resume_command(elapsed));
  // The answer's elapsed_s is read again after release, while the command and the event carry the
  // value from before it.
  scheduler_.release_waiting_room();
  if (show_) show_->waiting_room(false, elapsed, wall_now());
  const std::string clip = scheduler_.loaded_clip();
  const std::string clip_id = scheduler_.loaded_clip_id();
  push(json{{"event", "waiting_room_resume"},
            {"clip", clip},
            {"clip_id", clip_id},
            {"elapsed", elapsed}});
  deps_.events.log_event(
      "waiting_room_resume",
      ordered_json{{"clip", clip}, {"clip_id", clip_id}, {"elapsed_s", elapsed}});
  return json{{"ok", true},
              {"held", false},
              {"state", to_string(scheduler_.state())},
              {"elapsed_s", elapsed_2()},
              {"headsets", results_object(results)}};
}

json ProgramService::status() const {
  return json{{"state", to_string(scheduler_.state())},
              {"clip", scheduler_.loaded_clip()},
              {"clip_id", scheduler_.loaded_clip_id()},
              {"elapsed_s", elapsed_2()},
              {"next_cue", scheduler_.next_cue_info()},
              {"waiting_room_held", scheduler_.waiting_room_held()},
              {"seek", seek_status_snapshot()},
              {"show", attendance_.status()}};
}

void ProgramService::join(const std::string& headset_id, Answer answer) {
  // Attendance answers with a body and an optional error, which are repackaged into an Outcome for
  // the common answer path.
  attendance_.join(headset_id, [answer = std::move(answer)](json body, std::exception_ptr error) {
    answer({std::move(body), std::move(error)});
  });
}

// The stored clip is read first, so an unknown id fails before anything changes. The generation
// bump then abandons any start in flight before the scheduler gets the new clip.
json ProgramService::load(const std::string& clip_id) {
  const auto& paths = deps_.paths;
  // 404 for an id that cannot name a clip file or names none; 500 for a broken document.
  const auto clip = library::load_stored_clip(paths.clips_dir(), clip_id);
  std::optional<double> duration;
  if (auto video = library::resolve_reference_video_path(clip, paths))
    duration = library::read_mp4_duration_s(*video);
  ++start_generation_;
  try {
    // The dereference relies on load_stored_clip having accepted the id. A schema error in the
    // clip file becomes UnavailableError naming the clip.
    scheduler_.load(*library::clip_file_path(paths.clips_dir(), clip_id), duration);
  } catch (const content::CmsSchemaError& e) {
    throw core::UnavailableError("Clip '" + clip_id + "' is corrupted: " + e.what());
  }
  return json{{"ok", true}, {"clip", clip_id}, {"cues", scheduler_.cues().size()}};
}

// Starts the scheduler on the loaded clip alone: no headset gets a command, and any coordinated
// start in flight is abandoned.
json ProgramService::start() {
  if (scheduler_.loaded_clip().empty()) throw core::InvalidError("No program loaded");
  ++start_generation_;
  scheduler_.start();
  return json{{"ok", true}, {"clip", scheduler_.loaded_clip()}};
}

// ================================================================ coordinated seek

bool ProgramService::seek_is_current(const PendingSeek& seek) const {
  // A seek is current only while it is the stored one and the headsets are still in the session it
  // was created for. A new play session makes older seeks stale.
  return current_seek_.get() == &seek && seek.session_id() == headsets_.session_id();
}

std::shared_ptr<PendingSeek> ProgramService::pending_seek() const {
  // Returns the stored seek only while it is current and still pending, otherwise null.
  if (current_seek_ && seek_is_current(*current_seek_) && current_seek_->pending())
    return current_seek_;
  return nullptr;
}

json ProgramService::seek_status_snapshot() const {
  // Status shows a current seek while it is pending or after it failed; any other phase shows as
  // null.
  if (!current_seek_ || !seek_is_current(*current_seek_)) return nullptr;
  if (current_seek_->pending() || current_seek_->phase() == SEEK_FAILED)
    return current_seek_->snapshot();
  return nullptr;
}

void ProgramService::clear_seek_telemetry(const std::vector<std::string>& headsets) {
  for (const auto& id : headsets) headsets_.clear_seek_telemetry(id);
}

void ProgramService::cancel_current_seek(const std::string& reason) {
  if (!current_seek_) return;
  // cancel reports whether it changed anything, and only then are telemetry cleared and a seek
  // event pushed. For reasons such as "pause" or "waiting_room_hold" the cancelled seek stays
  // stored.
  if (current_seek_->cancel(reason)) {
    clear_seek_telemetry(current_seek_->participants());
    json event = current_seek_->snapshot();
    event["event"] = "seek";
    event["clip"] = scheduler_.loaded_clip();
    push(std::move(event));
  }
  if (reason == "stop" || reason == "new_clip" || reason == "resume" || reason == "superseded")
    current_seek_.reset();
}

void ProgramService::register_seek_id(const std::string& seek_id) {
  const auto session = headsets_.session_id();
  // Ids from other sessions are pruned on each registration, so the map holds only ids of the
  // current session.
  for (auto it = issued_seeks_.begin(); it != issued_seeks_.end();) {
    if (it->second != session)
      it = issued_seeks_.erase(it);
    else
      ++it;
  }
  issued_seeks_[seek_id] = session;
}

bool ProgramService::seek_issued_this_session(const std::string& seek_id) const {
  auto it = issued_seeks_.find(seek_id);
  return it != issued_seeks_.end() && it->second == headsets_.session_id();
}

// The callbacks a PendingSeek uses to reach the headsets, the scheduler and the pages. Each
// captures this, so the service must outlive the seek.
SeekHooks ProgramService::seek_hooks() {
  SeekHooks hooks;
  hooks.send = [this](const std::string& id, const Command& command) {
    const bool ok = headsets_.send_command(id, command);
    if (!ok)
      log_.warning("Seek command '" + command.value("command", std::string()) + "' failed for " +
                   headsets_.label(id) + ": not connected or send failed");
    return ok;
  };
  // Resuming is skipped while the waiting room holds, and pausing acts only on a running
  // scheduler. A call in any other state does nothing.
  hooks.resume_scheduler = [this] {
    if (scheduler_.state() == SchedulerState::paused && !scheduler_.waiting_room_held())
      scheduler_.toggle_pause();
  };
  hooks.pause_scheduler = [this] {
    if (scheduler_.state() == SchedulerState::running) scheduler_.toggle_pause();
  };
  hooks.push = [this](const json& event) {
    json e = event;
    e["clip"] = scheduler_.loaded_clip();
    // A failed seek clears its participants' seek telemetry before the event goes out.
    if (e.value("phase", std::string()) == SEEK_FAILED && e.contains("participants"))
      clear_seek_telemetry(e["participants"].get<std::vector<std::string>>());
    push(std::move(e));
  };
  hooks.clock_offset_ms = [this](const std::string& id) {
    // A headset without a measured offset is treated as offset 0.
    return headsets_.clock_offset(id).value_or(0.0);
  };
  // A seek's epoch is recorded for the session watch both as a play_at and as a seek.
  hooks.stamp_epoch = [this](const std::string& id, double epoch_s) {
    session_watch_.mark_play_at_sent(id, epoch_s);
    session_watch_.mark_seek_sent(id, epoch_s);
  };
  hooks.label = [this](const std::string& id) { return headsets_.label(id); };
  hooks.is_current = [this](const PendingSeek& seek) { return seek_is_current(seek); };
  hooks.wall_now = [this] { return wall_now(); };
  return hooks;
}

// Refused unless the program is running or paused, and while the waiting room holds. Participants
// are the eligible headsets that attendance lets take part. If any participant lacks seek_v2, the
// whole seek is refused and those players are named.
json ProgramService::seek(double target_s) {
  const SchedulerState state = scheduler_.state();
  if (state != SchedulerState::running && state != SchedulerState::paused)
    throw core::InvalidError("No active program to seek");
  if (scheduler_.waiting_room_held()) throw core::ConflictError(std::string(WAITING_ROOM_REFUSAL));

  // A headset that is being brought back, or whose reports say it is not playing, would only
  // hold the seek up: it is left out and listed as not taking part.
  auto participants = headsets_.eligible_recipient_ids();
  std::erase_if(participants,
                [&](const std::string& id) { return !attendance_.takes_part_in_seeks(id); });
  std::vector<std::string> incompatible;
  std::string names;
  for (const auto& id : participants) {
    if (has_capability(headsets_.reported_field(id, "caps"), CAP_SEEK_V2)) continue;
    incompatible.push_back(id);
    if (!names.empty()) names += ", ";
    names += headsets_.label(id);
  }
  if (!incompatible.empty())
    throw SeekRefusal("incompatible_player", incompatible,
                      "Chapter seek refused — Player without seek_v2: " + names +
                          ". Update the Player; no fallback timing is used.");

  // Coordinated when someone takes part and the program is running or a seek is pending. A paused
  // program with no pending seek and two participants takes the paused path; with no participants
  // the scheduler just moves.
  const bool coordinated =
      !participants.empty() && (state == SchedulerState::running || pending_seek());
  const double now = wall_now();
  // Seek send times are stamped before the previous seek is cancelled and the scheduler moves.
  for (const auto& id : participants) session_watch_.mark_seek_sent(id, now);
  cancel_current_seek("superseded");
  attendance_.cancel_returns("seek");
  // A coordinated seek pauses a running scheduler first; the resume_scheduler hook lets the
  // PendingSeek restart it.
  if (coordinated && scheduler_.state() == SchedulerState::running) scheduler_.toggle_pause();
  scheduler_.seek(target_s);

  json seek_result;
  if (coordinated) {
    current_seek_ =
        PendingSeek::create(loop(), seek_hooks(), headsets_.session_id(), target_s, participants);
    register_seek_id(current_seek_->seek_id());
    auto seek = current_seek_;
    seek->begin();
    seek_result = seek->snapshot();
  } else if (participants.empty()) {
    push(json{{"event", "seek"},
              {"clip", scheduler_.loaded_clip()},
              {"position", target_s},
              {"phase", scheduler_.state() == SchedulerState::running ? "started" : "paused"}});
    seek_result = nullptr;
  } else {
    seek_result = paused_program_seek(target_s, participants);
  }
  // not_participating is added only to object results, so the no-participant case stays null.
  if (seek_result.is_object()) seek_result["not_participating"] = not_participating(participants);
  return json{{"ok", true},
              {"state", to_string(scheduler_.state())},
              {"elapsed_s", elapsed_2()},
              {"seek", seek_result}};
}

// Connected ids missing from participants, in the order connected_ids lists them.
json ProgramService::not_participating(const std::vector<std::string>& participants) const {
  json others = json::array();
  for (const auto& id : headsets_.connected_ids())
    if (std::find(participants.begin(), participants.end(), id) == participants.end())
      others.push_back(id);
  return others;
}

json ProgramService::paused_program_seek(double target_s,
                                         const std::vector<std::string>& participants) {
  // A paused-program seek is not tracked as pending: the stored seek is dropped, and a fresh id is
  // registered for the session.
  current_seek_.reset();
  const std::string seek_id = new_seek_id();
  register_seek_id(seek_id);
  json failed_ids = json::array(), failed = json::array(), labels = json::array();
  std::size_t ok = 0;
  for (const auto& id : participants) {
    labels.push_back(headsets_.label(id));
    // Each participant is sent the seek once. Failures are listed as send_failed, and the
    // remaining headsets are still sent it.
    if (headsets_.send_command(id, seek_command(target_s, seek_id))) {
      ++ok;
    } else {
      failed_ids.push_back(id);
      failed.push_back(
          json{{"headset", id}, {"label", headsets_.label(id)}, {"reason", "send_failed"}});
    }
  }
  // The log shows the first 8 characters of the seek id and the sent-to-total count, such as 2/3.
  log_.info("Seek " + seek_id.substr(0, 8) + ": paused-program seek to " +
            fixed_decimals(target_s, 2) + "s sent to " + std::to_string(ok) + "/" +
            std::to_string(participants.size()) + " participant(s)");
  json result{{"seek_id", seek_id},          {"position", target_s},
              {"phase", "paused"},           {"participants", participants},
              {"labels", std::move(labels)}, {"headsets", std::move(failed_ids)},
              {"failed", std::move(failed)}};
  json event = result;
  event["event"] = "seek";
  event["clip"] = scheduler_.loaded_clip();
  push(std::move(event));
  return result;
}

}  // namespace olv::playback
