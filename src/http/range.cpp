#include "http/range.hpp"

#include <charconv>
#include <string>

namespace olv::http {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

std::optional<std::string_view> range_set(std::string_view header) {
  header = trim(header);
  constexpr std::string_view unit = "bytes=";
  if (header.size() < unit.size()) return std::nullopt;
  for (std::size_t i = 0; i < unit.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != unit[i]) return std::nullopt;
  return header.substr(unit.size());
}

std::optional<RangeSpec> parse_spec(std::string_view spec) {
  spec = trim(spec);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = trim(spec.substr(0, dash));
  auto b = trim(spec.substr(dash + 1));
  RangeSpec r;
  if (a.empty()) {
    if (!parse_u64(b, r.suffix)) return std::nullopt;
    r.kind = RangeSpec::Suffix;
    return r;
  }
  if (!parse_u64(a, r.first)) return std::nullopt;
  if (b.empty()) {
    r.kind = RangeSpec::From;
    return r;
  }
  if (!parse_u64(b, r.last) || r.last < r.first) return std::nullopt;
  r.kind = RangeSpec::FirstLast;
  return r;
}

}  // namespace

std::optional<RangeSpec> parse_single_range(std::string_view header) {
  auto set = range_set(header);
  if (!set || set->find(',') != std::string_view::npos) return std::nullopt;
  return parse_spec(*set);
}

bool is_multi_range(std::string_view header) {
  auto set = range_set(header);
  if (!set || set->find(',') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= set->size()) {
    auto comma = set->find(',', start);
    if (comma == std::string_view::npos) comma = set->size();
    if (!parse_spec(set->substr(start, comma - start))) return false;
    start = comma + 1;
  }
  return true;
}

RangeOutcome resolve_range(std::string_view header, std::uint64_t size) {
  auto spec = parse_single_range(header);
  if (!spec) return std::monostate{};
  switch (spec->kind) {
    case RangeSpec::Suffix:
      if (spec->suffix == 0 || size == 0) return Unsatisfiable{};
      return ByteRange{spec->suffix >= size ? 0 : size - spec->suffix, size - 1};
    case RangeSpec::From:
      if (spec->first >= size) return Unsatisfiable{};
      return ByteRange{spec->first, size - 1};
    case RangeSpec::FirstLast:
      if (spec->first >= size) return Unsatisfiable{};
      return ByteRange{spec->first, spec->last >= size ? size - 1 : spec->last};
  }
  return std::monostate{};
}

}  // namespace olv::http
