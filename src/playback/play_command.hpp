// What the Studio says to a headset player during playback: which language each headset plays,
// which of the clip's media files that is and how the player finds and renders it (`prepare`),
// and every other playback command in the shape the player reads.  Pure functions over plain
// records; sending is the caller's business.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "content/media.hpp"

namespace olv::playback {

// Commands keep their field order on the wire ("command" first), as the headset registry sends
// them.
using Command = nlohmann::ordered_json;

inline constexpr std::string_view DEFAULT_HEADSET_LANGUAGE = "EN";

// ---- languages

// A language code in its canonical form: trimmed, upper case.  Nothing for an absent or null
// value, a value that is not text, or text that is blank.
std::optional<std::string> normalize_language(const nlohmann::json& value);
std::optional<std::string> normalize_language(std::string_view value);

// The language a headset plays: the language saved for it in the headset configuration, else the
// language of its live status, else "EN".  Pass null for what is not there.
std::string resolve_headset_language(const nlohmann::json& saved_language,
                                     const nlohmann::json& live_language);

// The clip's media file for a language: the first asset whose language, trimmed and compared
// without case, is the code.  No fallback to another language.
const content::LanguageAsset* find_language_asset(const content::MediaClip& clip,
                                                     std::string_view code);

// ---- the prepare command

// The file name as the player wants it: the headset's own language prefix ("EN_", compared
// without case) removed once from the front; any other name unchanged.  The player puts its
// language prefix back when it builds the path.
std::string normalize_wire_filename(std::string_view filename, std::string_view code);

// The combined projection for players that read only `projection`: "180sbs", "360tb" or
// "360mono"; "180sbs" for every other pair.
std::string legacy_projection(content::Projection geometry, content::Stereo stereo);

// True for the demo clip's assets that the player carries itself: those are addressed without a
// clip id, so the player opens its own copy.
bool is_builtin_demo_asset(const content::MediaClip& clip,
                           const content::LanguageAsset& asset);

// {"command": "prepare", "clip_id", "filename", "language", "geometry", "stereo", "projection"}
// for one headset whose language is `code`; `asset` is the clip's asset found for that code.
Command build_headset_play_cmd(const content::MediaClip& clip,
                               const content::LanguageAsset& asset, std::string_view code);

// One headset's part in a start: its resolved language and, when the clip has media for it, the
// prepare command (none means the headset is skipped for "missing_language").
struct HeadsetPlay {
  std::string language;
  std::optional<Command> prepare;
};
HeadsetPlay plan_headset_play(const content::MediaClip& clip,
                              const nlohmann::json& saved_language,
                              const nlohmann::json& live_language);

// ---- the other commands; timestamps are whole milliseconds of the headset's own clock

// A Studio wall-clock moment on a headset's clock: the moment minus the headset's clock offset
// (Studio minus headset, ms), the offset cut down to a whole number first (-150.7 counts as
// -151); no offset counts as 0.
std::int64_t headset_timestamp_ms(std::int64_t studio_ms, std::optional<double> clock_offset_ms);

// A position rounded to `digits` decimals, as timecodes and status figures carry it.
double round_to(double value, int digits);
// The text of a figure with exactly `digits` decimals, as log lines show positions ("12.50").
std::string fixed_decimals(double value, int digits);

Command play_at_command(std::int64_t timestamp_ms);
Command pause_command();
Command resume_command();
Command stop_command();
// The timecode is the position rounded to 2 decimals.
Command waiting_room_hold_command(double position_s);
Command waiting_room_resume_command(double position_s);
// Drift correction sends it without a seek id; a paused-program seek with one.
Command seek_command(double timecode_s, const std::optional<std::string>& seek_id = std::nullopt);
Command seek_prepare_command(std::string_view seek_id, double timecode_s);
Command seek_resume_command(std::string_view seek_id, std::int64_t timestamp_ms);
Command seek_cancel_command(std::string_view seek_id);

}  // namespace olv::playback
