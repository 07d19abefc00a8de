// Opens the native window through the window module, loaded on demand.
#pragma once

#include "shell/window.hpp"

namespace olv::shell {

// NoDisplay when the session has no display or the module cannot be loaded (the reason is logged
// at warning level through `log`).
WindowResult open_window(const WindowOptions& options, const WindowLog& log,
                         const std::function<void(WindowControl&)>& on_opened);

}  // namespace olv::shell
