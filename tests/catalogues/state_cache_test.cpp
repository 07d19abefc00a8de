// The headset overview and the sync preview keep the store, the library and each headset's state
// entry between reads.  After every kind of change (a report, an assignment, a catalogue, the
// store written by another writer, a clip document, a label) the kept answer must be, byte for
// byte, the answer computed afresh from the documents and the live records.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include "catalogue_test_support.hpp"
#include "catalogues/catalogue_service.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "library/cms_library.hpp"
#include "library/library_scan_cache.hpp"
#include "sync/sync_preview.hpp"

namespace olv::catalogues {
namespace {

namespace fs = std::filesystem;
using test::make_clip;

const std::string CLIP_A = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string CLIP_B = "bbbbbbbb-0000-4000-8000-000000000002";
// CLIP_C has no clip document at first. It appears only in h1's inventory and cleanup intent until
// a change saves one.
const std::string CLIP_C = "cccccccc-0000-4000-8000-000000000003";
const std::string SHA_1 = std::string(64, '1');
const std::string SHA_2 = std::string(64, '2');

// Two clip documents and a store file are written to a temporary folder. h1 and h2 are live, while
// h3 exists only through its assignment and a saved label. The service reads the same files and
// the fixture's live map.
class StateCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(clips_dir);
    save_clip(
        make_clip(CLIP_A, 1, "Forest", {{"EN", "a.mp4", 100, SHA_1}, {"FR", "a.mkv", 200, SHA_1}}));
    save_clip(make_clip(CLIP_B, 2, "Beach", {{"EN", "b.mp4", 300, SHA_1}}));
    const LibraryIndex library(library::scan_media_library(clips_dir));
    CatalogueStore store;
    store.catalogues["c1"] = {"c1", "Main", {{CLIP_A, {"EN", "FR"}}}};
    store.catalogues["c2"] = {"c2", "Extra", {{CLIP_B, {"EN"}}}};
    store.assignments["h1"] = {"c1", "c2"};
    store.assignments["h2"] = {"c1"};
    store.assignments["h3"] = {"c2"};
    // No catalogue requires CLIP_C/EN, so this intent survives revalidation.
    store.cleanup_intents["h1"] = {{CLIP_C, "EN"}};
    save_catalogue_store(store_path, store);

    HeadsetLive h1;
    h1.connected = true;
    h1.battery = 80;
    h1.charging = false;
    h1.label = "Front";
    InventoryReport inventory;
    inventory.reported_at = 10;
    inventory.assets[CLIP_A + "/EN"] = {CLIP_A, "EN", "EN.mp4", 100, SHA_1, "installed"};
    // CLIP_C/EN is installed but undesired, with no sha.
    inventory.assets[CLIP_C + "/EN"] = {CLIP_C, "EN", "EN.mp4", 7, std::nullopt, "installed"};
    h1.inventory = std::make_shared<const InventoryReport>(inventory);
    h1.storage = StorageReport{10, 10000, 5000};
    // Every change of a report bumps reports_version from the shared counter, as replace_inventory
    // and the storage change below do too.
    h1.reports_version = ++reports;
    live["h1"] = h1;
    // h2 is connected but has reported neither inventory nor storage.
    HeadsetLive h2;
    h2.connected = true;
    live["h2"] = h2;
    saved_labels = {{"h3", "Back"}};

    CatalogueServiceDeps deps;
    deps.store_path = store_path;
    deps.clips_dir = clips_dir;
    deps.locks = &locks;
    // The callback reads the fixture's live map and labels at call time, so edits made by a test
    // reach the service without any notification. A non-null list only filters the ids.
    deps.directory = [this](const std::vector<std::string>* only) { return directory(only); };
    // The fixed 1000 matches the time the fresh answers and preview() pass, so both sides compute
    // at the same instant.
    deps.clock = [] { return 1000.0; };
    service = std::make_unique<CatalogueService>(std::move(deps));
    // The sync progress is read with each answer, from the entry the answer shows.
    service->set_latest_sync(latest_sync);
  }

  // Each clip is stored as <clip id>.ovm in the clips folder, the name the delete and
  // broken-document changes rely on.
  void save_clip(const content::MediaClip& clip) {
    content::save_media(clips_dir / (clip.clip_id + ".ovm"), clip);
  }
  // Reads the file on each call, so the fresh answers also see a store written around the service.
  CatalogueStore stored() const { return load_catalogue_store(store_path); }

  // Saved labels are copied whole even when only a few live records are asked for.
  HeadsetDirectory directory(const std::vector<std::string>* only) const {
    HeadsetDirectory out;
    for (const auto& [id, record] : live)
      if (!only || std::find(only->begin(), only->end(), id) != only->end()) out.live[id] = record;
    out.saved_labels = saved_labels;
    return out;
  }
  // Copies the current report, or starts empty, applies fn and publishes a new shared pointer.
  // Anyone holding the old pointer keeps seeing the old report unchanged.
  void replace_inventory(const std::string& id, const std::function<void(InventoryReport&)>& fn) {
    InventoryReport next = live[id].inventory ? *live[id].inventory : InventoryReport{};
    fn(next);
    live[id].inventory = std::make_shared<const InventoryReport>(next);
    live[id].reports_version = ++reports;
  }

  // ---- the answers computed afresh, as every request computed them before they were kept
  HeadsetStateEntry fresh_entry(const std::string& id, const CatalogueStore& store,
                                const LibraryIndex& library, const HeadsetDirectory& headsets) {
    auto entry = build_headset_state(id, headsets, store, library, nullptr);
    const HeadsetLive* record = headsets.find(id);
    // The sync value comes from the same lookup the service uses, fed the entry just built and the
    // live inventory.
    entry.sync = latest_sync(id, entry, record ? record->inventory.get() : nullptr, 1000.0);
    return entry;
  }
  // The ids are the union of live and assigned headsets, so h3 (assigned only) and h4 (added by a
  // later change) both appear.
  std::string fresh_overview() {
    const CatalogueStore store = stored();
    const LibraryIndex library(library::scan_media_library(clips_dir));
    const HeadsetDirectory headsets = directory(nullptr);
    std::set<std::string> ids;
    for (const auto& [id, record] : headsets.live) ids.insert(id);
    for (const auto& [id, catalogues] : store.assignments) ids.insert(id);
    return overview_text(ids, StateEntryOf([&](const std::string& id) {
                           return fresh_entry(id, store, library, headsets);
                         }));
  }
  std::string fresh_preview(const std::vector<std::string>& ids) {
    CatalogueStore store = stored();
    const LibraryIndex library(library::scan_media_library(clips_dir));
    // Revalidation runs on this copy before the entries are built, so an intent required again is
    // dropped from the preview's answer.
    revalidate_cleanup_intents(store, library);
    const HeadsetDirectory headsets = directory(&ids);
    return sync::preview_text(ids, StateEntryOf([&](const std::string& id) {
                                return fresh_entry(id, store, library, headsets);
                              }));
  }
  std::string preview(const std::vector<std::string>& ids) {
    return sync::preview_text(ids, service->preview_states(ids, 1000.0));
  }

  test::TempFolder tmp;
  fs::path clips_dir = tmp.path() / "clips";
  fs::path store_path = tmp.path() / "config" / "catalogues.json";
  content::DocumentLocks locks;
  std::map<std::string, HeadsetLive> live;
  std::map<std::string, std::string> saved_labels;
  std::uint64_t reports = 0;
  // Null for every headset but h1. For h1 the value depends on the entry's to_add count and on
  // whether an inventory was passed, so a stale entry or report would change the text.
  LatestSyncLookup latest_sync = [](const std::string& id, const HeadsetStateEntry& entry,
                                    const InventoryReport* inventory, double) -> json {
    if (id != "h1") return nullptr;
    return {{"to_add", entry.reconciliation.to_add.size()}, {"inventory", inventory != nullptr}};
  };
  std::unique_ptr<CatalogueService> service;
};

TEST_F(StateCacheTest, KeptAnswersAreTheFreshAnswersAfterEveryKindOfChange) {
  // Out of order, and it includes an id no record or assignment knows.
  const std::vector<std::string> selection = {"h3", "h1", "h2", "never-seen"};
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  // Each change is chosen to alter at least one answer. For example, the repeated inventory
  // differs only in reported_at, 20 then 30.
  const std::vector<Change> changes = {
      {"inventory report",
       [&] {
         replace_inventory("h1", [](InventoryReport& r) {
           r.reported_at = 20;
           r.assets[CLIP_A + "/FR"] = {CLIP_A, "FR", "FR.mkv", 200, SHA_1, "installed"};
         });
       }},
      {"the same inventory reported again, later",
       [&] { replace_inventory("h1", [](InventoryReport& r) { r.reported_at = 30; }); }},
      {"storage report",
       [&] {
         // Only 10 bytes free, published as a new report through the version bump.
         live["h1"].storage = StorageReport{40, 10000, 10};
         live["h1"].reports_version = ++reports;
       }},
      {"first inventory of a headset",
       [&] { replace_inventory("h2", [](InventoryReport& r) { r.reported_at = 41; }); }},
      {"battery and charging",
       [&] {
         // Live fields change here without a version bump, so the kept answers must notice more
         // than new reports.
         live["h1"].battery = 12.5;
         live["h1"].charging = true;
       }},
      {"disconnection", [&] { live["h2"].connected = false; }},
      {"assignment change",
       [&] {
         service->update_assignments({{"headset_ids", {"h2"}}, {"add", {"c2"}}});
       }},
      {"unassignment with cleanup",
       [&] {
         // Unassigning with cleanup "remove" records intents through the service.
         service->update_assignments(
             {{"headset_ids", {"h1"}}, {"remove", {"c1"}}, {"cleanup", "remove"}});
       }},
      {"catalogue edit",
       [&] {
         service->save_catalogue("c2", {{"clips", {{CLIP_B, {"EN"}}, {CLIP_A, {"EN"}}}}});
       }},
      {"catalogue rename",
       [&] {
         service->save_catalogue("c2", {{"name", "Extras"}});
       }},
      {"store written by another writer",
       [&] {
         // Written straight to the file, around the service, which must still notice.
         CatalogueStore store = stored();
         store.catalogues["c3"] = {"c3", "Imported", {{CLIP_B, {"EN"}}}};
         store.assignments["h4"] = {"c3"};
         save_catalogue_store(store_path, store);
       }},
      {"intents changed, one of them required again (the preview drops it)",
       [&] {
         CatalogueStore store = stored();
         store.cleanup_intents.erase("h1");
         store.cleanup_intents["h2"] = {{CLIP_B, "EN"}};
         save_catalogue_store(store_path, store);
       }},
      {"clip document saved, same size",
       [&] {
         // SHA_2 has the same length as SHA_1, so the document's size is likely unchanged and only
         // its content tells.
         save_clip(make_clip(CLIP_B, 2, "Beach", {{"EN", "b.mp4", 300, SHA_2}}));
       }},
      {"clip document saved, renamed",
       [&] {
         save_clip(make_clip(CLIP_A, 1, "Forest walk",
                             {{"EN", "a.mp4", 100, SHA_1}, {"FR", "a.mkv", 200, SHA_1}}));
       }},
      {"clip document added",
       [&] {
         save_clip(make_clip(CLIP_C, 3, "Old", {{"EN", "c.mp4", 7, SHA_1}}));
       }},
      {"clip document deleted", [&] { fs::remove(clips_dir / (CLIP_B + ".ovm")); }},
      {"clip document broken",
       [&] { test::write_bytes(clips_dir / (CLIP_A + ".ovm"), "{not json"); }},
      {"live label", [&] { live["h1"].label = "Front \"left\""; }},
      {"saved label of a headset not live", [&] { saved_labels["h3"] = "Back row"; }},
  };
  std::string overview_before = service->overview_text();
  std::string preview_before = preview(selection);
  EXPECT_EQ(overview_before, fresh_overview());
  EXPECT_EQ(preview_before, fresh_preview(selection));
  for (const auto& change : changes) {
    change.apply();
    const std::string overview = service->overview_text();
    const std::string previewed = preview(selection);
    EXPECT_EQ(overview, fresh_overview()) << change.what;
    EXPECT_EQ(previewed, fresh_preview(selection)) << change.what;
    // Every change shows in one answer at least, so none of the steps above is idle.
    EXPECT_TRUE(overview != overview_before || previewed != preview_before) << change.what;
    // A second read with nothing changed must return the same text.
    EXPECT_EQ(service->overview_text(), overview) << change.what << " (read again)";
    overview_before = overview;
    preview_before = previewed;
  }
}

TEST_F(StateCacheTest, AnUnreadableStoreAnswers500AndAFixedOneIsReadAgain) {
  const std::string good = test::read_bytes(store_path);
  const std::string kept = service->overview_text();
  // Valid JSON of the wrong shape: catalogues is a number.
  test::write_bytes(store_path, "{\"schema_version\": 1, \"catalogues\": 3}");
  std::string expected;
  // The expected message is taken from load_store_or_500 itself, so the service must fail with
  // exactly that text.
  try {
    load_store_or_500(store_path);
  } catch (const core::Error& e) {
    expected = e.what();
  }
  ASSERT_FALSE(expected.empty());
  // Read twice: the second read must fail the same way rather than fall back to a kept answer.
  for (int read = 0; read < 2; ++read) {
    try {
      service->overview_text();
      ADD_FAILURE() << "an unreadable store answered";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::Unavailable);
      EXPECT_EQ(std::string(e.what()), expected);
    }
    EXPECT_THROW(preview({"h1"}), core::Error);
  }
  test::write_bytes(store_path, good);
  // Restoring the earlier bytes gives back the earlier text.
  EXPECT_EQ(service->overview_text(), kept);
  fs::remove(store_path);  // no store at all: nothing assigned
  EXPECT_EQ(service->overview_text(), fresh_overview());
}

// The library as a kept scan: a file rewritten within the same instant, or one trusted by its
// identity, is still read again; an unchanged folder keeps its version.
TEST(LibraryScanCache, SeesEveryChangeOfTheFolder) {
  test::TempFolder tmp;
  const fs::path dir = tmp.path();
  const auto save = [&](const std::string& id, const std::string& name, const std::string& sha) {
    content::save_media(dir / (id + ".ovm"),
                        make_clip(id, std::nullopt, name, {{"EN", "x.mp4", 1, sha}}));
  };
  double ahead_s = 0;  // moves the cache's clock, so that files count as settled at once
  // The clock is the wall time plus ahead_s, so moving ahead_s makes files look older to the
  // cache.
  library::LibraryScanCache cache(dir, [&] { return core::wall_seconds() + ahead_s; });
  // Used only in failure messages, to show what a scan held.
  const auto names = [&](const library::LibraryScan& scan) {
    std::string out;
    for (const auto& clip : *scan.clips)
      out += clip.display_name + "," + *clip.languages[0].sha256 + ";";
    return out;
  };
  const auto same_as_scan = [&](const library::LibraryScan& scan) {
    // The reference is a direct, uncached scan of the same folder.
    return *scan.clips == library::scan_media_library(dir);
  };

  library::LibraryScan scan = cache.scan();
  EXPECT_TRUE(scan.clips->empty());
  save(CLIP_B, "Beach", SHA_1);
  save(CLIP_A, "Forest", SHA_1);
  auto next = cache.scan();
  EXPECT_NE(next.version, scan.version);
  EXPECT_TRUE(same_as_scan(next)) << names(next);
  EXPECT_EQ(cache.scan().version, next.version);  // nothing changed

  // Same size, same instant: only the bytes tell.
  scan = next;
  // Same length of sha, so same size. The rewrite likely lands within the same timestamp as well.
  save(CLIP_A, "Forest", SHA_2);
  next = cache.scan();
  EXPECT_NE(next.version, scan.version);
  EXPECT_TRUE(same_as_scan(next)) << names(next);

  // Settled files are trusted by their identity; writing one again changes it, even with its
  // modification time set back to what it was.
  ahead_s = 3600;
  scan = cache.scan();
  EXPECT_EQ(cache.scan().version, scan.version);
  // The write time is kept so it can be set back after the rewrite, leaving only the file's
  // identity changed.
  const auto old_time = fs::last_write_time(dir / (CLIP_B + ".ovm"));
  save(CLIP_B, "Beach", SHA_2);
  fs::last_write_time(dir / (CLIP_B + ".ovm"), old_time);
  next = cache.scan();
  EXPECT_NE(next.version, scan.version);
  EXPECT_TRUE(same_as_scan(next)) << names(next);

  // A broken document is skipped, as the scan skips it; its removal shows too.
  test::write_bytes(dir / (CLIP_C + ".ovm"), "[]");
  EXPECT_TRUE(same_as_scan(cache.scan()));
  scan = cache.scan();
  fs::remove(dir / (CLIP_A + ".ovm"));
  next = cache.scan();
  EXPECT_NE(next.version, scan.version);
  EXPECT_TRUE(same_as_scan(next)) << names(next);
  // CLIP_A was removed and CLIP_C is skipped, which leaves only CLIP_B.
  ASSERT_EQ(next.clips->size(), 1u);
}

}  // namespace
}  // namespace olv::catalogues
