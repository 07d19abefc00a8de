// Inventory and storage reports: normalisation of good reports and the exact message of the first
// problem in a bad one.
#include "headsets/reports.hpp"

#include <gtest/gtest.h>

namespace olv::headsets {
namespace {

using content::MalformedDataError;

// A well-formed clip id shared by every asset; the padded copies in the tests must trim back to
// exactly this text.
const std::string CLIP = "0b9e3c9a-1111-4222-8333-444455556666";
// The normalised hash expected when the report sends 64 upper-case 'A's with surrounding spaces:
// trimmed and lower-cased.
const std::string SHA = std::string(64, 'a');

// Builds the smallest accepted asset entry. update() overwrites keys already present, so a case
// can replace clip_id or language as well as add fields.
json asset(json extra = json::object()) {
  json a = {{"clip_id", CLIP}, {"language", "en"}};
  a.update(extra);
  return a;
}

// Entry 0 ("en", padded clip id) and entry 2 ("EN") meet under one key once the clip id is trimmed
// and the language upper-cased. The middle entry keeps its own key under FR.
TEST(InventoryReport, NormalisesEntriesAndKeepsTheLaterOfTwo) {
  json payload = {{"updated_at", "2026-05-01T10:00:00"},
                  {"assets",
                   {asset({{"clip_id", "  " + CLIP + " "},
                           {"sha256", " " + std::string(64, 'A') + " "},
                           {"size_bytes", 12},
                           {"filename", "EN.mp4"},
                           {"extra", true}}),
                    asset({{"language", " fr "}, {"state", " Verified "}}),
                    asset({{"language", "EN"}, {"state", "downloading"}, {"size_bytes", 7}})}}};
  // The second argument is stored unchanged as reported_at, and updated_at is copied from the
  // payload.
  auto report = parse_inventory_report(payload, 1000.5);
  EXPECT_EQ(report.reported_at, 1000.5);
  EXPECT_EQ(report.updated_at, "2026-05-01T10:00:00");
  // Three entries give two assets: the map is keyed by "clip_id/LANGUAGE", e.g. "0b9e…6666/EN".
  ASSERT_EQ(report.assets.size(), 2u);
  const auto& en = report.assets.at(CLIP + "/EN");  // the later entry for EN wins whole
  EXPECT_EQ(en.state, "downloading");
  EXPECT_EQ(en.size_bytes, 7u);
  // The later entry replaces the earlier one rather than merging into it, so the first entry's
  // sha256 and filename are lost.
  EXPECT_EQ(en.sha256, std::nullopt);
  const auto& fr = report.assets.at(CLIP + "/FR");
  EXPECT_EQ(fr.clip_id, CLIP);
  // The state is trimmed and lower-cased (" Verified " becomes "verified"), and "verified" counts
  // as installed while "downloading" does not.
  EXPECT_EQ(fr.state, "verified");
  EXPECT_TRUE(is_installed_state(fr.state));
  EXPECT_FALSE(is_installed_state(en.state));

  // An entry with no state gets "installed". Its sha256, written upper-case with a leading space,
  // is stored as lower-case hex. A payload without updated_at yields nullopt.
  auto first =
      parse_inventory_report({{"assets", {asset({{"sha256", " " + std::string(64, 'A')}})}}}, 1);
  EXPECT_EQ(first.assets.begin()->second.sha256, SHA);
  EXPECT_EQ(first.assets.begin()->second.state, "installed");
  EXPECT_EQ(first.updated_at, std::nullopt);
}

// Each payload has exactly one expected message, and the parser must throw on the first problem it
// meets. Asset numbers in messages count from zero.
TEST(InventoryReport, RejectsTheFirstProblemWithItsMessage) {
  struct Case {
    json payload;
    std::string message;
  };
  // The size cases separate kinds of number: -4.0 is whole but negative, 1.5 is not whole, 1e20
  // lies above 2^64 so no 64-bit count holds it, and true is a boolean. The "abc" case puts three
  // valid entries first, so the index reads #3. Language errors carry no asset prefix.
  const std::vector<Case> cases = {
      {json::array(), "inventory report must be an object"},
      {{{"assets", json::object()}}, "inventory report 'assets' must be a list"},
      {json::object(), "inventory report 'assets' must be a list"},
      {{{"assets", json::array()}, {"updated_at", 5}},
       "inventory report 'updated_at' must be a string or null"},
      {{{"assets", {asset(), 7}}}, "inventory asset #1 must be an object"},
      {{{"assets", {asset({{"clip_id", "   "}})}}},
       "inventory asset #0 'clip_id' must be a non-empty string"},
      {json{{"assets", json::array({json{{"language", "EN"}}})}},
       "inventory asset #0 'clip_id' must be a non-empty string"},
      {{{"assets", {asset({{"language", " "}})}}}, "language code must be a non-empty string"},
      {{{"assets", {asset({{"language", 3}})}}}, "language code must be a non-empty string"},
      {{{"assets", {asset({{"filename", 3}})}}},
       "inventory asset #0 'filename' must be a string or null"},
      {{{"assets", {asset({{"state", ""}})}}},
       "inventory asset #0 'state' must be a non-empty string"},
      {{{"assets", {asset({{"size_bytes", -1}})}}},
       "inventory asset #0 'size_bytes' must be a non-negative integer or null"},
      {{{"assets", {asset({{"size_bytes", 1.5}})}}},
       "inventory asset #0 'size_bytes' must be a non-negative integer or null"},
      {{{"assets", {asset({{"size_bytes", -4.0}})}}},
       "inventory asset #0 'size_bytes' must be a non-negative integer or null"},
      {{{"assets", {asset({{"size_bytes", 1e20}})}}},
       "inventory asset #0 'size_bytes' must be a non-negative integer or null"},
      {{{"assets", {asset({{"size_bytes", true}})}}},
       "inventory asset #0 'size_bytes' must be a non-negative integer or null"},
      {{{"assets", {asset({{"sha256", 12}})}}},
       "inventory asset #0 'sha256' must be a string or null"},
      {{{"assets", {asset(), asset(), asset(), asset({{"sha256", "abc"}})}}},
       "inventory asset #3 'sha256' must be 64 hex characters"},
      {{{"assets", {asset({{"sha256", std::string(63, 'a') + "g"}})}}},
       "inventory asset #0 'sha256' must be 64 hex characters"},
      // Checked in field order: the state comes before the size.
      {{{"assets", {asset({{"state", 1}, {"size_bytes", -1}})}}},
       "inventory asset #0 'state' must be a non-empty string"},
  };
  // If parsing succeeds, the test fails. An exception other than MalformedDataError is not caught
  // here and also fails the test. The message must match exactly.
  for (const auto& c : cases) {
    try {
      parse_inventory_report(c.payload, 0);
      ADD_FAILURE() << "accepted: " << c.payload.dump();
    } catch (const MalformedDataError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.payload.dump();
    }
  }
}

// A storage figure may be absent, but it may not be negative, fractional or a string. Free space
// may equal the total but not exceed it.
TEST(StorageReport, AcceptsUnknownFiguresAndRejectsImpossibleOnes) {
  // Only free_bytes is given, so total_bytes stays nullopt. to_json() then writes it as null and
  // writes reported_at as the double 5.0.
  auto partial = parse_storage_report({{"free_bytes", 10}}, 5);
  EXPECT_EQ(partial.total_bytes, std::nullopt);
  EXPECT_EQ(partial.free_bytes, 10u);
  EXPECT_EQ(partial.to_json(),
            (json{{"reported_at", 5.0}, {"total_bytes", nullptr}, {"free_bytes", 10}}));
  // 5'000'000'000'000 is above 2^32, so the counts must be wider than 32 bits. Free equal to total
  // is accepted.
  auto full = parse_storage_report(
      {{"total_bytes", 5'000'000'000'000ull}, {"free_bytes", 5'000'000'000'000ull}}, 0);
  EXPECT_EQ(full.free_bytes, full.total_bytes);

  struct Case {
    json payload;
    std::string message;
  };
  // The bare string "full" is valid JSON but not an object. The quoted "10" is refused rather than
  // converted to a number.
  const std::vector<Case> cases = {
      {"full", "storage report must be an object"},
      {{{"total_bytes", -5}}, "storage 'total_bytes' must be a non-negative integer or null"},
      {{{"total_bytes", 10}, {"free_bytes", 2.5}},
       "storage 'free_bytes' must be a non-negative integer or null"},
      {{{"total_bytes", "10"}}, "storage 'total_bytes' must be a non-negative integer or null"},
      {{{"total_bytes", 10}, {"free_bytes", 11}},
       "storage 'free_bytes' cannot exceed 'total_bytes'"},
  };
  // Same pattern as the inventory cases: accepting the payload is a failure, and the message is
  // compared whole.
  for (const auto& c : cases) {
    try {
      parse_storage_report(c.payload, 0);
      ADD_FAILURE() << "accepted: " << c.payload.dump();
    } catch (const MalformedDataError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.payload.dump();
    }
  }
}

// Players whose JSON writer emits every number as a double still get their reports read.
TEST(InventoryReport, WholeNumbersWrittenAsFloatsAreCounts) {
  // 10000000.0 is a double with no fraction, so it is read as the count 10000000. By contrast, 1.5
  // is refused above.
  const auto report = parse_inventory_report({{"assets", {asset({{"size_bytes", 10000000.0}})}}}, 0);
  ASSERT_EQ(report.assets.size(), 1u);
  EXPECT_EQ(report.assets.begin()->second.size_bytes, 10000000u);
}

}  // namespace
}  // namespace olv::headsets
