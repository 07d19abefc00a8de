// Fingerprints of headset media files: size and SHA-256, streamed in fixed chunks so that files
// of hundreds of gigabytes never sit in memory, and a bounded per-process cache that skips files
// which have not changed since they were last hashed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace olv::library {

inline constexpr std::size_t HASH_CHUNK_BYTES = 1u << 20;  // 1 MiB
inline constexpr std::size_t FINGERPRINT_CACHE_MAX_ENTRIES = 500;

struct FileFingerprint {
  std::uint64_t size_bytes = 0;  // bytes actually read
  std::string sha256;            // 64 lower-case hexadecimal digits

  bool operator==(const FileFingerprint&) const = default;
};

// Reads the file from start to end in chunks of `chunk_size` bytes and hashes what it read.
// File errors propagate as std::filesystem::filesystem_error.
FileFingerprint hash_file_streaming(const std::filesystem::path& path,
                                    std::size_t chunk_size = HASH_CHUNK_BYTES);

// Path text -> (modification time, size, hash) of the last hash of that path in this process.
// At most FINGERPRINT_CACHE_MAX_ENTRIES entries; when more, the earliest first-inserted go.
// Never persisted.  One per process, owned by the application object.
class FingerprintCache {
 public:
  struct Entry {
    std::timespec mtime{};
    std::uint64_t size_bytes = 0;
    std::string sha256;
  };

  explicit FingerprintCache(std::size_t max_entries = FINGERPRINT_CACHE_MAX_ENTRIES)
      : max_entries_(max_entries) {}
  FingerprintCache(const FingerprintCache&) = delete;
  FingerprintCache& operator=(const FingerprintCache&) = delete;

  // The entry recorded for the path when its current modification time and size are exactly
  // the recorded ones.
  std::optional<FileFingerprint> lookup(const std::string& path, const std::timespec& mtime,
                                        std::uint64_t size_bytes) const;
  // Records (or replaces) the entry; a replaced path keeps its first insertion position.
  void record(const std::string& path, Entry entry);

  std::size_t size() const;
  bool contains(const std::string& path) const;

 private:
  struct Slot {
    Entry entry;
    std::list<std::string>::iterator order;
  };
  mutable std::mutex mutex_;
  std::size_t max_entries_;
  std::list<std::string> insertion_order_;
  std::unordered_map<std::string, Slot> slots_;
};

// hash_file_streaming, skipped when the cache holds the path with its current modification time
// and size.  Hashes outside the cache lock; the modification time recorded is the one from before
// the hash.  Only for paths the operator picked on this machine, never a path from a request.
FileFingerprint compute_asset_fingerprint(FingerprintCache& cache,
                                          const std::filesystem::path& path);

}  // namespace olv::library
