// One coordinated seek of a running program: every participant is asked to seek to the target and
// report when it is ready; once all are, each gets one common resume moment on its own clock and
// the scheduler resumes at that same moment.  Any failure abandons the seek and leaves everyone
// paused at the target.  Nothing is retried.
//
// Everything runs on the event loop: the steps, the headset reports, the three timers and the
// tasks it starts.  Every timer and report checks the phase and the is-current test first, so a
// stale timer or a report for an older seek never resumes a stopped or replaced program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "http/http.hpp"
#include "playback/play_command.hpp"
#include "core/logging.hpp"

namespace olv::playback {

inline constexpr double SEEK_READY_WINDOW_S = 5.0;
inline constexpr std::int64_t SEEK_RESUME_LEAD_MS = 500;
inline constexpr double SEEK_POST_EPOCH_GRACE_S = 4.0;
inline constexpr std::string_view CAP_SEEK_V2 = "seek_v2";

inline constexpr std::string_view SEEK_PREPARING = "preparing";
inline constexpr std::string_view SEEK_SCHEDULED = "scheduled";
inline constexpr std::string_view SEEK_STARTED = "started";
inline constexpr std::string_view SEEK_DONE = "done";
inline constexpr std::string_view SEEK_FAILED = "failed";
inline constexpr std::string_view SEEK_CANCELLED = "cancelled";

// A new random seek id: a version 4 UUID in its canonical dashed text.
std::string new_seek_id();

// A delay in seconds as a loop timer takes it; nothing negative.
std::chrono::nanoseconds loop_delay(double seconds);

class PendingSeek;

// What a seek asks of the service around it.
struct SeekHooks {
  // Queues a command to one headset; false when it is not connected or the send fails.
  std::function<bool(const std::string& headset_id, const Command& command)> send;
  std::function<void()> resume_scheduler;
  std::function<void()> pause_scheduler;
  // A "seek" event (the snapshot with "event": "seek"), for the dashboards.
  std::function<void(const nlohmann::json& event)> push;
  // Studio minus headset, ms; 0 when none is measured.
  std::function<double(const std::string& headset_id)> clock_offset_ms;
  // The resume epoch went to the headset (wall seconds): drift grace and cool-down count from it.
  std::function<void(const std::string& headset_id, double epoch_s)> stamp_epoch;
  std::function<std::string(const std::string& headset_id)> label;
  // The seek is still the service's current one, in the current play session.
  std::function<bool(const PendingSeek& seek)> is_current;
  // Studio wall clock, epoch seconds.
  std::function<double()> wall_now;
};

class PendingSeek : public std::enable_shared_from_this<PendingSeek> {
 public:
  struct Failure {
    std::string headset;
    std::string reason;
  };

  // Use create(): the seek's timers and tasks hold weak references to it.
  static std::shared_ptr<PendingSeek> create(http::Loop& loop, SeekHooks hooks,
                                             std::optional<std::string> session_id,
                                             double target_s,
                                             std::vector<std::string> participants,
                                             std::string seek_id = new_seek_id());
  ~PendingSeek();
  PendingSeek(const PendingSeek&) = delete;
  PendingSeek& operator=(const PendingSeek&) = delete;

  // Sends seek_prepare to every participant and opens the readiness window.
  void begin();
  void on_seek_ready(const std::string& headset_id, const nlohmann::json& report);
  void on_seek_failed(const std::string& headset_id, const nlohmann::json& report);
  void on_disconnect(const std::string& headset_id);
  // Cancels the timers; a pending seek becomes "cancelled".  Sends nothing.  Returns whether it
  // was pending.
  bool cancel(const std::string& reason);

  bool pending() const;
  bool is_participant(const std::string& headset_id) const;
  const std::string& seek_id() const { return seek_id_; }
  const std::optional<std::string>& session_id() const { return session_id_; }
  const std::string& phase() const { return phase_; }
  double target_s() const { return target_s_; }
  const std::vector<std::string>& participants() const { return participants_; }
  const std::optional<std::string>& reason() const { return reason_; }
  std::optional<std::int64_t> epoch_ms() const { return epoch_ms_; }
  bool epoch_fired() const { return epoch_fired_; }
  // {"seek_id", "session_id", "position", "phase", "participants", "labels", "ready", "waiting",
  //  "epoch_ms", "reason", "headsets", "failed"}
  nlohmann::json snapshot() const;

 private:
  PendingSeek(http::Loop& loop, SeekHooks hooks, std::optional<std::string> session_id,
              double target_s, std::vector<std::string> participants, std::string seek_id);

  bool current() const;
  void mark_failed(const std::string& headset_id, const std::string& reason);
  bool has_failed(const std::string& headset_id) const;
  void issue_epoch();
  void at_epoch();
  void at_grace_end();
  void at_window_expiry();
  void abort(const std::string& reason);
  void push_event();
  void cancel_timers();
  // Runs fn on the loop later, if the seek still exists.
  void task(void (PendingSeek::*fn)());
  void task_abort(std::string reason);
  std::shared_ptr<http::Timer> timer_after(double seconds, void (PendingSeek::*fn)());
  std::string id8() const { return seek_id_.substr(0, 8); }

  http::Loop& loop_;
  SeekHooks hooks_;
  const std::string seek_id_;
  const std::optional<std::string> session_id_;
  const double target_s_;
  const std::vector<std::string> participants_;
  std::string phase_{SEEK_PREPARING};
  std::set<std::string> ready_;
  std::vector<Failure> failed_;  // insertion order
  std::optional<std::string> reason_;
  std::optional<std::int64_t> epoch_ms_;
  bool epoch_fired_ = false;
  double created_at_ = 0.0;
  std::shared_ptr<http::Timer> window_timer_;
  std::shared_ptr<http::Timer> epoch_timer_;
  std::shared_ptr<http::Timer> grace_timer_;
  core::Logger log_{"olvanta.seek"};
};

}  // namespace olv::playback
