// The composition root.  It builds the service in one order: data folder, logging and the
// process-wide records; then the router and the server with its event loop; then each subsystem
// with the pieces it uses; then the routes.  The router is frozen before the port is bound.
// Created once by the launcher on the server thread, which also runs its loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <thread>

#include "content/common.hpp"
#include "core/events.hpp"
#include "core/lifecycle.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "http/http.hpp"
#include "library/cms_library.hpp"
#include "library/media_hashing.hpp"
#include "library/reference_preview_registry.hpp"
#include "pages/ui_resources.hpp"

namespace olv::http {
class Server;
struct ServerOptions;
}  // namespace olv::http
namespace olv::scent {
class ScentService;
}
namespace olv::shows {
class ShowLog;
}
namespace olv::playback {
class ProgramService;
}
namespace olv::catalogues {
class CatalogueService;
}
namespace olv::sync {
class SyncService;
}
namespace olv::library {
class DemoSeeding;
}
namespace olv::headsets {
class HeadsetConfigFile;
class HeadsetManager;
class NetworkAdvertisement;
}  // namespace olv::headsets
namespace olv::pages {
class DashboardManager;
}
namespace olv::updater {
class InstallerLauncher;
class Updater;
}  // namespace olv::updater

namespace olv::app {

// The exit status of a process ended by shutdown, restart or update installation.
inline constexpr int SHUTDOWN_EXIT_STATUS = 9;

class App {
 public:
  // Runs the initialisation sequence and builds every subsystem and route; binds nothing yet.
  // Port 0 picks a free port when start() binds.
  App(core::Paths paths, std::uint16_t port);
  // Stops the loop and the workers and joins every thread the service started.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the start-up steps of every subsystem and logs "Olvanta ready", then freezes the router
  // and binds the port (throws std::system_error when it cannot be bound).
  void start();
  // Runs the event loop on the calling thread until the service stops.
  void run();
  // From any thread: stops the event loop; run() then returns.
  void stop();

  const core::Paths& paths() const { return paths_; }
  const core::Logger& log() const { return log_; }
  std::uint16_t port() const;
  scent::ScentService& scent() { return *scent_; }
  const http::Router& router() const { return router_; }
  // The registries the desktop window's native functions use: the same objects as the routes'.
  std::shared_ptr<library::FingerprintCache> fingerprint_cache() const {
    return fingerprint_cache_;
  }
  std::shared_ptr<library::PreviewTokenRegistry> preview_tokens() const { return preview_tokens_; }

  // The health object, computed afresh.
  nlohmann::json health() const;
  // The build object of /config/mode.
  nlohmann::json build_info() const;
  // Shared by shutdown, restart and update installation: ask every headset for its log and stop
  // the advertisement.
  void pre_exit_sequence();
  // Ends the service after the delay: the loop and workers stop, run() returns, and the launcher
  // ends the process.  A stop that hangs is cut short at the deadline.
  void terminate_later(std::chrono::milliseconds delay = std::chrono::seconds(5));

 private:
  void build_subsystems();
  void register_routes();
  void add_lifecycle_steps();

  core::Paths paths_;
  std::string session_id_;
  core::Logger log_{"olvanta"};
  core::VersionInfo version_;
  core::EventLog events_;
  content::DocumentLocks document_locks_;
  // The clip library's folders and its lock, for the clip routes and the demo seeding.
  library::ClipLibrary clips_;
  // Fingerprints of operator-picked media files and the preview tokens of the native picker,
  // remembered for the life of the process.  Shared with the desktop window's native functions,
  // which may still be hashing while the service ends.
  std::shared_ptr<library::FingerprintCache> fingerprint_cache_ =
      std::make_shared<library::FingerprintCache>();
  std::shared_ptr<library::PreviewTokenRegistry> preview_tokens_ =
      std::make_shared<library::PreviewTokenRegistry>();
  core::Lifecycle lifecycle_;
  // Where each page asset comes from (embedded bundle or the program folder's page files).
  pages::UiResources ui_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<scent::ScentService> scent_;
  std::unique_ptr<headsets::HeadsetConfigFile> headset_config_;
  // The registry sends its events through the dashboard channel, so the channel is made first.
  std::unique_ptr<pages::DashboardManager> dashboard_;
  std::unique_ptr<headsets::HeadsetManager> headsets_;
  std::unique_ptr<headsets::NetworkAdvertisement> advertisement_;
  std::unique_ptr<playback::ProgramService> program_;
  // After the program: the program tells it of each show until the program has gone.
  std::unique_ptr<shows::ShowLog> shows_;
  std::unique_ptr<catalogues::CatalogueService> catalogues_;
  std::unique_ptr<sync::SyncService> sync_;
  std::unique_ptr<library::DemoSeeding> demo_seeding_;
  std::unique_ptr<updater::InstallerLauncher> update_launcher_;
  std::unique_ptr<updater::Updater> updater_;

  // The deadline of a scheduled termination; its thread is joined by the destructor.
  std::atomic<bool> termination_scheduled_{false};
  std::thread termination_watch_;
  std::mutex stop_mutex_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
};

// Requests whose path starts with one of these prefixes are timed and logged.
bool is_logged_request_path(std::string_view path);

// 8 lower-case hexadecimal digits from the secure random source.
std::string new_session_id();

// Server settings with this service's request logging, and the WebSocket keep-alive interval of
// OLVANTA_WS_KEEPALIVE_MS when set.
// The names a request's Host may carry besides loopback and the machine's addresses: the
// machine's host name (and its .local name), the advertised name, OLVANTA_ALLOWED_HOSTS.
std::vector<std::string> own_host_names(std::string_view machine_host_name,
                                        const char* allowed_hosts_env);
http::ServerOptions server_options(std::uint16_t port);
// OLVANTA_WS_KEEPALIVE_MS's value: a whole number of milliseconds of at least 100; anything else
// (or no value) keeps the default.
std::optional<std::chrono::milliseconds> keepalive_interval_from_env(const char* value);

// /health, /generate_204, /config/mode, /shutdown, /api/app/restart, /config/languages and the
// Studio page.
void register_frame_routes(http::Router& router, App& app);

}  // namespace olv::app
