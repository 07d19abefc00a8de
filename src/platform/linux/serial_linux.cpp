#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/serial.hpp"

namespace olv::platform {

SerialPresence probe_serial_port(const std::string& device) {
  if (device.empty()) return SerialPresence::Absent;
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return SerialPresence::Absent;
  // The effective ids decide, as they would for an open.
  if (::faccessat(AT_FDCWD, device.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && errno == EACCES)
    return SerialPresence::PermissionDenied;
  return SerialPresence::Present;
}

}  // namespace olv::platform
