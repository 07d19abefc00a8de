// The pre-show check over plain records: each headset finding as a table of one change to a
// headset that is otherwise ready, the scent side as a table, and how findings add up to the
// overall verdict.
#include "playback/preflight.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "library/demo_seed.hpp"

namespace olv::playback {
namespace {

using nlohmann::json;

// All ages, such as report age and sample age, are measured against this fixed wall time in
// seconds.
constexpr double NOW = 1'800'000'000.0;
const std::string CLIP_ID = "0b7c1f4e-9d2a-4c1e-8f3a-5e6d7c8b9a01";
// The stale cases use 64 copies of 'b' or 'c', so they differ from this value while keeping the
// same length.
const std::string SHA = std::string(64, 'a');

content::MediaClip clip_fixture() {
  content::MediaClip clip;
  clip.clip_id = CLIP_ID;
  clip.display_name = "Reef";
  clip.clip_number = 4;
  // EN has both a size and a SHA-256. The lower-case "de" entry has only a size, 900.
  clip.languages.push_back({"EN", "/media/EN_Reef.mp4", "EN_Reef.mp4", 1000, SHA});
  clip.languages.push_back({"de", "/media/DE_Reef.mp4", "DE_Reef.mp4", 900, std::nullopt});
  // The two scent cues are added out of time order, and the marker cue is not a scent cue. Skipped
  // cues are expected back sorted by time.
  clip.cues.push_back({12.0, "scent", "Ocean", 5, json::object()});
  clip.cues.push_back({3.5, "scent", "Pine", 4, json::object()});
  clip.cues.push_back({7.0, "marker", std::nullopt, std::nullopt, json::object()});
  return clip;
}

// The inventory holds one asset, keyed by CLIP_ID + "/" + language and reported 5 s before NOW.
// Its state is "installed" unless one is given.
std::shared_ptr<const headsets::InventoryReport> inventory_with(const std::string& language,
                                                                std::uint64_t size,
                                                                std::optional<std::string> sha,
                                                                std::string state = "installed") {
  headsets::InventoryReport report;
  report.reported_at = NOW - 5;
  headsets::InventoryAsset asset;
  asset.clip_id = CLIP_ID;
  asset.language = language;
  asset.size_bytes = size;
  asset.sha256 = std::move(sha);
  asset.state = std::move(state);
  report.assets[CLIP_ID + "/" + language] = asset;
  return std::make_shared<const headsets::InventoryReport>(std::move(report));
}

// Settled offsets, full battery, the clip's EN media installed and current, seek_v2.
PreflightHeadset ready_headset() {
  PreflightHeadset h;
  h.headset_id = "sim-01";
  h.label = "Front row";
  h.live_language = "EN";
  h.battery = 80;
  h.caps = json::array({"seek_v2"});
  h.inventory = inventory_with("EN", 1000, SHA);
  // There are ten samples, one per second back from NOW, with offsets cycling 150, 154 and 158 ms.
  // That is a spread of 8 ms, which the check treats as settled.
  for (int i = 0; i < 10; ++i) h.offset_samples.push_back({NOW - i, 150.0 + (i % 3) * 4.0});
  return h;
}

// Codes are kept in the order the findings were produced, and the expected lists rely on that
// order.
std::vector<std::string> codes(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.code);
  return out;
}

struct HeadsetCase {
  const char* name;
  std::function<void(content::MediaClip&, PreflightHeadset&)> change;
  Verdict verdict;
  std::vector<std::string> codes;
  MediaState media;
};

// Each case makes one change to an otherwise ready clip and headset and states the verdict, the
// finding codes and the media state that should result.
TEST(PreflightHeadset, EachFindingAndItsVerdict) {
  const std::vector<HeadsetCase> cases = {
      {"ready", [](auto&, auto&) {}, Verdict::ready, {}, MediaState::current},
      {"no media for its language",
       [](auto&, auto& h) { h.live_language = "FR"; },
       Verdict::blocked,
       {"no_media_for_language"},
       MediaState::no_media},
      {"saved language wins over the live one",
       [](auto&, auto& h) { h.saved_language = "FR"; },
       Verdict::blocked,
       {"no_media_for_language"},
       MediaState::no_media},
      {"no inventory yet",
       [](auto&, auto& h) { h.inventory.reset(); },
       Verdict::warning,
       {"inventory_unknown"},
       MediaState::inventory_unknown},
      {"inventory without the clip",
       [](auto&, auto& h) { h.inventory = std::make_shared<const headsets::InventoryReport>(); },
       Verdict::blocked,
       {"media_missing"},
       MediaState::missing},
      {"still downloading",
       [](auto&, auto& h) { h.inventory = inventory_with("EN", 1000, SHA, "downloading"); },
       Verdict::blocked,
       {"media_missing"},
       MediaState::missing},
      {"stale SHA-256 with the right size",
       [](auto&, auto& h) { h.inventory = inventory_with("EN", 1000, std::string(64, 'b')); },
       Verdict::blocked,
       {"media_stale"},
       MediaState::stale},
      {"SHA-256 decides over a different size",
       [](auto&, auto& h) { h.inventory = inventory_with("EN", 999, SHA); },
       Verdict::ready,
       {},
       MediaState::current},
      {"size compared when the library has no SHA-256 (language matched without case)",
       [](auto&, auto& h) {
         // The library's DE entry has no SHA-256, so the sizes decide even though the inventory
         // has one. 901 differs from 900, so the media is stale. The inventory key "DE" still
         // matches the library's lower-case "de".
         h.live_language = "DE";
         h.inventory = inventory_with("DE", 901, SHA);
       },
       Verdict::blocked,
       {"media_stale"},
       MediaState::stale},
      {"nothing comparable",
       [](auto& c, auto& h) {
         // With no library size and no inventory SHA-256, there is nothing left to compare, which
         // gives only a warning.
         c.languages[0].size_bytes.reset();
         h.inventory = inventory_with("EN", 1000, std::nullopt);
       },
       Verdict::warning,
       {"media_unverifiable"},
       MediaState::unverifiable},
      {"battery below the threshold",
       [](auto&, auto& h) { h.battery = 10; },
       Verdict::warning,
       {"battery_low"},
       MediaState::current},
      {"battery at the threshold",
       [](auto&, auto& h) { h.battery = 20; },
       Verdict::ready,
       {},
       MediaState::current},
      {"battery unknown",
       [](auto&, auto& h) { h.battery = "low"; },
       Verdict::ready,
       {},
       MediaState::current},
      {"just connected: no offset yet",
       [](auto&, auto& h) { h.offset_samples.clear(); },
       Verdict::warning,
       {"offset_unknown"},
       MediaState::current},
      {"too few reports",
       [](auto&, auto& h) { h.offset_samples.resize(3); },
       Verdict::warning,
       {"offset_not_settled"},
       MediaState::current},
      {"reports spread wide",
       [](auto&, auto& h) {
         // The offsets run from 150 to 420 ms in steps of 30, too wide a spread to count as
         // settled.
         for (std::size_t i = 0; i < h.offset_samples.size(); ++i)
           h.offset_samples[i].offset_ms = 150.0 + 30.0 * static_cast<double>(i);
       },
       Verdict::warning,
       {"offset_not_settled"},
       MediaState::current},
      {"one late report does not unsettle it",
       [](auto&, auto& h) { h.offset_samples.push_back({NOW, 900.0}); },
       Verdict::ready,
       {},
       MediaState::current},
      {"samples older than the window do not count",
       [](auto&, auto& h) {
         // Moving every sample 600 s back puts all of them outside the window, which reads the
         // same as having no samples at all.
         for (auto& s : h.offset_samples) s.received_at_s -= 600;
       },
       Verdict::warning,
       {"offset_unknown"},
       MediaState::current},
      {"chapters and no seek_v2",
       [](auto& c, auto& h) {
         // The missing capability matters only because the clip now has a chapter.
         c.chapters.push_back({"Deep", 20.0});
         h.caps = json::array();
       },
       Verdict::warning,
       {"no_seek_v2"},
       MediaState::current},
      {"no seek_v2 without chapters is no finding",
       [](auto&, auto& h) { h.caps = nullptr; },
       Verdict::ready,
       {},
       MediaState::current},
      {"several findings: the worst decides",
       [](auto&, auto& h) {
         // Missing media and low battery are both reported, in that order, and the blocking
         // finding decides the verdict.
         h.battery = 5;
         h.inventory = std::make_shared<const headsets::InventoryReport>();
       },
       Verdict::blocked,
       {"media_missing", "battery_low"},
       MediaState::missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fixtures are built for each case, so one case's change cannot leak into the next.
    auto clip = clip_fixture();
    auto headset = ready_headset();
    c.change(clip, headset);
    // A battery at exactly 20 is ready while 10 warns, so only a level below the default threshold
    // counts as low. A non-numeric battery value raises no finding.
    const HeadsetCheck check = check_headset(clip, headset, PreflightSettings{}, NOW);
    EXPECT_EQ(to_string(check.verdict), to_string(c.verdict));
    EXPECT_EQ(codes(check.findings), c.codes);
    EXPECT_EQ(to_string(check.media), to_string(c.media));
  }
}

// A demo clip whose file is a built-in player asset needs no inventory. Any other file of the same
// clip is treated like venue media.
TEST(PreflightHeadset, BuiltInDemoMediaNeedsNoInventory) {
  content::MediaClip clip;
  clip.clip_id = std::string(library::DEMO_CLIP_ID);
  clip.languages.push_back({"EN", "", std::string(library::PLAYER_BUILTIN_DEMO_ASSETS[0]),
                            std::nullopt, std::nullopt});
  auto headset = ready_headset();
  headset.inventory.reset();
  EXPECT_EQ(check_headset(clip, headset, {}, NOW).media, MediaState::builtin);
  // Another file of the demo clip is the venue's own and must be reported.
  clip.languages[0].filename = "EN_Venue_Cut.mp4";
  EXPECT_EQ(check_headset(clip, headset, {}, NOW).media, MediaState::inventory_unknown);
}

TEST(PreflightHeadset, TheBatteryThresholdIsASetting) {
  auto headset = ready_headset();
  headset.battery = 30;
  // The threshold is parsed from text. Empty, negative, above-100 and non-numeric values all fall
  // back to the default, and so does nullptr.
  PreflightSettings settings = PreflightSettings::from_env("35");
  EXPECT_EQ(settings.battery_threshold_pct, 35);
  // 30 is below the configured 35, so a level that passes the default threshold now warns.
  EXPECT_EQ(check_headset(clip_fixture(), headset, settings, NOW).verdict, Verdict::warning);
  for (const char* bad : {"", "-5", "101", "12%", "abc"})
    EXPECT_EQ(PreflightSettings::from_env(bad).battery_threshold_pct,
              PREFLIGHT_BATTERY_THRESHOLD_PCT)
        << bad;
  EXPECT_EQ(PreflightSettings::from_env(nullptr).battery_threshold_pct,
            PREFLIGHT_BATTERY_THRESHOLD_PCT);
}

PreflightScent ready_scent() {
  PreflightScent s;
  s.bridge_running = true;
  s.bridge_ready = true;
  s.bridge_exe_present = true;
  s.dongle_present = true;
  s.serial_port = "/dev/ttyUSB0";
  // The cartridge holds both scents the fixture's cues ask for.
  s.cartridge = {{"01", "Pine"}, {"02", "Ocean"}};
  return s;
}

struct ScentCase {
  const char* name;
  std::function<void(PreflightScent&)> change;
  Verdict verdict;
  std::vector<std::string> codes;
  std::vector<double> skipped_times;
};

TEST(PreflightScent, BridgeDongleAndCartridge) {
  // A bridge that is down only warns while its program can still be started, and it blocks once
  // the program is missing. When access is denied, that finding replaces dongle_missing.
  const std::vector<ScentCase> cases = {
      {"ready", [](auto&) {}, Verdict::ready, {}, {}},
      {"bridge down but launchable",
       [](auto& s) { s.bridge_running = s.bridge_ready = false; },
       Verdict::warning,
       {"bridge_not_running"},
       {}},
      {"bridge down and its program missing: the start would fail",
       [](auto& s) { s.bridge_running = s.bridge_ready = s.bridge_exe_present = false; },
       Verdict::blocked,
       {"bridge_missing"},
       {}},
      {"running without the readiness sequence yet is fine (sent while buffering)",
       [](auto& s) { s.bridge_ready = false; },
       Verdict::ready,
       {},
       {}},
      {"no dongle", [](auto& s) { s.dongle_present = false; }, Verdict::warning, {"dongle_missing"}, {}},
      {"dongle without permission",
       [](auto& s) {
         s.dongle_present = false;
         s.dongle_access_denied = true;
       },
       Verdict::warning,
       {"dongle_no_access"},
       {}},
      {"a cue's scent not loaded",
       [](auto& s) { s.cartridge = {{"01", "Pine"}}; },
       Verdict::warning,
       {"cue_skipped"},
       {12.0}},
      {"empty cartridge: every cue listed in time order",
       [](auto& s) { s.cartridge.clear(); },
       Verdict::warning,
       {"cue_skipped", "cue_skipped"},
       {3.5, 12.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scent = ready_scent();
    c.change(scent);
    const ScentCheck check = check_scent(clip_fixture(), scent);
    EXPECT_EQ(to_string(check.verdict), to_string(c.verdict));
    EXPECT_EQ(codes(check.findings), c.codes);
    // Two cues are planned in every case, because the marker cue is not counted.
    EXPECT_EQ(check.cues_planned, 2u);  // the marker cue is no scent cue
    std::vector<double> times;
    for (const auto& cue : check.skipped) times.push_back(cue.time_s);
    EXPECT_EQ(times, c.skipped_times);
  }
}

TEST(Preflight, OverallVerdictAndCounts) {
  const auto clip = clip_fixture();
  PreflightInput input{clip, {}, ready_scent(), {}};
  input.headsets.push_back(ready_headset());
  auto warned = ready_headset();
  warned.headset_id = "sim-02";
  warned.battery = 10;
  // These three headsets are ready, low on battery, and stale on media. With the cartridge missing
  // Ocean, the 12 s cue is also skipped.
  input.headsets.push_back(warned);
  auto blocked = ready_headset();
  blocked.headset_id = "sim-03";
  blocked.label = "<b>Back</b>";
  blocked.inventory = inventory_with("EN", 1000, std::string(64, 'c'));
  input.headsets.push_back(blocked);
  input.scent.cartridge = {{"01", "Pine"}};

  const json answer = run_preflight(input, NOW).to_json();
  EXPECT_EQ(answer["verdict"], "blocked");
  EXPECT_EQ(answer["counts"],
            (json{{"headsets", 3}, {"ready", 1}, {"warning", 1}, {"blocked", 1}, {"cues", 2},
                  {"cues_skipped", 1}}));
  // The label comes back exactly as given, markup included, and the headsets stay in input order.
  EXPECT_EQ(answer["headsets"][2]["label"], "<b>Back</b>");
  EXPECT_EQ(answer["headsets"][2]["reasons"][0]["code"], "media_stale");
  EXPECT_EQ(answer["scent"]["skipped_cues"], (json::array({{{"time_s", 12.0}, {"scent", "Ocean"}}})));

  // Warnings only: the overall verdict is a warning.
  input.headsets.pop_back();
  EXPECT_EQ(run_preflight(input, NOW).verdict, Verdict::warning);
  input.headsets.pop_back();
  input.scent.cartridge = {{"01", "Pine"}, {"02", "Ocean"}};
  EXPECT_EQ(run_preflight(input, NOW).verdict, Verdict::ready);

  // Nobody connected: the show would be scent only.
  input.headsets.clear();
  const auto empty = run_preflight(input, NOW);
  EXPECT_EQ(empty.verdict, Verdict::warning);
  EXPECT_EQ(codes(empty.findings), std::vector<std::string>{"no_headsets"});
}

}  // namespace
}  // namespace olv::playback
