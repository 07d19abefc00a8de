#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace olv::platform {

namespace {

// Opens the lock file of any owner: an existing file is opened for reading, which is all a lock
// needs, because a shared temporary folder refuses to let one user create over another's file.
int open_lock_file(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

std::filesystem::path InstanceLock::data_folder_lock_path(const std::filesystem::path& data_dir) {
  return data_dir / ".olvanta-studio.lock";
}

// A port is shared only within one network namespace: launches in different namespaces may each
// listen on the same number, so the namespace's identity is part of the name.
std::filesystem::path InstanceLock::port_lock_path(std::uint16_t port) {
  std::string name = "olvanta-studio-port-" + std::to_string(port);
  struct stat ns {};
  if (::stat("/proc/self/ns/net", &ns) == 0) name += "-net" + std::to_string(ns.st_ino);
  return std::filesystem::path("/tmp") / (name + ".lock");
}

LockOutcome InstanceLock::acquire(const std::filesystem::path& path,
                                  std::chrono::milliseconds wait) {
  error_.clear();
  const auto fail = [&](const char* what) {
    error_ = std::string(what) + " " + path.string() + ": " + std::strerror(errno);
    return LockOutcome::Failed;
  };
  if (fd_ < 0) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    fd_ = open_lock_file(path);
    if (fd_ < 0) return fail("could not open lock file");
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return LockOutcome::Acquired;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail("could not lock");
    if (std::chrono::steady_clock::now() >= deadline) return LockOutcome::HeldElsewhere;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace olv::platform
