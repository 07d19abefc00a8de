// The headset state entry (built-in media as current, labels, catalogue statuses) and its text
// form, which must say exactly what the JSON tree says.
#include "catalogues/headset_state.hpp"

#include <gtest/gtest.h>

#include "catalogue_test_support.hpp"
#include "catalogues/headset_state_cache.hpp"

namespace olv::catalogues {
namespace {

using test::make_clip;

const std::string CLIP = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string DEMO = "dddddddd-0000-4000-8000-000000000004";
// Every asset shares this 64-character hash, which has the length of a hex SHA-256 digest, so
// hashes always agree and comparison never fails on them.
const std::string SHA = std::string(64, '1');

// Renders an entry through the streaming writer into a string, so it can be compared with the JSON
// tree form.
std::string text_of(const HeadsetStateEntry& entry) {
  std::string text;
  text::JsonText out(text);
  entry.write_json(out);
  return text;
}

struct HeadsetState : ::testing::Test {
  // The quotes in the display name test escaping in the text form; DEMO's single asset is the only
  // one the built-in rule accepts.
  LibraryIndex library{{make_clip(CLIP, 1, "Forest \"Nord\"",
                                  {{"EN", "a.mp4", 100, SHA}, {"FR", "a.mkv", 200, SHA}}),
                        make_clip(DEMO, 2, "Intro", {{"EN", "BUILTIN.mp4", 50, SHA}})}};
  CatalogueStore store;
  HeadsetDirectory directory;
  // The language argument is ignored: an asset is built-in by clip and filename alone.
  BuiltinAssetRule builtin = [](std::string_view clip, std::string_view, std::string_view file) {
    return clip == DEMO && file == "BUILTIN.mp4";
  };

  void SetUp() override {
    store.catalogues["c1"] = {"c1", "Main", {{CLIP, {"EN", "FR"}}, {DEMO, {"EN"}}}};
    // c2 asks for a clip that the library lacks, which yields the unavailable asset and c2's
    // needs_attention status.
    store.catalogues["c2"] = {"c2", "Gone", {{"missing-clip", {"DE"}}}};
    store.assignments["h1"] = {"c1", "c2"};
    // The intent names CLIP/DE, which the inventory still reports, giving one pending removal.
    store.cleanup_intents["h1"] = {{CLIP, "DE"}};
    InventoryReport inventory;
    inventory.reported_at = 12.5;
    inventory.assets[CLIP + "/EN"] = {CLIP, "EN", "EN.mp4", 100, SHA, "installed"};
    // DE has no filename, size or hash, and its state holds a newline and a control byte, so the
    // text form must escape them.
    inventory.assets[CLIP + "/DE"] = {CLIP,         "DE",         std::nullopt,
                                      std::nullopt, std::nullopt, "partial\n\x01"};
    HeadsetLive live;
    live.connected = true;
    live.battery = 55.5;
    live.charging = true;
    live.inventory = std::make_shared<const InventoryReport>(inventory);
    live.storage = StorageReport{12.5, 1000, 10};
    directory.live["h1"] = live;
    // h3's saved label is empty, so its label falls back to the id.
    directory.saved_labels = {{"h1", "Saved one"}, {"h2", "Saved two"}, {"h3", ""}};
  }
};

TEST_F(HeadsetState, BuiltInMediaCountsAsCurrentWhateverTheInventorySays) {
  auto entry = build_headset_state("h1", directory, store, library, builtin);
  const auto& rec = entry.reconciliation;
  EXPECT_EQ(entry.label, "Saved one");  // the live label is empty
  EXPECT_EQ(rec.status, "needs_sync");
  // Current is CLIP/EN, found in the inventory, and DEMO/EN, which counts only through the
  // built-in rule.
  ASSERT_EQ(rec.current.size(), 2u);
  EXPECT_EQ(rec.current[1].clip_id, DEMO);
  EXPECT_EQ(rec.current[1].comparison, "player_builtin");
  EXPECT_EQ(rec.current[1].installed_sha256, SHA);
  EXPECT_EQ(rec.builtin->size(), 1u);
  // Four desired assets: CLIP EN and FR plus DEMO EN from c1, and missing-clip DE from c2; of
  // these, only FR is still to add.
  EXPECT_EQ(rec.desired_count, 4u);
  EXPECT_EQ(rec.to_add.size(), 1u);  // FR
  EXPECT_EQ(rec.unavailable.size(), 1u);
  EXPECT_EQ(rec.pending_removal.size(), 1u);
  ASSERT_EQ(entry.assigned_catalogues.size(), 2u);
  // The test expects Gone first even though c2 is assigned after c1.
  EXPECT_EQ(entry.assigned_catalogues[0].name, "Gone");
  EXPECT_EQ(entry.assigned_catalogues[0].status, "needs_attention");
  EXPECT_EQ(entry.assigned_catalogues[1].current_count, 2u);

  // The two rows are CLIP/DE, which no catalogue asks for and which has a cleanup intent, and
  // CLIP/EN, which c1 requires.
  json installed = installed_rows(entry, directory, store, library);
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_EQ(installed[0]["language"], "DE");
  EXPECT_EQ(installed[0]["required"], false);
  EXPECT_EQ(installed[0]["pending_removal"], true);
  EXPECT_EQ(installed[1]["required"], true);

  // Never seen: unknown inventory, but the built-in asset is current all the same.
  store.assignments["h2"] = {"c1"};
  auto unseen = build_headset_state("h2", directory, store, library, builtin);
  EXPECT_FALSE(unseen.connected);
  EXPECT_EQ(unseen.label, "Saved two");
  EXPECT_EQ(unseen.reconciliation.status, "inventory_unknown");
  EXPECT_EQ(unseen.reconciliation.current.size(), 1u);
  EXPECT_EQ(installed_rows(unseen, directory, store, library), nullptr);
  EXPECT_EQ(build_headset_state("h3", directory, store, library, builtin).label, "h3");
}

TEST_F(HeadsetState, TextFormEqualsTheJsonTree) {
  for (const char* id : {"h1", "h2"}) {
    auto entry = build_headset_state(id, directory, store, library, builtin);
    // A fractional percent makes both forms render the same number.
    entry.sync = {{"state", "sent"}, {"percent", 12.5}};
    const std::string text = text_of(entry);
    EXPECT_EQ(json::parse(text), entry.to_json()) << id;
    // Kept between reads as texts of its parts, the entry is written with the same bytes.
    std::string kept;
    text::JsonText out(kept);
    // The entry is written again from its stored part texts, and the result must match the direct
    // rendering byte for byte.
    StateEntryText::of(entry).write_json(out);
    EXPECT_EQ(kept, text) << id;
  }
}

TEST(JsonText, EscapesControlCharactersAndReplacesInvalidUtf8) {
  std::string text;
  text::JsonText out(text);
  out.begin_object()
      .member("a", std::string("q\"\\/\t\x01 \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"))
      .member("bad", std::string("x\xC3(\xFFy\xE2\x82"))
      .member("n", std::optional<std::uint64_t>{})
      .key("list")
      .begin_array()
      .value(true)
      .value(-3)
      .value(0.5)
      .end_array()
      .end_object();
  EXPECT_EQ(text,
            "{\"a\":\"q\\\"\\\\/\\t\\u0001 \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\","
            "\"bad\":\"x\xEF\xBF\xBD(\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD\",\"n\":null,"
            "\"list\":[true,-3,0.5]}");
  EXPECT_NO_THROW(json::parse(text));
}

}  // namespace
}  // namespace olv::catalogues
