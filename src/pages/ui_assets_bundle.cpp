/*
 * Reads and writes the page assets embedded in the program. A bundle is first checked for a table
 * of named entries with well-formed digests, and entries are then found by name. Reading an entry
 * undoes pack_ui_asset: the base64 text is decoded, inflated into a buffer no larger than the
 * recorded size, and checked against that size and the SHA-256 digest.
 */
#include "pages/ui_assets_bundle.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>

#include "text/hex.hpp"

namespace olv::pages {

namespace {

// Exactly 64 characters, lower-case only: an upper-case digest makes the whole bundle unusable.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// False when the length is not a multiple of 4 or the decoder rejects a character. Example: "QQ=="
// decodes as 3 bytes, less 2 padding, giving 1 byte.
bool decode_base64(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  out.resize(text.size() / 4 * 3);
  if (text.empty()) return true;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the bytes of the padding too.
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return true;
}

}  // namespace

// Only names and digests are checked here; sizes and packed text are checked when an entry is
// read.
bool ui_bundle_usable(const UiBundle* bundle) {
  if (bundle == nullptr || bundle->entries == nullptr || bundle->count == 0) return false;
  for (std::size_t i = 0; i < bundle->count; ++i) {
    const auto& e = bundle->entries[i];
    if (e.name.empty() || !is_lower_hex_digest(e.sha256)) return false;
  }
  return true;
}

// Linear scan: with duplicate names the first entry wins.
const UiBundleEntry* find_ui_bundle_entry(const UiBundle& bundle, std::string_view name) {
  for (std::size_t i = 0; i < bundle.count; ++i)
    if (bundle.entries[i].name == name) return &bundle.entries[i];
  return nullptr;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return text::hex_lower(digest, length);
}

std::string pack_ui_asset(std::string_view raw) {
  // compressBound sizes the buffer so compress2 always has room; the base64 text then takes 4
  // characters per 3 bytes, rounded up (10 packed bytes give 16 characters).
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("zlib could not compress a page asset");
  packed.resize(packed_size);
  std::string text(4 * ((packed.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(packed.data()),
                          static_cast<int>(packed.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// uncompress fails when the stream inflates past max_size. A shorter result passes here but fails
// the size check in read_ui_bundle_entry.
bool unpack_ui_asset(std::string_view packed, std::uint64_t max_size, std::string& out) {
  std::string stream;
  if (!decode_base64(packed, stream)) return false;
  // The output buffer is the recorded size: a stream that inflates to more is refused, so a
  // damaged entry never allocates more than the asset it claims to be.
  out.assign(max_size, '\0');
  uLongf out_size = static_cast<uLongf>(max_size);
  int rc =
      uncompress(reinterpret_cast<Bytef*>(out.data()), &out_size,
                 reinterpret_cast<const Bytef*>(stream.data()), static_cast<uLong>(stream.size()));
  if (rc != Z_OK) return false;
  out.resize(out_size);
  return true;
}

std::string read_ui_bundle_entry(const UiBundleEntry& entry) {
  std::string raw;
  if (!unpack_ui_asset(entry.packed, entry.size, raw) || raw.size() != entry.size ||
      sha256_hex(raw) != entry.sha256)
    throw UiAssetError(
        UiAssetError::Kind::Integrity,
        "embedded UI asset '" + std::string(entry.name) + "' failed its integrity check");
  return raw;
}

}  // namespace olv::pages
