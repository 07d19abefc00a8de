// The operator's side of the headset configuration: renames, saved profiles, the label rule, and
// load-change-save sequences from many threads that lose nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "headsets/headset_config_file.hpp"
#include "support/studio_process.hpp"

namespace olv::headsets {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Each test gets a fresh temporary directory. Members are built in declaration order, so tmp,
// config_path and locks all exist before config takes config_path and locks; reordering them would
// hand config unbuilt members.
class HeadsetProfilesTest : public ::testing::Test {
 protected:
  // Creates the missing "config" directory first, then writes the text byte for byte. Broken
  // documents can be planted exactly and later compared unchanged with read_file.
  void write(const std::string& text) {
    fs::create_directories(config_path.parent_path());
    std::ofstream(config_path, std::ios::binary) << text;
  }
  // Parses as ordered_json, so the object keeps the key order written in the file and keys() can
  // check it.
  ojson doc() { return ojson::parse(test::read_file(config_path)); }
  // Returns the object's keys in stored order, which for ordered_json is the file's order.
  std::vector<std::string> keys(const ojson& object) {
    std::vector<std::string> out;
    for (auto& [k, v] : object.items()) out.push_back(k);
    return out;
  }

  test::TempDir tmp;
  fs::path config_path = tmp.path() / "config" / "headset_config.json";
  content::DocumentLocks locks;
  HeadsetConfigFile config{config_path, locks};
};

TEST_F(HeadsetProfilesTest, RenameSetsLabelOrIdAndKeepsTheRest) {
  write(R"({"headsets": {"b": {"label": "B", "language": "EN", "note": "kept"}},
            "profiles": {}, "default_language": "FR"})");
  EXPECT_EQ(config.set_headset("a", "", "DE"), (SavedHeadset{"a", "DE"}));
  EXPECT_EQ(config.set_headset("b", "Lobby", "IT"), (SavedHeadset{"Lobby", "IT"}));
  auto d = doc();
  // The top-level key order survives the load-change-save.
  EXPECT_EQ(keys(d), (std::vector<std::string>{"headsets", "profiles", "default_language"}));
  EXPECT_EQ(keys(d["headsets"]), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(d["headsets"]["b"],
            ojson::parse(R"({"label": "Lobby", "language": "IT", "note": "kept"})"));
  EXPECT_EQ(config.saved_headset("a"), (SavedHeadset{"a", "DE"}));
  // An id with no entry gives nullopt rather than a default headset.
  EXPECT_EQ(config.saved_headset("zz"), std::nullopt);
}

TEST_F(HeadsetProfilesTest, ProfilesAreStoredAsSentAndAppliedInOrder) {
  write(R"({"headsets": {"h1": {"label": "One", "language": "FR"},
                         "other": {"label": "Untouched", "language": "ES"}}})");
  // Saved as the page sent it, key order included; "profiles" is created when missing.
  ojson lobby =
      ojson::parse(R"({"h3": {"label": "", "extra": 1}, "h1": {"label": "Front", "language": "DE"},
                                  "h2": {"language": "IT"}, "h4": "not an object"})");
  config.save_profile("lobby", lobby);
  config.save_profile("empty", ojson::object());
  // Compares the dumped text rather than the values, so any reordering of the profile's keys would
  // fail.
  EXPECT_EQ(doc()["profiles"]["lobby"].dump(), lobby.dump());

  // The result lists (id, headset) pairs in the profile's own key order.
  auto applied = config.apply_profile("lobby");
  ASSERT_TRUE(applied);
  const std::vector<std::pair<std::string, SavedHeadset>> expected = {
      {"h3", {"", "EN"}},  // an empty label stays empty; no language means EN
      {"h1", {"Front", "DE"}},
      {"h2", {"h2", "IT"}},  // no label: the id
      {"h4", {"h4", "EN"}},
  };
  EXPECT_EQ(*applied, expected);
  auto d = doc();
  // h1 keeps its place among the existing headsets, and the new ids follow "other" in the
  // profile's order h3, h2, h4.
  EXPECT_EQ(keys(d["headsets"]), (std::vector<std::string>{"h1", "other", "h3", "h2", "h4"}));
  EXPECT_EQ(d["headsets"]["other"]["label"], "Untouched");
  // The "extra" field from the profile is not copied; the entry holds only a label and a language.
  EXPECT_EQ(d["headsets"]["h3"], ojson::parse(R"({"label": "", "language": "EN"})"));

  // A missing or empty profile applies nothing and changes nothing.
  std::string before = test::read_file(config_path);
  EXPECT_EQ(config.apply_profile("empty"), std::nullopt);
  EXPECT_EQ(config.apply_profile("nope"), std::nullopt);
  EXPECT_EQ(test::read_file(config_path), before);

  // Saving under an existing name replaces; deleting removes only that profile.
  config.save_profile("lobby", ojson::parse(R"({"h9": {}})"));
  EXPECT_EQ(doc()["profiles"]["lobby"], ojson::parse(R"({"h9": {}})"));
  // The first delete finds the profile and returns true; the second finds nothing and returns
  // false.
  EXPECT_TRUE(config.delete_profile("lobby"));
  EXPECT_FALSE(config.delete_profile("lobby"));
  EXPECT_EQ(keys(doc()["profiles"]), std::vector<std::string>{"empty"});
}

TEST_F(HeadsetProfilesTest, ABrokenDocumentFailsEveryChangeAndStaysAsItIs) {
  // The three cases are text that is not JSON, a top-level array, and an object without
  // "headsets".
  for (std::string text : {"{not json", "[]", R"({"profiles": {}})"}) {
    write(text);
    EXPECT_THROW(config.document(), content::MalformedDataError) << text;
    EXPECT_THROW(config.set_headset("a", "A", "EN"), content::MalformedDataError) << text;
    EXPECT_THROW(config.save_profile("p", ojson::object()), content::MalformedDataError) << text;
    EXPECT_THROW(config.apply_profile("p"), content::MalformedDataError) << text;
    EXPECT_EQ(test::read_file(config_path), text);
  }
  // Here "headsets" is valid but "profiles" is an array rather than an object, so only the profile
  // operations are checked.
  const std::string bad_profiles = R"({"headsets": {}, "profiles": []})";
  write(bad_profiles);
  EXPECT_THROW(config.save_profile("p", ojson::object()), content::MalformedDataError);
  EXPECT_THROW(config.delete_profile("p"), content::MalformedDataError);
  EXPECT_EQ(test::read_file(config_path), bad_profiles);
}

TEST_F(HeadsetProfilesTest, ChangesFromManyThreadsAreAllKept) {
  // Registrations, renames and profile saves interleave; each is a whole load-change-save.
  std::vector<std::thread> threads;
  // Six threads make 15 changes each. Threads 0 and 3 register, 1 and 4 rename, 2 and 5 save
  // profiles, giving 30 of each: 60 headsets and 30 profiles. A lost update would show as a
  // smaller count.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 15; ++i) {
        // Ids like "t4-7" are unique across threads, so no two changes target the same key.
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (t % 3 == 0)
          config.register_headset(id);
        else if (t % 3 == 1)
          config.set_headset(id, "L" + id, "FR");
        else
          config.save_profile(id, ojson::object());
      }
    });
  for (auto& th : threads) th.join();
  auto d = doc();
  EXPECT_EQ(d["headsets"].size(), 60u);
  EXPECT_EQ(d["profiles"].size(), 30u);
  std::set<std::string> labels;
  for (auto& [id, e] : d["headsets"].items()) labels.insert(e["label"].get<std::string>());
  EXPECT_EQ(labels.size(), 60u);  // every new headset got its own "Headset #n"
}

// Precedence: a non-empty live label first, then a non-empty saved label, then the id.
TEST(HeadsetLabelRule, LiveThenSavedThenId) {
  EXPECT_EQ(headset_label("Live", "Saved", "id"), "Live");
  EXPECT_EQ(headset_label("", "Saved", "id"), "Saved");
  EXPECT_EQ(headset_label("", "", "id"), "id");
}

}  // namespace
}  // namespace olv::headsets
