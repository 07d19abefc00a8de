// The single-instance guard: an exclusive advisory lock on a file named after the product.
#pragma once

#include <chrono>
#include <filesystem>

namespace olv::platform {

class InstanceLock {
 public:
  // $XDG_RUNTIME_DIR/olvanta-studio.lock, or /tmp/olvanta-studio-<uid>.lock.
  static std::filesystem::path default_path();

  // Tries to take the lock; with a wait, keeps trying until it is free or the wait is over.
  // Returns false when another process holds it.  The lock lasts as long as the process.
  bool acquire(const std::filesystem::path& path, std::chrono::milliseconds wait = {});
  ~InstanceLock();

 private:
  int fd_ = -1;
};

}  // namespace olv::platform
