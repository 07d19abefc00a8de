// Reading JSON that comes from outside the Studio: request bodies, headset frames, stored
// documents and imports.  The nesting depth is bounded before the parser sees the text, so no
// tree the Studio builds from outside input is deep enough to exhaust the stack when it is copied,
// compared or written out again; and a number beyond the range of a double is a syntax error like
// any other, not a different kind of failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace olv::text {

// Deeper than every document, request and frame the Studio reads.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// The byte offset of the first bracket that opens level max_depth + 1 (brackets inside strings do
// not count), or nullopt when the text stays within max_depth.  The text need not be valid JSON.
std::optional<std::size_t> json_too_deep_at(std::string_view text,
                                            std::size_t max_depth = MAX_JSON_DEPTH);

// The parse error raised for outside JSON that is too deep or holds a number out of range.
nlohmann::json::parse_error json_input_error(std::size_t byte, const std::string& reason);

// Parses outside JSON.  Every refusal is a Json::parse_error: malformed text, nesting deeper than
// max_depth, and a number beyond the range of a double.  A NUL byte is malformed wherever it
// stands (JSON text never holds one); the parser would take it for the end of the input and
// accept whatever came before, so it is refused here first.
template <class Json = nlohmann::json>
Json parse_json_input(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    throw json_input_error(nul + 1, "NUL byte");
  }
  if (const auto at = json_too_deep_at(text, max_depth)) {
    throw json_input_error(*at + 1, "nesting deeper than " + std::to_string(max_depth) + " levels");
  }
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::out_of_range& e) {
    throw json_input_error(0, std::string("number out of range (") + e.what() + ")");
  }
}

// A count as players write it: a non-negative whole number, also when their JSON writer emits it
// as a float (10000000.0).  nullopt for booleans, negatives, fractions and anything that is not a
// number.
std::optional<std::uint64_t> whole_count(const nlohmann::json& value);

}  // namespace olv::text
