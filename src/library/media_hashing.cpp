#include "library/media_hashing.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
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

constexpr std::size_t READ_FAILED = static_cast<std::size_t>(-1);
// Files larger than this many chunks are read ahead on a thread of their own.
constexpr std::uint64_t READ_AHEAD_MIN_CHUNKS = 4;
// Chunks in flight between the reader and the hasher.
constexpr std::size_t READ_AHEAD_SLOTS = 3;

// Fills `buffer` completely unless the file ends first (a read may return less than asked).
// Returns the bytes read, or READ_FAILED with errno set.
std::size_t fill_chunk(int fd, unsigned char* buffer, std::size_t chunk_size) {
  std::size_t filled = 0;
  while (filled < chunk_size) {
    const ssize_t n = ::read(fd, buffer + filled, chunk_size - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return READ_FAILED;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

// Reads a file front to back on its own thread into a small ring of chunks, at most
// READ_AHEAD_SLOTS ahead of the consumer.  The consumer takes each piece with next() and hands
// it back with release(); next() answers nullptr after the last piece.  A read error travels as
// a piece with its errno, and ends the reading.  The destructor stops and joins the reader.
class ReadAhead {
 public:
  struct Piece {
    std::vector<unsigned char> data;
    std::size_t length = 0;
    int error = 0;
    bool last = false;  // the file ended within (or before) this piece
  };

  ReadAhead(int fd, std::size_t chunk_size) : fd_(fd), chunk_size_(chunk_size) {
    for (auto& piece : ring_) piece.data.resize(chunk_size);
    thread_ = std::thread([this] { read_all(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  const Piece* next() {
    std::unique_lock lock(mutex_);
    if (finished_) return nullptr;
    changed_.wait(lock, [&] { return filled_ > taken_; });
    const Piece& piece = ring_[taken_ % ring_.size()];
    if (piece.length == 0 && piece.error == 0) {
      finished_ = true;  // the file ended on a chunk boundary
      return nullptr;
    }
    if (piece.last || piece.error != 0) finished_ = true;
    return &piece;
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      ++taken_;
    }
    changed_.notify_all();
  }

 private:
  void read_all() {
    for (;;) {
      Piece* piece = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || filled_ - taken_ < ring_.size(); });
        if (stopping_) return;
        piece = &ring_[filled_ % ring_.size()];
      }
      const std::size_t n = fill_chunk(fd_, piece->data.data(), chunk_size_);
      piece->error = n == READ_FAILED ? errno : 0;
      piece->length = n == READ_FAILED ? 0 : n;
      piece->last = piece->error != 0 || n < chunk_size_;
      {
        std::lock_guard lock(mutex_);
        ++filled_;
      }
      changed_.notify_all();
      if (piece->last) return;
    }
  }

  const int fd_;
  const std::size_t chunk_size_;
  std::array<Piece, READ_AHEAD_SLOTS> ring_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t filled_ = 0;  // pieces the reader has finished
  std::uint64_t taken_ = 0;   // pieces the consumer has released
  bool stopping_ = false;
  bool finished_ = false;     // consumer side only
  std::thread thread_;
};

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
  std::uint64_t total = 0;
  auto hash = [&](const unsigned char* data, std::size_t length) {
    if (EVP_DigestUpdate(ctx.get(), data, length) != 1) {
      throw std::runtime_error("SHA-256 update failed");
    }
    total += length;
  };
  // A file of a few chunks is read and hashed in turn; a larger one is read ahead on a second
  // thread, so that the copy from the disk or the page cache overlaps the hashing.
  const bool large = static_cast<std::uint64_t>(st.st_size) > READ_AHEAD_MIN_CHUNKS * chunk_size;
  if (large) {
    ReadAhead reader(fd, chunk_size);
    while (const ReadAhead::Piece* piece = reader.next()) {
      if (piece->error != 0) throw_file_error("could not read file to hash it", path, piece->error);
      hash(piece->data.data(), piece->length);
      reader.release();
    }
  } else {
    // One chunk-sized buffer for the whole pass: memory stays flat whatever the file size.
    std::vector<unsigned char> buffer(chunk_size);
    for (;;) {
      const std::size_t filled = fill_chunk(fd, buffer.data(), chunk_size);
      if (filled == READ_FAILED) throw_file_error("could not read file to hash it", path, errno);
      if (filled == 0) break;
      hash(buffer.data(), filled);
      if (filled < chunk_size) break;
    }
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
