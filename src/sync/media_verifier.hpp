// Media is served to headsets only as a regular file whose SHA-256 this process computed itself
// and found equal to the SHA-256 the clip document records.  A clip document can name any path,
// so the recorded size alone would let anyone who can write a document read any file of a known
// size.
//
// Hashing runs on one thread of its own, one file at a time: a burst of requests for a large file
// that is not yet verified neither ties up the request workers nor reads the disk in parallel, and
// the requests queued behind the first are answered from the fingerprint cache (path, size,
// modification time) once it is filled.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "library/media_hashing.hpp"

namespace olv::sync {

enum class MediaVerdict {
  Verified,    // a regular file whose content hashes to the recorded SHA-256
  Mismatch,    // a regular file with other content
  NotRegular,  // missing, a folder, a FIFO, a device, ...
  Unreadable,  // present but could not be read to the end
};

// Whether the file's current fingerprint, as cached, decides the verdict without reading it.
// nullopt when the file must be hashed first.
std::optional<MediaVerdict> cached_media_verdict(const library::FingerprintCache& cache,
                                                 const std::filesystem::path& path,
                                                 const std::string& sha256);

// Reads and hashes the file when the cache does not know it in its current state (blocking).
MediaVerdict verify_media_file(library::FingerprintCache& cache, const std::filesystem::path& path,
                               const std::string& sha256);

class MediaVerifier {
 public:
  using Done = std::function<void(MediaVerdict)>;

  explicit MediaVerifier(library::FingerprintCache& cache);
  ~MediaVerifier();  // waits for the file being hashed; queued requests get no answer
  MediaVerifier(const MediaVerifier&) = delete;
  MediaVerifier& operator=(const MediaVerifier&) = delete;

  // Calls done with the verdict: at once on the caller's thread when the cache decides it,
  // otherwise later on the verifier's thread.  `sha256` is lower-case hexadecimal.
  void verify(std::filesystem::path path, std::string sha256, Done done);

 private:
  struct Job {
    std::filesystem::path path;
    std::string sha256;
    Done done;
  };
  void run();

  library::FingerprintCache& cache_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace olv::sync
