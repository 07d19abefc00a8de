// The record of one show: what a coordinated start set out to do and what then happened, per
// headset and for the show as a whole.  Plain records and pure functions over them; the show log
// (show_log.hpp) keeps the open record and stores it.
//
// Stored as one canonical JSON document per show, shows/<show id>.json in the data folder.  A
// record is "open" while its show runs and "closed" once it has ended; how it ended is
// "completed", "stopped", "replaced" (a newer start took over) or "interrupted" (the Studio went
// away mid-show and found the record open at its next start).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "playback/show_observer.hpp"

namespace olv::shows {

using nlohmann::json;

inline constexpr int SHOW_RECORD_SCHEMA_VERSION = 1;
// Records are kept as long as the logs' structured events are looked back on for a season.
inline constexpr int SHOW_RETENTION_DAYS = 90;

inline constexpr std::string_view SHOW_OPEN = "open";
inline constexpr std::string_view SHOW_CLOSED = "closed";
inline constexpr std::string_view ENDED_INTERRUPTED = "interrupted";

// Show ids are minted by the Studio: the UTC start "YYYYMMDDTHHMMSSZ", "-", 8 lower-case hex
// digits.  They sort by start time, and nothing else is accepted as one, so an id from a request
// can only ever name a file inside the shows folder.
std::string make_show_id(double now_s, std::uint32_t random);
bool is_show_id(std::string_view text);
// The start time (epoch seconds) spelled by a valid id.
std::optional<double> show_id_time(std::string_view show_id);

struct HeadsetShow {
  std::string headset_id;
  std::string label;
  std::string language;
  std::optional<double> clock_offset_ms;  // at the start
  // The first report that showed the headset playing: its position and, from its clock reading
  // and offset, when on the Studio's clock its playback began against the common moment
  // (positive: it began late).
  std::optional<double> first_report_at;
  std::optional<double> first_position_s;
  std::optional<double> start_error_ms;
  std::vector<double> sync_errors_ms;  // every measured report
  std::size_t drift_corrections = 0;
  std::size_t disconnects = 0;
  std::size_t reconnects = 0;
  bool connected = true;
  // Brought into the running show by the operator rather than at the start.
  bool joined = false;
  // Its reports said it was not playing when last heard of (its player could not open the file,
  // or went back to its menu); it took no part in seeks meanwhile.
  bool not_playing = false;
  std::size_t returns = 0;         // brought back into the show after a drop-out
  std::size_t returns_failed = 0;  // returns that could not be made
};

struct SeekRecord {
  std::string seek_id;
  double target_s = 0;
  double requested_at = 0;
  std::string phase;  // the latest phase
  std::vector<std::string> participants;
  json failed = json::array();  // [{headset, label, reason}]
  std::optional<std::string> reason;
  std::optional<double> ended_at;  // when it reached started, done, failed or cancelled
};

struct HoldRecord {
  double held_at = 0;
  double position_s = 0;
  std::optional<double> released_at;
};

struct CueRecord {
  double time_s = 0;
  std::string scent;
  std::string channel;
  bool fired = false;
  std::optional<double> late_ms;  // as the scheduler measured it
  std::optional<bool> sent;
  std::optional<double> fired_at;
};

struct ShowRecord {
  std::string show_id;
  std::string state{SHOW_OPEN};
  std::optional<std::string> ended;
  std::string clip_id;
  std::string clip_name;
  std::optional<std::int64_t> clip_number;
  std::int64_t moment_ms = 0;
  double opened_at = 0;
  double updated_at = 0;
  std::optional<double> ended_at;
  std::vector<HeadsetShow> headsets;  // the participants, in start order
  json skipped = json::array();
  std::vector<SeekRecord> seeks;
  std::vector<HoldRecord> holds;
  std::vector<CueRecord> cues;  // in time order
  std::vector<std::pair<double, std::string>> skipped_cues;
};

ShowRecord open_show(const playback::ShowStart& start, std::string show_id, double now);

// Each applies one happening and says whether it is worth storing at once (the sync error of a
// report alone is not: it is kept and goes out with the next store).
bool apply_report(ShowRecord& show, const std::string& headset_id,
                  const playback::ShowReportFacts& facts, double now);
bool apply_disconnect(ShowRecord& show, const std::string& headset_id, double now);
bool apply_drift_correction(ShowRecord& show, const std::string& headset_id, double now);
bool apply_seek(ShowRecord& show, const json& event, double now);
bool apply_waiting_room(ShowRecord& show, bool held, double position_s, double now);
bool apply_cue(ShowRecord& show, const playback::ScheduledCue& cue, double late_ms, bool sent,
               double now);
// A headset the operator brought into the running show: a participant row of its own (or the
// row it already has).
bool apply_joined(ShowRecord& show, const playback::ShowParticipant& participant, double now);
// A participant's part changed ("taking_part", "not_playing", "returning").
bool apply_part(ShowRecord& show, const std::string& headset_id, std::string_view part,
                double now);
// A return ended: "back", "joined", "failed" or "cancelled" (cancellations are not counted).
bool apply_return(ShowRecord& show, const std::string& headset_id, std::string_view outcome,
                  double now);
void close_show(ShowRecord& show, std::string_view how, double now);

// The stored document.
json show_document(const ShowRecord& show);
// An open document as a Studio that went away mid-show left it, closed as "interrupted" at the
// time of its last store.
json interrupted_document(json document);
// The list entry of a stored document.
json show_summary(const json& document);
// The per-headset table of a stored document, worst sync error first, as CSV (RFC 4180, CRLF);
// text cells that a spreadsheet would run as a formula are quoted with a leading apostrophe.
std::string show_csv(const json& document);

// The median and the signed worst (largest in size) of the samples; nullopt without any.
std::optional<double> median_of(std::vector<double> samples);
std::optional<double> worst_of(const std::vector<double>& samples);

}  // namespace olv::shows
