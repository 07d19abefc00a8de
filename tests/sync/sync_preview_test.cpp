// The sync preview's text form says exactly what its JSON tree says, sums included.
#include "sync/sync_preview.hpp"

#include <gtest/gtest.h>

#include "../catalogues/catalogue_test_support.hpp"

namespace olv::sync {
namespace {

using namespace catalogues;

const std::string CLIP = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string SHA = std::string(64, '1');

TEST(SyncPreview, TextFormEqualsTheJsonTree) {
  LibraryIndex library{{catalogues::test::make_clip(
      CLIP, 1, "Forest \"Nord\"", {{"EN", "a.mp4", 100, SHA}, {"FR", "a.mkv", 200, SHA}})}};
  CatalogueStore store;
  store.catalogues["c1"] = {"c1", "Main", {{CLIP, {"EN", "FR"}}}};
  store.catalogues["c2"] = {"c2", "Gone", {{"missing-clip", {"DE"}}}};
  store.assignments["h1"] = {"c1", "c2"};
  store.assignments["h2"] = {"c1"};
  store.cleanup_intents["h1"] = {{CLIP, "DE"}};
  HeadsetDirectory directory;
  HeadsetLive live;
  live.connected = true;
  live.battery = 55.5;
  live.charging = false;
  InventoryReport inventory;
  inventory.reported_at = 12.5;
  inventory.assets[CLIP + "/EN"] = {CLIP, "EN", "EN.mp4", 100, "other", "installed"};
  inventory.assets[CLIP + "/DE"] = {CLIP, "DE", std::nullopt, 7, std::nullopt, "partial\n\x01"};
  live.inventory = std::make_shared<const InventoryReport>(inventory);
  live.storage = StorageReport{12.5, 1000, 10};  // too little room: insufficient
  directory.live["h1"] = live;
  directory.saved_labels = {{"h2", "Saved \xff two"}};

  const StateEntryOf entry_of = [&](const std::string& id) {
    auto entry = build_headset_state(id, directory, store, library, nullptr);
    if (id == "h1") entry.sync = {{"state", "sent"}, {"percent", 12.5}};
    return entry;
  };
  // A headset never seen and one with nothing assigned count too; the request order is kept.
  for (const auto& ids : std::vector<std::vector<std::string>>{
           {"h2", "h1", "h3"}, {"h1"}, {}}) {
    // As the wire carries the tree: bytes that are not UTF-8 become U+FFFD.
    const std::string wire =
        preview_json(ids, entry_of).dump(-1, ' ', false, json::error_handler_t::replace);
    EXPECT_EQ(json::parse(preview_text(ids, entry_of)), json::parse(wire)) << wire;
  }
  const json tree = preview_json({"h1", "h2"}, entry_of);
  EXPECT_EQ(tree["aggregate"]["headset_count"], 2);
  EXPECT_EQ(tree["aggregate"]["inventory_unknown_count"], 1);
  EXPECT_EQ(tree["aggregate"]["insufficient_storage_count"], 1);
  EXPECT_EQ(tree["aggregate"]["to_update"], 1);
  EXPECT_EQ(tree["headsets"][1]["headset_id"], "h2");
}

}  // namespace
}  // namespace olv::sync
