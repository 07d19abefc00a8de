// Serial port probe.
#pragma once

#include <string>

namespace olv::platform {

// True when the device node exists and can be opened for reading and writing (without becoming
// the controlling terminal and without waiting for carrier), or is held exclusively by another
// program (EBUSY): either way the hardware is attached.
bool serial_port_present(const std::string& device);

}  // namespace olv::platform
