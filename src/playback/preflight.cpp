/*
 * Turns the records gathered about a clip, the connected headsets and the scent side into verdicts
 * and findings, without asking any device anything. run_preflight calls check_headset once per
 * headset (media, battery, clock offset, seek capability) and check_scent once. It raises the
 * report's verdict to the worst one seen. Each check raises its own verdict through add, which
 * relies on Verdict being ordered ready, warning, blocked. to_json then renders the report and
 * counts headsets by verdict.
 */
#include "playback/preflight.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "catalogues/reconciliation.hpp"
#include "playback/pending_seek.hpp"
#include "playback/play_command.hpp"
#include "text/whole_number.hpp"

namespace olv::playback {

using nlohmann::json;

namespace {

// Fixed-point text with `decimals` digits after the point, rounded by printf: number_text(19.6, 0)
// gives "20". snprintf truncates rather than overruns if the text would not fit the buffer.
std::string number_text(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Seconds as the operator reads a clip position: "83.5 s".
std::string seconds_text(double value) {
  // Two decimals, then trailing zeros and a bare point are dropped: 83.50 becomes "83.5 s" and
  // 120.00 becomes "120 s". The point stops the zero stripping before it reaches the integer
  // digits.
  std::string text = number_text(value, 2);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + " s";
}

// Records one finding and raises the running verdict to at least its severity. std::max works
// because Verdict is declared ready, warning, blocked, so a later warning never lowers an earlier
// blocked.
void add(std::vector<Finding>& findings, Verdict& verdict, Verdict severity, std::string code,
         std::string text) {
  findings.push_back({severity, std::move(code), std::move(text)});
  verdict = std::max(verdict, severity);
}

// True only when caps is a JSON array holding exactly that string. A null or non-array caps counts
// as no capability, and non-string entries are ignored.
bool has_capability(const json& caps, std::string_view capability) {
  if (!caps.is_array()) return false;
  return std::any_of(caps.begin(), caps.end(), [&](const json& c) {
    return c.is_string() && c.get_ref<const std::string&>() == capability;
  });
}

json findings_json(const std::vector<Finding>& findings) {
  json out = json::array();
  for (const auto& f : findings)
    out.push_back({{"severity", to_string(f.severity)}, {"code", f.code}, {"text", f.text}});
  return out;
}

// An empty optional becomes JSON null, so the key is still present in the output rather than
// omitted.
template <class T>
json optional_json(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// Sets check.media and adds at most one finding. The cases are tried in order: no asset for the
// language (blocked), a built-in demo asset (no finding), no inventory yet (warning), the asset
// absent or not installed (blocked), then a size and hash comparison with the library. It reads
// check.language, so that must be set first.
void check_media(const content::MediaClip& clip, const PreflightHeadset& headset,
                 HeadsetCheck& check) {
  const content::LanguageAsset* asset = find_language_asset(clip, check.language);
  check.media_for_language = asset != nullptr;
  if (!asset) {
    check.media = MediaState::no_media;
    add(check.findings, check.verdict, Verdict::blocked, "no_media_for_language",
        "No media for language " + check.language + ": the headset is skipped");
    return;
  }
  if (is_builtin_demo_asset(clip, *asset)) {
    check.media = MediaState::builtin;  // the player carries its own copy
    return;
  }
  if (!headset.inventory) {
    check.media = MediaState::inventory_unknown;
    add(check.findings, check.verdict, Verdict::warning, "inventory_unknown",
        "No inventory reported yet: media presence unknown");
    return;
  }
  // Inventory entries are keyed "<clip_id>/<language>": clip c7 in language de is looked up as
  // "c7/de".
  const std::string key = clip.clip_id + "/" + check.language;
  const auto found = headset.inventory->assets.find(key);
  if (found == headset.inventory->assets.end() || !headsets::is_installed_state(found->second.state)) {
    check.media = MediaState::missing;
    std::string text = "Media not on the headset";
    // An entry that exists but is not installed has its reported state added to the text.
    if (found != headset.inventory->assets.end()) text += " (reported " + found->second.state + ")";
    add(check.findings, check.verdict, Verdict::blocked, "media_missing", std::move(text));
    return;
  }
  // The library's side of the asset, handed to catalogues::compare_asset together with the
  // headset's inventory entry.
  catalogues::DesiredAsset desired;
  desired.clip_id = clip.clip_id;
  desired.language = check.language;
  desired.available = true;
  desired.size_bytes = asset->size_bytes;
  desired.sha256 = asset->sha256;
  const auto cmp = catalogues::compare_asset(desired, found->second);
  if (cmp.current) {
    check.media = MediaState::current;
  } else if (cmp.comparison == catalogues::COMPARISON_NONE) {
    check.media = MediaState::unverifiable;
    add(check.findings, check.verdict, Verdict::warning, "media_unverifiable",
        "Media on the headset cannot be compared with the library's");
  } else {
    check.media = MediaState::stale;
    add(check.findings, check.verdict, Verdict::blocked, "media_stale",
        std::string("Media on the headset is outdated (") +
            (cmp.comparison == catalogues::COMPARISON_SHA256 ? "SHA-256" : "size") +
            " differs): sync it first");
  }
}

// Battery arrives as arbitrary JSON. A non-number or a non-finite value leaves battery_pct empty
// and adds nothing. The test is strict: with a threshold of 20, a report of 20 passes and 19
// warns.
void check_battery(const PreflightHeadset& headset, const PreflightSettings& settings,
                   HeadsetCheck& check) {
  if (!headset.battery.is_number()) return;  // unknown is not a finding
  const double pct = headset.battery.get<double>();
  if (!std::isfinite(pct)) return;
  check.battery_pct = pct;
  if (pct < settings.battery_threshold_pct)
    add(check.findings, check.verdict, Verdict::warning, "battery_low",
        "Battery " + number_text(pct, 0) + " % (below " +
            std::to_string(settings.battery_threshold_pct) + " %)");
}

// Only samples received within offset_max_age_s of now_s count: with 120 s, a sample from 150 s
// ago is dropped. There are four outcomes. No recent samples, too few to judge and a spread above
// the limit each give a warning; otherwise the offset is settled.
void check_offset(const PreflightHeadset& headset, const PreflightSettings& settings,
                  double now_s, HeadsetCheck& check) {
  std::vector<double> recent;
  recent.reserve(headset.offset_samples.size());
  for (const auto& sample : headset.offset_samples)
    if (now_s - sample.received_at_s <= settings.offset_max_age_s) recent.push_back(sample.offset_ms);
  check.offset_samples = recent.size();
  // Asking for at least one sample matters because low_sample_spread returns nullopt for any input
  // when count is 0, which an offset_min_samples of 0 would otherwise cause.
  check.offset_spread_ms = low_sample_spread(std::move(recent),
                                             std::max<std::size_t>(settings.offset_min_samples, 1));
  if (check.offset_samples == 0) {
    add(check.findings, check.verdict, Verdict::warning, "offset_unknown",
        "Clock offset not measured yet: the start may be off by the clocks' difference");
    return;
  }
  // Some samples but fewer than the minimum: the text shows progress, such as "3 of 5 reports".
  if (!check.offset_spread_ms) {
    add(check.findings, check.verdict, Verdict::warning, "offset_not_settled",
        "Clock offset still settling (" + std::to_string(check.offset_samples) + " of " +
            std::to_string(settings.offset_min_samples) + " reports)");
    return;
  }
  // A worked case with samples 12, 13, 14, 15, 30 and 41 ms and a minimum of 5: the lowest five
  // span 30 − 12 = 18 ms. That is within 20 ms, so the offset is settled, and the 41 ms outlier
  // plays no part.
  if (*check.offset_spread_ms > settings.offset_spread_ms) {
    add(check.findings, check.verdict, Verdict::warning, "offset_not_settled",
        "Clock offset still settling (reports spread " + number_text(*check.offset_spread_ms, 0) +
            " ms)");
    return;
  }
  check.offset_settled = true;
}

}  // namespace

// A value outside the three enumerators falls through the switch and is printed as "blocked".
std::string_view to_string(Verdict verdict) {
  switch (verdict) {
    case Verdict::ready: return "ready";
    case Verdict::warning: return "warning";
    case Verdict::blocked: return "blocked";
  }
  return "blocked";
}

std::string_view to_string(MediaState state) {
  switch (state) {
    case MediaState::current: return "current";
    case MediaState::builtin: return "builtin";
    case MediaState::no_media: return "no_media";
    case MediaState::inventory_unknown: return "inventory_unknown";
    case MediaState::missing: return "missing";
    case MediaState::stale: return "stale";
    case MediaState::unverifiable: return "unverifiable";
  }
  return "missing";
}

// A null pointer keeps every default. Otherwise the text must pass parse_whole_number and be at
// most 100; a value such as 150 keeps the default threshold.
PreflightSettings PreflightSettings::from_env(const char* battery_pct_value) {
  PreflightSettings settings;
  if (battery_pct_value == nullptr) return settings;
  if (auto pct = text::parse_whole_number(battery_pct_value); pct && *pct <= 100)
    settings.battery_threshold_pct = static_cast<int>(*pct);
  return settings;
}

// Samples are taken by value because partial_sort reorders them. Only the first count positions
// are sorted, which is enough to read the smallest (index 0) and the count-th smallest (index
// count − 1). A count of 0, or fewer samples than count, gives nullopt.
std::optional<double> low_sample_spread(std::vector<double> samples, std::size_t count) {
  if (count == 0 || samples.size() < count) return std::nullopt;
  std::partial_sort(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(count),
                    samples.end());
  return samples[count - 1] - samples[0];
}

HeadsetCheck check_headset(const content::MediaClip& clip, const PreflightHeadset& headset,
                           const PreflightSettings& settings, double now_s) {
  HeadsetCheck check;
  check.headset_id = headset.headset_id;
  // An empty label falls back to the headset id, so every row has a name to show.
  check.label = headset.label.empty() ? headset.headset_id : headset.label;
  // The language is resolved before check_media, which looks up the asset and builds the inventory
  // key from it.
  check.language = resolve_headset_language(headset.saved_language, headset.live_language);
  check_media(clip, headset, check);
  check_battery(headset, settings, check);
  check_offset(headset, settings, now_s, check);
  // seek_v2 stays unset, shown as JSON null, for clips without chapters. Such clips offer no
  // chapter seek to refuse.
  if (!clip.chapters.empty()) {
    check.seek_v2 = has_capability(headset.caps, CAP_SEEK_V2);
    if (!*check.seek_v2)
      add(check.findings, check.verdict, Verdict::warning, "no_seek_v2",
          "Player without seek_v2: chapter seeks will be refused for every headset");
  }
  return check;
}

// The scent state is copied into the check so the report shows what was seen. A bridge that is
// down blocks only when its program is missing. The dongle findings are warnings only.
ScentCheck check_scent(const content::MediaClip& clip, const PreflightScent& scent) {
  ScentCheck check;
  check.state = scent;
  if (!scent.bridge_running) {
    if (scent.bridge_exe_present)
      add(check.findings, check.verdict, Verdict::warning, "bridge_not_running",
          "Scent bridge not running: the start launches it");
    else
      add(check.findings, check.verdict, Verdict::blocked, "bridge_missing",
          "Scent bridge not running and its program is missing: the start will fail");
  }
  // When access is denied, the dongle_missing finding is not added as well; only one dongle
  // finding is ever added.
  if (scent.dongle_access_denied)
    add(check.findings, check.verdict, Verdict::warning, "dongle_no_access",
        "Scent dongle on " + scent.serial_port + " cannot be opened (permission)");
  else if (!scent.dongle_present)
    add(check.findings, check.verdict, Verdict::warning, "dongle_missing",
        "Scent dongle not found on " + scent.serial_port + ": no scent will be released");
  // Every scent cue counts as planned. A cue is skipped when no cartridge channel holds a scent of
  // the same name. Channels are searched by value, so which channel holds the scent does not
  // matter.
  for (const auto& cue : clip.cues) {
    if (cue.type != "scent") continue;
    ++check.cues_planned;
    const std::string scent_name = cue.scent.value_or("");
    const bool loaded = std::any_of(scent.cartridge.begin(), scent.cartridge.end(),
                                    [&](const auto& channel) { return channel.second == scent_name; });
    if (!loaded) check.skipped.push_back({cue.time_s, scent_name});
  }
  // Skipped cues are sorted by time for the operator, and stable_sort keeps clip order among cues
  // at the same time. Each one then becomes its own warning.
  std::stable_sort(check.skipped.begin(), check.skipped.end(),
                   [](const SkippedCue& a, const SkippedCue& b) { return a.time_s < b.time_s; });
  for (const auto& cue : check.skipped)
    add(check.findings, check.verdict, Verdict::warning, "cue_skipped",
        "Cue at " + seconds_text(cue.time_s) + ": '" + cue.scent +
            "' is not in the active cartridge");
  return check;
}

PreflightReport run_preflight(const PreflightInput& input, double now_s) {
  PreflightReport report;
  report.clip_id = input.clip.clip_id;
  report.clip_number = input.clip.clip_number;
  report.clip_name = input.clip.display_name;
  report.has_chapters = !input.clip.chapters.empty();
  report.settings = input.settings;
  report.headsets.reserve(input.headsets.size());
  for (const auto& headset : input.headsets) {
    report.headsets.push_back(check_headset(input.clip, headset, input.settings, now_s));
    // The report verdict ends as the worst of every headset verdict, the scent verdict and the
    // show-wide findings.
    report.verdict = std::max(report.verdict, report.headsets.back().verdict);
  }
  report.scent = check_scent(input.clip, input.scent);
  report.verdict = std::max(report.verdict, report.scent.verdict);
  // With no headsets the verdict is at least warning, even when the scent side is ready.
  if (input.headsets.empty())
    add(report.findings, report.verdict, Verdict::warning, "no_headsets",
        "No headset connected: only the scent timeline would run");
  return report;
}

json PreflightReport::to_json() const {
  // Indexed by the Verdict value. This relies on ready, warning and blocked converting to 0, 1 and
  // 2.
  std::size_t counts[3] = {0, 0, 0};
  json rows = json::array();
  for (const auto& h : headsets) {
    ++counts[static_cast<int>(h.verdict)];
    rows.push_back({{"headset_id", h.headset_id},
                    {"label", h.label},
                    {"verdict", to_string(h.verdict)},
                    {"reasons", findings_json(h.findings)},
                    {"language", h.language},
                    {"media_for_language", h.media_for_language},
                    {"media", to_string(h.media)},
                    {"battery_pct", optional_json(h.battery_pct)},
                    {"offset_samples", h.offset_samples},
                    {"offset_spread_ms", optional_json(h.offset_spread_ms)},
                    {"offset_settled", h.offset_settled},
                    {"seek_v2", optional_json(h.seek_v2)}});
  }
  json skipped = json::array();
  for (const auto& cue : scent.skipped)
    skipped.push_back({{"time_s", cue.time_s}, {"scent", cue.scent}});
  json cartridge = json::object();
  for (const auto& [channel, name] : scent.state.cartridge) cartridge[channel] = name;
  return {
      {"ok", true},
      {"clip_id", clip_id},
      {"clip_number", optional_json(clip_number)},
      {"clip_name", clip_name},
      {"has_chapters", has_chapters},
      {"verdict", to_string(verdict)},
      {"reasons", findings_json(findings)},
      {"counts",
       {{"headsets", headsets.size()},
        {"ready", counts[0]},
        {"warning", counts[1]},
        {"blocked", counts[2]},
        {"cues", scent.cues_planned},
        {"cues_skipped", scent.skipped.size()}}},
      {"headsets", std::move(rows)},
      {"scent",
       {{"verdict", to_string(scent.verdict)},
        {"reasons", findings_json(scent.findings)},
        {"bridge_running", scent.state.bridge_running},
        {"bridge_ready", scent.state.bridge_ready},
        {"bridge_exe_present", scent.state.bridge_exe_present},
        {"dongle_present", scent.state.dongle_present},
        {"serial_port", scent.state.serial_port},
        {"cartridge", std::move(cartridge)},
        {"cues_planned", scent.cues_planned},
        {"skipped_cues", std::move(skipped)}}},
      {"settings",
       {{"battery_threshold_pct", settings.battery_threshold_pct},
        {"offset_min_samples", settings.offset_min_samples},
        {"offset_spread_ms", settings.offset_spread_ms}}},
  };
}

}  // namespace olv::playback
