// The native function bridge in the real window, driven from inside: the service runs in this
// process on a free loopback port, the window (the Studio's own window module) opens its Studio
// page with the service's registries and a scripted dialog, and page scripts check what a page
// can and cannot reach.
//
//   window_bridge_probe <empty temporary folder>
//
// Run under a virtual X server (window_bridge_test.sh).  Prints PASS/FAIL lines; exit code 0 when
// every check passed, 1 otherwise, 2 when there is no display.
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "shell/native_functions.hpp"
#include "shell/window_loader.hpp"
#include "text/hex.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using olv::shell::FileFilters;

// Counts FAIL lines; when it is non-zero the probe exits with 1.
int failures = 0;

// Flushes after each line so results survive the final _Exit, which skips stdio flushing.
void check(bool ok, const std::string& what, const std::string& detail = "") {
  std::printf("%s: %s%s%s\n", ok ? "PASS" : "FAIL", what.c_str(), detail.empty() ? "" : " — ",
              detail.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// The dialogs answer with prepared paths, in order; once they are used up the window's own
// dialogs are shown.
std::mutex prepared_mutex;
// Guarded by prepared_mutex; it is global because native_call builds a new ScriptedDialogs for
// every request.
std::deque<fs::path> prepared_answers;

// Open and save draw from one shared queue, so answers are used in call order whatever the dialog
// kind.
class ScriptedDialogs final : public olv::shell::FileDialogs {
 public:
  // Keeps only a reference to the real dialogs, so it must not outlive them; in native_call it
  // lives for a single request.
  explicit ScriptedDialogs(olv::shell::FileDialogs& real) : real_(real) {}
  std::optional<fs::path> open_file(std::string_view title, const FileFilters& filters) override {
    if (auto path = next()) return path;
    return real_.open_file(title, filters);
  }
  std::optional<fs::path> save_file(std::string_view title, std::string_view name,
                                    const FileFilters& filters) override {
    if (auto path = next()) return path;
    return real_.save_file(title, name, filters);
  }

 private:
  // Static because the queue belongs to no single instance.
  static std::optional<fs::path> next() {
    std::lock_guard lock(prepared_mutex);
    if (prepared_answers.empty()) return std::nullopt;
    fs::path path = prepared_answers.front();
    prepared_answers.pop_front();
    return path;
  }
  olv::shell::FileDialogs& real_;
};

// Path of a helper program, run through std::system, that checks for a dialog by title and closes
// it.
std::string x_close_tool;

// Runs a script body in the page and waits for its JSON answer.
std::optional<json> run(olv::shell::WindowControl& window, const std::string& body,
                        std::string* error = nullptr) {
  // Shared so the promise stays alive for a callback that fires after run has already given up and
  // returned.
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answer = promise->get_future();
  window.run_script(body, [promise](bool ok, std::string text) {
    promise->set_value({ok, std::move(text)});
  });
  // A script that never answers makes run return nullopt after 15 s instead of blocking the probe
  // forever.
  if (answer.wait_for(15s) != std::future_status::ready) {
    if (error) *error = "no answer within 15 s";
    return std::nullopt;
  }
  auto [ok, text] = answer.get();
  if (!ok) {
    if (error) *error = text;
    return std::nullopt;
  }
  // Parses without exceptions; malformed text yields a discarded value, which compares unequal to
  // every expectation.
  return json::parse(text, nullptr, false);
}

// Polls every 100 ms until the deadline, then tries once more, so a condition that turns true at
// the very end still counts.
template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return predicate();
}

// Computes the expected fingerprint with OpenSSL, in lowercase hex, to compare with what the
// bridge reports.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return olv::text::hex_lower(digest, sizeof digest);
}

std::mutex log_mutex;
// Every message the window logs; logged() searches it for the refusal of a navigation.
std::vector<std::string> window_log;

bool logged(const std::string& text) {
  std::lock_guard lock(log_mutex);
  for (const auto& line : window_log)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

void probe(olv::shell::WindowControl& window, const std::string& base, std::uint16_t port,
           const std::string& media_bytes) {
  const std::string studio = base + "/studio";
  std::string error;
  // Waits up to 30 s until the window reports the /studio address and the page's readyState is
  // complete, so later scripts run on that page.
  const bool loaded = wait_until(
      [&] {
        auto state = run(window, "return document.readyState;");
        return window.current_uri() == studio && state && *state == "complete";
      },
      30s);
  check(loaded, "the window shows " + studio, window.current_uri());
  // Every later check needs the page, so a failed load ends the probe with one failure.
  if (!loaded) return;

  const auto names = run(window,
                         "return typeof window.olvantaNative === 'object' ? "
                         "Object.keys(window.olvantaNative).sort() : null;",
                         &error);
  // The script sorts the keys, so the expectation lists the five names alphabetically.
  check(
      names && *names == json{"pick_import_file", "pick_language_media_file",
                              "pick_reference_video_file", "save_export_file", "toggle_fullscreen"},
      "the Studio page has the bridge with its five functions", names ? names->dump() : error);

  const auto toggled =
      run(window, "return await window.olvantaNative.toggle_fullscreen();", &error);
  check(toggled && *toggled == json{{"ok", true}}, "toggle_fullscreen answers {\"ok\": true}",
        toggled ? toggled->dump() : error);
  // Fullscreen changes asynchronously, so the state is polled for up to 5 s.
  check(wait_until([&] { return window.is_fullscreen(); }, 5s), "the window is fullscreen");
  const auto back = run(window, "return await window.olvantaNative.toggle_fullscreen();", &error);
  check(back && wait_until([&] { return !window.is_fullscreen(); }, 5s),
        "toggle_fullscreen again leaves fullscreen");

  // Takes the first prepared answer, Preview.mp4; a 200 from the service shows the token was
  // registered in the registry the service resolves from.
  const auto preview =
      run(window,
          "const pick = await window.olvantaNative.pick_reference_video_file();\n"
          "const answer = await fetch('/preview-local-file/' + pick.preview_token);\n"
          "return {token: typeof pick.preview_token, status: answer.status};",
          &error);
  check(preview && *preview == json{{"token", "string"}, {"status", 200}},
        "a picked reference video plays through the service's own token registry",
        preview ? preview->dump() : error);

  // Takes the second prepared answer, the 3 MiB file, and compares size and hash with values
  // computed here.
  const auto media =
      run(window, "return await window.olvantaNative.pick_language_media_file();", &error);
  check(media && (*media)["sha256"] == sha256_hex(media_bytes) &&
            (*media)["size_bytes"] == media_bytes.size(),
        "a picked media file is fingerprinted off the window's thread",
        media ? media->dump() : error);

  // A large file is hashed on the call's own thread: the page keeps answering meanwhile.
  run(window,
      "window.probeHashDone = false;\n"
      "window.probeHash = window.olvantaNative.pick_language_media_file()"
      ".then((r) => { window.probeHashDone = true; return r; });\n"
      "return true;");
  // Gives the page time to start the call; the check then expects the large file's hash to be
  // still unfinished.
  std::this_thread::sleep_for(100ms);
  const auto during = run(window, "return window.probeHashDone;", &error);
  const auto large = run(window, "return await window.probeHash;", &error);
  // 1ull << 30 is 1073741824 bytes, the length the third prepared file was extended to in main.
  check(during && *during == false && large && (*large)["size_bytes"] == (1ull << 30),
        "the page answers while a 1 GiB file is being fingerprinted",
        (during ? during->dump() : error) + " " + (large ? large->dump() : ""));

  const auto handler = run(window,
                           "return !!(window.webkit && window.webkit.messageHandlers && "
                           "window.webkit.messageHandlers.olvanta);",
                           &error);
  // The functions are reachable only through window.olvantaNative; the raw message handler must be
  // absent.
  check(handler && *handler == false, "page scripts never see the message handler itself",
        handler ? handler->dump() : error);

  // A sandboxed iframe without allow-same-origin has the opaque origin "null"; it reports what it
  // sees by postMessage, or "no report" arrives after 5 s.
  const auto framed = run(window, R"js(
const seen = new Promise((resolve) => {
  window.addEventListener("message", (e) => resolve(e.data), { once: true });
  setTimeout(() => resolve("no report"), 5000);
});
const frame = document.createElement("iframe");
frame.sandbox = "allow-scripts";
frame.srcdoc = "<script>parent.postMessage({native: typeof window.olvantaNative, " +
  "handler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.olvanta), " +
  "origin: location.origin}, '*')<\/script>";
document.body.append(frame);
const report = await seen;
frame.remove();
return report;)js",
                          &error);
  check(framed && *framed == json{{"native", "undefined"}, {"handler", false}, {"origin", "null"}},
        "a page of another origin inside the Studio page sees no bridge",
        framed ? framed->dump() : error);

  // The window's own dialogs: shown modal on the window, and closing one answers null.
  for (const auto& [call, title] :
       {std::pair{std::string("pick_import_file('catalogue')"),
                  std::string("Choose an export file")},
        std::pair{std::string("save_export_file('x.ocat', 'text')"), std::string("Save export")}}) {
    // Starts the call without awaiting, so the dialog can be found and closed from outside while
    // the promise is pending; the three prepared answers are used up by now, so the window's real
    // dialog opens.
    run(window, "window.probeDialog = window.olvantaNative." + call + "; return true;");
    // Helper path and dialog title, each single-quoted for the shell.
    const std::string quoted = "'" + x_close_tool + "' '" + title + "'";
    // Exit status 0 from the --exists run is taken as the dialog being shown, and from the plain
    // run after it as the dialog being closed.
    const bool shown =
        wait_until([&] { return std::system((quoted + " --exists").c_str()) == 0; }, 10s);
    const bool closed = shown && std::system(quoted.c_str()) == 0;
    const auto answer = run(window, "return await window.probeDialog;", &error);
    check(shown && closed && answer && answer->is_null(),
          "the window's \"" + title + "\" dialog is shown and closing it answers null",
          answer ? answer->dump() : error);
  }

  const std::string elsewhere = "http://localhost:" + std::to_string(port) + "/studio";
  // setTimeout defers the navigation so this script can answer before the page would unload.
  run(window, "setTimeout(() => { location.href = '" + elsewhere + "'; }, 0); return true;");
  const bool refused =
      wait_until([&] { return logged("Window refused to open " + elsewhere); }, 5s);
  // Extra wait so a navigation that was not refused would have time to change the address before
  // it is checked.
  std::this_thread::sleep_for(500ms);
  const auto origin = run(window, "return location.origin + ' ' + typeof window.olvantaNative;");
  // The address, the page's origin and the bridge must all be unchanged.
  check(refused && window.current_uri() == studio && origin && *origin == base + " object",
        "the window refuses to navigate to another origin",
        window.current_uri() + " " + (origin ? origin->dump() : ""));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_bridge_probe <empty temporary folder> <x_close>\n");
    return 2;
  }
  const fs::path root = argv[1];
  x_close_tool = argv[2];
  const fs::path video = root / "picked" / "Preview.mp4";
  const fs::path media = root / "picked" / "EN.MP4";
  // 3 MiB of one byte value; the media hash check compares against this same string.
  const std::string media_bytes(3u << 20, 'm');
  fs::create_directories(video.parent_path());
  std::ofstream(video, std::ios::binary) << "not really a video";
  std::ofstream(media, std::ios::binary) << media_bytes;
  const fs::path large = root / "picked" / "Large.mp4";  // sparse: takes no disk space
  std::ofstream(large, std::ios::binary).close();
  // Extending an empty file makes it 1 GiB long without writing any data.
  fs::resize_file(large, 1ull << 30);

  olv::core::Paths paths;
  paths.base_dir = OLVANTA_SOURCE_DIR;
  paths.data_dir = root / "data" / "Olvanta";
  // Built with port 0; the port actually bound is read back with app->port() after start.
  auto app = std::make_shared<olv::app::App>(paths, 0);
  std::promise<std::uint16_t> bound;
  auto port_future = bound.get_future();
  // Starts the service, publishes its port through the promise, then runs the service loop on this
  // thread while main waits on the future.
  std::thread service([app, &bound] {
    app->start();
    bound.set_value(app->port());
    app->run();
  });
  // Detached because the process ends through _Exit and never joins it.
  service.detach();
  if (port_future.wait_for(20s) != std::future_status::ready) {
    check(false, "the service started");
    return 1;
  }
  const std::uint16_t port = port_future.get();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // Three answers in the order the probe's picks use them: reference video, media, large media.
  prepared_answers = {video, media, large};
  // The window gets the service's own fingerprint cache and preview token registry, so tokens it
  // issues can be fetched from the service.
  olv::shell::NativeRegistries registries{*app->fingerprint_cache(), *app->preview_tokens()};
  olv::shell::WindowOptions options;
  options.url = base + "/studio";
  options.links_in_system_browser = false;
  options.native_functions = olv::shell::native_function_names();
  // Builds fresh dialogs and functions for each request; registries is captured by value, while
  // the window arrives with each call.
  options.native_call = [registries](const std::string& request,
                                     olv::shell::WindowServices& window) {
    const json call = json::parse(request);
    ScriptedDialogs dialogs(window);
    olv::shell::NativeFunctions functions(
        dialogs, [&window] { window.toggle_fullscreen(); }, registries);
    // at throws when function is missing; a missing args member becomes an empty array.
    return functions.call(call.at("function").get<std::string>(), call.value("args", json::array()))
        .dump();
  };
  // Stores each message for logged() and echoes it with its level.
  auto log = [](std::string_view level, std::string_view message) {
    std::lock_guard lock(log_mutex);
    window_log.emplace_back(message);
    std::printf("window %.*s: %.*s\n", static_cast<int>(level.size()), level.data(),
                static_cast<int>(message.size()), message.data());
    std::fflush(stdout);
  };
  // The ready callback starts the probe on its own thread so page scripts can run while the
  // window's loop keeps going.
  const auto result = olv::shell::open_window(options, log, [&](olv::shell::WindowControl& window) {
    // The thread ends the whole process with _Exit, so control normally never comes back to main
    // after open_window.
    std::thread([&window, base, port, media_bytes] {
      probe(window, base, port, media_bytes);
      std::printf("%s: window bridge probe (%d failure(s))\n", failures ? "FAIL" : "PASS",
                  failures);
      std::fflush(stdout);
      std::_Exit(failures ? 1 : 0);
    }).detach();
  });
  // No display gives 2; any other return means the window ended before the probe could exit, which
  // gives 1.
  if (result == olv::shell::WindowResult::NoDisplay) {
    std::printf("FAIL: no display for the window\n");
    return 2;
  }
  return 1;
}
