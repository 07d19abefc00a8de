// Processes: identity by executable path, bounded termination, and starting a program detached
// from the Studio with no console.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace olv::platform {

// A process this program started. The handle is shared: copies see the same state. A waiter
// reaps the child as soon as it ends, so no zombie is left, and keeps its exit status here.
class ChildProcess {
 public:
  explicit ChildProcess(int pid);

  int pid() const;
  bool exited() const;
  // Exit status once the child has ended: its exit code, or minus the signal that ended it.
  // Stays empty for a child that ended but whose status could not be collected.
  std::optional<int> exit_code() const;
  // Waits up to `timeout` for the child to end; true when it has.
  bool wait_for(std::chrono::milliseconds timeout) const;

  // Called by the waiter (and by test doubles) when the child has ended.
  void set_exited(std::optional<int> exit_code) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Full path of the process's executable, or nothing when it cannot be read (no such process, no
// permission). The kernel's " (deleted)" mark of an executable replaced on disk is dropped: the
// path is where the process was started from.
std::optional<std::string> process_image_path(int pid);

// Whether a process with this id exists and has not yet ended (a zombie counts as ended).
bool process_running(int pid);

// Asks the process to end (SIGTERM), and ends it forcibly (SIGKILL) when it is still there after
// half of `wait_s`. True once it has ended, false when it is still there after `wait_s`.
// Throws AccessDenied when the kernel refuses the signal (EPERM), PlatformError on other failures.
bool terminate_process_and_wait(int pid, double wait_s);

// Starts `exe` without arguments in a new session, in the executable's own folder, with standard
// input, output and error on /dev/null and no other descriptor of this process; default signal
// dispositions and an empty signal mask. The environment is inherited. Throws PlatformError when
// the program cannot be started.
ChildProcess start_hidden(const std::string& exe);
// The same with arguments: args[0] is the executable's full path.
ChildProcess start_detached(const std::vector<std::string>& args);

}  // namespace olv::platform
