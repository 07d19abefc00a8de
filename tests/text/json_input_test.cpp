/*
 * Checks the guard in front of JSON parsing. json_too_deep_at counts bracket and brace nesting
 * outside string literals and returns the offset of the first bracket beyond 64 levels.
 * parse_json_input reports too-deep text, out-of-range numbers, truncated text and any NUL byte as
 * nlohmann parse_error, for both json and ordered_json.
 */
#include "text/json_input.hpp"

#include <gtest/gtest.h>

namespace olv::text {
namespace {

// Builds n nested empty arrays; for example, depth(2) is "[[]]".
std::string depth(std::size_t n) {
  return std::string(n, '[') + std::string(n, ']');
}

// The expected offset is the index of the 65th opener. depth(65) gives 64. Prefixes shift it:
// `{"a":` is 5 characters, and the brace is one level, so 63 more brackets follow. An escaped
// quote keeps the string open, while an escaped backslash closes it.
TEST(JsonInput, DepthIsCountedOutsideStringsOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::size_t> too_deep_at;
  } cases[] = {
      {"64 levels", depth(64), std::nullopt},
      {"65 levels", depth(65), 64},
      {"objects count too", R"({"a":)" + depth(64) + "}", 5 + 63},
      {"brackets in a string", R"({"a":")" + std::string(100, '[') + R"("})", std::nullopt},
      {"an escaped quote keeps the string open",
       R"({"a":"\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})",
       std::nullopt},
      {"an escaped backslash closes it", R"(["\\",)" + depth(64) + "]", 6 + 63},
      {"closing brackets beyond the opened ones", "]]]]" + depth(3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_too_deep_at(c.text), c.too_deep_at);
  }
}

TEST(JsonInput, EveryRefusalIsAParseError) {
  // These are refused: 65 levels, numbers too large for a double, a 400-digit integer, and an
  // unfinished object.
  for (const std::string text : {depth(65), std::string("[1e309]"), std::string("-1e400"),
                                 std::string(400, '9'), std::string("{\"a\":")}) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_THROW(parse_json_input(text), nlohmann::json::parse_error);
    EXPECT_THROW(parse_json_input<nlohmann::ordered_json>(text), nlohmann::json::parse_error);
  }
  EXPECT_EQ(parse_json_input(depth(64)).size(), 1u);
  // The largest uint64 value still parses exactly.
  EXPECT_EQ(parse_json_input("18446744073709551615").get<std::uint64_t>(), 18446744073709551615u);
}

// The parser alone stops at a NUL byte as if the text ended there.
TEST(JsonInput, ANulByteIsRefusedWhereverItStands) {
  using namespace std::string_literals;
  for (const std::string text : {"{\"a\":1}\0"s, "{\"a\":1}\0{\"b\":2}"s,
                                 "{\"a\":1}\0"s + depth(65), "[\"x\0\"]"s, "\0"s}) {
    SCOPED_TRACE(nlohmann::json(text).dump());
    EXPECT_THROW(parse_json_input(text), nlohmann::json::parse_error);
    EXPECT_THROW(parse_json_input<nlohmann::ordered_json>(text), nlohmann::json::parse_error);
  }
  EXPECT_EQ(parse_json_input(R"({"a":"\u0000"})")["a"], "\0"s);
}

}  // namespace
}  // namespace olv::text
