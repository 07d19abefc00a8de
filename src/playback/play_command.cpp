/*
 * Builds the JSON commands the Studio sends to headset players and the helpers behind them:
 * language resolution and matching, removal of the language prefix from file names, legacy
 * projection names, conversion of timestamps to a headset's clock, and decimal rounding and
 * formatting. Each builder starts from an ordered object whose first field is "command" and adds
 * fields in wire order. Nothing here sends anything.
 */
#include "playback/play_command.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "text/fold.hpp"
#include "library/demo_seed.hpp"

namespace olv::playback {

using content::LanguageAsset;
using content::MediaClip;
using content::Projection;
using content::Stereo;

namespace {

// Byte length of the first `count` code points of UTF-8 text (the whole text when shorter).
std::size_t code_point_prefix_bytes(std::string_view text, std::size_t count) {
  // Each step passes one lead byte and then any continuation bytes (10xxxxxx). Example: for "É_x"
  // with count 2, É takes two bytes and "_" one, giving 3.
  std::size_t pos = 0;
  for (std::size_t seen = 0; seen < count && pos < text.size(); ++seen) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return pos;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  // Counts every byte that is not a continuation byte, so a stray byte of invalid UTF-8 counts as
  // a code point.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

Command command(std::string_view name) {
  Command cmd = Command::object();
  cmd["command"] = name;
  return cmd;
}

}  // namespace

std::optional<std::string> normalize_language(std::string_view value) {
  std::string trimmed = text::trim_space(value);
  if (trimmed.empty()) return std::nullopt;
  return text::to_upper(trimmed);
}

std::optional<std::string> normalize_language(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return normalize_language(std::string_view(value.get_ref<const std::string&>()));
}

std::string resolve_headset_language(const nlohmann::json& saved_language,
                                     const nlohmann::json& live_language) {
  // A usable saved language wins over the live one; a blank or non-string saved value falls
  // through.
  if (auto code = normalize_language(saved_language)) return *code;
  if (auto code = normalize_language(live_language)) return *code;
  return std::string(DEFAULT_HEADSET_LANGUAGE);
}

const LanguageAsset* find_language_asset(const MediaClip& clip, std::string_view code) {
  // Both sides are trimmed and case-folded, and the first matching asset wins.
  const std::string wanted = text::case_fold(text::trim_space(code));
  for (const auto& asset : clip.languages) {
    if (text::case_fold(text::trim_space(asset.language)) == wanted) return &asset;
  }
  return nullptr;
}

std::string normalize_wire_filename(std::string_view filename, std::string_view code) {
  const std::string prefix = std::string(code) + "_";
  // Compares by code points rather than bytes, so a prefix whose case-folded form has a different
  // byte length still lines up. Example: "en_intro.mp4" with code "EN" gives "intro.mp4", while
  // "ENintro.mp4" and a name shorter than the prefix stay unchanged.
  const std::size_t head = code_point_prefix_bytes(filename, code_point_count(prefix));
  if (code_point_count(filename.substr(0, head)) == code_point_count(prefix) &&
      text::case_fold(filename.substr(0, head)) == text::case_fold(prefix)) {
    return std::string(filename.substr(head));
  }
  return std::string(filename);
}

std::string legacy_projection(Projection geometry, Stereo stereo) {
  if (geometry == Projection::Equirect360 && stereo == Stereo::Tb) return "360tb";
  if (geometry == Projection::Equirect360 && stereo == Stereo::Mono) return "360mono";
  return "180sbs";  // equirect180 + sbs, and every pair without a legacy name
}

bool is_builtin_demo_asset(const MediaClip& clip, const LanguageAsset& asset) {
  return library::is_player_builtin_asset(clip.clip_id, asset.language, asset.filename);
}

Command build_headset_play_cmd(const MediaClip& clip, const LanguageAsset& asset,
                               std::string_view code) {
  // The code is normalized again, so a blank code falls back to "EN", and the prefix removal uses
  // the same code that the language field carries.
  const std::string language =
      normalize_language(code).value_or(std::string(DEFAULT_HEADSET_LANGUAGE));
  Command cmd = command("prepare");
  // A null clip_id makes the player open its own built-in copy.
  cmd["clip_id"] = is_builtin_demo_asset(clip, asset) ? Command(nullptr) : Command(clip.clip_id);
  cmd["filename"] = normalize_wire_filename(asset.filename, language);
  cmd["language"] = language;
  cmd["geometry"] = content::to_string(clip.projection);
  cmd["stereo"] = content::to_string(clip.stereo);
  cmd["projection"] = legacy_projection(clip.projection, clip.stereo);
  return cmd;
}

HeadsetPlay plan_headset_play(const MediaClip& clip, const nlohmann::json& saved_language,
                              const nlohmann::json& live_language) {
  HeadsetPlay play;
  play.language = resolve_headset_language(saved_language, live_language);
  // When there is no asset, prepare stays empty and only the language is returned.
  if (const LanguageAsset* asset = find_language_asset(clip, play.language)) {
    play.prepare = build_headset_play_cmd(clip, *asset, play.language);
  }
  return play;
}

std::int64_t headset_timestamp_ms(std::int64_t studio_ms, std::optional<double> clock_offset_ms) {
  // Example: studio 1000 with offset -150.7 floors to -151 and gives 1151; offset 150.7 floors to
  // 150 and gives 850.
  double offset = clock_offset_ms.value_or(0.0);
  if (!std::isfinite(offset)) offset = 0.0;
  // A reported clock can be anything; keep the arithmetic defined.
  offset = std::clamp(offset, -1e15, 1e15);
  // Cut downwards, never towards zero: every headset's rounding error then has the same sign, so
  // headsets with offsets of either sign start within one millisecond of each other, not two.
  return studio_ms - static_cast<std::int64_t>(std::floor(offset));
}

std::string fixed_decimals(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

double round_to(double value, int digits) {
  // Non-finite values are returned unchanged instead of going through text.
  if (!std::isfinite(value)) return value;
  // Correctly rounded decimal text (half to even on the exact binary value), read back.
  char text[64];
  // Example: 2.675 is stored slightly below 2.675, so two digits print as "2.67" and read back as
  // 2.67.
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return std::strtod(text, nullptr);
}

Command play_at_command(std::int64_t timestamp_ms) {
  Command cmd = command("play_at");
  cmd["timestamp"] = timestamp_ms;
  return cmd;
}

Command pause_command() {
  return command("pause");
}

Command resume_command() {
  return command("resume");
}

Command stop_command() {
  return command("stop");
}

Command waiting_room_hold_command(double position_s) {
  Command cmd = command("waiting_room_hold");
  cmd["timecode"] = round_to(position_s, 2);
  return cmd;
}

Command waiting_room_resume_command(double position_s) {
  Command cmd = command("waiting_room_resume");
  cmd["timecode"] = round_to(position_s, 2);
  return cmd;
}

Command seek_command(double timecode_s, const std::optional<std::string>& seek_id) {
  Command cmd = command("seek");
  cmd["timecode"] = timecode_s;
  // Without a seek id, the field is left out entirely rather than sent as null.
  if (seek_id) cmd["seek_id"] = *seek_id;
  return cmd;
}

Command seek_prepare_command(std::string_view seek_id, double timecode_s) {
  Command cmd = command("seek_prepare");
  cmd["seek_id"] = seek_id;
  cmd["timecode"] = timecode_s;
  return cmd;
}

Command seek_resume_command(std::string_view seek_id, std::int64_t timestamp_ms) {
  Command cmd = command("seek_resume");
  cmd["seek_id"] = seek_id;
  cmd["timestamp"] = timestamp_ms;
  // The timestamp already comes converted to the headset's clock by headset_timestamp_ms;
  // offset_ms is always sent as 0.
  cmd["offset_ms"] = 0;
  return cmd;
}

Command seek_cancel_command(std::string_view seek_id) {
  Command cmd = command("seek_cancel");
  cmd["seek_id"] = seek_id;
  return cmd;
}

}  // namespace olv::playback
