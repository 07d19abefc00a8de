// The operator's transport over the program: a clip started on every connected headset at one
// common moment together with its scent timeline, pause and resume, stop, the waiting room,
// coordinated seeks and the program status.  Owns the one program scheduler and the current
// coordinated seek.
//
// Threads: the transport, the seeks and the status run on the event loop; the plain load and start
// run on workers.  A coordinated start does its blocking preparation (reading the library and the
// clip, making sure the scent bridge runs, loading the scheduler) on a worker, then continues on
// the loop; its buffering wait and its wait for the common moment are loop timers.  Each start
// carries a generation: a newer start, a stop, a plain load or start moves it on, and a start
// whose generation is no longer current is abandoned at its next step (no late play_at, no
// scheduler start).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/page_events.hpp"
#include "core/paths.hpp"
#include "headsets/headset_manager.hpp"
#include "http/http.hpp"
#include "playback/pending_seek.hpp"
#include "playback/refusal.hpp"
#include "playback/scheduler.hpp"
#include "playback/session_watch.hpp"
#include "playback/show_attendance.hpp"
#include "playback/show_observer.hpp"

namespace olv::headsets {
class HeadsetConfigFile;
}
namespace olv::scent {
class ScentService;
}

namespace olv::playback {

// Buffering time the headsets get between "prepare" and "play_at".
inline constexpr double START_BUFFERING_S = 3.0;
// Lead of the common start moment over the moment "play_at" is sent.
inline constexpr std::int64_t START_LEAD_MS = 500;

inline constexpr std::string_view WAITING_ROOM_REFUSAL =
    "Program is held in the Waiting Room — use Return to Experience first";

class ProgramService;

// What the program service works with; every member outlives it.
struct ProgramServiceDeps {
  const core::Paths& paths;
  http::Loop& loop;
  headsets::HeadsetManager& headsets;
  const headsets::HeadsetConfigFile& headset_config;  // saved languages at each start
  scent::ScentService& scent;                         // the bridge that must run for a start
  core::PageEvents& pages;
  core::EventLog& events;
  // How long a headset's return may take and how often one is tried.
  ReturnLimits return_limits{};
};

// POST /program/play, /program/toggle, /program/pause, /program/stop, /program/load,
// /program/start, /program/seek, /program/waiting-room/hold and /resume; GET /program/status.
void register_program_routes(http::Router& router, ProgramService& program);

class ProgramService final : public SeekState {
 public:
  // What an endpoint that answers later hands back: the answer's body, or the error kind that
  // refused it.
  struct Outcome {
    nlohmann::json body;
    std::exception_ptr error;
  };
  using Answer = std::function<void(Outcome)>;
  using WallClock = std::function<double()>;  // epoch seconds

  // Cues go to the service's scent bridge.
  explicit ProgramService(const ProgramServiceDeps& deps);
  ProgramService(const ProgramServiceDeps& deps, CueSender& cue_sender, WallClock wall_now = {});
  ~ProgramService() override;
  ProgramService(const ProgramService&) = delete;
  ProgramService& operator=(const ProgramService&) = delete;

  // The session watch as a headset listener, and the cue-fire hook.
  void attach();
  // Where the record of each show is kept; before the server runs.
  void set_show_observer(ShowObserver& observer);
  // The program fields of /health.
  void add_health_fields(nlohmann::json& health) const;

  ProgramScheduler& scheduler() { return scheduler_; }
  SessionWatch& session_watch() { return session_watch_; }
  ShowAttendance& attendance() { return attendance_; }

  // ---- the endpoints (loop unless said otherwise)
  void play(std::int64_t clip_number, Answer answer);
  void toggle(std::int64_t clip_number, Answer answer);
  nlohmann::json pause();
  nlohmann::json stop();
  nlohmann::json hold_waiting_room();
  nlohmann::json release_waiting_room();
  // The answer; throws SeekRefusal for a refusal of the seek family.
  nlohmann::json seek(double target_s);
  nlohmann::json status() const;
  // POST /program/join: brings a connected headset that is not in the running show into it.
  void join(const std::string& headset_id, Answer answer);
  // Worker threads.
  nlohmann::json load(const std::string& clip_id);
  nlohmann::json start();

  // ---- the coordinated seek, as the transport and the registry use it (loop)
  void cancel_current_seek(const std::string& reason);
  std::shared_ptr<PendingSeek> pending_seek() const override;
  bool seek_issued_this_session(const std::string& seek_id) const override;
  nlohmann::json seek_status_snapshot() const;

 private:
  struct StartPlan;

  // Coordinated start.
  void prepare_start(std::uint64_t generation, std::int64_t clip_number, Answer answer);
  void begin_start(std::uint64_t generation, std::shared_ptr<StartPlan> plan, Answer answer);
  void after_buffering(std::uint64_t generation, std::shared_ptr<StartPlan> plan, Answer answer);
  void at_start_moment(std::uint64_t generation, std::shared_ptr<StartPlan> plan, Answer answer);
  bool start_is_current(std::uint64_t generation) const;
  void abandon_start(const std::string& clip, Answer& answer);
  void tell_show_started(const StartPlan& plan, std::int64_t moment_ms,
                         const std::vector<std::string>& started);

  // Sends to the participants of the play session (everyone connected without one).
  headsets::SendResults broadcast_participants(const Command& command);

  // Coordinated seek.
  SeekHooks seek_hooks();
  bool seek_is_current(const PendingSeek& seek) const;
  void register_seek_id(const std::string& seek_id);
  // Connected headsets outside the play session: listed in a seek's status as not taking part.
  nlohmann::json not_participating(const std::vector<std::string>& participants) const;
  nlohmann::json paused_program_seek(double target_s, const std::vector<std::string>& participants);
  void clear_seek_telemetry(const std::vector<std::string>& headsets);

  // Dashboard events and the text of positions.
  void push(nlohmann::json event);
  double elapsed_2() const;
  http::Loop& loop() const;
  double wall_now() const { return wall_now_(); }
  // What the session watch is given: the registry, the scheduler, this service's seeks and the
  // service's dashboard channel and event log.
  static SessionWatchDeps session_watch_deps(const ProgramServiceDeps& deps,
                                             ProgramScheduler& scheduler, const SeekState& seeks);

  ProgramServiceDeps deps_;
  headsets::HeadsetManager& headsets_;
  ShowObserver* show_ = nullptr;
  std::unique_ptr<CueSender> own_sender_;  // set when the cues go to the service's bridge
  ProgramScheduler scheduler_;
  WallClock wall_now_;
  core::Logger log_{"olvanta.program"};
  // Declared after the scheduler, so that it goes first.
  SessionWatch session_watch_{session_watch_deps(deps_, scheduler_, *this)};
  ShowAttendance attendance_{AttendanceDeps{deps_.loop, deps_.headsets, deps_.headset_config,
                                            scheduler_, session_watch_, *this, deps_.pages,
                                            deps_.events, [this] { return wall_now(); },
                                            deps_.return_limits}};

  // Coordinated starts: the generation of the newest, and the lock that keeps their preparations
  // (which load the scheduler) in arrival order.
  std::atomic<std::uint64_t> start_generation_{0};
  std::mutex start_mutex_;

  // Loop thread only.
  std::shared_ptr<PendingSeek> current_seek_;
  std::map<std::string, std::optional<std::string>> issued_seeks_;  // seek id -> play session
};

}  // namespace olv::playback
