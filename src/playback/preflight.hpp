// The pre-show check: before Play, what each connected headset and the scent side would do with a
// clip, from the records the Studio already keeps (live status, last inventory, clock-offset
// window, bridge and dongle state, the active cartridge).  Nothing here asks a headset anything
// or touches a file; the route gathers the records and this turns them into verdicts.
//
// A verdict is "ready", "warning" (the show plays, but something is off: a low battery, an
// offset still settling, a cue that will not fire) or "blocked" (that headset will not play the
// clip as it should: no media for its language, the media missing or different from the
// library's; or the start itself would fail).  Nothing is refused on the strength of a verdict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "content/media.hpp"
#include "headsets/clock_offset.hpp"
#include "headsets/reports.hpp"

namespace olv::playback {

// Battery level (percent) below which a headset is warned about, unless the setting says
// otherwise.
inline constexpr int PREFLIGHT_BATTERY_THRESHOLD_PCT = 20;
// A clock offset has settled once the window holds this many reports ...
inline constexpr std::size_t OFFSET_SETTLED_MIN_SAMPLES = 5;
// ... and its lowest OFFSET_SETTLED_MIN_SAMPLES samples lie within this many ms of each other:
// several reports then crossed the network about as fast as the best one, so the estimate (the
// least sample) is not one lucky report or a stale clock.  20 ms keeps the start error of a
// settled headset well inside the drift threshold.
inline constexpr double OFFSET_SETTLED_SPREAD_MS = 20.0;

enum class Verdict { ready, warning, blocked };
std::string_view to_string(Verdict verdict);

struct PreflightSettings {
  int battery_threshold_pct = PREFLIGHT_BATTERY_THRESHOLD_PCT;
  std::size_t offset_min_samples = OFFSET_SETTLED_MIN_SAMPLES;
  double offset_spread_ms = OFFSET_SETTLED_SPREAD_MS;
  // Samples older than this no longer count (a headset back after a long absence settles anew).
  double offset_max_age_s = 120.0;

  // The threshold from OLVANTA_PREFLIGHT_BATTERY_PCT's value (a whole number 0..100); anything
  // else keeps the default.
  static PreflightSettings from_env(const char* battery_pct_value);
};

// One connected headset as the registry knows it.
struct PreflightHeadset {
  std::string headset_id;
  std::string label;
  nlohmann::json saved_language = nullptr;  // from the headset configuration
  nlohmann::json live_language = nullptr;   // as reported
  nlohmann::json battery = nullptr;         // as reported
  nlohmann::json caps = nullptr;            // as reported
  std::shared_ptr<const headsets::InventoryReport> inventory;  // the last report, shared with the registry
  std::vector<headsets::OffsetSample> offset_samples;  // the clock-offset window
};

// The scent side as the Studio sees it now.
struct PreflightScent {
  bool bridge_running = false;      // something serves the bridge's UDP port
  bool bridge_ready = false;        // the serving bridge had the readiness sequence
  bool bridge_exe_present = false;  // a start can launch the bridge
  bool dongle_present = false;
  bool dongle_access_denied = false;
  std::string serial_port;
  // The active cartridge in document order: channel -> scent name.
  std::vector<std::pair<std::string, std::string>> cartridge;
};

struct PreflightInput {
  const content::MediaClip& clip;
  std::vector<PreflightHeadset> headsets;  // connected ones, registration order
  PreflightScent scent;
  PreflightSettings settings;
};

// A short finding: a code for programs and a text for the operator.
struct Finding {
  Verdict severity = Verdict::warning;
  std::string code;
  std::string text;
};

// What was found about one headset's media for the clip.
enum class MediaState { current, builtin, no_media, inventory_unknown, missing, stale, unverifiable };
std::string_view to_string(MediaState state);

struct HeadsetCheck {
  std::string headset_id;
  std::string label;
  std::string language;
  bool media_for_language = false;
  MediaState media = MediaState::no_media;
  std::optional<double> battery_pct;
  std::size_t offset_samples = 0;
  std::optional<double> offset_spread_ms;
  bool offset_settled = false;
  std::optional<bool> seek_v2;  // asked only when the clip has chapters
  Verdict verdict = Verdict::ready;
  std::vector<Finding> findings;
};

struct SkippedCue {
  double time_s = 0;
  std::string scent;
};

struct ScentCheck {
  PreflightScent state;
  std::size_t cues_planned = 0;  // scent cues of the clip
  std::vector<SkippedCue> skipped;
  Verdict verdict = Verdict::ready;
  std::vector<Finding> findings;
};

struct PreflightReport {
  std::string clip_id;
  std::optional<std::int64_t> clip_number;
  std::string clip_name;
  bool has_chapters = false;
  std::vector<HeadsetCheck> headsets;
  ScentCheck scent;
  std::vector<Finding> findings;  // of the show as a whole
  Verdict verdict = Verdict::ready;
  PreflightSettings settings;

  nlohmann::json to_json() const;
};

// The spread of the lowest `count` samples (largest minus smallest of them); nullopt with fewer
// samples than that.
std::optional<double> low_sample_spread(std::vector<double> samples, std::size_t count);

// `now_s`: the Studio's wall clock, epoch seconds.
HeadsetCheck check_headset(const content::MediaClip& clip, const PreflightHeadset& headset,
                           const PreflightSettings& settings, double now_s);
ScentCheck check_scent(const content::MediaClip& clip, const PreflightScent& scent);
PreflightReport run_preflight(const PreflightInput& input, double now_s);

}  // namespace olv::playback
