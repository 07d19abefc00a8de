// What the program tells the record of a show: a coordinated start with its common moment and
// participants, what each participant reports, drift corrections, disconnects, seeks, the waiting
// room, every cue the scheduler fires, and how the show ended.  The program calls these on the
// event loop (a cue is handed over from the scheduler's run thread); an observer must not block
// and must not call back into the program.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "playback/scheduler.hpp"

namespace olv::playback {

struct ShowParticipant {
  std::string headset_id;
  std::string label;
  std::string language;
  std::optional<double> clock_offset_ms;  // at the start
};

struct ShowStart {
  std::string clip_id;
  std::string clip_name;
  std::optional<std::int64_t> clip_number;
  std::int64_t moment_ms = 0;  // the common start moment, Studio wall ms
  std::vector<ShowParticipant> participants;
  nlohmann::json skipped = nlohmann::json::array();  // [{headset_id, label, language, reason}]
  std::vector<ScheduledCue> cues;                    // the cues the scheduler will fire
  std::vector<std::pair<double, std::string>> skipped_cues;  // (time_s, scent) not in the cartridge
};

// One status report of a headset as the session watch saw it.
struct ShowReportFacts {
  bool playing = false;
  bool seeking = false;
  std::optional<double> video_time_ms;
  std::optional<double> headset_time_ms;  // the report's clock reading
  std::optional<double> clock_offset_ms;  // Studio minus headset
  std::optional<double> sync_error_ms;    // as measured against the program
};

class ShowObserver {
 public:
  virtual ~ShowObserver() = default;
  virtual void show_started(const ShowStart& start, double now) = 0;
  virtual void headset_report(const std::string& headset_id, const ShowReportFacts& facts,
                              double now) = 0;
  virtual void headset_disconnected(const std::string& headset_id, double now) = 0;
  virtual void drift_correction(const std::string& headset_id, double headset_s, double program_s,
                                double now) = 0;
  // A seek event as the pages get it (seek_id, position, phase, participants, failed, ...).
  virtual void seek_update(const nlohmann::json& event, double now) = 0;
  virtual void waiting_room(bool held, double position_s, double now) = 0;
  virtual void cue_fired(const ScheduledCue& cue, double late_ms, bool sent, double now) = 0;
  // "completed", "stopped" or "replaced".
  virtual void show_ended(std::string_view how, double now) = 0;

  // The operator brought a headset into the running show: a participant from now on.
  virtual void headset_joined(const ShowParticipant& participant, double now) {}
  // A participant's part changed: "taking_part", "not_playing" or "returning".
  virtual void headset_part(const std::string& headset_id, std::string_view part, double now) {}
  // A return of a participant ended: "back" in the show ("joined" for the first entry of one the
  // operator brought in), "failed" with the reason it could not
  // be ("missing_language", "prepare_failed", "not_playing", "disconnected"), or "cancelled" by
  // "stop", "seek", "end" or "new_clip".
  virtual void headset_returned(const std::string& headset_id, std::string_view outcome,
                                const std::string& reason, double now) {}
};

}  // namespace olv::playback
