#include "platform/serial.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/platform_test_helpers.hpp"

namespace olv::platform {
namespace {

TEST(SerialPortPresent, OpensATerminalDeviceAndRefusesWhatIsNotThere) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  test::TempDir dir;

  struct Case {
    std::string device;
    bool present;
  };
  for (const Case& c : {
           Case{terminal, true},
           Case{(dir.path() / "ttyUSB0").string(), false},  // no such node
           Case{dir.path().string(), false},                // a folder does not open for writing
           Case{"", false},
       }) {
    EXPECT_EQ(serial_port_present(c.device), c.present) << c.device;
  }
  close(master);
}

}  // namespace
}  // namespace olv::platform
