/*
 * Checks the shared schema helpers and the error class tree that callers rely on. The static
 * asserts fix, at compile time, which errors count as malformed data. The table-driven tests then
 * go through the version check, the non-empty text check, the string map check and the unknown-key
 * check. Each one asserts the exact error kind and message by running the call through outcome_of.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "content/common.hpp"
#include "schema_test_support.hpp"

namespace olv::content {
namespace {

using test::outcome_of;

// The HTTP layer maps errors by their base kind, so the family tree is part of the contract.
static_assert(std::is_base_of_v<std::runtime_error, CmsSchemaError>);
// Duplicate-language and portable-format errors are kinds of malformed data, so any handler for
// MalformedDataError also catches them.
static_assert(std::is_base_of_v<MalformedDataError, DuplicateLanguageError>);
static_assert(std::is_base_of_v<MalformedDataError, PortableFormatError>);
// The version error derives from CmsSchemaError but not from MalformedDataError, so callers can
// still tell it apart from bad content.
static_assert(!std::is_base_of_v<MalformedDataError, UnsupportedSchemaVersionError>);
static_assert(std::is_base_of_v<CmsSchemaError, UnsupportedSchemaVersionError>);
// Clip, catalogue and conflict errors are kept outside the malformed-data branch, even though all
// of them come from CmsSchemaError.
static_assert(!std::is_base_of_v<MalformedDataError, ClipIdImmutableError>);
static_assert(!std::is_base_of_v<MalformedDataError, DuplicateClipNumberError>);
static_assert(!std::is_base_of_v<MalformedDataError, ClipNumberNotFoundError>);
static_assert(!std::is_base_of_v<MalformedDataError, ClipIdConflictError>);
static_assert(!std::is_base_of_v<MalformedDataError, CatalogueIdConflictError>);
static_assert(std::is_base_of_v<CmsSchemaError, CatalogueError>);
static_assert(!std::is_base_of_v<MalformedDataError, CatalogueError>);

const std::type_index MALFORMED = typeid(MalformedDataError);
const std::type_index UNSUPPORTED = typeid(UnsupportedSchemaVersionError);

struct VersionCase {
  const char* document;
  std::type_index kind;
  const char* message;
};

// The checks run in this order. A top level that is not an object (array, string or null) is
// malformed. A missing or null version is unsupported and "required". A version that is not an
// integer quotes the received value: strings in single quotes, floats with ".0" (so 1e0 prints as
// 1.0), arrays as JSON, and true counts as not an integer. A wrong integer is named in full,
// including very large values and negative ones.
TEST(RequireSchemaVersion, ChecksInOrderAndNamesTheReceivedValue) {
  const std::vector<VersionCase> cases = {
      {"[1]", MALFORMED, "top-level document must be a JSON object"},
      {R"("schema_version")", MALFORMED, "top-level document must be a JSON object"},
      {"null", MALFORMED, "top-level document must be a JSON object"},
      {"{}", UNSUPPORTED, "schema_version is required"},
      {R"({"schema_version": null})", UNSUPPORTED, "schema_version is required"},
      {R"({"schema_version": true})", UNSUPPORTED, "schema_version must be an integer, got true"},
      {R"({"schema_version": "1"})", UNSUPPORTED, "schema_version must be an integer, got '1'"},
      {R"({"schema_version": 1.0})", UNSUPPORTED, "schema_version must be an integer, got 1.0"},
      {R"({"schema_version": 1e0})", UNSUPPORTED, "schema_version must be an integer, got 1.0"},
      {R"({"schema_version": [1]})", UNSUPPORTED, "schema_version must be an integer, got [1]"},
      {R"({"schema_version": 2})", UNSUPPORTED,
       "unsupported schema_version 2 (this code supports 1)"},
      {R"({"schema_version": 0})", UNSUPPORTED,
       "unsupported schema_version 0 (this code supports 1)"},
      {R"({"schema_version": -1})", UNSUPPORTED,
       "unsupported schema_version -1 (this code supports 1)"},
      {R"({"schema_version": 4294967297})", UNSUPPORTED,
       "unsupported schema_version 4294967297 (this code supports 1)"},
      {R"({"schema_version": 18446744073709551615})", UNSUPPORTED,
       "unsupported schema_version 18446744073709551615 (this code supports 1)"},
      // A version problem wins over every other problem of the document.
      {R"({"schema_version": 2, "vr_sync_id": "x", "clip_index": 3})", UNSUPPORTED,
       "unsupported schema_version 2 (this code supports 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    // The supported version is passed as 1 here, and every document in the table must be refused
    // with its matching message.
    const auto outcome = outcome_of([&] { require_schema_version(json::parse(c.document), 1); });
    ASSERT_TRUE(outcome.kind.has_value());
    EXPECT_EQ(*outcome.kind, c.kind);
    EXPECT_EQ(outcome.message, c.message);
  }
}

// The supported version is a parameter rather than fixed, and a successful call returns it. A
// stored 1 checked against a supported 2 is refused.
TEST(RequireSchemaVersion, ReturnsTheSupportedVersionItWasGiven) {
  EXPECT_EQ(require_schema_version(json{{"schema_version", 1}}, 1), 1);
  EXPECT_EQ(require_schema_version(json{{"schema_version", 2}}, 2), 2);
  EXPECT_EQ(outcome_of([] {
              require_schema_version(json{{"schema_version", 1}}, 2);
            }).message,
            "unsupported schema_version 1 (this code supports 2)");
}

// Accepted values come back byte for byte, with surrounding spaces and non-ASCII bytes kept.
// Absent keys, non-strings, empty text, text made only of whitespace (including the Unicode spaces
// named below) and a non-object container all give the same message.
TEST(RequireNonEmptyStr, AcceptsAnyVisibleTextAndKeepsItUntrimmed) {
  const std::vector<std::pair<json, std::string>> accepted = {
      {json{{"name", " Intro "}}, " Intro "},
      {json{{"name", "x"}}, "x"},
      {json{{"name", "\xD7\xA9"}}, "\xD7\xA9"},
  };
  for (const auto& [data, expected] : accepted) {
    EXPECT_EQ(require_non_empty_str(data, "name"), expected);
  }
  const std::vector<std::pair<const char*, json>> refused = {
      {"absent", json::object()},
      {"null", json{{"name", nullptr}}},
      {"number", json{{"name", 5}}},
      {"list", json{{"name", json::array({"a"})}}},
      {"empty", json{{"name", ""}}},
      {"blanks", json{{"name", "   "}}},
      {"tabs and line ends", json{{"name", "\t\r\n"}}},
      {"no-break and ideographic spaces", json{{"name", "\xC2\xA0\xE3\x80\x80"}}},
      {"not an object", json::array()},
  };
  for (const auto& [name, data] : refused) {
    SCOPED_TRACE(name);
    const auto outcome = outcome_of([&] { require_non_empty_str(data, "name"); });
    ASSERT_TRUE(outcome.kind.has_value());
    EXPECT_EQ(*outcome.kind, MALFORMED);
    EXPECT_EQ(outcome.message, "'name' must be a non-empty string");
  }
}

// Only the values are checked: any key text is allowed and an empty object passes. A wrong
// container gives "must be an object". Any single value that is not a string, even one null next
// to good entries, refuses the whole map with the second message.
TEST(RequireStrDict, AcceptsOpenStringMapsOnly) {
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(require_str_dict(json::parse(R"({"m": {"01": "Forest", "7": "Sea"}})"), "m"),
            (Map{{"01", "Forest"}, {"7", "Sea"}}));
  EXPECT_EQ(require_str_dict(json::parse(R"({"m": {}})"), "m"), Map{});

  const std::vector<std::pair<const char*, const char*>> refused = {
      {R"({})", "'m' must be an object"},
      {R"({"m": null})", "'m' must be an object"},
      {R"({"m": []})", "'m' must be an object"},
      {R"({"m": "01=Forest"})", "'m' must be an object"},
      {R"({"m": {"01": 5}})", "'m' must map strings to strings"},
      {R"({"m": {"01": "Forest", "02": null}})", "'m' must map strings to strings"},
      {R"({"m": {"01": {"name": "Forest"}}})", "'m' must map strings to strings"},
  };
  for (const auto& [document, message] : refused) {
    SCOPED_TRACE(document);
    const auto outcome = outcome_of([&] { require_str_dict(json::parse(document), "m"); });
    ASSERT_TRUE(outcome.kind.has_value());
    EXPECT_EQ(*outcome.kind, MALFORMED);
    EXPECT_EQ(outcome.message, message);
  }
}

// Keys in the allowed list, and an empty document, pass. Unknown keys are sorted by code point, so
// uppercase B comes before a and b, and the non-ASCII key comes last.
TEST(RejectUnknownKeys, NamesEveryUnknownKeyInCodePointOrder) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"schema_version": 1, "clip_id": "x"})", ""},
      {R"({})", ""},
      {R"({"schema_version": 1, "vr_sync_id": "x", "clip_index": 3})",
       "'.ovm' document has unknown field(s): clip_index, vr_sync_id"},
      {R"({"b": 1, "a": 2, "B": 3, "\u00e9": 4})",
       "'.ovm' document has unknown field(s): B, a, b, \xC3\xA9"},
  };
  for (const auto& [document, message] : cases) {
    SCOPED_TRACE(document);
    const auto outcome = outcome_of([&] {
      reject_unknown_keys(json::parse(document), {"schema_version", "clip_id"}, "'.ovm' document");
    });
    EXPECT_EQ(outcome.message, message);
    // An empty expected message marks a case that must not throw. There the outcome keeps no kind,
    // so only throwing cases check it.
    if (*message != '\0') {
      ASSERT_TRUE(outcome.kind.has_value());
      EXPECT_EQ(*outcome.kind, MALFORMED);
    }
  }
}

}  // namespace
}  // namespace olv::content
