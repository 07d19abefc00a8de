// Names the calling thread for debuggers and process listings.
#pragma once

#include <string_view>

namespace olv::platform {

// Best effort: the name is shortened to what the system keeps (15 bytes on Linux); failures are
// ignored.
void set_current_thread_name(std::string_view name);

}  // namespace olv::platform
