/*
 * Opens the native window only when the session has a display, by loading the window module at run
 * time and calling its entry point. A missing display, a module that will not load and a module
 * without the entry point all come back as NoDisplay, and the two module failures are also logged
 * as warnings.
 */
#include "shell/window_loader.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/self_process.hpp"

namespace olv::shell {

namespace {

using RunWindowFn = int (*)(const WindowOptions*, const WindowLog*,
                            const std::function<void(WindowControl&)>*);

// A variable that is set but empty counts as unset, so DISPLAY="" alone gives false.
bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

// Beside the executable in a build folder; in lib/olvanta-studio/ once installed.
std::filesystem::path module_path() {
  auto dir = platform::executable_path().parent_path();
  auto beside = dir / "olvanta-window.so";
  std::error_code ec;
  // An error from exists leaves ec set and counts as not found, so the installed location is
  // tried.
  if (std::filesystem::exists(beside, ec)) return beside;
  // For an executable in /opt/x/bin this gives /opt/x/lib/olvanta-studio/olvanta-window.so.
  return dir.parent_path() / "lib" / "olvanta-studio" / "olvanta-window.so";
}

}  // namespace

WindowResult open_window(const WindowOptions& options, const WindowLog& log,
                         const std::function<void(WindowControl&)>& on_opened) {
  if (!has_display()) return WindowResult::NoDisplay;
  auto path = module_path();
  // RTLD_NOW resolves every symbol at load time, so a module with unresolvable dependencies fails
  // here and not in the middle of a window.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    log("warning",
        "Could not load the window module " + path.string() + ": " + (why ? why : "unknown error"));
    return WindowResult::NoDisplay;
  }
  auto run = reinterpret_cast<RunWindowFn>(::dlsym(handle, "olvanta_run_window"));
  if (!run) {
    log("warning", "The window module " + path.string() + " has no entry point");
    return WindowResult::NoDisplay;
  }
  // The module stays loaded for the life of the process: GTK cannot be unloaded safely.
  return static_cast<WindowResult>(run(&options, &log, &on_opened));
}

}  // namespace olv::shell
