// Sync plans built from a reconciliation, readiness, the commands to the player, and the player's
// sync report and charging flag.
#include "sync/sync_plan.hpp"

#include <gtest/gtest.h>

namespace olv::sync {
namespace {

using catalogues::DesiredRow;
using catalogues::InstalledRow;
using catalogues::Reconciliation;
using content::MalformedDataError;

// GB is decimal (10^9 bytes), so the storage cases read in whole gigabytes; for example, needing(6
// * GB, 5 * GB, 64 * GB) asks for 6,000,000,000 bytes with 5,000,000,000 free.
constexpr std::uint64_t GB = 1000000000ull;
// Every row built here shares this clip id, so rows differ only by language, and the plan and
// command entries can be told apart by language code.
const std::string CLIP = "aaaaaaaa-0000-4000-8000-000000000001";
// A 64-character hex string, the length of a SHA-256 digest. Every fingerprinted row uses this
// same value.
const std::string SHA = std::string(64, 'a');

// Size and fingerprint are optional so that a test can build a row the plan must skip. Passing an
// empty label makes the readiness warning fall back to the clip id.
DesiredRow row(const std::string& language, std::optional<std::uint64_t> size,
               std::optional<std::string> sha, std::string label = "#1 Forest") {
  DesiredRow r;
  r.clip_id = CLIP;
  r.language = language;
  r.label = std::move(label);
  r.display_name = "Forest";
  // The runtime name is the language plus ".mp4", for example "EN.mp4". This is the filename that
  // sync_start sends unless a test clears it.
  r.runtime_filename = language + ".mp4";
  r.size_bytes = size;
  r.sha256 = std::move(sha);
  // Every row is flagged available. The not_in_library skip is produced by placing the NL row in
  // rec.unavailable.
  r.available = true;
  return r;
}

// Given to build_headset_plan as its URL builder and called again in the assertions, so expected
// URLs come from the same function as the plan's.
std::string url_for(const std::string& clip, const std::string& lang, const std::string& sha) {
  return "http://studio/sync/assets/" + clip + "/" + lang + "/" + sha;
}

// A reconciliation with one asset to add of the given size, and storage figures.
Reconciliation needing(std::uint64_t size, std::optional<std::uint64_t> free,
                       std::optional<std::uint64_t> total) {
  Reconciliation rec;
  rec.inventory_known = true;
  rec.to_add = {row("EN", size, SHA)};
  // Storage counts as known when either figure is present. The "free unknown" case passes only a
  // total, so storage is known but free space is missing, and readiness gives storage_unknown.
  rec.storage.known = free || total;
  rec.storage.free_bytes = free;
  rec.storage.total_bytes = total;
  // The required free space equals the asset's size. With 4,500,000,000 needed and 5,000,000,000
  // free, 500,000,000 bytes remain, which triggers low_storage_margin. With 6,000,000,000 needed,
  // the case becomes an insufficient_storage blocker.
  rec.storage.required_free_bytes = size;
  return rec;
}

// Reduces readiness entries to their codes, so the expectations check both which entries appear
// and their order.
std::vector<std::string> codes(const std::vector<ReadinessEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.code);
  return out;
}

// Traces one reconciliation through the plan. EN (100 bytes) is added. FR has a SHA but no size
// and is skipped as no_fingerprint. DE (50 bytes) is updated. The unavailable NL row is skipped as
// not_in_library. The current ES row is left out. Both pending removals are sent.
TEST(SyncPlan, AddsThenUpdatesSkipsWhatCannotBeSentAndRemovesIntents) {
  Reconciliation rec;
  rec.inventory_known = true;
  rec.to_add = {row("EN", 100, SHA), row("FR", std::nullopt, SHA, "")};
  rec.to_update = {row("DE", 50, SHA)};
  // With no runtime filename, the plan falls back to the bare language code "DE" as the file name.
  rec.to_update[0].runtime_filename = "";
  rec.unavailable = {row("NL", std::nullopt, std::nullopt)};
  rec.current = {row("ES", 7, SHA)};
  // IT is installed with 30 bytes. PT is partial with no size. Both land in plan.remove, but only
  // IT's 30 bytes count toward bytes_to_free.
  rec.pending_removal = {
      InstalledRow{CLIP, "IT", "#1 Forest", "IT.mp4", 30, SHA, "installed", true},
      InstalledRow{CLIP, "PT", "#1 Forest", {}, {}, {}, "partial", true}};

  SyncPlan plan = build_headset_plan(rec, url_for);
  ASSERT_EQ(plan.assets.size(), 2u);
  EXPECT_EQ(plan.assets[0].action, "add");
  EXPECT_EQ(plan.assets[0].url, url_for(CLIP, "EN", SHA));
  EXPECT_EQ(plan.assets[1].action, "update");
  EXPECT_EQ(plan.assets[1].filename, "DE");  // no runtime name: the bare code
  // 150 is EN's 100 plus DE's 50. The skipped FR row adds nothing.
  EXPECT_EQ(plan.bytes_to_transfer, 150u);
  EXPECT_EQ(plan.bytes_to_free, 30u);
  ASSERT_EQ(plan.skipped.size(), 2u);
  // Skipped rows keep the order of their source lists: the to_add FR row comes before the
  // unavailable NL row.
  EXPECT_EQ(plan.skipped[0].reason, "no_fingerprint");
  EXPECT_EQ(plan.skipped[1].reason, "not_in_library");
  EXPECT_EQ(plan.skipped[1].message,
            "referenced by a catalogue but missing from the Media Library");
  ASSERT_EQ(plan.remove.size(), 2u);

  // The command lists adds before updates, each with keys in a fixed order: clip_id, language,
  // filename, size_bytes, sha256, url. Removal entries carry only clip_id and language.
  Command start = sync_start_command("s-1", plan);
  EXPECT_EQ(start.dump(),
            R"({"command":"sync_start","sync_id":"s-1","assets":[{"clip_id":")" + CLIP +
                R"(","language":"EN","filename":"EN.mp4","size_bytes":100,"sha256":")" + SHA +
                R"(","url":")" + url_for(CLIP, "EN", SHA) + R"("},{"clip_id":")" + CLIP +
                R"(","language":"DE","filename":"DE","size_bytes":50,"sha256":")" + SHA +
                R"(","url":")" + url_for(CLIP, "DE", SHA) + R"("}],"remove":[{"clip_id":")" + CLIP +
                R"(","language":"IT"},{"clip_id":")" + CLIP + R"(","language":"PT"}]})");
  EXPECT_EQ(sync_cancel_command("s-1").dump(), R"({"command":"sync_cancel","sync_id":"s-1"})");
  // display_name appears in the plan's JSON but not in the sync_start command checked above.
  EXPECT_EQ(plan.to_json()["assets"][0]["display_name"], "Forest");

  // The skipped FR row has no label, so the warning names the clip id.
  Readiness r = assess_readiness(rec, plan, true, 80, false, std::nullopt);
  // This reconciliation set no storage figures, so storage_unknown comes first, followed by one
  // warning per skipped row in plan order. Battery 80 while not charging adds nothing.
  EXPECT_EQ(codes(r.warnings),
            (std::vector<std::string>{"storage_unknown", "skipped_no_fingerprint",
                                      "skipped_not_in_library"}));
  // The message format is the label (here the clip id, since FR has no label), an en dash, the
  // language, then advice that names both the SHA-256 and the size.
  EXPECT_EQ(r.warnings[1].message,
            CLIP +
                " \u2013 FR: no SHA-256/size recorded - analyze or relink this Headset Media "
                "in the Media Library");
  // Warnings alone leave the plan ready.
  EXPECT_TRUE(r.ready);
}

// A reconciliation with only current rows gives an empty plan. That is nothing_to_do and never
// ready. Battery 5 while charging adds only "charging", with no very_low_battery_charging entry,
// and the unknown storage raises no warning.
TEST(Readiness, NothingToDoIsNeverReadyAndShowsNoBatteryEntries) {
  Reconciliation rec;
  rec.inventory_known = true;
  rec.current = {row("EN", 100, SHA)};
  SyncPlan plan = build_headset_plan(rec, url_for);
  EXPECT_TRUE(plan.empty());
  Readiness r = assess_readiness(rec, plan, true, 5, true, std::nullopt);
  EXPECT_TRUE(r.nothing_to_do);
  EXPECT_FALSE(r.ready);
  EXPECT_TRUE(r.blockers.empty() && r.warnings.empty());
  EXPECT_EQ(codes(r.info), std::vector<std::string>{"charging"});
  // The reported battery level is still returned when there is nothing to do.
  EXPECT_EQ(r.battery, 5);
}

TEST(Readiness, BlockersStorageAndBattery) {
  struct Case {
    const char* name;
    Reconciliation rec;
    bool connected;
    // Battery is held as JSON so cases can pass a fraction, text or a boolean. Text and booleans
    // give battery_unknown info rather than an error.
    json battery;
    // nullopt means charging is unknown. As the 20.9 case shows, an unknown charging state is
    // treated like not charging and still yields low_battery.
    std::optional<bool> charging;
    std::optional<SyncState> job_state;
    std::vector<std::string> blockers, warnings, info;
  };
  // Only inventory_known is cleared here. Storage stays ample, so inventory_unknown is the sole
  // storage-side blocker in that case.
  Reconciliation unknown_inventory = needing(GB, 100 * GB, 200 * GB);
  unknown_inventory.inventory_known = false;
  // Queued and transferring jobs block as sync_in_progress, while a complete job does not. Battery
  // 15 or 20.9 warns when not charging. When charging, 15 gives only "charging", and 8 adds
  // very_low_battery_charging before it.
  const std::vector<Case> cases = {
      {"all clear", needing(GB, 100 * GB, 200 * GB), true, 80, false, {}, {}, {}, {}},
      {"offline, unknown, busy",
       unknown_inventory,
       false,
       80,
       false,
       SyncState::transferring,
       {"not_connected", "inventory_unknown", "sync_in_progress"},
       {},
       {}},
      {"queued job blocks",
       needing(GB, 100 * GB, 200 * GB),
       true,
       80,
       false,
       SyncState::queued,
       {"sync_in_progress"},
       {},
       {}},
      {"finished job does not",
       needing(GB, 100 * GB, 200 * GB),
       true,
       80,
       false,
       SyncState::complete,
       {},
       {},
       {}},
      {"low margin",
       needing(4500000000ull, 5 * GB, 64 * GB),
       true,
       80,
       false,
       {},
       {},
       {"low_storage_margin"},
       {}},
      {"insufficient",
       needing(6 * GB, 5 * GB, 64 * GB),
       true,
       80,
       false,
       {},
       {"insufficient_storage"},
       {},
       {}},
      {"free unknown",
       needing(GB, std::nullopt, 64 * GB),
       true,
       80,
       false,
       {},
       {},
       {"storage_unknown"},
       {}},
      {"low battery",
       needing(GB, 100 * GB, 200 * GB),
       true,
       15,
       false,
       {},
       {},
       {"low_battery"},
       {}},
      {"low battery, charging unknown",
       needing(GB, 100 * GB, 200 * GB),
       true,
       20.9,
       std::nullopt,
       {},
       {},
       {"low_battery"},
       {}},
      {"low battery charging",
       needing(GB, 100 * GB, 200 * GB),
       true,
       15,
       true,
       {},
       {},
       {},
       {"charging"}},
      {"very low charging",
       needing(GB, 100 * GB, 200 * GB),
       true,
       8,
       true,
       {},
       {},
       {},
       {"very_low_battery_charging", "charging"}},
      {"battery as text",
       needing(GB, 100 * GB, 200 * GB),
       true,
       "80",
       false,
       {},
       {},
       {},
       {"battery_unknown"}},
      {"battery as boolean",
       needing(GB, 100 * GB, 200 * GB),
       true,
       true,
       false,
       {},
       {},
       {},
       {"battery_unknown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its plan from its own reconciliation, so that case's storage figures feed
    // both the plan and the readiness check.
    SyncPlan plan = build_headset_plan(c.rec, url_for);
    Readiness r = assess_readiness(c.rec, plan, c.connected, c.battery, c.charging, c.job_state);
    EXPECT_EQ(codes(r.blockers), c.blockers);
    EXPECT_EQ(codes(r.warnings), c.warnings);
    EXPECT_EQ(codes(r.info), c.info);
    // ready is true exactly when there are no blockers. Warnings and info never change it in any
    // of these cases.
    EXPECT_EQ(r.ready, c.blockers.empty());
  }
}

TEST(Readiness, MessagesCarryGroupedNumbersAndTheTruncatedPercentage) {
  Readiness margin = assess_readiness(
      needing(4500000000ull, 5 * GB, 64 * GB),
      build_headset_plan(needing(4500000000ull, 5 * GB, 64 * GB), url_for), true, 55.9, false, {});
  // 55.9 becomes 55: the percentage is truncated, not rounded.
  EXPECT_EQ(margin.battery, 55);
  // 5,000,000,000 free minus 4,500,000,000 needed leaves 500,000,000, printed with thousands
  // separators.
  EXPECT_EQ(margin.warnings.at(0).message,
            "Low free-space margin after sync (about 500,000,000 bytes left)");
  auto short_rec = needing(6 * GB, 5 * GB, 64 * GB);
  Readiness full =
      assess_readiness(short_rec, build_headset_plan(short_rec, url_for), true, 15, false, {});
  // The shortfall is a blocker, so the low-battery entry is the first warning rather than being
  // displaced by storage.
  EXPECT_EQ(full.blockers.at(0).message,
            "Insufficient storage: needs 6,000,000,000 bytes free, 5,000,000,000 available");
  EXPECT_EQ(full.warnings.at(0).message,
            "Battery 15% and not charging - plug the headset in before a long transfer");
  EXPECT_EQ(full.to_json()["battery"], 15);
  // No separator is added below 1,000; the first comma appears at four digits.
  EXPECT_EQ(group_thousands(0), "0");
  EXPECT_EQ(group_thousands(999), "999");
  EXPECT_EQ(group_thousands(1000), "1,000");
}

// This report exercises several normalisations. State is trimmed and lowercased. Language is
// trimmed and uppercased. A non-string filename becomes nullopt. An object error is kept as
// compact JSON text. A null rate stays null, and the unknown "unexpected" key is dropped.
TEST(SyncReport, NormalisesAValidReport) {
  SyncReport r = parse_sync_report(
      {{"state", " Transferring "},
       {"sync_id", "s-1"},
       {"current_asset", {{"clip_id", CLIP}, {"language", " en"}, {"filename", 3}}},
       {"bytes_received", 10},
       {"rate_bps", nullptr},
       {"error", {{"code", 5}}},
       {"unexpected", true}});
  EXPECT_EQ(r.state, SyncState::transferring);
  EXPECT_EQ(r.current_asset->language, "EN");
  EXPECT_EQ(r.current_asset->filename, std::nullopt);
  EXPECT_EQ(r.error, R"({"code":5})");
  json j = r.to_json();
  // to_json emits a fixed set of 11 keys, whatever the input held. A missing current_asset comes
  // out as null, as the last line checks.
  EXPECT_EQ(j.size(), 11u);
  EXPECT_EQ(j["bytes_received"], 10);
  EXPECT_EQ(j["rate_bps"], nullptr);
  EXPECT_EQ(parse_sync_report({{"state", "idle"}}).to_json()["current_asset"], nullptr);
}

TEST(SyncReport, WholeNumbersWrittenAsFloatsAreCounts) {
  // Floats with no fractional part are taken as counts, while 2.5 is refused as malformed.
  const SyncReport r = parse_sync_report(
      {{"state", "complete"}, {"bytes_received", 3.0}, {"completed_assets", 2.0}});
  EXPECT_EQ(r.bytes_received, 3u);
  EXPECT_EQ(r.completed_assets, 2u);
  EXPECT_THROW(parse_sync_report({{"state", "complete"}, {"bytes_received", 2.5}}),
               content::MalformedDataError);
}

// Each payload holds at least one bad field, and only the first check to fail is reported, with an
// exact message. The last case shows bytes_received is checked before retries.
TEST(SyncReport, RejectsTheFirstProblem) {
  const std::string state_message =
      "sync 'state' must be one of idle, preparing, transferring, verifying, waiting, complete, "
      "failed, cancelled";
  struct Case {
    json payload;
    std::string message;
  };
  const std::vector<Case> cases = {
      {json::array(), "sync report must be an object"},
      {json::object(), state_message},
      {{{"state", "done"}}, state_message},
      {{{"state", 1}}, state_message},
      {{{"state", "idle"}, {"sync_id", 7}}, "sync 'sync_id' must be a string or null"},
      {{{"state", "idle"}, {"current_asset", "x"}},
       "sync 'current_asset' must be an object with clip_id/language"},
      {{{"state", "idle"}, {"current_asset", {{"clip_id", " "}, {"language", "EN"}}}},
       "sync 'current_asset' must be an object with clip_id/language"},
      {{{"state", "idle"}, {"current_asset", {{"clip_id", CLIP}}}},
       "language code must be a non-empty string"},
      {{{"state", "idle"}, {"rate_bps", 1.5}},
       "sync 'rate_bps' must be a non-negative integer or null"},
      {{{"state", "idle"}, {"bytes_total", -1}},
       "sync 'bytes_total' must be a non-negative integer or null"},
      {{{"state", "idle"}, {"errors", true}},
       "sync 'errors' must be a non-negative integer or null"},
      // bytes_received is checked before retries
      {{{"state", "idle"}, {"retries", "x"}, {"bytes_received", "y"}},
       "sync 'bytes_received' must be a non-negative integer or null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    try {
      // Reaching the next line means a bad payload was accepted, which fails the test. Only
      // MalformedDataError is caught, so any other exception escapes and fails the test.
      parse_sync_report(c.payload);
      ADD_FAILURE() << "accepted";
    } catch (const MalformedDataError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace olv::sync
