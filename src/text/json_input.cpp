/*
 * Guards outside JSON around the parser: a bracket scan that skips string contents bounds the
 * nesting depth, a helper builds the parser's own syntax error, and whole_count also accepts
 * integral floats as counts.
 */
#include "text/json_input.hpp"

#include <cmath>

namespace olv::text {

std::optional<std::size_t> json_too_deep_at(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside a string only an escape and the closing quote matter, so brackets in text never
    // count, and an escaped quote does not end the string.
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return i;
        break;
      case ']':
      case '}':
        // A stray closer leaves the depth at zero, so in unbalanced text like "]][" the last
        // bracket still opens level 1.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

nlohmann::json::parse_error json_input_error(std::size_t byte, const std::string& reason) {
  return nlohmann::json::parse_error::create(101, byte, "syntax error - " + reason, nullptr);
}

std::optional<std::uint64_t> whole_count(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // 2^64 is exactly representable; anything from it upwards does not fit.
    if (!(v >= 0.0 && v < 18446744073709551616.0) || std::trunc(v) != v) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

}  // namespace olv::text
