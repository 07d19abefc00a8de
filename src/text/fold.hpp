// Unicode text helpers for names and language codes: trimming white space, upper-casing and
// case folding.  Used where the operator's text is compared or normalised (catalogue names,
// language codes), never for stored text that must stay as entered.
#pragma once

#include <string>
#include <string_view>

namespace olv::text {

// The text without Unicode white space at either end.
std::string trim_space(std::string_view text);
// Full upper-case mapping per code point (ß becomes SS); other bytes unchanged.
std::string to_upper(std::string_view text);
// Case folding for caseless comparison: equal results mean the texts differ only in case
// (Heritage, HERITAGE and heritage fold alike; Straße folds like STRASSE).
std::string case_fold(std::string_view text);

}  // namespace olv::text
