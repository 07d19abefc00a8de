// A headset's catalogue assignments and cleanup intents follow it to an announced id: the catalogue
// service hears of the migration from the registry and moves them in catalogues.json.
#include "catalogues/headset_id_migration.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "catalogues/catalogue_service.hpp"
#include "support/studio_process.hpp"

namespace olv::catalogues {
namespace {

namespace fs = std::filesystem;

// Checks that quest-tmp's catalogues and cleanup intents move onto quest-07, and that other
// headsets and a broken store are left alone.
TEST(CatalogueHeadsetIdMigration, AssignmentsAndIntentsMerge) {
  olv::test::TempDir tmp;
  const fs::path store_path = tmp.path() / "config" / "catalogues.json";
  fs::create_directories(store_path.parent_path());
  content::DocumentLocks locks;
  CatalogueServiceDeps deps;
  deps.store_path = store_path;
  deps.clips_dir = tmp.path() / "clips";
  deps.locks = &locks;
  CatalogueService service(std::move(deps));
  // The service is driven through its headset listener interface, as the registry would announce a
  // migration.
  headsets::HeadsetListener& listener = service;

  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  CatalogueStore store;
  store.catalogues[a] = {a, "A", {}};
  store.catalogues[b] = {b, "B", {}};
  // quest-tmp holds only b, which quest-07 already has, so the expected {a, b} shows the merge
  // adds no duplicate.
  store.assignments["quest-tmp"] = {b};
  store.assignments["quest-07"] = {a, b};
  // "other" has no part in the migration and must come through unchanged.
  store.assignments["other"] = {a};
  // The intent exists only under the old id and is expected under quest-07 afterwards.
  store.cleanup_intents["quest-tmp"] = {{"c1", "EN"}};
  save_catalogue_store(store_path, store);

  listener.on_headset_id_migrated("quest-tmp", "quest-07");
  auto after = load_catalogue_store(store_path);
  EXPECT_FALSE(after.assignments.contains("quest-tmp"));
  EXPECT_EQ(after.assignments["quest-07"], (std::vector<std::string>{a, b}));
  EXPECT_EQ(after.assignments["other"], std::vector<std::string>{a});
  EXPECT_FALSE(after.cleanup_intents.contains("quest-tmp"));
  EXPECT_EQ(after.cleanup_intents["quest-07"], (std::vector<AssetKey>{{"c1", "EN"}}));

  // An unreadable store is left as it is and nothing is thrown.
  std::ofstream(store_path, std::ios::binary | std::ios::trunc) << "{broken";
  // The store no longer parses: the migration must neither throw nor rewrite the file, so its
  // bytes stay exactly "{broken".
  EXPECT_NO_THROW(listener.on_headset_id_migrated("quest-07", "quest-08"));
  EXPECT_EQ(olv::test::read_file(store_path), "{broken");
}

TEST(CatalogueHeadsetIdMigration, EmptyUnionLeavesNoEntry) {
  CatalogueStore store;
  // Merging an empty list gives an empty union, and the test expects no entry to be created for
  // "new".
  store.assignments["old"] = {};
  // True on the first call because "old" was removed; the repeat finds nothing to move and an
  // unchanged id changes nothing, so both return false.
  EXPECT_TRUE(migrate_catalogue_headset_id(store, "old", "new"));
  EXPECT_TRUE(store.assignments.empty());
  EXPECT_FALSE(migrate_catalogue_headset_id(store, "old", "new"));
  EXPECT_FALSE(migrate_catalogue_headset_id(store, "same", "same"));
}

}  // namespace
}  // namespace olv::catalogues
