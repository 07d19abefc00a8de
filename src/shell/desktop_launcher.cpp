#include "shell/desktop_launcher.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

#include "app/app.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "http/server.hpp"
#include "pages/ui_resources.hpp"
#include "platform/tcp_listeners.hpp"
#include "platform/instance_lock.hpp"
#include "platform/self_process.hpp"
#include "scent/bridge.hpp"
#include "scent/scent_service.hpp"
#include "shell/native_functions.hpp"
#include "shell/window_loader.hpp"

namespace olv::shell {

namespace {

constexpr std::uint16_t DEFAULT_PORT = 8765;
constexpr auto READINESS_TIMEOUT = std::chrono::milliseconds(15000);
constexpr auto READINESS_POLL = std::chrono::milliseconds(250);
constexpr auto PROBE_TIMEOUT = std::chrono::milliseconds(2000);
// How long a restart's replacement waits for the instance it replaces to end.
constexpr auto REPLACEMENT_LOCK_WAIT = std::chrono::seconds(30);

const core::Logger desktop_log("olvanta.desktop");

// A process without standard streams gets the null device on them, so writes go nowhere.
void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
}

std::uint16_t service_port() {
  // Tests run several Studios side by side; a venue always uses the default.
  if (const char* p = std::getenv("OLVANTA_HTTP_PORT"); p && *p) {
    int v = std::atoi(p);
    if (v > 0 && v < 65536) return static_cast<std::uint16_t>(v);
  }
  return DEFAULT_PORT;
}

size_t discard_body(char*, size_t size, size_t n, void*) {
  return size * n;
}

// The service's registries that the window's native functions share; empty when the service
// did not start.
struct WindowRegistries {
  std::shared_ptr<library::FingerprintCache> fingerprints;
  std::shared_ptr<library::PreviewTokenRegistry> preview_tokens;
};

// Serves until the process ends; the window (or its absence) never stops the service.
// `listening` gets "" once the service listens on its port, or why it does not.
void server_thread_main(std::uint16_t port, scent::BridgeResetResult bridge_reset,
                        std::shared_ptr<std::promise<WindowRegistries>> handoff,
                        std::shared_ptr<std::promise<std::string>> listening) {
  bool handed_over = false;
  bool told = false;
  try {
    app::App app(core::resolve_paths(), port);
    handoff->set_value({app.fingerprint_cache(), app.preview_tokens()});
    handed_over = true;
    // The reset ran before logging was set up; its record goes to server.log now.
    app.scent().record_launch_reset(bridge_reset);
    try {
      app.start();
    } catch (const std::system_error& e) {
      app.log().error("Could not listen on port " + std::to_string(port) + ": " + e.what());
      told = true;
      listening->set_value(std::string("could not listen on port ") + std::to_string(port) +
                           ": " + e.what());
      return;
    }
    told = true;
    listening->set_value("");
    app.run();
  } catch (const std::exception& e) {
    core::Logger("olvanta").error(std::string("Service failed to start: ") + e.what());
    if (!handed_over) handoff->set_value({});
    // Asio reports a port it cannot bind as its own error type, which arrives here.
    if (!told)
      listening->set_value("the service could not start on port " + std::to_string(port) + ": " +
                           e.what());
    return;
  }
  // The loop stops only when the service ends (shutdown, restart, update); every thread of the
  // service has been joined by now.
  std::fflush(nullptr);
  platform::terminate_now(app::SHUTDOWN_EXIT_STATUS);
}

[[noreturn]] void serve_forever() {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  for (;;) cv.wait(lock);
}

}  // namespace

bool wait_until_ready(const std::string& url, std::chrono::milliseconds overall,
                      std::chrono::milliseconds poll, std::chrono::milliseconds probe_timeout) {
  auto start = std::chrono::steady_clock::now();
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(probe_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  bool ready = false;
  for (;;) {
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 && status < 400) {
        ready = true;
        break;
      }
    }
    if (std::chrono::steady_clock::now() - start >= overall) break;
    std::this_thread::sleep_for(poll);
  }
  curl_easy_cleanup(curl);
  return ready;
}

int run_release_selftest(int argc, char** argv) {
  std::string report_path;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--release-selftest") {
      if (i + 1 >= argc) return 2;
      report_path = argv[i + 1];
      break;
    }
  }
  if (report_path.empty()) return 2;
  auto paths = core::resolve_paths();
  auto info = core::resolve_version_info(
      core::build_identity_from(core::compiled_build_record(), core::OLVANTA_VERSION),
      paths.base_dir);
  pages::UiResources ui({.files_dir = paths.ui_dir(),
                         .installed = paths.installed,
                         .bundle = pages::compiled_ui_bundle()});
  auto assets = ui.inventory();
  bool all_present = true;
  for (const auto& row : assets) {
    all_present = all_present && row["present"].get<bool>();
    if (!row["present"].get<bool>() || ui.mode() != "embedded") continue;
    // Every embedded asset is decoded and verified once: a damaged bundle stops the self-test.
    try {
      ui.load_bytes(row["name"].get<std::string>());
    } catch (const pages::UiAssetError& e) {
      std::fprintf(stderr, "release self-test: %s\n", e.what());
      return 1;
    }
  }
  auto exe = platform::executable_path();
  // nlohmann::json keeps object keys sorted, as the report requires.
  nlohmann::json report = {{"version", std::string(core::OLVANTA_VERSION)},
                           {"git_sha", info.git_sha},
                           {"build_identity", info.identity.to_json()},
                           {"frozen", paths.installed},
                           {"executable", exe.string()},
                           {"ui_asset_mode", ui.mode()},
                           {"ui_bundle", ui.bundle_info()},
                           {"ui_assets", assets},
                           {"all_assets_present", all_present}};
  std::ofstream out(report_path, std::ios::binary | std::ios::trunc);
  out << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  out.close();
  if (!out) return 1;
  return all_present ? 0 : 1;
}

// Every launch that would share the data folder or the port meets one of these locks, whatever
// its environment.  A lock that cannot be taken for another reason is reported as what it is.
bool take_instance_locks(const std::filesystem::path& data_dir, std::uint16_t port,
                         std::chrono::milliseconds wait) {
  static platform::InstanceLock data_lock;
  static platform::InstanceLock port_lock;
  for (auto [lock, path] :
       {std::pair{&data_lock, platform::InstanceLock::data_folder_lock_path(data_dir)},
        std::pair{&port_lock, platform::InstanceLock::port_lock_path(port)}}) {
    switch (lock->acquire(path, wait)) {
      case platform::LockOutcome::Acquired:
        continue;
      case platform::LockOutcome::HeldElsewhere:
        desktop_log.error(
            "Olvanta is already running — refusing to start a second instance. (This also "
            "prevents a second instance's readiness check from mistaking the existing instance's "
            "own /health response for its own server having started.)");
        return false;
      case platform::LockOutcome::Failed:
        desktop_log.error("Could not take the single-instance lock — refusing to start: " +
                          lock->error());
        return false;
    }
  }
  return true;
}

int launcher_main(int argc, char** argv) {
  ensure_standard_streams();
  core::configure_launcher_logging();

  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--release-selftest") return run_release_selftest(argc, argv);

  curl_global_init(CURL_GLOBAL_DEFAULT);

  // The guard comes first: a second instance's readiness probe would otherwise be answered by the
  // first instance's service and open a window on it.
  bool replacing = std::getenv("OLVANTA_RESTART_OF") != nullptr;
  auto lock_wait =
      replacing ? std::chrono::milliseconds(REPLACEMENT_LOCK_WAIT) : std::chrono::milliseconds(0);
  std::uint16_t port = service_port();
  if (!take_instance_locks(core::resolve_paths().data_dir, port, lock_wait)) return 1;
  if (replacing) ::unsetenv("OLVANTA_RESTART_OF");

  // The bridge is reset once, before the service starts; the start never fails because of it.
  auto bridge_reset = scent::reset_bridge_at_launch(scent::ScentSettings::from_environment());

  auto handoff = std::make_shared<std::promise<WindowRegistries>>();
  std::future<WindowRegistries> registries = handoff->get_future();
  auto listening = std::make_shared<std::promise<std::string>>();
  std::future<std::string> listen_outcome = listening->get_future();
  std::thread(server_thread_main, port, bridge_reset, handoff, listening).detach();

  // Whatever else answers on the port is not this Studio: the window (and its native functions)
  // opens only on a service that this process listens with.
  if (listen_outcome.wait_for(READINESS_TIMEOUT) == std::future_status::ready) {
    if (const std::string failure = listen_outcome.get(); !failure.empty()) {
      desktop_log.error("Olvanta cannot start: " + failure +
                        ". Another program holds that port; no desktop window was opened.");
      std::fflush(nullptr);
      platform::terminate_now(1);
    }
    // A program that listens on the loopback address alone can share the port with this
    // service's listener on every address, and would answer the window's requests.
    if (platform::others_listen_on_tcp_port(port)) {
      desktop_log.error("Olvanta cannot start: another program also listens on port " +
                        std::to_string(port) + "; no desktop window was opened.");
      std::fflush(nullptr);
      platform::terminate_now(1);
    }
  }

  std::string base = "http://127.0.0.1:" + std::to_string(port);
  if (!wait_until_ready(base + "/health", READINESS_TIMEOUT, READINESS_POLL, PROBE_TIMEOUT)) {
    desktop_log.error(
        "Olvanta server did not become ready within 15s — aborting startup. No desktop window was "
        "created; the background server thread is a daemon and will not keep the process alive.");
    desktop_log.error("Bridge reset outcome before the failed start: " +
                      std::string(scent::to_string(bridge_reset.outcome)) + " " +
                      bridge_reset.detail);
    std::fflush(nullptr);
    platform::terminate_now(1);
  }

  WindowOptions options;
  options.url = base + "/studio";
  // The service answers /health only after it was built, so its registries are there by now.
  const WindowRegistries shared =
      registries.wait_for(std::chrono::seconds(5)) == std::future_status::ready
          ? registries.get()
          : WindowRegistries{};
  if (shared.fingerprints && shared.preview_tokens) {
    NativeCall call =
        make_native_call(NativeRegistries{*shared.fingerprints, *shared.preview_tokens});
    // The lambda keeps the registries alive as long as the window may call.
    options.native_call = [call, shared](const std::string& request, WindowServices& window) {
      return call(request, window);
    };
    options.native_functions = native_function_names();
  }
  auto log = [](std::string_view level, std::string_view message) {
    if (level == "error")
      desktop_log.error(message);
    else if (level == "warning")
      desktop_log.warning(message);
    else
      desktop_log.info(message);
  };
  auto result = open_window(
      options, log, [](WindowControl&) { desktop_log.info("Olvanta desktop window opened"); });
  if (result == WindowResult::NoDisplay) {
    desktop_log.warning(
        "No display available — no desktop window; the Studio keeps serving its pages at "
        "http://<this machine>:" +
        std::to_string(port) + "/studio");
    serve_forever();
  }
  desktop_log.info("Olvanta desktop window closed");
  std::fflush(nullptr);
  platform::terminate_now(0);
}

}  // namespace olv::shell
