// Entry point of the window module.  The Studio loads the module (and with it GTK and WebKit)
// only when there is a display to open a window on, so a Studio serving without one starts fast
// and stays small.
#include "shell/window.hpp"

extern "C" __attribute__((visibility("default"))) int olvanta_run_window(
    const olv::shell::WindowOptions* options, const olv::shell::WindowLog* log,
    const std::function<void(olv::shell::WindowControl&)>* on_opened) {
  return static_cast<int>(olv::shell::run_window(*options, *log, *on_opened));
}
