// The Linux form of the elevated installer launch: pkexec and the root-owned helper.  The Studio
// waits for the helper's word on a pipe (its standard output and error, which pkexec passes on)
// before it ends: "verified" means authorised and checked; anything else keeps it running.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/self_process.hpp"
#include "updater/updater.hpp"

extern char** environ;

namespace olv::updater {

namespace fs = std::filesystem;

bool helper_trustworthy(const fs::path& helper) {
  struct stat st {};
  if (::lstat(helper.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0) return false;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  return (st.st_mode & S_IXUSR) != 0;
}

namespace {

constexpr std::size_t MAX_KEPT_LINES = 50;

// Runs argv with standard output and error into a pipe, in a session of its own; the child's pid
// and the pipe's read end, or pid -1.
std::pair<pid_t, int> spawn_with_pipe(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {-1, -1};
  }
  return {pid, fds[0]};
}

std::optional<int> wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::nullopt;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

class PkexecLauncher final : public InstallerLauncher {
 public:
  explicit PkexecLauncher(PkexecSetup setup) : setup_(std::move(setup)) {}

  InstallerOutcome launch(const InstallRequest& request) override {
    core::Logger log("olvanta.update");
    auto cannot = [&](const std::string& why) {
      log.warning(why);
      return InstallerOutcome::failed("could_not_launch_installer", why);
    };
    if (::access(setup_.pkexec.c_str(), X_OK) != 0)
      return cannot("pkexec is not installed: " + setup_.pkexec.string());
    if (!helper_trustworthy(setup_.helper))
      return cannot("the update helper is missing or not owned by root: " +
                    setup_.helper.string());
    // The arguments reach pkexec as a list, never as the text of a command.
    std::vector<std::string> argv = {setup_.pkexec.string(),   setup_.helper.string(),
                                     request.package.string(), request.signature.string(),
                                     request.sha256,           request.version,
                                     std::to_string(setup_.studio_pid)};
    argv.insert(argv.end(), setup_.settings.begin(), setup_.settings.end());
    const auto [pid, fd] = spawn_with_pipe(argv);
    if (pid < 0) return cannot("cannot start pkexec: " + setup_.pkexec.string());

    std::vector<std::string> lines;
    std::string pending;
    bool verified = false;
    bool withdrawn = false;
    const auto deadline = std::chrono::steady_clock::now() + setup_.authorisation_timeout;
    while (!verified) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      const int ready =
          ::poll(&p, 1, withdrawn ? 10000 : static_cast<int>(std::max<long long>(0, left.count())));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        if (withdrawn) break;
        // Nobody answered the prompt: withdraw it (pkexec still runs as this user until then).
        log.warning("Nobody answered the update's authentication prompt; withdrawing it");
        ::kill(pid, SIGTERM);
        withdrawn = true;
        continue;
      }
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line == HELPER_VERIFIED_LINE) verified = true;
        if (lines.size() < MAX_KEPT_LINES) lines.push_back(std::move(line));
      }
    }
    ::close(fd);
    // Past the prompt's end nothing more is awaited: a helper that says "verified" to a closed
    // pipe stops there and installs nothing.
    if (verified || withdrawn) std::thread([pid = pid] { wait_exit(pid); }).detach();
    if (verified) return InstallerOutcome::ok();
    if (withdrawn)
      return InstallerOutcome::failed("authorisation_cancelled",
                                      "authorisation cancelled: nobody answered the prompt");
    if (!pending.empty() && lines.size() < MAX_KEPT_LINES) lines.push_back(pending);
    const auto status = wait_exit(pid);
    for (const auto& line : lines) log.info("Update installer: " + line);
    return judge_helper_run(lines, status);
  }

 private:
  PkexecSetup setup_;
};

std::vector<std::string> environment_of_this_process() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

std::unique_ptr<InstallerLauncher> make_pkexec_launcher(PkexecSetup setup) {
  return std::make_unique<PkexecLauncher>(std::move(setup));
}

PkexecSetup pkexec_setup_for_this_process() {
  PkexecSetup s;
  // <prefix>/bin/olvanta-studio -> <prefix>/libexec/olvanta-update-helper
  s.helper =
      platform::executable_path().parent_path().parent_path() / "libexec" / "olvanta-update-helper";
  if (const char* p = std::getenv("OLVANTA_UPDATE_HELPER"); p && *p) s.helper = p;
  if (const char* p = std::getenv("OLVANTA_PKEXEC"); p && *p) s.pkexec = p;
  s.studio_pid = static_cast<int>(::getpid());
  std::error_code ec;
  s.settings = restart_settings(environment_of_this_process(), fs::current_path(ec));
  return s;
}

}  // namespace olv::updater
