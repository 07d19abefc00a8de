/*
 * Tests the UTF-8 helpers with tables of byte sequences. The strict decoder must accept exactly
 * the well-formed forms and leave its position untouched otherwise, while the lenient reader falls
 * back to one raw byte. The tests also cover finding the first bad byte, encoding round trips at
 * each length boundary, and which code points count as Unicode spaces.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace olv::text {
namespace {

// One decoder input with its expected outcome; length is 0 in every ill-formed case because the
// strict decoder must not advance.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::optional<char32_t> code_point;  // nullopt: not well formed at offset 0
  std::size_t length;                  // bytes consumed when well formed
};

TEST(Utf8, DecodesWellFormedSequencesAndRejectsIllFormedOrTruncatedOnes) {
  const std::vector<DecodeCase> cases = {
      {"ascii", "A", U'A', 1},
      {"nul", std::string(1, '\0'), U'\0', 1},
      {"two bytes", "\xC3\xA9", U'\u00E9', 2},
      {"three bytes", "\xE2\x82\xAC", U'\u20AC', 3},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"highest code point", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"followed by more text", "\xC3\xA9x", U'\u00E9', 2},
      {"lone continuation byte", "\x80", std::nullopt, 0},
      {"overlong two-byte", "\xC0\x80", std::nullopt, 0},
      {"overlong C1", "\xC1\xBF", std::nullopt, 0},
      {"overlong three-byte", "\xE0\x80\xAF", std::nullopt, 0},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", std::nullopt, 0},
      {"surrogate", "\xED\xA0\x80", std::nullopt, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, 0},
      {"lead byte F5", "\xF5\x80\x80\x80", std::nullopt, 0},
      {"bad continuation", "\xC3\x28", std::nullopt, 0},
      {"bad third byte", "\xE2\x82\x28", std::nullopt, 0},
      {"truncated two-byte", "\xC3", std::nullopt, 0},
      {"truncated three-byte", "\xE2\x82", std::nullopt, 0},
      {"truncated four-byte", "\xF0\x9F\x98", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8(c.bytes, pos), c.code_point);
    EXPECT_EQ(pos, c.length);  // an ill-formed sequence leaves the position alone

    // The lenient reader takes the same sequence, or else the first byte as itself.
    std::size_t lenient_pos = 0;
    const char32_t lenient = next_code_point(c.bytes, lenient_pos);
    // For ill-formed input the expected value is the first byte read as unsigned, so 0xC3 in
    // "truncated two-byte" gives U+00C3 rather than a sign-extended negative char.
    EXPECT_EQ(lenient, c.code_point.value_or(static_cast<unsigned char>(c.bytes[0])));
    EXPECT_EQ(lenient_pos, c.code_point ? c.length : 1);
  }
}

TEST(Utf8, FindsTheFirstIllFormedByte) {
  EXPECT_EQ(find_invalid_utf8(""), std::nullopt);
  EXPECT_EQ(find_invalid_utf8("caf\xC3\xA9 \xE2\x82\xAC"), std::nullopt);
  // Offset 5 is the 0xFF after "caf" (3 bytes) and the two-byte é, so the answer counts bytes, not
  // code points.
  EXPECT_EQ(find_invalid_utf8("caf\xC3\xA9\xFF"), 5u);
  EXPECT_EQ(find_invalid_utf8("ab\xE2\x82"), 2u);  // text ends inside a sequence
}

TEST(Utf8, EncodingRoundTripsThroughTheDecoderAtEveryLengthBoundary) {
  for (const char32_t cp :
       {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    std::string bytes;
    append_utf8(bytes, cp);
    // The expected length follows the encoding thresholds: 0x7F takes 1 byte, 0x80 takes 2, 0x800
    // takes 3 and 0x10000 takes 4.
    EXPECT_EQ(bytes.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u);
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8(bytes, pos), cp);
    EXPECT_EQ(pos, bytes.size());
  }
}

TEST(Utf8, UnicodeSpaceCoversOtherScriptsBlanksButNotZeroWidthCharacters) {
  for (const char32_t cp : {0x20u, 0x09u, 0x0Au, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u,
                            0x202Fu, 0x205Fu, 0x3000u})
    EXPECT_TRUE(is_unicode_space(cp)) << std::hex << static_cast<unsigned>(cp);
  for (const char32_t cp : {0x41u, 0x00u, 0x200Bu, 0xFEFFu, 0x180Eu, 0x2060u})
    EXPECT_FALSE(is_unicode_space(cp)) << std::hex << static_cast<unsigned>(cp);
}

}  // namespace
}  // namespace olv::text
