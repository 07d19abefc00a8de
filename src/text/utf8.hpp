// UTF-8 decoding and encoding, and the Unicode white space: the one place that knows the byte
// patterns, so the canonical writer, the JSON text writer, case folding and the clip name rules
// agree on what a well-formed sequence is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace olv::text {

// Decodes one well-formed UTF-8 sequence at `pos` (no overlongs, no surrogates, nothing above
// U+10FFFF) and advances `pos` past it; nullopt, leaving `pos` alone, when the bytes there are
// not well formed or the text ends inside the sequence.  `pos` must be inside the text.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

// One code point at `pos`, for text that is well formed in practice (it came through the JSON
// reader): a byte that does not start a well-formed sequence stands for itself, so odd input is
// neither lost nor able to stall a loop.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Offset of the first byte that does not start a well-formed sequence, if any.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space characters: any script may pad a name with its own blanks.
bool is_unicode_space(char32_t cp);

}  // namespace olv::text
