// The session watch: a headset listener that measures how far each headset playing the program is
// from it (its sync error), keeps them with the Studio's position (a seek to a headset that
// drifted too far), hands seek replies and dropped connections to the pending coordinated seek,
// and ends the program once every participant of the play session has played and stopped (or
// gone).
//
// Called on the event loop; the start and the seeks stamp it from the loop as well.  Its own
// state sits behind a mutex that is never held across a call into the registry, the scheduler or
// the seek.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/page_events.hpp"
#include "headsets/headset_listener.hpp"
#include "headsets/headset_manager.hpp"
#include "playback/pending_seek.hpp"
#include "playback/scheduler.hpp"
#include "playback/show_observer.hpp"

namespace olv::playback {

// Drift correction thresholds.
inline constexpr double DRIFT_THRESHOLD_S = 0.5;
inline constexpr double DRIFT_SEEK_COOLDOWN_S = 5.0;
inline constexpr double DRIFT_GRACE_AFTER_START_S = 4.0;

// The coordinated seek as the watch asks after it; the program service is one.
class SeekState {
 public:
  virtual ~SeekState() = default;
  // The current seek of this play session while it is pending, else null.
  virtual std::shared_ptr<PendingSeek> pending_seek() const = 0;
  // The seek id was issued in the current play session.
  virtual bool seek_issued_this_session(const std::string& seek_id) const = 0;
};

struct SessionWatchDeps {
  headsets::HeadsetManager& headsets;
  ProgramScheduler& scheduler;
  const SeekState& seeks;
  core::PageEvents& dashboard;
  core::EventLog& events;
};

class SessionWatch final : public headsets::HeadsetListener {
 public:
  explicit SessionWatch(SessionWatchDeps deps) : deps_(deps) {}
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  // A play session began with these participants: the program ends once each has reported
  // playing and then something else, or has disconnected.
  void watch_session(const std::vector<std::string>& participants);
  // Stamps for drift grace and cool-down (the start command, seek epochs), wall seconds.
  void mark_play_at_sent(const std::string& headset_id, double when);
  void mark_seek_sent(const std::string& headset_id, double when);
  // A headset brought (back) into the running session and told to start again: the session
  // waits for it to play and stop once more.
  void rejoin(const std::string& headset_id);
  // The participants the session still waits for.
  std::set<std::string> waiting() const;
  // Called on the loop once the session has completed (every participant played and stopped).
  void set_on_complete(std::function<void()> on_complete) { on_complete_ = std::move(on_complete); }
  // Whether a headset is being started again (a return not yet moved to the program's position):
  // it plays from the clip's start, and its distance from the program is no sync error.
  void set_restarting_test(std::function<bool(const std::string&)> restarting) {
    restarting_ = std::move(restarting);
  }
  // Where reports, drift corrections, disconnects and the completion of a show are told; before
  // the server runs.
  void set_show_observer(ShowObserver* observer) { show_ = observer; }

  void on_seek_reply(const std::string& headset_id, const json& message) override;
  void on_report(const std::string& headset_id, const json& message, double now) override;
  void on_disconnected(const std::string& headset_id) override;

 private:
  // The headset's sync error from this report, kept on its live record.
  void measure_sync_error(const std::string& headset_id, const json& message, double now);
  void tell_show(const std::string& headset_id, const json& message, double now,
                 std::optional<double> sync_error);
  void correct_drift(const std::string& headset_id, const json& message, double now);
  void track_completion(const std::string& headset_id, const json& message);
  void try_completion();
  bool running() const;
  // A pending seek has the headset as participant, or the message says it is seeking.
  bool seek_suspends_drift(const std::string& headset_id, const json& message) const;
  // A pending seek has the headset as participant, or the message reports a phase of a seek
  // issued in this play session.
  bool seek_suppresses_completion(const std::string& headset_id, const json& message) const;

  SessionWatchDeps deps_;
  ShowObserver* show_ = nullptr;
  std::function<void()> on_complete_;
  std::function<bool(const std::string&)> restarting_;
  // The lines keep the name they have always been logged under.
  core::Logger log_{"olvanta.headsets"};

  mutable std::mutex mutex_;
  std::map<std::string, double> play_at_sent_;
  std::map<std::string, double> last_seek_sent_;
  std::set<std::string> waiting_;
  std::map<std::string, bool> seen_playing_;
};

}  // namespace olv::playback
