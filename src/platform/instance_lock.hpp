// The single-instance guard: exclusive advisory locks that every launch which would share the
// data folder or the service port meets, whatever its environment: one in the data folder, one
// per port in the machine's shared temporary folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace olv::platform {

enum class LockOutcome {
  Acquired,
  HeldElsewhere,  // another process holds it
  Failed,         // the lock file could not be opened or locked; error() says why
};

class InstanceLock {
 public:
  // <data folder>/.olvanta-studio.lock
  static std::filesystem::path data_folder_lock_path(const std::filesystem::path& data_dir);
  // /tmp/olvanta-studio-port-<port>-net<namespace>.lock, met by every user's launch that would
  // listen on this port in this network namespace.
  static std::filesystem::path port_lock_path(std::uint16_t port);

  // Tries to take the lock; with a wait, keeps trying while another process holds it until it
  // is free or the wait is over.  The lock lasts as long as this object.
  LockOutcome acquire(const std::filesystem::path& path, std::chrono::milliseconds wait = {});
  // Why the last acquire failed (path and system error), for the log.
  const std::string& error() const { return error_; }

  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace olv::platform
