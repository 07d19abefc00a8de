/*
 * Trims ASCII white space, drops one leading plus, then requires from_chars to consume every
 * remaining byte: " +42 " gives 42, while "42kg", "++1" or a value above 2^64-1 give nothing.
 */
#include "text/whole_number.hpp"

#include <charconv>

#include "text/ascii.hpp"

namespace olv::text {

std::optional<std::uint64_t> parse_whole_number(std::string_view text) {
  text = trim_ascii(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace olv::text
