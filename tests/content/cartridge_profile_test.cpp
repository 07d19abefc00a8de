/*
 * Checks the cartridge profile document. cartridge_profile_from_dict must refuse bad input with
 * one exact error type and message, and only the first problem is reported, in a fixed order.
 * Saving and then loading a profile must give back an equal record, written as canonical,
 * key-sorted text with raw UTF-8 names.
 */
#include "content/cartridge_profile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <typeindex>
#include <vector>

#include "schema_test_support.hpp"

namespace olv::content {
namespace {

using test::outcome_of;
using test::read_bytes;
using test::TempFolder;

// One refusal: the JSON text to parse, the exact error type expected, and its full message.
struct ProfileCase {
  const char* document;
  std::type_index kind;
  const char* message;
};

// The cases follow the order in which the checks fire. A wrong or missing schema_version is
// reported even when the name is empty and an unknown member is present. Unknown members come
// next, then a name that is missing or only spaces, then scent_cartridge not being an object, and
// last a non-string value such as {"01": 5}.
TEST(CartridgeProfileFromDict, RefusesEachProblemWithItsMessageFirstProblemFirst) {
  const std::type_index malformed = typeid(MalformedDataError);
  const std::vector<ProfileCase> cases = {
      {R"({"schema_version": 2, "name": "", "extra": 1})", typeid(UnsupportedSchemaVersionError),
       "unsupported schema_version 2 (this code supports 1)"},
      {R"({"name": "Forest", "scent_cartridge": {}})", typeid(UnsupportedSchemaVersionError),
       "schema_version is required"},
      {R"({"schema_version": 1, "name": "", "scent_cartridge": {}, "created": "x"})", malformed,
       "'.ovs' document has unknown field(s): created"},
      {R"({"schema_version": 1, "name": "  ", "scent_cartridge": 5})", malformed,
       "'name' must be a non-empty string"},
      {R"({"schema_version": 1, "scent_cartridge": {}})", malformed,
       "'name' must be a non-empty string"},
      {R"({"schema_version": 1, "name": "Forest"})", malformed,
       "'scent_cartridge' must be an object"},
      {R"({"schema_version": 1, "name": "Forest", "scent_cartridge": {"01": 5}})", malformed,
       "'scent_cartridge' must map strings to strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    // The text is parsed before the call, so the error reported comes from
    // cartridge_profile_from_dict itself.
    const auto outcome = outcome_of([&] { cartridge_profile_from_dict(json::parse(c.document)); });
    ASSERT_TRUE(outcome.kind.has_value());
    EXPECT_EQ(*outcome.kind, c.kind);
    EXPECT_EQ(outcome.message, c.message);
  }
}

TEST(CartridgeProfile, NamesInAnyScriptAreStoredUnchanged) {
  TempFolder folder;
  const std::vector<std::string> names = {
      "\xD7\x99\xD7\xA2\xD7\xA8",  // Hebrew
      "For\xC3\xAA"
      "t d'\xC3\xA9t\xC3\xA9",
      " Intro ",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // Version 1, the name under test and two cartridge entries, saved to one file so each round
    // replaces the last.
    const CartridgeProfile profile{1, name, {{"01", "Forest"}, {"7", "Sea"}}};
    const auto path = folder / "profile.ovs";
    save_cartridge_profile(path, profile);
    // The name must appear as its JSON string form, followed by a comma and newline because
    // scent_cartridge sorts after it.
    EXPECT_NE(read_bytes(path).find("\"name\": " + json(name).dump() + ",\n"), std::string::npos);
    EXPECT_NE(read_bytes(path).find(name), std::string::npos) << "written escaped";
    EXPECT_EQ(load_cartridge_profile(path), profile);
  }
}

TEST(CartridgeProfile, WrittenDocumentHasEveryMemberInCanonicalForm) {
  TempFolder folder;
  // The cartridge_profiles folder does not exist yet, so the save has to create it.
  const auto path = folder / "cartridge_profiles" / "empty.ovs";
  save_cartridge_profile(path, CartridgeProfile{1, "Empty", {}});
  // Keys are sorted, the indent is two spaces, an empty map is written as {}, and the text ends
  // with a newline.
  EXPECT_EQ(read_bytes(path),
            "{\n"
            "  \"name\": \"Empty\",\n"
            "  \"scent_cartridge\": {},\n"
            "  \"schema_version\": 1\n"
            "}\n");
}

}  // namespace
}  // namespace olv::content
