/*
 * Checks percent_encode and percent_decode. Encoding leaves only ASCII letters, digits and -_.~ as
 * they are and writes every other byte as uppercase %XX. Decoding reverses this for all 256 byte
 * values, keeps malformed escapes as literal text, and turns '+' into a space only when asked.
 */
#include "text/percent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olv::text {
namespace {

TEST(Percent, EncodesAllButUnreservedAndDecodesBack) {
  struct Case {
    std::string plain, encoded;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b/c?d#e&f=g+h%", "a%20b%2Fc%3Fd%23e%26f%3Dg%2Bh%25"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.plain), c.encoded);
    EXPECT_EQ(percent_decode(c.encoded), c.plain);
    // Encoding always escapes '+', so decoding with plus-as-space gives the same text.
    EXPECT_EQ(percent_decode(c.encoded, true), c.plain);  // '+' is always encoded
  }
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  EXPECT_EQ(percent_decode(percent_encode(every_byte)), every_byte);
}

TEST(Percent, DecodingKeepsWhatIsNotAnEscape) {
  struct Case {
    std::string encoded;
    bool plus_as_space;
    std::string plain;
  };
  // In "%%41", the first '%' is not followed by hex and stays, then "%41" decodes to "A". Escapes
  // cut short at the end are kept verbatim.
  const std::vector<Case> cases = {
      {"%2f%2F", false, "//"},                           // hex digits in either case
      {"100%", false, "100%"},     {"%4", false, "%4"},  // text ends inside the escape
      {"a%4", false, "a%4"},       {"%41", false, "A"},  // escape right at the end
      {"%zz%G1", false, "%zz%G1"}, {"%%41", false, "%A"},
      {"a+b", false, "a+b"},       {"a+b%2B", true, "a b+"},  // an encoded plus stays a plus
  };
  for (const auto& c : cases)
    EXPECT_EQ(percent_decode(c.encoded, c.plus_as_space), c.plain) << c.encoded;
}

}  // namespace
}  // namespace olv::text
