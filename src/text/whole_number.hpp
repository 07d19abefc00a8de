// Whole numbers written by people: settings in the environment and the like.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace olv::text {

// The number that `text` spells in decimal digits, with ASCII white space around it and an
// optional leading "+" allowed; nothing for anything else (signs, fractions, units, overflow).
std::optional<std::uint64_t> parse_whole_number(std::string_view text);

}  // namespace olv::text
