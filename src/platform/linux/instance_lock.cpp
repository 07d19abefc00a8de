#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace olv::platform {

std::filesystem::path InstanceLock::default_path() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
    return std::filesystem::path(run) / "olvanta-studio.lock";
  return std::filesystem::path("/tmp") / ("olvanta-studio-" + std::to_string(::getuid()) + ".lock");
}

bool InstanceLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  if (fd_ < 0) fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace olv::platform
