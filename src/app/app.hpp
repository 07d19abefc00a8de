// The service: initialisation of the data folder, logging and process-wide objects, the start-up
// hook, the frame endpoints and the pre-exit sequence.  Created once by the launcher on the server
// thread; everything else receives it (or the pieces it needs) by reference.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "content/common.hpp"
#include "http/http.hpp"
#include "library/media_hashing.hpp"
#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"

namespace olv::http {
struct ServerOptions;
}
namespace olv::scent {
class ScentService;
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

namespace olv::headsets {
class HeadsetConfigAccess;
class HeadsetConfigFile;
class HeadsetManager;
class NetworkAdvertisement;
}  // namespace olv::headsets
namespace olv::pages {
class DashboardManager;
}

namespace olv::app {

using core::EventLog;
using core::Logger;
using core::Paths;
using core::VersionInfo;

class App {
 public:
  // Runs the initialisation sequence: folders, default configuration, logging, session id,
  // version, process-wide objects and every route.
  explicit App(Paths paths);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Paths& paths() const { return paths_; }
  const std::string& session_id() const { return session_id_; }
  const VersionInfo& version() const { return version_; }
  http::Router& router() { return router_; }
  EventLog& events() { return events_; }
  content::DocumentLocks& document_locks() { return document_locks_; }
  const Logger& log() const { return log_; }
  scent::ScentService& scent() { return *scent_; }
  // Fingerprints of operator-picked media files, remembered for the life of the process.
  library::FingerprintCache& fingerprint_cache() { return fingerprint_cache_; }

  // Headset connectivity: the saved headset names and languages as the registry reads them, the
  // headset registry and the dashboard channel.
  headsets::HeadsetConfigFile& headset_config() { return *headset_config_; }
  headsets::HeadsetManager& headsets() { return *headsets_; }
  pages::DashboardManager& dashboard() { return *dashboard_; }
  // The network advertisement: its watcher starts with the service, the pre-exit sequence stops it.
  headsets::NetworkAdvertisement& advertisement() { return *advertisement_; }
  // Program playback: the scheduler, the transport and the coordinated seek.
  playback::ProgramService& program() { return *program_; }
  // Catalogues, assignments and the headsets' desired-against-actual state.
  catalogues::CatalogueService& catalogues() { return *catalogues_; }
  // Content sync: the coordinator of sync runs, asset serving and the sync endpoints.
  sync::SyncService& sync() { return *sync_; }

  // The event loop, once the server exists.
  void attach_loop(http::Loop* loop) { loop_ = loop; }
  http::Loop* loop() const { return loop_; }

  // Before the port is bound: start-up steps of every subsystem, then "Olvanta ready".
  void startup_hook();
  // The health object, computed afresh.
  nlohmann::json health();
  // The build object of /config/mode.
  nlohmann::json build_info() const;

  // Shared by shutdown, restart and update installation: ask every headset for its log and stop
  // the advertisement; then end the whole process after the delay.
  void pre_exit_sequence();
  void terminate_later(std::chrono::milliseconds delay = std::chrono::seconds(5));

  // Server settings with this service's request logging.
  http::ServerOptions server_options(std::uint16_t port) const;

  // Extension points for the subsystems that own pieces of the frame.
  void add_startup_step(std::function<void()> step) { startup_steps_.push_back(std::move(step)); }
  void add_pre_exit_step(std::function<void()> step) { pre_exit_steps_.push_back(std::move(step)); }
  void add_health_source(std::function<void(nlohmann::json&)> source) {
    health_sources_.push_back(std::move(source));
  }

 private:
  void register_routes();

  Paths paths_;
  std::string session_id_;
  Logger log_{"olvanta"};
  VersionInfo version_;
  EventLog events_;
  content::DocumentLocks document_locks_;
  library::FingerprintCache fingerprint_cache_;
  http::Router router_;
  std::unique_ptr<scent::ScentService> scent_;
  http::Loop* loop_ = nullptr;
  std::unique_ptr<headsets::HeadsetConfigFile> headset_config_;
  // The registry sends its events through the dashboard channel, so the channel is made first.
  std::unique_ptr<pages::DashboardManager> dashboard_;
  std::unique_ptr<headsets::HeadsetManager> headsets_;
  std::unique_ptr<headsets::NetworkAdvertisement> advertisement_;
  std::unique_ptr<playback::ProgramService> program_;
  std::unique_ptr<catalogues::CatalogueService> catalogues_;
  std::unique_ptr<sync::SyncService> sync_;
  std::vector<std::function<void()>> startup_steps_;
  std::vector<std::function<void()>> pre_exit_steps_;
  std::vector<std::function<void(nlohmann::json&)>> health_sources_;
  std::atomic<bool> termination_scheduled_{false};
};

// Requests whose path starts with one of these prefixes are timed and logged.
bool is_logged_request_path(std::string_view path);

// 8 lower-case hexadecimal digits from the secure random source.
std::string new_session_id();

// Registers /health, /generate_204, /config/mode, /shutdown, /api/app/restart, /config/languages
// and the Studio page.
void register_frame_routes(App& app);

}  // namespace olv::app
