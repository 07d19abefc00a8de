/*
 * Exercises the process helpers on real child processes: start_hidden starting a script that execs
 * a program, ChildProcess waiting for it and reporting its exit code, terminate_process_and_wait
 * moving from SIGTERM to SIGKILL, and process_running and process_image_path reading /proc. The
 * ProcessTest fixture writes shell scripts into a temporary folder, keeps every ChildProcess it
 * starts, and in TearDown kills and waits for any that are still there. Most tests first wait
 * until /proc shows the script has exec'd sleep, so that signals and descriptor checks reach the
 * final program and not the shell. A child ended by a signal is expected to report the negated
 * signal number as its exit code.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "platform/platform_test_helpers.hpp"

namespace olv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts programs through small scripts (the hidden start passes no arguments) and ends every
// process it started when the test is over.
class ProcessTest : public ::testing::Test {
 protected:
  // Only children that have not exited get SIGKILL; each is then waited for up to 5 s, so no child
  // or zombie outlives the test.
  void TearDown() override {
    for (const auto& child : children_) {
      if (!child.exited()) kill(child.pid(), SIGKILL);
      child.wait_for(5s);
    }
  }

  // The shebang line lets start_hidden run the file directly with no arguments; owner_all sets
  // read, write and execute for the owner and clears the other bits, and the execute bit is what
  // lets the start succeed.
  fs::path write_script(const std::string& name, const std::string& body) {
    const fs::path path = dir_.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // The child is recorded before it is returned, so TearDown ends it even when an assertion leaves
  // the test early.
  ChildProcess start(const fs::path& exe) {
    ChildProcess child = start_hidden(exe.string());
    children_.push_back(child);
    return child;
  }

  // Waits until the child runs `image` (the script has exec'd it).
  static bool wait_for_image(int pid, const std::string& image) {
    // Polls 200 times, 10 ms apart, for about 2 s in all, because the shell's exec happens after
    // start_hidden has already returned.
    for (int i = 0; i < 200; ++i) {
      if (process_image_path(pid) == image) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // canonical resolves links, for example where /bin points into /usr, so the result matches the
  // resolved path the kernel reports for a running program.
  static std::string sleep_path() { return fs::canonical("/bin/sleep").string(); }

  test::TempDir dir_;
  std::vector<ChildProcess> children_;
};

TEST_F(ProcessTest, HiddenStartIsDetachedWithNothingInherited) {
  // A descriptor without close-on-exec must still not reach the child.
  const int leaked = open("/dev/null", O_RDONLY);
  // Number 3 or above and opened without O_CLOEXEC, so an ordinary fork and exec would pass it on.
  ASSERT_GE(leaked, 3);
  const fs::path script = write_script("bridge.sh", "exec sleep 30");
  ChildProcess child = start(script);
  // Closed only after the start, so it was open in this process at the moment the child was
  // created.
  close(leaked);
  ASSERT_TRUE(wait_for_image(child.pid(), sleep_path()));

  // The child leads its own session, so its session id equals its pid.
  EXPECT_EQ(getsid(child.pid()), child.pid());
  // The /proc link names the resolved folder, hence the canonical form on the other side.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/cwd"),
            fs::canonical(dir_.path()));
  // The loader of the new program opens and closes its libraries for a moment; an inherited
  // descriptor would stay for good.
  std::map<std::string, fs::path> descriptors;
  // Retries for about 2 s until exactly three descriptors remain; the error_code overload of
  // read_symlink gives an empty path instead of throwing when a descriptor closes between listing
  // and reading.
  for (int i = 0; i < 200; ++i) {
    descriptors.clear();
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd")) {
      std::error_code gone;
      descriptors[entry.path().filename().string()] = fs::read_symlink(entry.path(), gone);
    }
    if (descriptors.size() == 3) break;
    std::this_thread::sleep_for(10ms);
  }
  // Standard input, output and error all point at /dev/null, and nothing else is open.
  const std::map<std::string, fs::path> expected = {
      {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  EXPECT_EQ(descriptors, expected);
  EXPECT_TRUE(process_running(child.pid()));
}

TEST_F(ProcessTest, ExitStatusIsCollectedAndNoZombieStays) {
  ChildProcess child = start(write_script("fails.sh", "exit 2"));
  ASSERT_TRUE(child.wait_for(5s));
  EXPECT_EQ(child.exit_code(), 2);
  EXPECT_FALSE(process_running(child.pid()));
  // A process that is running or not yet reaped keeps its /proc entry, so a missing entry shows
  // that wait_for collected the status.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child.pid())));  // reaped, not a zombie
}

TEST_F(ProcessTest, StartingAMissingProgramFails) {
  // Called directly, not through start, so nothing is added to children_ when the start throws.
  EXPECT_THROW(start_hidden((dir_.path() / "absent").string()), PlatformError);
}

TEST_F(ProcessTest, TerminateEndsAProcessWithSigterm) {
  ChildProcess child = start(write_script("sleeper.sh", "exec sleep 30"));
  ASSERT_TRUE(wait_for_image(child.pid(), sleep_path()));
  // The 4.0 is the allowance in seconds; sleep dies on SIGTERM well within it.
  EXPECT_TRUE(terminate_process_and_wait(child.pid(), 4.0));
  ASSERT_TRUE(child.wait_for(2s));
  // -SIGTERM: the exit code of a child ended by a signal is the negated signal number.
  EXPECT_EQ(child.exit_code(), -SIGTERM);
}

TEST_F(ProcessTest, TerminateKillsAProcessThatIgnoresSigterm) {
  // An ignored signal stays ignored across exec.
  ChildProcess child = start(write_script("stubborn.sh", "trap '' TERM\nexec sleep 30"));
  ASSERT_TRUE(wait_for_image(child.pid(), sleep_path()));
  // With TERM ignored, only the move to SIGKILL within the 1 s allowance can end the process.
  EXPECT_TRUE(terminate_process_and_wait(child.pid(), 1.0));
  ASSERT_TRUE(child.wait_for(2s));
  EXPECT_EQ(child.exit_code(), -SIGKILL);
}

TEST_F(ProcessTest, TerminateOfAGoneProcessOrAZombieCountsAsExited) {
  // Forked directly, not through start, so nothing reaps it before the waitpid below.
  const pid_t zombie = fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) _exit(0);
  // Not reaped yet: the process has ended but its entry stays.
  for (int i = 0; i < 200 && process_running(zombie); ++i) std::this_thread::sleep_for(10ms);
  // A zombie already counts as not running.
  EXPECT_FALSE(process_running(zombie));
  EXPECT_TRUE(terminate_process_and_wait(zombie, 1.0));
  waitpid(zombie, nullptr, 0);
  // Once reaped, the pid no longer exists, and that also counts as exited.
  EXPECT_TRUE(terminate_process_and_wait(zombie, 1.0));
}

TEST_F(ProcessTest, RefusedSignalIsAccessDenied) {
  // Without root, the kernel refuses to let this process signal pid 1.
  if (geteuid() != 0) {
    EXPECT_THROW(terminate_process_and_wait(1, 0.5), AccessDenied);
    return;
  }
  // As root, a child that gives up its privileges tries to end a root-owned process.
  ChildProcess target = start(write_script("target.sh", "exec sleep 30"));
  ASSERT_TRUE(wait_for_image(target.pid(), sleep_path()));
  const pid_t prober = fork();
  ASSERT_GE(prober, 0);
  // The child sets its group before its user, because once it gives up root it can no longer
  // change its group; exit 77 means it could not drop privileges, 0 means AccessDenied was thrown,
  // 2 means some other exception, and 1 means the call returned normally.
  if (prober == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
    try {
      terminate_process_and_wait(target.pid(), 0.5);
    } catch (const AccessDenied&) {
      _exit(0);
    } catch (...) {
      _exit(2);
    }
    _exit(1);
  }
  int status = 0;
  waitpid(prober, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refused attempt must leave the target running.
  EXPECT_TRUE(process_running(target.pid()));
}

TEST_F(ProcessTest, ImagePathNamesTheExecutable) {
  // Compared with the kernel's own link for this process.
  EXPECT_EQ(process_image_path(getpid()), fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(process_image_path(0), std::nullopt);
  // 1 << 30 is above the largest pid Linux allows, so like pid 0 it has no image.
  EXPECT_EQ(process_image_path(1 << 30), std::nullopt);
}

TEST_F(ProcessTest, ImagePathOfAReplacedExecutableIsWhereItStarted) {
  const fs::path copy = fs::canonical(dir_.path()) / "napper";
  fs::copy_file(sleep_path(), copy);
  // ./napper is looked up from the script's working folder, which the hidden start sets to the
  // script's own folder.
  ChildProcess child = start(write_script("napper.sh", "exec ./napper 30"));
  ASSERT_TRUE(wait_for_image(child.pid(), copy.string()));
  fs::remove(copy);
  // Once the file is deleted, the kernel's exe link carries a " (deleted)" suffix, yet the path
  // returned must be exactly the one the program started from.
  EXPECT_EQ(process_image_path(child.pid()), copy.string());
}

}  // namespace
}  // namespace olv::platform
