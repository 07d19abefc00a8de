// The Studio's native window: one web view on the Studio page whose close button asks the page
// for a confirmed shutdown instead of closing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace olv::shell {

struct WindowOptions {
  std::string title = "Olvanta Studio";
  int width = 1400;
  int height = 900;
  std::string url;
};

enum class WindowResult { Closed, NoDisplay };

// level is "info", "warning" or "error". Always called on the thread that runs the window.
using WindowLog = std::function<void(std::string_view level, std::string_view message)>;

// The script the close button runs in the current page. A page without promptShutdown leaves
// the window open.
inline constexpr std::string_view PROMPT_SHUTDOWN_SCRIPT =
    R"(if (typeof promptShutdown === "function") { promptShutdown(); })";
// Evaluated after it: whether the page now shows its shutdown confirmation, for the log.
inline constexpr std::string_view CONFIRMATION_SHOWN_SCRIPT =
    R"(document.getElementById("olv-shutdown-overlay") !== null)";

// Runs the window loop on the calling (main) thread until the window is destroyed. The close
// button never closes the window: it only raises a flag, and a watcher thread (polling every
// 0.3 s) has the page evaluate PROMPT_SHUTDOWN_SCRIPT; the window goes away with the process.
// Returns NoDisplay at once, having logged nothing, when no display can be opened.
// on_opened is called once the window is shown.
WindowResult run_window(const WindowOptions& options, const WindowLog& log,
                        const std::function<void()>& on_opened);

}  // namespace olv::shell
