#include "platform/serial.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/platform_test_helpers.hpp"

namespace olv::platform {
namespace {

// Presence is read from the device node alone: opening a serial port raises its control lines,
// which resets some dongles.
TEST(ProbeSerialPort, ReadsTheNodeAndTellsAPermissionProblemApart) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  test::TempDir dir;
  const auto plain = dir.path() / "ttyUSB1";
  { std::ofstream(plain) << "x"; }

  struct Case {
    std::string device;
    SerialPresence presence;
  };
  for (const Case& c : {
           Case{terminal, SerialPresence::Present},
           Case{(dir.path() / "ttyUSB0").string(), SerialPresence::Absent},  // no such node
           Case{dir.path().string(), SerialPresence::Absent},                // a folder
           Case{plain.string(), SerialPresence::Absent},                     // a plain file
           Case{"", SerialPresence::Absent},
       }) {
    EXPECT_EQ(probe_serial_port(c.device), c.presence) << c.device;
  }

  // A user who may not open the device: another user when running as root, else a device whose
  // mode shuts its owner out.
  ASSERT_EQ(::chmod(terminal.c_str(), 0600), 0);
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(terminal.c_str(), 0), 0);
    EXPECT_EQ(probe_serial_port(terminal), SerialPresence::PermissionDenied);
  } else {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(probe_serial_port(terminal) == SerialPresence::PermissionDenied ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  close(master);
}

}  // namespace
}  // namespace olv::platform
