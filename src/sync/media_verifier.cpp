/*
 * Decides whether a media file on disk still matches an expected SHA-256, and runs the slow
 * hashing on one background thread. verify first asks the fingerprint cache, keyed by the path and
 * by the modification time and size from stat, and answers at once on a hit. Otherwise it queues a
 * job; run pops jobs in order, hashes each with verify_media_file and calls the job's callback on
 * that thread. mutex_ guards the queue and the stopping flag, and the destructor sets the flag,
 * drops queued jobs and joins the thread.
 */
#include "sync/media_verifier.hpp"

#include <sys/stat.h>

#include <system_error>

namespace olv::sync {

namespace fs = std::filesystem;

namespace {

// The file's state as the cache keys it, or nullopt when it is not a regular file.
std::optional<struct stat> regular_file_state(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

MediaVerdict compare(const library::FileFingerprint& fingerprint, const std::string& sha256) {
  // An exact string comparison, so both sides must use the same letter case.
  return fingerprint.sha256 == sha256 ? MediaVerdict::Verified : MediaVerdict::Mismatch;
}

}  // namespace

std::optional<MediaVerdict> cached_media_verdict(const library::FingerprintCache& cache,
                                                 const fs::path& path, const std::string& sha256) {
  const auto st = regular_file_state(path);
  // A missing or non-regular path is decided by stat alone, without consulting the cache.
  if (!st) return MediaVerdict::NotRegular;
  const auto hit =
      cache.lookup(path.string(), st->st_mtim, static_cast<std::uint64_t>(st->st_size));
  if (!hit) return std::nullopt;
  return compare(*hit, sha256);
}

MediaVerdict verify_media_file(library::FingerprintCache& cache, const fs::path& path,
                               const std::string& sha256) {
  // Checked before opening: opening a FIFO would wait for a writer, a device would never end.
  if (!regular_file_state(path)) return MediaVerdict::NotRegular;
  try {
    return compare(library::compute_asset_fingerprint(cache, path), sha256);
  } catch (const std::exception&) {
    return MediaVerdict::Unreadable;
  }
}

// thread_ is declared last, so every other member is built before run starts on the new thread.
MediaVerifier::MediaVerifier(library::FingerprintCache& cache)
    : cache_(cache), thread_([this] { run(); }) {}

MediaVerifier::~MediaVerifier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void MediaVerifier::verify(fs::path path, std::string sha256, Done done) {
  if (auto known = cached_media_verdict(cache_, path, sha256)) {
    done(*known);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Once shutdown has begun a new job is dropped, and its done is never called.
    if (stopping_) return;
    jobs_.push_back({std::move(path), std::move(sha256), std::move(done)});
  }
  wake_.notify_one();
}

void MediaVerifier::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // stopping_ is checked before the queue, so no further job starts after the destructor sets
      // it.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    const MediaVerdict verdict = verify_media_file(cache_, job.path, job.sha256);
    try {
      job.done(verdict);
    } catch (const std::exception&) {
      // An answer that could not be delivered ends only that request.
    }
  }
}

}  // namespace olv::sync
