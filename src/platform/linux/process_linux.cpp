/*
 * Starts, watches and stops other processes on Linux. start_detached spawns a program in its own
 * session with null standard streams and its folder as working directory. A detached reaper thread
 * then waits for the child and records its end in a ChildProcess::State shared by every copy of
 * the handle. terminate_process_and_wait sends SIGTERM, then SIGKILL, and waits on a pidfd when
 * the kernel offers one; otherwise it polls process_running. process_image_path and
 * process_running read /proc for one pid.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/process.hpp"

extern char** environ;

namespace olv::platform {

namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

// glibc 2.36 declares the pidfd functions without C linkage; the system calls are used directly.
int open_pidfd(int pid) {
  // Returns -1 with errno set on failure. ENOSYS means the kernel has no pidfd support.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u));
}
int signal_pidfd(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

using Clock = std::chrono::steady_clock;

// The result is clamped at 0, so a deadline already past makes poll return immediately instead of
// waiting forever on a negative timeout.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Waits for a pidfd to report the end of its process.
bool wait_pidfd(int pidfd, Clock::time_point deadline) {
  for (;;) {
    // A pidfd becomes readable once its process ends. An EINTR restarts the poll with whatever
    // time is left.
    pollfd entry{pidfd, POLLIN, 0};
    const int ready = poll(&entry, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) throw PlatformError("poll on process handle: " + errno_text(errno));
  }
}

// Fallback when pidfds are not available: checks every 20 ms, so the end of the process may be
// noticed up to about 20 ms late.
bool wait_polling(int pid, Clock::time_point deadline) {
  for (;;) {
    if (!process_running(pid)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// EPERM and EACCES become AccessDenied, so callers can tell a lack of rights apart from other
// failures. The message includes the symbolic errno name, for example "EPERM".
[[noreturn]] void throw_signal_error(int err, int pid, const char* what) {
  const std::string text = std::string(what) + " refused for pid " + std::to_string(pid) + " (" +
                           strerrorname_np(err) + ")";
  if (err == EPERM || err == EACCES) throw AccessDenied(text);
  throw PlatformError(text + ": " + errno_text(err));
}

}  // namespace

// --- ChildProcess -------------------------------------------------------------------------------

struct ChildProcess::State {
  int pid = 0;
  // Guards exited and exit_code. pid is written once, in the constructor, before any other thread
  // sees the state.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool exited = false;
  // nullopt while the process runs, and also after the end when no status could be collected. A
  // negative value is a terminating signal number.
  std::optional<int> exit_code;
};

ChildProcess::ChildProcess(int pid) : state_(std::make_shared<State>()) {
  state_->pid = pid;
}

int ChildProcess::pid() const {
  return state_->pid;
}

bool ChildProcess::exited() const {
  std::lock_guard lock(state_->mutex);
  return state_->exited;
}

std::optional<int> ChildProcess::exit_code() const {
  std::lock_guard lock(state_->mutex);
  return state_->exit_code;
}

// Returns true as soon as the exit is recorded. The predicate also guards against spurious wakeups
// and against an exit recorded before the wait began.
bool ChildProcess::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->exited; });
}

// Notifying after the lock is released lets woken waiters take the mutex at once.
void ChildProcess::set_exited(std::optional<int> exit_code) const {
  {
    std::lock_guard lock(state_->mutex);
    state_->exited = true;
    state_->exit_code = exit_code;
  }
  state_->changed.notify_all();
}

// --- identity and life
// ----------------------------------------------------------------------------

std::optional<std::string> process_image_path(int pid) {
  if (pid <= 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink does not terminate the text and truncates silently, so a result that fills the whole
  // buffer is retried with twice the size.
  std::string target(4096, '\0');
  for (;;) {
    const ssize_t n = readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  constexpr std::string_view deleted_mark = " (deleted)";
  // The kernel appends " (deleted)" to the link once the executable file has been removed.
  if (target.ends_with(deleted_mark)) target.resize(target.size() - deleted_mark.size());
  return target;
}

bool process_running(int pid) {
  if (pid <= 0) return false;
  // Only ESRCH proves the process is gone. EPERM means it exists but belongs to someone else.
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A zombie still answers kill(); its state letter in /proc/<pid>/stat tells it apart.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The command name in parentheses may itself contain ")" or spaces, so the last ")" is the one
  // to search for. The state letter sits two characters after it.
  const std::size_t paren = text.rfind(')');
  // A line that cannot be parsed is taken as "running".
  if (paren == std::string::npos || paren + 2 >= text.size()) return true;
  const char state = text[paren + 2];
  return state != 'Z' && state != 'X';
}

bool terminate_process_and_wait(int pid, double wait_s) {
  if (pid <= 0) throw PlatformError("invalid pid " + std::to_string(pid));
  const auto start = Clock::now();
  const auto total = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::max(wait_s, 0.0)));
  // Half the budget goes to SIGTERM and the rest to SIGKILL. For example, wait_s = 2.0 waits until
  // 1 s for the polite end and until 2 s in all. A negative wait_s counts as 0.
  const auto term_deadline = start + total / 2;
  const auto kill_deadline = start + total;

  // A process handle, unlike a bare pid, cannot come to name another process that reuses the id.
  const int pidfd = open_pidfd(pid);
  // A process that is already gone counts as terminated. On ENOSYS the code goes on with a bare
  // pid.
  if (pidfd < 0 && errno == ESRCH) return true;
  if (pidfd < 0 && errno != ENOSYS) {
    throw PlatformError("pidfd_open(" + std::to_string(pid) + "): " + errno_text(errno));
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{pidfd};

  // Returns false when the process has already vanished. Any other failure throws.
  const auto send = [&](int signal) {
    const int rc = pidfd >= 0 ? signal_pidfd(pidfd, signal) : kill(pid, signal);
    if (rc == 0) return true;
    if (errno == ESRCH) return false;  // already gone
    throw_signal_error(errno, pid, signal == SIGTERM ? "SIGTERM" : "SIGKILL");
  };
  const auto wait_until = [&](Clock::time_point deadline) {
    return pidfd >= 0 ? wait_pidfd(pidfd, deadline) : wait_polling(pid, deadline);
  };

  // Each step returns true as soon as the process is known to be gone. Only a process that
  // outlives SIGKILL until the final deadline gives false.
  if (!send(SIGTERM)) return true;
  if (wait_until(term_deadline)) return true;
  if (!send(SIGKILL)) return true;
  return wait_until(kill_deadline);
}

ChildProcess start_hidden(const std::string& exe) {
  return start_detached({exe});
}

ChildProcess start_detached(const std::vector<std::string>& args) {
  if (args.empty()) throw PlatformError("no program to start");
  const std::string& exe = args.front();
  const std::filesystem::path program(exe);
  // A bare name such as "tool" has no parent folder, so the child starts in the current directory.
  std::string folder = program.parent_path().string();
  if (folder.empty()) folder = ".";

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  struct Cleanup {
    posix_spawn_file_actions_t* actions;
    posix_spawnattr_t* attributes;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(actions);
      posix_spawnattr_destroy(attributes);
    }
  } cleanup{&actions, &attributes};

  int rc = 0;
  const auto check = [&](int result, const char* step) {
    if (result != 0) throw PlatformError(std::string(step) + ": " + errno_text(result));
  };
  check(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0), "stdin");
  check(posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0), "stdout");
  check(posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0), "stderr");
  // Descriptors from 3 upward are closed in the child, so it inherits none of this process's files
  // or sockets.
  check(posix_spawn_file_actions_addclosefrom_np(&actions, 3), "closefrom");
  check(posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()), "chdir");

  // The Studio's own signal set-up (ignored SIGPIPE, masks of its threads) is not the child's.
  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  check(posix_spawnattr_setsigdefault(&attributes, &all_signals), "sigdefault");
  check(posix_spawnattr_setsigmask(&attributes, &no_signals), "sigmask");
  check(posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
        "flags");

  // posix_spawn takes non-const char pointers, so the arguments are copied into strings this
  // function owns.
  std::vector<std::string> owned(args);
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does no PATH search: exe must be a path. An error number is returned, not stored
  // in errno.
  rc = posix_spawn(&pid, exe.c_str(), &actions, &attributes, argv.data(), environ);
  if (rc != 0) throw PlatformError("cannot start " + exe + ": " + errno_text(rc));

  // The copy captured by the thread shares State with the returned handle, so both see the
  // recorded exit.
  ChildProcess child(pid);
  // Reaps the child the moment it ends and keeps its status for whoever holds the handle.
  std::thread([child] {
    int status = 0;
    pid_t reaped;
    do {
      reaped = waitpid(child.pid(), &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) {
      // ECHILD here means the status was collected elsewhere, and the exit code stays unknown.
      child.set_exited(std::nullopt);  // someone else collected it
    } else if (WIFEXITED(status)) {
      child.set_exited(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      // For example, a child killed by SIGKILL is recorded as -9.
      child.set_exited(-WTERMSIG(status));
    } else {
      child.set_exited(std::nullopt);
    }
  }).detach();
  return child;
}

}  // namespace olv::platform
