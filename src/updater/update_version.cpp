/*
 * Parses strict MAJOR.MINOR.PATCH versions and builds sort keys that also understand a hyphenated
 * pre-release tag. parse_version validates and converts the three numbers. version_sort_key reuses
 * it for the core, then turns each tag identifier into a PrereleaseIdentifier. The comparisons of
 * PrereleaseIdentifier and VersionSortKey together give the ordering that is_newer_version relies
 * on. Malformed input throws VersionError everywhere except in is_newer_version, which answers
 * false.
 */
#include "updater/update_version.hpp"

#include <algorithm>
#include <charconv>

#include "text/ascii.hpp"

namespace olv::updater {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Always yields at least one part and keeps empty ones, so "1..2" gives "1", "", "2"; doubled or
// trailing dots then fail the caller's checks.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::uint64_t whole_number(std::string_view digits, std::string_view whole) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars reports an out-of-range error for a part larger than 64 bits can hold, and that
  // becomes VersionError.
  if (ec != std::errc() || end != digits.data() + digits.size())
    throw VersionError("version part out of range: " + std::string(whole));
  return value;
}

}  // namespace

Version parse_version(std::string_view version_str) {
  const auto text = text::trim_ascii(version_str);
  const auto parts = split(text, '.');
  if (parts.size() != 3)
    throw VersionError("version must be MAJOR.MINOR.PATCH: " + std::string(version_str));
  for (auto part : parts)
    if (!all_digits(part))
      throw VersionError("version must be MAJOR.MINOR.PATCH: " + std::string(version_str));
  return {whole_number(parts[0], text), whole_number(parts[1], text), whole_number(parts[2], text)};
}

std::strong_ordering PrereleaseIdentifier::operator<=>(const PrereleaseIdentifier& other) const {
  if (numeric != other.numeric)
    return numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  // Leading zeros are removed when the key is built, so between numbers the longer digit string is
  // the larger: "10" > "9". Equal lengths compare digit by digit.
  if (numeric && text.size() != other.text.size()) return text.size() <=> other.text.size();
  // Code point order of ASCII text is its byte order.
  return text.compare(other.text) <=> 0;
}

std::strong_ordering VersionSortKey::operator<=>(const VersionSortKey& other) const {
  if (auto c = core <=> other.core; c != 0) return c;
  if (auto c = release <=> other.release; c != 0) return c;
  return std::lexicographical_compare_three_way(identifiers.begin(), identifiers.end(),
                                                other.identifiers.begin(), other.identifiers.end());
}

VersionSortKey version_sort_key(std::string_view version_str) {
  const auto text = text::trim_ascii(version_str);
  const auto hyphen = text.find('-');
  VersionSortKey key;
  // A "+" build suffix is neither a digit nor an identifier character, so it fails either here in
  // the core or in the tag checks below.
  key.core = parse_version(text.substr(0, hyphen));
  if (hyphen == std::string_view::npos) return key;
  const auto tag = text.substr(hyphen + 1);
  if (tag.empty()) throw VersionError("empty pre-release tag: " + std::string(version_str));
  // Marks the key as a pre-release, so it orders before the same core without a tag: 1.0.0-rc.1 <
  // 1.0.0.
  key.release = 0;
  for (auto id : split(tag, '.')) {
    if (id.empty()) throw VersionError("empty pre-release identifier: " + std::string(version_str));
    for (char c : id)
      if (!identifier_char(c))
        throw VersionError("invalid pre-release identifier: " + std::string(version_str));
    PrereleaseIdentifier item;
    item.numeric = all_digits(id);
    if (item.numeric) {
      auto first = id.find_first_not_of('0');
      item.text = first == std::string_view::npos ? "0" : std::string(id.substr(first));
    } else {
      item.text = std::string(id);
    }
    key.identifiers.push_back(std::move(item));
  }
  return key;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  try {
    return version_sort_key(candidate) > version_sort_key(current);
  } catch (const VersionError&) {
    return false;
  }
}

}  // namespace olv::updater
