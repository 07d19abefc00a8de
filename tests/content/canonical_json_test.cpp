/*
 * Tests fix the exact text that dumps_canonical writes for JSON and the short rendering that
 * literal gives values in messages. Floats get the shortest text that parses back to the same
 * double, with fixed notation for exponents -4 to 15. Integers print exactly as parsed, keys are
 * sorted by code point at every level, objects and arrays are indented by two spaces, only the
 * characters JSON requires are escaped, and the text ends with one line feed. Non-finite numbers
 * and invalid UTF-8 raise MalformedDataError. Tests are table-driven, with SCOPED_TRACE naming the
 * failing case.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "content/common.hpp"
#include "schema_test_support.hpp"

namespace olv::content {
namespace {

struct FloatCase {
  double value;
  const char* text;
};

TEST(CanonicalJson, FloatsUseShortestRoundTripTextWithFixedNotationForExponentsMinus4To15) {
  // Exponent -5 falls below the fixed range, so 1e-05 prints in scientific form with two exponent
  // digits. Whole floats in fixed form keep ".0", so they read back as floats.
  const std::vector<FloatCase> cases = {
      {12.0, "12.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {100000.0, "100000.0"},
      {0.0001, "0.0001"},  // exponent -4: still fixed
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},  // exponent -5: scientific, two exponent digits
      {1.5e-07, "1.5e-07"},
      {1234567890123456.0, "1234567890123456.0"},  // exponent 15: still fixed
      {1e16, "1e+16"},                             // exponent 16: scientific with a sign
      {1.5e300, "1.5e+300"},
      {-1e22, "-1e+22"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456, "123.456"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dumps_canonical(json(c.value)), std::string(c.text) + "\n");
    // Parsing the expected text must yield the identical double, so no digit is lost.
    EXPECT_EQ(json::parse(c.text).get<double>(), c.value);  // round trip
  }
}

TEST(CanonicalJson, NumberKindsFollowHowTheValueWasParsed) {
  // "5e0" parses as a float and prints 5.0. The extreme unsigned and signed 64-bit values print
  // exactly, without passing through a double.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"5", "5"},
      {"-7", "-7"},
      {"5.0", "5.0"},
      {"5e0", "5.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
  };
  for (const auto& [input, text] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(dumps_canonical(json::parse(input)), std::string(text) + "\n");
  }
}

TEST(CanonicalJson, WholeDocumentLayoutWithKeysSortedAtEveryLevel) {
  const json data = json::parse(R"({
    "b": [3, {"z": true, "y": null}, [], {}],
    "a": {"d": 1.0, "c": "x"},
    "empty_object": {},
    "empty_array": []
  })");
  EXPECT_EQ(dumps_canonical(data),
            "{\n"
            "  \"a\": {\n"
            "    \"c\": \"x\",\n"
            "    \"d\": 1.0\n"
            "  },\n"
            "  \"b\": [\n"
            "    3,\n"
            "    {\n"
            "      \"y\": null,\n"
            "      \"z\": true\n"
            "    },\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"empty_array\": [],\n"
            "  \"empty_object\": {}\n"
            "}\n");
  // An empty object at the top level is written as "{}" on one line, like the nested empty values.
  EXPECT_EQ(dumps_canonical(json::object()), "{}\n");
}

TEST(CanonicalJson, KeysSortInCodePointOrderNotUtf16Order) {
  // U+FF61 sorts before U+1F600 by code point; UTF-16 units would put the emoji first.
  json data = json::object();
  data["\xF0\x9F\x98\x80"] = 1;  // U+1F600
  data["\xEF\xBD\xA1"] = 2;      // U+FF61
  data["\xC3\xA9"] = 3;          // é
  data["a"] = 4;
  data["Z"] = 5;
  const std::string text = dumps_canonical(data);
  // Expected order: "Z" (0x5A), "a" (0x61), é (U+E9), U+FF61, then U+1F600.
  std::vector<std::size_t> positions;
  for (const char* key :
       {"\"Z\"", "\"a\"", "\"\xC3\xA9\"", "\"\xEF\xBD\xA1\"", "\"\xF0\x9F\x98\x80\""}) {
    positions.push_back(text.find(key));
  }
  for (std::size_t i = 1; i < positions.size(); ++i) {
    EXPECT_LT(positions[i - 1], positions[i]) << text;
  }
}

TEST(CanonicalJson, EscapesOnlyWhatJsonRequires) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Caf\xC3\xA9", "\"Caf\xC3\xA9\""},
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\""},  // Hebrew
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\clips", R"("C:\\clips")"},
      {"a/b", "\"a/b\""},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 stays as is
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(dumps_canonical(json(value)), expected + "\n");
    EXPECT_EQ(json::parse(dumps_canonical(json(value))).get<std::string>(), value);
    // The same escaping applies to keys, written as a one-entry object.
    const json keyed = {{value, 1}};
    EXPECT_EQ(dumps_canonical(keyed), "{\n  " + expected + ": 1\n}\n");
  }
}

TEST(CanonicalJson, EndsWithExactlyOneLineFeedAndIsStableUnderReparsing) {
  const json data = json::parse(R"({"name": "Caf\u00e9", "list": [1, 2.5, "x"], "n": {"k": []}})");
  const std::string text = dumps_canonical(data);
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.back(), '\n');
  // Exactly one line feed: the character before the last one is not a line feed.
  EXPECT_NE(text[text.size() - 2], '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // Dumping the parsed output again gives identical text, so canonical text is a fixed point.
  EXPECT_EQ(dumps_canonical(json::parse(text)), text);
  EXPECT_EQ(json::parse(text), data);
}

TEST(CanonicalJson, RefusesValuesThatCannotBeWritten) {
  const std::vector<std::pair<const char*, json>> cases = {
      {"nan", json(std::numeric_limits<double>::quiet_NaN())},
      {"inf", json{{"x", std::numeric_limits<double>::infinity()}}},
      {"-inf in array", json::array({-std::numeric_limits<double>::infinity()})},
      {"invalid utf-8 value", json{{"x", "\xFF"}}},
      {"invalid utf-8 key", json{{"\xC0\xAF", 1}}},
      {"surrogate", json("\xED\xA0\x80")},
      {"truncated sequence", json("ab\xC3")},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(dumps_canonical(value), MalformedDataError);
  }
}

TEST(Literal, ShowsReceivedValuesAsMessagesNeedThem) {
  // The table shows the quoting rule. Strings go in single quotes, unless they hold a single quote
  // and no double quote, in which case they go in double quotes. With both kinds present, the
  // single quote is backslash-escaped inside single quotes. Arrays and objects are written
  // compactly, with no spaces.
  const std::vector<std::pair<json, const char*>> cases = {
      {json("abc"), "'abc'"},
      {json(""), "''"},
      {json("a'b"), "\"a'b\""},
      {json("a'b\"c"), "'a\\'b\"c'"},
      {json("Caf\xC3\xA9"), "'Caf\xC3\xA9'"},
      {json(2), "2"},
      {json(-3), "-3"},
      {json(1.0), "1.0"},
      {json(1e-05), "1e-05"},
      {json(true), "true"},
      {json(nullptr), "null"},
      {json::parse(R"([1, "a"])"), R"([1,"a"])"},
      {json::parse(R"({"v": 1})"), R"({"v":1})"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(literal(value), expected) << value.dump();
  }
}

}  // namespace
}  // namespace olv::content
