// Streaming SHA-256 fingerprints and the bounded cache that skips unchanged files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <random>

#include "content/schema_test_support.hpp"
#include "library/media_hashing.hpp"

namespace olv::library {
namespace {

namespace fs = std::filesystem;
using content::test::TempFolder;
using content::test::write_bytes;

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0x0F]);
  }
  return out;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen() & 0xFF);
  return bytes;
}

void set_mtime(const fs::path& path, std::time_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Fingerprint, KnownDigests) {
  TempFolder folder;
  write_bytes(folder / "empty", "");
  write_bytes(folder / "abc", "abc");
  EXPECT_EQ(
      hash_file_streaming(folder / "empty"),
      (FileFingerprint{0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
  EXPECT_EQ(
      hash_file_streaming(folder / "abc"),
      (FileFingerprint{3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}));
}

TEST(Fingerprint, ChunkBoundariesDoNotChangeTheResult) {
  TempFolder folder;
  // Sizes around multiples of the chunk sizes below, including exact multiples.
  for (const std::size_t size : {1ul, 63ul, 64ul, 65ul, 4096ul, 100000ul}) {
    const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
    const fs::path file = folder / ("f" + std::to_string(size));
    write_bytes(file, bytes);
    const FileFingerprint expected{size, sha256_hex(bytes)};
    for (const std::size_t chunk : {1ul, 3ul, 64ul, 4096ul, HASH_CHUNK_BYTES}) {
      EXPECT_EQ(hash_file_streaming(file, chunk), expected) << size << " / " << chunk;
    }
  }
}

TEST(Fingerprint, FileErrorsReachTheCaller) {
  TempFolder folder;
  EXPECT_THROW(hash_file_streaming(folder / "absent"), fs::filesystem_error);
  EXPECT_THROW(hash_file_streaming(folder.path()), fs::filesystem_error);
  FingerprintCache cache;
  EXPECT_THROW(compute_asset_fingerprint(cache, folder / "absent"), fs::filesystem_error);
  EXPECT_EQ(cache.size(), 0u);
}

// A FIFO with no writer would block an open or a read forever; it is refused at once, as is a
// device.
TEST(Fingerprint, OnlyRegularFilesAreRead) {
  TempFolder folder;
  const fs::path fifo = folder / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FingerprintCache cache;
  for (const fs::path& path : {fifo, fs::path("/dev/zero")}) {
    EXPECT_THROW(hash_file_streaming(path), fs::filesystem_error) << path;
    EXPECT_THROW(compute_asset_fingerprint(cache, path), fs::filesystem_error) << path;
  }
  EXPECT_EQ(cache.size(), 0u);
}

TEST(FingerprintCacheTest, UnchangedFileIsHashedOnceAndATouchHashesAgain) {
  TempFolder folder;
  const fs::path file = folder / "EN.mp4";
  write_bytes(file, "first content");
  set_mtime(file, 1700000000, 123456789);
  FingerprintCache cache;
  const FileFingerprint first = compute_asset_fingerprint(cache, file);
  EXPECT_EQ(first, (FileFingerprint{13, sha256_hex("first content")}));

  // Same size and modification time: the recorded hash comes back without reading the file,
  // which is visible because the content changed behind the cache's back.
  write_bytes(file, "other content");
  set_mtime(file, 1700000000, 123456789);
  EXPECT_EQ(compute_asset_fingerprint(cache, file), first);

  // A new modification time (even a nanosecond) means hashing again.
  set_mtime(file, 1700000000, 123456790);
  EXPECT_EQ(compute_asset_fingerprint(cache, file).sha256, sha256_hex("other content"));

  // So does another size with the same time.
  write_bytes(file, "longer other content");
  set_mtime(file, 1700000000, 123456790);
  EXPECT_EQ(compute_asset_fingerprint(cache, file),
            (FileFingerprint{20, sha256_hex("longer other content")}));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(FingerprintCacheTest, HoldsAtMost500AndEvictsTheEarliestInserted) {
  FingerprintCache cache;
  const auto entry = [](std::uint64_t n) { return FingerprintCache::Entry{{1, 0}, n, "h"}; };
  for (std::uint64_t i = 0; i < FINGERPRINT_CACHE_MAX_ENTRIES; ++i)
    cache.record("/p" + std::to_string(i), entry(i));
  EXPECT_EQ(cache.size(), 500u);

  // Updating an existing path keeps its first insertion position: /p0 is still the oldest.
  cache.record("/p0", entry(1000));
  cache.record("/new1", entry(1));
  EXPECT_EQ(cache.size(), 500u);
  EXPECT_FALSE(cache.contains("/p0"));
  EXPECT_TRUE(cache.contains("/p1"));
  EXPECT_TRUE(cache.contains("/new1"));

  cache.record("/new2", entry(2));
  EXPECT_FALSE(cache.contains("/p1"));
  EXPECT_TRUE(cache.lookup("/p2", {1, 0}, 2).has_value());
  EXPECT_FALSE(cache.lookup("/p2", {1, 1}, 2).has_value());
  EXPECT_FALSE(cache.lookup("/p2", {1, 0}, 3).has_value());
}

}  // namespace
}  // namespace olv::library
