// Reconciliation of a headset's desired union against its reported inventory, catalogue statuses
// derived from it, removal impact and cleanup intents.
#include "catalogues/reconciliation.hpp"

#include <gtest/gtest.h>

#include "catalogue_test_support.hpp"

namespace olv::catalogues {
namespace {

using test::make_clip;

// Decimal gigabyte, so 2 * GB and 3 * GB below are exact byte counts that can be compared directly
// with the storage figures.
constexpr std::uint64_t GB = 1000000000ull;
// CLIP_A and CLIP_B are in the index built by library(). GONE never is, so any asset keyed by it
// reconciles as absent from the library (not_in_library in a reconciliation, clip_missing in a
// catalogue row).
const std::string CLIP_A = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string CLIP_B = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string GONE = "cccccccc-0000-4000-8000-000000000003";
// Two distinct fingerprints of equal length. Whether a case uses SHA1 or SHA2 is the only thing
// that makes a sha comparison differ.
const std::string SHA1 = std::string(64, '1');
const std::string SHA2 = std::string(64, '2');

// The runtime filename is the language plus ".mp4", so "EN" gives "EN.mp4". The state defaults to
// "installed", so "downloading", "verified" or "partial" must be passed explicitly.
InventoryAsset installed(const std::string& clip_id, const std::string& language,
                         std::optional<std::uint64_t> size, std::optional<std::string> sha,
                         std::string state = "installed") {
  return {clip_id, language, language + ".mp4", size, std::move(sha), std::move(state)};
}

// Assets are keyed by asset_key_str of their clip and language, so a second asset with the same
// pair replaces the first. reported_at defaults to 50.
InventoryReport inventory_of(std::vector<InventoryAsset> assets, double reported_at = 50) {
  InventoryReport report;
  report.reported_at = reported_at;
  for (auto& asset : assets)
    report.assets[asset_key_str({asset.clip_id, asset.language})] = std::move(asset);
  return report;
}

// The third field is the available flag, false for clips the library lacks. The "film.mp4" name is
// not what rows report as runtime_filename: the sort test expects "EN.mp4" even when nothing is
// installed.
DesiredAsset desired(const std::string& clip_id, const std::string& language,
                     std::optional<std::uint64_t> size, std::optional<std::string> sha,
                     bool available = true) {
  return {clip_id, language, available, "film.mp4", size, std::move(sha), {"cat"}};
}

// Keyed by asset.key(). emplace keeps the first of any duplicate key, so a later duplicate is
// dropped.
std::map<AssetKey, DesiredAsset> desired_map(std::vector<DesiredAsset> assets) {
  std::map<AssetKey, DesiredAsset> out;
  for (auto& asset : assets) out.emplace(asset.key(), std::move(asset));
  return out;
}

// CLIP_A is number 1 "Forest" with EN and FR. CLIP_B has no number, is named "Beach" and has only
// EN. The tests expect the labels "#1 Forest" and "Beach" from these.
LibraryIndex library() {
  return LibraryIndex({make_clip(CLIP_A, 1, "Forest",
                                 {{"EN", "a-en.mp4", 100, SHA1}, {"FR", "a-fr.mkv", 200, SHA2}}),
                       make_clip(CLIP_B, std::nullopt, "Beach", {{"EN", "b-en.mp4", 300, SHA1}})});
}

// Flattens rows to their key strings so that list contents compare as a vector. The update test
// shows the text is the clip id, a slash and the language.
std::vector<std::string> keys_of(const std::vector<DesiredRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(asset_key_str(row.key()));
  return out;
}

// The inventory pointer is null, so nothing can be compared and no list but unavailable is filled.
// The CLIP_A/EN cleanup intent still yields no pending_removal. The final false argument shows up
// as "connected": false in the JSON.
TEST(Reconcile, WithoutInventoryNothingIsInstalledOrCurrentButUnavailableAssetsShow) {
  auto wanted = desired_map(
      {desired(CLIP_A, "EN", 100, SHA1), desired(GONE, "DE", std::nullopt, std::nullopt, false)});
  // Fields are reported_at, total and free. The storage test shows used is derived as total minus
  // free.
  StorageReport storage{10, 1000, 900};
  auto rec = reconcile(wanted, nullptr, &storage, {{CLIP_A, "EN"}}, library(), false);
  EXPECT_EQ(rec.status, "inventory_unknown");
  EXPECT_FALSE(rec.inventory_known);
  EXPECT_TRUE(rec.needs_attention);
  EXPECT_TRUE(rec.to_add.empty() && rec.to_update.empty() && rec.current.empty());
  EXPECT_TRUE(rec.no_longer_required.empty() && rec.pending_removal.empty());
  ASSERT_EQ(rec.unavailable.size(), 1u);
  EXPECT_EQ(rec.unavailable[0].reason, "not_in_library");
  EXPECT_EQ(rec.unavailable[0].label, GONE);  // a missing clip is shown by its id
  EXPECT_EQ(rec.unavailable[0].display_name, std::nullopt);
  EXPECT_EQ(rec.bytes_to_transfer, 0u);
  json j = rec.to_json();
  EXPECT_EQ(j["counts"]["installed"], 0);
  // desired counts both assets, the unavailable one included, while installed stays 0 without an
  // inventory.
  EXPECT_EQ(j["counts"]["desired"], 2);
  EXPECT_EQ(j["connected"], false);
  EXPECT_EQ(j["inventory_reported_at"], nullptr);
  EXPECT_FALSE(j.contains("builtin"));
}

// One desired asset against one inventory entry: which list, why, and by what comparison.
TEST(Reconcile, SortsEachDesiredAssetByTheAssetCurrentRule) {
  // list names the JSON array the single row must land in. reason and comparison are nullopt where
  // the row must carry no such key.
  struct Case {
    const char* name;
    DesiredAsset want;
    std::optional<InventoryAsset> have;
    std::string list;
    std::optional<std::string> reason;
    std::optional<std::string> comparison;
  };
  // The table spells out the rule. No entry, or an entry in a non-installed state, means to_add,
  // while "verified" counts as installed. When both sides carry a sha, it alone decides, whatever
  // the sizes. Size decides only when one side lacks a sha. With no common fingerprint, or none
  // recorded on the desired side, the row is to_update as unverifiable with comparison "none".
  const std::vector<Case> cases = {
      {"absent", desired(CLIP_A, "EN", 100, SHA1), std::nullopt, "to_add", "missing", {}},
      {"partial download",
       desired(CLIP_A, "EN", 100, SHA1),
       installed(CLIP_A, "EN", 100, SHA1, "downloading"),
       "to_add",
       "reported_downloading",
       {}},
      {"verified counts as installed",
       desired(CLIP_A, "EN", 100, SHA1),
       installed(CLIP_A, "EN", 100, SHA1, "verified"),
       "current",
       {},
       "sha256"},
      {"sha decides over equal sizes", desired(CLIP_A, "EN", 100, SHA1),
       installed(CLIP_A, "EN", 100, SHA2), "to_update", "fingerprint_mismatch", "sha256"},
      {"sha equal, sizes differ",
       desired(CLIP_A, "EN", 100, SHA1),
       installed(CLIP_A, "EN", 999, SHA1),
       "current",
       {},
       "sha256"},
      {"size when one side lacks sha",
       desired(CLIP_A, "EN", 100, SHA1),
       installed(CLIP_A, "EN", 100, std::nullopt),
       "current",
       {},
       "size"},
      {"size mismatch", desired(CLIP_A, "EN", 100, std::nullopt),
       installed(CLIP_A, "EN", 101, SHA1), "to_update", "fingerprint_mismatch", "size"},
      {"nothing comparable", desired(CLIP_A, "EN", 100, SHA1),
       installed(CLIP_A, "EN", std::nullopt, std::nullopt), "to_update", "unverifiable", "none"},
      {"no recorded fingerprint", desired(CLIP_A, "EN", std::nullopt, std::nullopt),
       installed(CLIP_A, "EN", 100, SHA1), "to_update", "unverifiable", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without an entry still gets an empty report rather than a null pointer, so the
    // inventory counts as known and the asset lands in to_add instead of inventory_unknown.
    auto inv =
        inventory_of(c.have ? std::vector<InventoryAsset>{*c.have} : std::vector<InventoryAsset>{});
    auto rec = reconcile(desired_map({c.want}), &inv, nullptr, {}, library());
    json j = rec.to_json();
    ASSERT_EQ(j[c.list].size(), 1u);
    const json& row = j[c.list][0];
    // value() with a null default turns an absent key into null, so one comparison checks both
    // that the key is present and what it holds.
    EXPECT_EQ(row.value("reason", json()), c.reason ? json(*c.reason) : json());
    EXPECT_EQ(row.value("comparison", json()), c.comparison ? json(*c.comparison) : json());
    // installed_sha256 is present exactly when a comparison was made. This includes the
    // nothing-comparable case, where the installed side has no sha at all.
    EXPECT_EQ(row.contains("installed_sha256"), c.comparison.has_value());
    // A single row outside current is enough to make the status needs_sync.
    EXPECT_EQ(rec.status, c.list == "current" ? "up_to_date" : "needs_sync");
    EXPECT_EQ(row["label"], "#1 Forest");
    EXPECT_EQ(row["runtime_filename"], "EN.mp4");
  }
}

TEST(Reconcile, UpdateToASmallerFileNeedsRoomForBothCopies) {
  // FR records no size, so it is counted in bytes_unknown_count instead of adding to
  // bytes_to_transfer.
  auto wanted = desired_map(
      {desired(CLIP_A, "EN", 2 * GB, SHA1), desired(CLIP_A, "FR", std::nullopt, std::nullopt)});
  auto inv = inventory_of({installed(CLIP_A, "EN", 3 * GB, SHA2)});
  // No total, only 2 GB free.
  StorageReport storage{20, std::nullopt, 2 * GB};
  auto rec = reconcile(wanted, &inv, &storage, {}, library());
  EXPECT_EQ(keys_of(rec.to_update), std::vector<std::string>{CLIP_A + "/EN"});
  EXPECT_EQ(keys_of(rec.to_add), std::vector<std::string>{CLIP_A + "/FR"});
  // Only the EN update's 2 GB is counted, since FR contributes no known size.
  EXPECT_EQ(rec.bytes_to_transfer, 2 * GB);
  EXPECT_EQ(rec.bytes_unknown_count, 1u);
  // growth is -1 GB (counted as 0), the old 3 GB file is the peak overhead
  EXPECT_EQ(rec.storage.required_free_bytes, 3 * GB);
  EXPECT_TRUE(rec.storage.known);  // free alone is enough
  EXPECT_EQ(rec.storage.total_bytes, std::nullopt);
  EXPECT_EQ(rec.storage.used_bytes, std::nullopt);
  // 3 GB required against 2 GB free, so the storage is insufficient.
  EXPECT_EQ(rec.storage.insufficient, true);
  EXPECT_EQ(rec.storage.reported_at, 20.0);
}

TEST(Reconcile, StorageWithoutFiguresIsUnknown) {
  // With neither total nor free there is nothing to judge by, so insufficient stays nullopt rather
  // than false.
  StorageReport storage{20, std::nullopt, std::nullopt};
  auto inv = inventory_of({});
  auto rec = reconcile({}, &inv, &storage, {}, library());
  EXPECT_FALSE(rec.storage.known);
  EXPECT_EQ(rec.storage.insufficient, std::nullopt);
  EXPECT_EQ(rec.storage.free_bytes, std::nullopt);
  // 1000 total and 400 free give 600 used. An empty desired set needs 0 bytes, so nothing is
  // insufficient, and a known empty inventory is up_to_date.
  StorageReport both{20, 1000, 400};
  auto rec2 = reconcile({}, &inv, &both, {}, library());
  EXPECT_EQ(rec2.storage.used_bytes, 600u);
  EXPECT_EQ(rec2.storage.insufficient, false);
  EXPECT_EQ(rec2.status, "up_to_date");
}

TEST(Reconcile, InstalledButUndesiredAssetsAndCleanupIntents) {
  auto wanted = desired_map({desired(CLIP_A, "EN", 100, SHA1)});
  // CLIP_A/EN is desired and current. CLIP_B/EN, GONE/DE (partial, no size) and CLIP_A/FR are
  // installed but undesired.
  auto inv = inventory_of({installed(CLIP_A, "EN", 100, SHA1), installed(CLIP_B, "EN", 300, SHA1),
                           installed(GONE, "DE", std::nullopt, std::nullopt, "partial"),
                           installed(CLIP_A, "FR", 200, SHA2)});
  // Intents exist for CLIP_B/EN and GONE/DE only, so just those two become pending removal.
  // CLIP_A/FR is undesired but has no intent.
  auto rec = reconcile(wanted, &inv, nullptr, {{CLIP_B, "EN"}, {GONE, "DE"}}, library());
  ASSERT_EQ(rec.no_longer_required.size(), 3u);  // every state is listed
  // The test relies on CLIP_A/FR, the lowest key, coming first.
  EXPECT_EQ(rec.no_longer_required[0].key(), (AssetKey{CLIP_A, "FR"}));
  EXPECT_FALSE(rec.no_longer_required[0].pending_removal);
  ASSERT_EQ(rec.pending_removal.size(), 2u);
  EXPECT_EQ(rec.pending_removal[0].label, "Beach");
  EXPECT_EQ(rec.pending_removal[1].state, "partial");
  // CLIP_B's 300 plus GONE's unknown size taken as 0. CLIP_A/FR's 200 does not count because it
  // has no intent.
  EXPECT_EQ(rec.storage.bytes_freed_by_removal, 300u);  // unknown size counts 0
  EXPECT_EQ(rec.storage.required_free_bytes, 0u);       // removals never reduce the need
  EXPECT_EQ(rec.status, "needs_sync");                  // nothing to add, still something to do
  // installed counts all four inventory entries, the partial one included.
  EXPECT_EQ(rec.counts_json()["installed"], 4);
}

// ---- catalogue statuses

struct StoreReconciliation : ::testing::Test {
  // Starts empty. add and assign write catalogues and assignments straight into it.
  CatalogueStore store;
  LibraryIndex lib = library();

  // Replaces any catalogue with the same id. The selection maps a clip id to its languages.
  void add(const std::string& id, const std::string& name, Selection clips) {
    store.catalogues[id] = Catalogue{id, name, std::move(clips)};
  }
  // Replaces the headset's whole list, keeping the order given.
  void assign(const std::string& headset, std::vector<std::string> ids) {
    store.assignments[headset] = std::move(ids);
  }
};

TEST_F(StoreReconciliation, CatalogueStatusesFollowTheReconciliation) {
  add("c1", "zoo", {{CLIP_A, {"EN"}}});
  add("c2", "Alpha", {{CLIP_A, {"EN", "FR"}}});
  // c3 pairs a clip the library lacks with an available one, so it needs attention whatever the
  // inventory says.
  add("c3", "beta", {{GONE, {"EN"}}, {CLIP_A, {"EN"}}});
  add("c4", "Empty", {});
  // "deleted" names no catalogue. Only the four existing catalogues get rows, so unknown ids are
  // skipped.
  assign("h1", {"c1", "c2", "c3", "c4", "deleted"});
  struct Case {
    const char* name;
    std::optional<InventoryReport> inventory;
    std::map<std::string, std::string> expected;  // name -> status
  };
  // Without an inventory, every catalogue is inventory_unknown except beta, whose missing clip
  // makes needs_attention win. Once EN is installed, zoo and the empty catalogue are up_to_date,
  // and Alpha still needs FR.
  const std::vector<Case> cases = {
      {"unknown inventory",
       std::nullopt,
       {{"zoo", "inventory_unknown"},
        {"Alpha", "inventory_unknown"},
        {"beta", "needs_attention"},
        {"Empty", "inventory_unknown"}}},
      {"EN current, FR missing",
       inventory_of({installed(CLIP_A, "EN", 100, SHA1)}),
       {{"zoo", "up_to_date"},
        {"Alpha", "needs_sync"},
        {"beta", "needs_attention"},
        {"Empty", "up_to_date"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One reconciliation of h1's desired union is computed, and every catalogue row is derived
    // from it.
    auto rec = reconcile(desired_assets(store, "h1", lib), c.inventory ? &*c.inventory : nullptr,
                         nullptr, {}, lib);
    auto rows = catalogue_statuses(store, "h1", lib, rec);
    std::vector<std::string> order;
    for (const auto& row : rows) {
      order.push_back(row.name);
      EXPECT_EQ(row.status, c.expected.at(row.name)) << row.name;
    }
    // Names sort without regard to case. Plain byte order would put "Empty" before "beta".
    EXPECT_EQ(order, (std::vector<std::string>{"Alpha", "beta", "Empty", "zoo"}));
    // Alpha holds EN and FR. Only EN is current once the inventory reports it.
    EXPECT_EQ(rows[0].asset_count, 2u);
    EXPECT_EQ(rows[0].current_count, c.inventory ? 1u : 0u);
    ASSERT_EQ(rows[1].issues.size(), 1u);
    // beta's single issue concerns GONE.
    EXPECT_EQ(rows[1].issues[0].reason, "clip_missing");
  }
  // A headset with no assignments yields no rows.
  EXPECT_TRUE(
      catalogue_statuses(store, "nobody", lib, reconcile({}, nullptr, nullptr, {}, lib)).empty());
}

// ---- removal impact and cleanup intents

TEST_F(StoreReconciliation, RemovalImpactKeepsWhatAnotherCatalogueStillRequires) {
  // Catalogue B and Another both require CLIP_A/EN, so h1 keeps that asset after losing a.
  // required_by lists the two names sorted, "Another" first.
  add("a", "Catalogue A", {{CLIP_A, {"EN", "FR"}}, {CLIP_B, {"EN"}}});
  add("b", "Catalogue B", {{CLIP_A, {"EN"}}});
  add("c", "Another", {{CLIP_A, {"EN"}}});
  assign("h1", {"a", "b", "c"});
  assign("h2", {"a"});
  assign("h3", {"a"});
  // A separate copy, so store keeps the old assignments. removal_impact compares the state before
  // with the state after.
  CatalogueStore after = store.copy();
  // h4 has no assignment, and unassigning from it must be harmless.
  unassign_catalogues(after, {"h1", "h2", "h3", "h4"}, {"a"});
  // h1 reports CLIP_A/FR as partial with 200 bytes, h2 reports CLIP_A/EN with no size, and h3 and
  // h4 report nothing.
  std::map<std::string, InventoryReport> inventories = {
      {"h1", inventory_of({installed(CLIP_A, "FR", 200, SHA2, "partial")})},
      {"h2", inventory_of({installed(CLIP_A, "EN", std::nullopt, SHA1)})}};

  // The candidates are everything catalogue a held: CLIP_A/EN, CLIP_A/FR and CLIP_B/EN. h1 appears
  // twice in the headset list.
  auto impact = removal_impact(store, after, store.catalogues.at("a").assets(),
                               {"h1", "h2", "h1", "h3", "h4"}, lib, inventories);
  ASSERT_EQ(impact.size(), 4u);  // h1 once, in first-seen order
  EXPECT_EQ(impact[0].headset_id, "h1");
  ASSERT_EQ(impact[0].kept.size(), 1u);
  EXPECT_EQ(impact[0].kept[0].required_by, (std::vector<std::string>{"Another", "Catalogue B"}));
  ASSERT_EQ(impact[0].removable.size(), 2u);
  EXPECT_EQ(impact[0].removable[0].installed, true);  // listed in any state
  EXPECT_EQ(impact[0].removable[0].installed_size_bytes, 200u);
  // h1 has an inventory without CLIP_B/EN, so that asset is proven absent (false) rather than
  // unknown.
  EXPECT_EQ(impact[0].removable[1].installed, false);
  // h2 had only catalogue a, so all three assets are removable. CLIP_A/EN comes first, installed
  // but with no known size.
  EXPECT_EQ(impact[1].removable.size(), 3u);
  EXPECT_EQ(impact[1].removable[0].installed, true);
  EXPECT_EQ(impact[1].removable[0].installed_size_bytes, std::nullopt);
  EXPECT_EQ(impact[2].removable[0].installed, std::nullopt);  // no inventory: may be installed
  EXPECT_TRUE(impact[3].removable.empty() && impact[3].kept.empty());  // never required it

  // "remove": intents for everything not proven absent.
  record_impact_intents(after, impact);
  // Intents go to every removable asset whose installed flag is not false. h1 gets only FR, h2
  // only EN, and h3, with no inventory, gets all three.
  EXPECT_EQ(after.cleanup_intents.at("h1"), (std::vector<AssetKey>{{CLIP_A, "FR"}}));
  EXPECT_EQ(after.cleanup_intents.at("h2"), (std::vector<AssetKey>{{CLIP_A, "EN"}}));
  EXPECT_EQ(after.cleanup_intents.at("h3").size(), 3u);
  // h4 had nothing removable, so it gets no map entry at all.
  EXPECT_FALSE(after.cleanup_intents.contains("h4"));
}

TEST_F(StoreReconciliation, CleanupIntentsAreSortedAndDroppedWhenRequiredAgain) {
  add("a", "A", {{CLIP_A, {"EN"}}, {GONE, {"DE"}}});
  // The test expects " en" and "fr" to be stored as "EN" and "FR", merged with the identical key
  // recorded next and sorted.
  record_cleanup_intents(store, "h1", {{CLIP_B, " en"}, {CLIP_A, "fr"}, {CLIP_A, "EN"}});
  // A second call adds to the earlier intents instead of replacing them, and an already held key
  // is not duplicated.
  record_cleanup_intents(store, "h1", {{CLIP_A, "FR"}});
  record_cleanup_intents(store, "h2", {{GONE, "DE"}});
  // An empty list creates no entry.
  record_cleanup_intents(store, "h3", {});
  EXPECT_EQ(store.cleanup_intents.at("h1"),
            (std::vector<AssetKey>{{CLIP_A, "EN"}, {CLIP_A, "FR"}, {CLIP_B, "EN"}}));
  EXPECT_FALSE(store.cleanup_intents.contains("h3"));

  EXPECT_TRUE(revalidate_cleanup_intents(store, lib).empty());  // nothing assigned yet
  assign("h1", {"a"});
  assign("h2", {"a"});  // requires GONE/DE again, though the library lacks it
  // Intents for assets that an assigned catalogue requires again are removed from the store and
  // returned per headset. Whether the library holds the clip makes no difference.
  auto dropped = revalidate_cleanup_intents(store, lib);
  EXPECT_EQ(dropped.at("h1"), (std::vector<AssetKey>{{CLIP_A, "EN"}}));
  EXPECT_EQ(dropped.at("h2"), (std::vector<AssetKey>{{GONE, "DE"}}));
  EXPECT_EQ(store.cleanup_intents.at("h1"),
            (std::vector<AssetKey>{{CLIP_A, "FR"}, {CLIP_B, "EN"}}));
  // h2's only intent was dropped, so its entry disappears instead of staying empty.
  EXPECT_FALSE(store.cleanup_intents.contains("h2"));

  // h1 held the last remaining entry, so the map ends up empty.
  clear_cleanup_intents(store, "h1");
  EXPECT_TRUE(store.cleanup_intents.empty());
}

}  // namespace
}  // namespace olv::catalogues
