// The headset configuration as the registry uses it: naming new headsets, id migration of saved
// entries, and refusal to touch a broken document.
#include "headsets/headset_config_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/studio_process.hpp"

namespace olv::headsets {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Each test gets its own temporary folder. The configuration file sits in a config subfolder that
// exists only once a test writes it.
class HeadsetConfigFileTest : public ::testing::Test {
 protected:
  // Binary mode keeps the text byte for byte, so the broken-document test can compare the file
  // with what it wrote.
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Parsed as ordered_json so the tests can check that key order in the file survives a rewrite.
  ojson doc() { return ojson::parse(test::read_file(config_path)); }

  test::TempDir tmp;
  fs::path config_path = tmp.path() / "config" / "headset_config.json";
  content::DocumentLocks locks;
  // Built before any file exists; the missing-file test relies on that being allowed.
  HeadsetConfigFile config{config_path, locks};
};

// Labels #1 and #3 are taken, so the three new headsets get #2, #4 and #5, each with the
// document's default_language DE.
TEST_F(HeadsetConfigFileTest, NewHeadsetsTakeTheFirstFreeNumber) {
  write(config_path, R"({"headsets": {"a": {"label": "Headset #1", "language": "FR"},
                                      "b": {"label": "Headset #3", "language": "EN"}},
                         "profiles": {"p": {}}, "default_language": "DE"})");
  std::vector<std::string> labels;
  for (auto id : {"n1", "n2", "n3"}) {
    auto reg = config.register_headset(id);
    EXPECT_TRUE(reg.is_new);
    EXPECT_EQ(reg.saved.language, "DE");
    labels.push_back(reg.saved.label);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Headset #2", "Headset #4", "Headset #5"}));
  // An id that is already saved comes back as stored and is not marked new.
  auto known = config.register_headset("a");
  EXPECT_FALSE(known.is_new);
  EXPECT_EQ(known.saved, (SavedHeadset{"Headset #1", "FR"}));
  // Insertion order and the other keys survive the rewrite.
  auto d = doc();
  // New entries are appended after the existing ones, in registration order.
  std::vector<std::string> order;
  for (auto& [id, e] : d["headsets"].items()) order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "n1", "n2", "n3"}));
  EXPECT_EQ(d["profiles"], ojson({{"p", ojson::object()}}));
  EXPECT_EQ(d["default_language"], "DE");
}

// With no file and no default_language, the first headset gets #1 and EN. The id is written as raw
// UTF-8 rather than escaped, and an empty profiles object is created.
TEST_F(HeadsetConfigFileTest, MissingFileStartsEmptyAndNonAsciiStaysAsIs) {
  auto reg = config.register_headset("Ünïcode-1");
  EXPECT_EQ(reg.saved, (SavedHeadset{"Headset #1", "EN"}));
  std::string text = test::read_file(config_path);
  EXPECT_NE(text.find("\"Ünïcode-1\""), std::string::npos);
  EXPECT_EQ(doc()["profiles"], ojson::object());
}

TEST_F(HeadsetConfigFileTest, BrokenDocumentFailsAndIsLeftAlone) {
  // Four broken shapes: unparsable text, a non-object root, no headsets key, and headsets that is
  // not an object. Both operations throw and leave the file as it was.
  for (std::string text : {"{not json", "[]", R"({"profiles": {}})", R"({"headsets": []})"}) {
    write(config_path, text);
    EXPECT_THROW(config.register_headset("x"), content::MalformedDataError) << text;
    EXPECT_THROW(config.migrate_headset("x", "y"), content::MalformedDataError) << text;
    EXPECT_EQ(test::read_file(config_path), text);
  }
}

TEST_F(HeadsetConfigFileTest, MigrationMovesOrDropsTheOldEntry) {
  struct Case {
    std::string headsets;
    std::optional<SavedHeadset> expected;
    std::string after;
  };
  const std::vector<Case> cases = {
      // Only the old id has an entry: it moves.
      {R"({"tmp": {"label": "Lobby", "language": "FR"}, "z": {"label": "Z", "language": "EN"}})",
       SavedHeadset{"Lobby", "FR"},
       R"({"z":{"label":"Z","language":"EN"},"q7":{"label":"Lobby","language":"FR"}})"},
      // Both have one: the old one goes, the new one stays.
      {R"({"tmp": {"label": "Lobby", "language": "FR"}, "q7": {"label": "Seven", "language": "DE"}})",
       SavedHeadset{"Seven", "DE"}, R"({"q7":{"label":"Seven","language":"DE"}})"},
      // The old id has none: nothing changes.
      {R"({"q7": {"label": "Seven", "language": "DE"}})", SavedHeadset{"Seven", "DE"},
       R"({"q7":{"label":"Seven","language":"DE"}})"},
      {R"({})", std::nullopt, R"({})"},
  };
  for (const auto& c : cases) {
    // Each case wraps its headsets in a full document with an empty profiles object.
    write(config_path, R"({"headsets": )" + c.headsets + R"(, "profiles": {}})");
    EXPECT_EQ(config.migrate_headset("tmp", "q7"), c.expected) << c.headsets;
    // The compact dump also compares key order: a moved entry lands after the existing ones, as q7
    // after z in the first case.
    EXPECT_EQ(doc()["headsets"].dump(), c.after) << c.headsets;
  }
}

}  // namespace
}  // namespace olv::headsets
