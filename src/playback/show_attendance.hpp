// The attendance of the running show: each participant's part (taking part, not playing,
// returning), bringing back a participant that dropped out, and bringing in a headset the
// operator adds.  A headset listener after the session watch; the decisions are those of
// participation.hpp.
//
// A return prepares the headset with the show's clip in its language, gives it the start's
// buffering time, tells it to play at a moment half a second ahead on its own clock and, once it
// reports playing, moves it to the program's position (or pauses it there, or holds it in the
// waiting room) with the single-headset seek that drift correction uses; drift correction then
// keeps it within its bound.  Nobody else is paused, delayed or seeked for it.  Stop, a seek, the
// program's end and a new start cancel a return in progress.
//
// Everything here runs on the event loop (the report listener, the program's endpoints, the
// timers); the saved language is read on a worker.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/media.hpp"
#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/page_events.hpp"
#include "headsets/headset_listener.hpp"
#include "headsets/headset_manager.hpp"
#include "http/http.hpp"
#include "playback/participation.hpp"
#include "playback/play_command.hpp"
#include "playback/scheduler.hpp"
#include "playback/session_watch.hpp"
#include "playback/show_observer.hpp"

namespace olv::headsets {
class HeadsetConfigFile;
}

namespace olv::playback {

struct AttendanceDeps {
  http::Loop& loop;
  headsets::HeadsetManager& headsets;
  const headsets::HeadsetConfigFile& headset_config;  // the saved language of a returning headset
  ProgramScheduler& scheduler;
  SessionWatch& watch;
  const SeekState& seeks;
  core::PageEvents& pages;
  core::EventLog& events;
  std::function<double()> wall_now;  // epoch seconds
  ReturnLimits limits;
};

class ShowAttendance final : public headsets::HeadsetListener {
 public:
  // The answer of a join: its body, or the error that refused it.
  using Answer = std::function<void(nlohmann::json body, std::exception_ptr error)>;

  explicit ShowAttendance(AttendanceDeps deps) : deps_(std::move(deps)) {}
  ShowAttendance(const ShowAttendance&) = delete;
  ShowAttendance& operator=(const ShowAttendance&) = delete;

  void set_show_observer(ShowObserver* observer) { show_observer_ = observer; }

  // A play session began: `started` were told to start at `moment_s`.  The saved languages are
  // those the start read.
  void begin_show(const content::MediaClip& clip, std::map<std::string, nlohmann::json> saved_languages,
                  const std::vector<std::string>& started, double moment_s);
  // The show ended ("stop", "end" or "new_clip"): every return in progress is cancelled.  At
  // the program's end a returning headset is told to stop; a stop reaches it with everyone.
  void end_show(std::string_view reason);
  // A seek begins: returns in progress are cancelled; one cancelled before its headset was told
  // to start begins again once the seek is over.
  void cancel_returns(std::string_view reason);

  // Whether a seek now takes the headset as a participant: not while it is returning or its
  // reports say it is not playing.
  bool takes_part_in_seeks(const std::string& headset_id) const;
  // A return of the headset has started it again but not yet moved it to the program's position.
  bool restarting(const std::string& headset_id) const;
  // {"participants": [{headset_id, label, part, joined, returns, returns_failed}],
  //  "joinable": [ids]}, or null without a show.
  nlohmann::json status() const;

  // The operator brings a connected headset that is not in the show into it.  Refusals: 409
  // (reason "no_show", "already_in_show", "seek_pending", "missing_language"), 404 for a headset
  // that is not connected.
  void join(const std::string& headset_id, Answer answer);

  void on_report(const std::string& headset_id, const json& message, double now) override;
  void on_disconnected(const std::string& headset_id) override;
  void on_headset_id_migrated(const std::string& old_id, const std::string& new_id) override;

 private:
  nlohmann::json saved_language_of(const std::string& headset_id);
  struct Member {
    Participant p;
    std::uint64_t attempt = 0;        // the number of its latest return
    double aligned_at = 0;            // when it was moved to the program's position
    std::optional<ShowPart> told;     // the part the show record last heard
    std::shared_ptr<http::Timer> wait_timer;
    std::optional<double> wait_until;
  };
  struct Show {
    std::uint64_t generation = 0;
    content::MediaClip clip;
    std::map<std::string, nlohmann::json> saved_languages;
    std::map<std::string, Member> members;
  };

  ProgramFacts program_facts() const;
  double now() const { return deps_.wall_now(); }
  Member* member(const std::string& headset_id);
  bool current(std::uint64_t generation, const std::string& headset_id,
               std::uint64_t attempt) const;

  // The part a headset that is not in the show has, and whether it may join.
  bool can_join(const std::string& headset_id) const;
  HeadsetPlay play_for(const std::string& headset_id, const nlohmann::json& saved_language) const;

  void consider(const std::string& headset_id);
  void advance(const std::string& headset_id, Member& m, double now);
  // With the headset's play known (a join has read its language already), prepares at once.
  void begin_return(const std::string& headset_id, Member& m, double now,
                    const std::optional<HeadsetPlay>& known = std::nullopt);
  void prepare(const std::string& headset_id, std::uint64_t attempt, const HeadsetPlay& play);
  void play_at(const std::string& headset_id, std::uint64_t attempt);
  void align(const std::string& headset_id, Member& m, double now);
  void back(const std::string& headset_id, Member& m);
  void fail(const std::string& headset_id, Member& m, const std::string& reason,
            const std::string& why);
  void cancel(const std::string& headset_id, Member& m, std::string_view reason);
  void give_up_later(const std::string& headset_id, std::uint64_t attempt);

  // The part as the pages and the show record see it.
  void publish_part(const std::string& headset_id, Member& m, double now);
  // The dashboard event, the log line and the structured event of a return's step.
  void announce(const std::string& headset_id, const std::string& phase,
                const std::optional<std::string>& reason, const std::string& message,
                bool joined);

  AttendanceDeps deps_;
  ShowObserver* show_observer_ = nullptr;
  core::Logger log_{"olvanta.program"};
  std::optional<Show> show_;
  std::uint64_t generation_ = 0;
  std::uint64_t attempts_ = 0;
};

}  // namespace olv::playback
