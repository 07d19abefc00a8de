// Serial port probe.
#pragma once

#include <string>

namespace olv::platform {

enum class SerialPresence {
  Present,           // a character device this user may open for reading and writing
  Absent,            // no node, or a node that is not a character device
  PermissionDenied,  // a character device this user may not open
};

// Looks at the device node without opening it: opening a serial port raises its control lines,
// which resets some dongles, so a health check must never do it.
SerialPresence probe_serial_port(const std::string& device);

}  // namespace olv::platform
