#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/serial.hpp"

namespace olv::platform {

bool serial_port_present(const std::string& device) {
  if (device.empty()) return false;
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  // An exclusive open by the bridge itself (TIOCEXCL) still means the port is there.
  return errno == EBUSY;
}

}  // namespace olv::platform
