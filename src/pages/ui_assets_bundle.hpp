// The page assets compiled into the program.  Each asset is stored packed (zlib, then base64)
// with the SHA-256 and size of its raw bytes, and every read decodes and verifies it again: a
// damaged entry is refused, never served.  The table is written at build time by ui-bundle-gen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace olv::pages {

struct UiBundleEntry {
  std::string_view name;    // asset name, e.g. "static/collapse.js"
  std::string_view sha256;  // of the raw bytes, 64 lower-case hex digits
  std::uint64_t size;       // of the raw bytes
  std::string_view packed;  // zlib stream of the raw bytes, as base64 text
};

struct UiBundle {
  std::string_view source_commit;
  std::string_view generated_at_utc;  // ISO 8601 UTC with a trailing Z
  const UiBundleEntry* entries = nullptr;
  std::size_t count = 0;
};

// The bundle this program was built with; nullptr when the build embedded no pages.
const UiBundle* compiled_ui_bundle();

// A bundle is usable when it has a table whose entries all carry a name and a well-formed digest.
bool ui_bundle_usable(const UiBundle* bundle);
const UiBundleEntry* find_ui_bundle_entry(const UiBundle& bundle, std::string_view name);

class UiAssetError : public std::runtime_error {
 public:
  enum class Kind { Unknown, NotInBundle, NotFound, Integrity };
  UiAssetError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The raw bytes of an entry, decoded and checked against its size and digest; throws
// UiAssetError(Integrity) with "embedded UI asset '{name}' failed its integrity check" otherwise.
std::string read_ui_bundle_entry(const UiBundleEntry& entry);

std::string sha256_hex(std::string_view bytes);
std::string pack_ui_asset(std::string_view raw);  // zlib (best compression), then base64
// Inverse of pack_ui_asset for at most max_size raw bytes; false when the text is not base64 of a
// complete zlib stream of that size or less.
bool unpack_ui_asset(std::string_view packed, std::uint64_t max_size, std::string& out);

}  // namespace olv::pages
