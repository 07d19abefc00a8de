#include "text/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olv::text {
namespace {

TEST(Ascii, CaseMappingTouchesOnlyAsciiLetters) {
  // Bytes of other scripts stay as they are: "É" in UTF-8 and a Latin-1 byte alike.
  const std::string mixed = "Range: BYTES=0-9 \xC3\x89\xC9 [@`{]";
  EXPECT_EQ(ascii_lower(mixed), "range: bytes=0-9 \xC3\x89\xC9 [@`{]");
  EXPECT_EQ(ascii_upper(mixed), "RANGE: BYTES=0-9 \xC3\x89\xC9 [@`{]");
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_lower('@'), '@');
}

TEST(Ascii, IequalsComparesIgnoringAsciiCaseOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"Content-Type", "content-type", true},
      {"", "", true},
      {"100-CONTINUE", "100-continue", true},
      {"abc", "abcd", false},
      {"@", "`", false},  // neighbours of the letter ranges are not letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII, so not folded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(Ascii, TrimsAsciiWhiteSpaceOrOnlyBlanks) {
  struct Case {
    std::string text, ascii, blanks;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {" \t ", "", ""},
      {"  a b  ", "a b", "a b"},
      {"\r\n\v\fabc\t\n", "abc", "\r\n\v\fabc\t\n"},
      {"\tx\t", "x", "x"},
      {"\xC2\xA0x", "\xC2\xA0x", "\xC2\xA0x"},  // no-break space is not ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ascii(c.text), c.ascii) << '"' << c.text << '"';
    EXPECT_EQ(trim_blanks(c.text), c.blanks) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace olv::text
