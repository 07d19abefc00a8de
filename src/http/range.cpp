/*
 * Turns a Range header into one RangeSpec, then into a ByteRange, a 416 marker or a fall-back to
 * the whole body. range_set strips the "bytes=" unit in any case, and parse_spec reads one "a-b",
 * "a-" or "-n" item through parse_u64. parse_single_range refuses any list with a comma;
 * is_multi_range checks such a list item by item instead. resolve_range then clamps the spec
 * against the size.
 */
#include "http/range.hpp"

#include <charconv>
#include <limits>
#include <string>

#include "text/ascii.hpp"

namespace olv::http {
namespace {

// Checking for digits first makes any sign or inner space invalid. A run too long for 64 bits
// becomes UINT64_MAX only under Saturate, so "bytes=99999999999999999999-" then resolves as past
// the end.
bool parse_u64(std::string_view s, RangeOverflow overflow, std::uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc::result_out_of_range && overflow == RangeOverflow::Saturate) {
    out = std::numeric_limits<std::uint64_t>::max();
    return true;
  }
  return ec == std::errc() && ptr == s.data() + s.size();
}

std::optional<std::string_view> range_set(std::string_view header) {
  header = text::trim_ascii(header);
  constexpr std::string_view unit = "bytes=";
  if (header.size() < unit.size() || !text::iequals(header.substr(0, unit.size()), unit))
    return std::nullopt;
  return header.substr(unit.size());
}

std::optional<RangeSpec> parse_spec(std::string_view spec, RangeOverflow overflow) {
  spec = text::trim_ascii(spec);
  // The first dash splits the item, so an empty start such as "-5" means a suffix; a last below
  // the first is refused.
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = text::trim_ascii(spec.substr(0, dash));
  auto b = text::trim_ascii(spec.substr(dash + 1));
  RangeSpec r;
  if (a.empty()) {
    if (!parse_u64(b, overflow, r.suffix)) return std::nullopt;
    r.kind = RangeSpec::Suffix;
    return r;
  }
  if (!parse_u64(a, overflow, r.first)) return std::nullopt;
  if (b.empty()) {
    r.kind = RangeSpec::From;
    return r;
  }
  if (!parse_u64(b, overflow, r.last) || r.last < r.first) return std::nullopt;
  r.kind = RangeSpec::FirstLast;
  return r;
}

}  // namespace

std::optional<RangeSpec> parse_single_range(std::string_view header, RangeOverflow overflow) {
  auto set = range_set(header);
  if (!set || set->find(',') != std::string_view::npos) return std::nullopt;
  return parse_spec(*set, overflow);
}

bool is_multi_range(std::string_view header) {
  auto set = range_set(header);
  if (!set || set->find(',') == std::string_view::npos) return false;
  std::size_t start = 0;
  // The "<=" also parses the empty item after a trailing comma, so "bytes=0-1," is not a valid
  // list.
  while (start <= set->size()) {
    auto comma = set->find(',', start);
    if (comma == std::string_view::npos) comma = set->size();
    if (!parse_spec(set->substr(start, comma - start), RangeOverflow::Invalid)) return false;
    start = comma + 1;
  }
  return true;
}

RangeOutcome resolve_range(std::string_view header, std::uint64_t size) {
  auto spec = parse_single_range(header);
  if (!spec) return std::monostate{};
  return resolve_range(*spec, size);
}

RangeOutcome resolve_range(const RangeSpec& spec, std::uint64_t size) {
  switch (spec.kind) {
    case RangeSpec::Suffix:
      if (spec.suffix == 0 || size == 0) return Unsatisfiable{};
      // Suffix 500 on 1000 bytes gives 500..999; suffix 2000 gives 0..999, the whole file.
      return ByteRange{spec.suffix >= size ? 0 : size - spec.suffix, size - 1};
    case RangeSpec::From:
      if (spec.first >= size) return Unsatisfiable{};
      return ByteRange{spec.first, size - 1};
    case RangeSpec::FirstLast:
      if (spec.first >= size) return Unsatisfiable{};
      // A last past the end is clamped: "bytes=0-5000" on 1000 bytes gives 0..999.
      return ByteRange{spec.first, spec.last >= size ? size - 1 : spec.last};
  }
  return std::monostate{};
}

std::optional<std::string_view> if_range_strong_tag(std::string_view value) {
  value = text::trim_ascii(value);
  // The "W/" test is case-sensitive, and the quotes stay so the tag compares directly with the
  // ETag value.
  if (value.starts_with("W/")) return std::nullopt;
  return value;
}

}  // namespace olv::http
