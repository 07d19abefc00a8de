// Release versions as the update manifest and the running program name them: strict
// MAJOR.MINOR.PATCH for what a manifest announces, and an ordering key that also accepts the
// pre-release tag a release candidate runs with (0.2.2 < 1.0.0-rc.1 < 1.0.0-rc.2 < 1.0.0).
#pragma once

#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace olv::updater {

class VersionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// Trimmed, split at dots: exactly three parts of digits only (leading zeros allowed).  Throws
// VersionError for anything else, and for a part too large for 64 bits.
Version parse_version(std::string_view version_str);

// One dot-separated identifier of a pre-release tag: digits only count as a number (compared by
// value), anything else as text (compared by code point); every number orders before any text.
struct PrereleaseIdentifier {
  bool numeric = false;
  std::string text;  // for a number: its digits without leading zeros ("0" for zero)
  std::strong_ordering operator<=>(const PrereleaseIdentifier& other) const;
  bool operator==(const PrereleaseIdentifier& other) const = default;
};

struct VersionSortKey {
  Version core;
  int release = 1;  // 1 for a final release, 0 for a pre-release (which orders before it)
  std::vector<PrereleaseIdentifier>
      identifiers;  // a shorter list that begins a longer orders first
  std::strong_ordering operator<=>(const VersionSortKey& other) const;
  bool operator==(const VersionSortKey& other) const = default;
};

// The core before the first hyphen is checked by parse_version; the tag after it must be non-empty
// dot-separated identifiers of letters, digits and hyphens.  Build metadata ("+") is refused.
// Throws VersionError.
VersionSortKey version_sort_key(std::string_view version_str);

// True only when the candidate orders after the current version; false (never an error) when
// either does not parse.
bool is_newer_version(std::string_view candidate, std::string_view current);

}  // namespace olv::updater
