#include "library/media_hashing.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/unique_fd.hpp"
#include "text/hex.hpp"

namespace olv::library {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_file_error(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool same_time(const std::timespec& a, const std::timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

FileFingerprint hash_file_streaming(const fs::path& path, std::size_t chunk_size) {
  if (chunk_size == 0) throw std::invalid_argument("chunk_size must be positive");
  // Opened without blocking: a FIFO swapped in for the file would otherwise hang the open (and
  // the read) until some writer came along.  Only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw_file_error("could not open file to hash it", path, errno);
  platform::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_file_error("could not inspect file", path, errno);
  if (S_ISDIR(st.st_mode)) throw_file_error("could not hash file", path, EISDIR);
  if (!S_ISREG(st.st_mode)) throw_file_error("not a regular file, not hashed", path, EINVAL);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    throw_file_error("could not inspect file", path, errno);
  // The kernel may read ahead more aggressively for a front-to-back pass.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("could not initialise SHA-256");
  }
  // One chunk-sized buffer for the whole pass: memory stays flat whatever the file size.
  std::vector<unsigned char> buffer(chunk_size);
  std::uint64_t total = 0;
  for (;;) {
    // Fill the chunk completely unless the file ends (read may return less than asked).
    std::size_t filled = 0;
    while (filled < chunk_size) {
      const ssize_t n = ::read(fd, buffer.data() + filled, chunk_size - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_file_error("could not read file to hash it", path, errno);
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (filled == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), filled) != 1) {
      throw std::runtime_error("SHA-256 update failed");
    }
    total += filled;
    if (filled < chunk_size) break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    throw std::runtime_error("SHA-256 final failed");
  }
  return {total, text::hex_lower(digest, length)};
}

std::optional<FileFingerprint> FingerprintCache::lookup(const std::string& path,
                                                        const std::timespec& mtime,
                                                        std::uint64_t size_bytes) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = slots_.find(path);
  if (it == slots_.end()) return std::nullopt;
  const Entry& entry = it->second.entry;
  if (!same_time(entry.mtime, mtime) || entry.size_bytes != size_bytes) return std::nullopt;
  return FileFingerprint{entry.size_bytes, entry.sha256};
}

void FingerprintCache::record(const std::string& path, Entry entry) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = slots_.find(path);
  if (it != slots_.end()) {
    it->second.entry = std::move(entry);
    return;
  }
  insertion_order_.push_back(path);
  slots_.emplace(path, Slot{std::move(entry), std::prev(insertion_order_.end())});
  while (slots_.size() > max_entries_) {
    slots_.erase(insertion_order_.front());
    insertion_order_.pop_front();
  }
}

std::size_t FingerprintCache::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return slots_.size();
}

bool FingerprintCache::contains(const std::string& path) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return slots_.count(path) != 0;
}

FileFingerprint compute_asset_fingerprint(FingerprintCache& cache, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_file_error("could not inspect file", path, errno);
  if (!S_ISREG(st.st_mode))
    throw_file_error("not a regular file, not hashed", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  const std::string key = path.string();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (auto hit = cache.lookup(key, st.st_mtim, size)) return *hit;
  // Hashed outside the cache lock: two pickers of the same file may both read it; the later
  // result is the one recorded.
  FileFingerprint fingerprint = hash_file_streaming(path);
  cache.record(key, {st.st_mtim, fingerprint.size_bytes, fingerprint.sha256});
  return fingerprint;
}

}  // namespace olv::library
