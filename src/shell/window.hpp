// The Studio's native window: one web view on the Studio page whose close button asks the page
// for a confirmed shutdown instead of closing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olv::shell {

// One entry of a file dialog's type list: "Video files (*.mp4;*.mov)" with its patterns.  The
// dialogs match the patterns in any letter case ("X.MP4" is a video file).
struct FileFilter {
  std::string label;
  std::vector<std::string> patterns;  // "*.mp4"; "*.*" matches every file
};
using FileFilters = std::vector<FileFilter>;

// The native open and save dialogs.  Callable from any thread except the window's own: the
// window shows the dialog on its thread and the caller waits for the answer.  Nothing means the
// operator cancelled (or the window is going away).
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  virtual std::optional<std::filesystem::path> open_file(std::string_view title,
                                                         const FileFilters& filters) = 0;
  // Asks before replacing an existing file.
  virtual std::optional<std::filesystem::path> save_file(std::string_view title,
                                                         std::string_view suggested_name,
                                                         const FileFilters& filters) = 0;
};

// What the window offers the native page functions: its dialogs and its fullscreen switch.
class WindowServices : public FileDialogs {
 public:
  // Switches between fullscreen and windowed; returns once the request is made.
  virtual void toggle_fullscreen() = 0;
};

// Runs one native page function on a background thread of the window.  The request is the JSON
// text {"function": name, "args": [...]} as the page sent it; the answer is the result as JSON
// text.  An exception rejects the page's call with its message.
using NativeCall =
    std::function<std::string(const std::string& request_json, WindowServices& window)>;

// A handle on the open window for whoever opened it; callable from any thread.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Runs `body` as the body of an async function in the current page's top frame and hands the
  // JSON text of its (awaited) result, or the error message, to `done` on a window thread.
  virtual void run_script(std::string body,
                          std::function<void(bool ok, std::string json_or_error)> done) = 0;
  virtual bool is_fullscreen() const = 0;
  virtual std::string current_uri() const = 0;
};

struct WindowOptions {
  std::string title = "Olvanta Studio";
  int width = 1400;
  int height = 900;
  std::string url;
  // The native functions offered to the pages of the Studio's own address (the origin of `url`);
  // none when empty.
  NativeCall native_call;
  // The names of the functions native_call answers.
  std::vector<std::string> native_functions;
  // Whether a link to another origin that the operator clicked opens in the system browser;
  // otherwise it is only refused.
  bool links_in_system_browser = true;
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
// on_opened is called once the window is shown, with a handle that stays valid until
// run_window returns.
//
// The window stays on the Studio's own address: a navigation to another origin is refused (a
// link the operator clicked may open in the system browser).  The native functions are reachable
// only from the top frame of a page of that address, through window.olvantaNative.
WindowResult run_window(const WindowOptions& options, const WindowLog& log,
                        const std::function<void(WindowControl&)>& on_opened);

}  // namespace olv::shell
