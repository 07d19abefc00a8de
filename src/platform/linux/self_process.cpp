/*
 * Helpers for the running process itself: its executable path and arguments read from /proc/self,
 * starting a fresh copy of itself with extra environment entries, and exiting immediately.
 * spawn_replacement combines executable_path and command_line, and returns the new pid without
 * waiting for it.
 */
#include "platform/self_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

extern char** environ;

namespace olv::platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty path means the link could not be read.
  return ec ? std::filesystem::path() : p;
}

std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  // Arguments are separated by NUL bytes. An empty argument between two NULs is kept, and a last
  // piece without a closing NUL is added after the loop.
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  return args;
}

int spawn_replacement(const std::vector<std::string>& extra_env) {
  auto exe = executable_path();
  if (exe.empty()) throw std::system_error(ENOENT, std::generic_category(), "executable path");
  auto args = command_line();
  // Without any arguments, the executable path stands in as the program name.
  if (args.empty()) args.push_back(exe.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool overridden = false;
    for (const auto& x : extra_env) {
      // Each extra entry has the form NAME=value. An inherited entry that starts with the same
      // "NAME=" is dropped, so the extra value replaces it rather than appearing twice.
      auto name = x.substr(0, x.find('=') + 1);
      if (entry.compare(0, name.size(), name) == 0) overridden = true;
    }
    if (!overridden) env_store.push_back(std::move(entry));
  }
  for (const auto& x : extra_env) env_store.push_back(x);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The replacement must not inherit the listening socket or the instance lock.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The replacement starts in a session of its own, apart from this process's session.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn");
  return pid;
}

// _exit ends the process at once: atexit handlers and static destructors do not run, and stdio
// buffers are not flushed.
void terminate_now(int status) {
  ::_exit(status);
}

}  // namespace olv::platform
