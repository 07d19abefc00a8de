// One simulated headset's video player: prepare, start on its own clock, pause, waiting room,
// drift, coordinated seek and the end of the clip.  No sockets and no clock of its own: every
// call is given `now`, the true wall time in milliseconds, and the headset's own clock is `now`
// plus its offset.  The caller runs on_time() at next_moment_ms() (precisely: a start or resume)
// and at next_check_ms() (loosely: buffering, seek answers, the end of the clip), takes the events
// to record, and sends a status report whenever take_report_request() says so.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace olv::sim {

struct PlayerSettings {
  double clock_offset_ms = 0;  // own clock minus true wall clock
  double drift_rate = 0;       // 0.02: the video runs 2 % fast
  double buffer_ms = 300;      // time from "prepare" to prepared
  double seek_delay_ms = 200;  // time from "seek_prepare" to the answer
  std::optional<std::string> seek_fail_reason = std::nullopt;  // answer seek_failed with it
  bool seek_silent = false;                                    // never answer "seek_prepare"
  bool seek_v2 = true;                                         // advertise the "seek_v2" capability
  double clip_s = 30;                                          // length of every clip
  // The player cannot open any clip: "prepare" leaves it idle and "play_at" starts nothing.
  bool cannot_open = false;
  // This long after it first starts playing, the player crashes back to its menu (idle), once.
  std::optional<double> crash_after_s = std::nullopt;
};

enum class PlayerState { idle, buffering, prepared, playing, paused, waiting_room, seeking };

// Something worth recording: `wall_ms` is the true wall time at which it happened.
struct PlayerEvent {
  std::string name;
  double wall_ms = 0;
  nlohmann::json fields = nlohmann::json::object();
};

class Player {
 public:
  // A "seek_resume" this late (own clock) is refused as "epoch_missed".
  static constexpr double EPOCH_MISSED_MS = 100;

  explicit Player(PlayerSettings settings);

  // Whether a command of that name is a playback command this player obeys.
  static bool handles(const std::string& command);
  // Applies one playback command received at `now`.
  void on_command(const nlohmann::json& command, double now);
  // Does whatever has fallen due by `now`: buffering done, start, seek answer, resume, clip end.
  void on_time(double now);

  // The next moment that must be met precisely (start or seek resume), true wall ms.
  std::optional<double> next_moment_ms() const;
  // The next moment at which something else falls due, true wall ms.
  std::optional<double> next_check_ms() const;

  // The playback fields of a status report at `now`: status, player_state, video_time_ms,
  // current_time, quest_system_time_ms, caps, seek telemetry, and a pending seek_ready or
  // seek_failed (handed out once).
  nlohmann::json take_report(double now);
  std::vector<PlayerEvent> take_events();
  // True once after each change the Studio should hear about at once.
  bool take_report_request();

  PlayerState state() const { return state_; }
  bool clip_active() const;
  double position_ms(double now) const;
  double own_ms(double now) const { return now + settings_.clock_offset_ms; }
  const PlayerSettings& settings() const { return settings_; }

 private:
  struct Seek {
    std::string id;
    double target_ms = 0;
    double requested_at = 0;          // true wall ms
    std::optional<double> answer_at;  // when the answer falls due
    std::string phase = "seeking";    // "seeking", "ready", "failed", "scheduled"
    std::optional<double> resume_at;  // true wall ms of the resume
    std::optional<double> latency_ms;
  };

  void cmd_prepare(const nlohmann::json& c, double now);
  void cmd_play_at(const nlohmann::json& c, double now);
  void cmd_pause(double now);
  void cmd_resume(double now);
  void cmd_stop(double now);
  void cmd_waiting_room_hold(const nlohmann::json& c, double now);
  void cmd_waiting_room_resume(const nlohmann::json& c, double now);
  void cmd_seek(const nlohmann::json& c, double now);
  void cmd_seek_prepare(const nlohmann::json& c, double now);
  void cmd_seek_resume(const nlohmann::json& c, double now);
  void cmd_seek_cancel(const nlohmann::json& c, double now);

  void start_playing(double now, double from_ms);
  void hold_at(PlayerState state, double now, double at_ms);
  void answer_seek(double now);
  void fail_seek(double now, const std::string& seek_id, const std::string& reason,
                 const std::string& detail);
  std::optional<double> finish_at() const;
  void record(std::string name, double now, nlohmann::json fields = nlohmann::json::object());
  void ignore(const std::string& command, double now, const std::string& reason);
  void changed() { report_requested_ = true; }

  PlayerSettings settings_;
  PlayerState state_ = PlayerState::idle;
  nlohmann::json clip_ = nullptr;          // the last "prepare"
  std::optional<double> buffered_at_;      // true wall ms at which buffering ends
  std::optional<double> start_timestamp_;  // "play_at" timestamp, own clock ms
  // Position: `anchor_pos_` at `anchor_wall_`, advancing while playing.
  double anchor_pos_ = 0;
  double anchor_wall_ = 0;
  std::optional<Seek> seek_;
  std::optional<double> crash_at_;  // true wall ms
  bool crashed_ = false;
  nlohmann::json seek_report_ = nlohmann::json::object();  // seek_ready / seek_failed, sent once
  std::vector<PlayerEvent> events_;
  bool report_requested_ = false;
};

std::string to_string(PlayerState state);

}  // namespace olv::sim
