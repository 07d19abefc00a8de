#include "app/app.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "catalogues/catalogue_routes.hpp"
#include "content/program_config.hpp"
#include "pages/dashboard_manager.hpp"
#include "headsets/headset_config_file.hpp"
#include "headsets/headset_config_routes.hpp"
#include "headsets/headset_manager.hpp"
#include "headsets/headset_routes.hpp"
#include "headsets/network_advertisement.hpp"
#include "headsets/network_routes.hpp"
#include "http/server.hpp"
#include "library/cms_library.hpp"
#include "library/demo_seed.hpp"
#include "library/reference_preview_registry.hpp"
#include "playback/program_service.hpp"
#include "scent/scent_service.hpp"
#include "platform/self_process.hpp"
#include "core/day_folders.hpp"
#include "pages/ui_resources.hpp"
#include "sync/sync_service.hpp"

namespace olv::app {

namespace fs = std::filesystem;

std::string new_session_id() {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("secure random source failed");
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

bool is_logged_request_path(std::string_view path) {
  return path.starts_with("/clips") || path.starts_with("/program");
}

namespace {

// Steps 1 to 3 of the initialisation happen before logging exists, so they run in a helper that
// the member initialisers call in order.
Paths prepare_folders(Paths paths) {
  fs::create_directories(paths.config_dir());
  fs::create_directories(paths.clips_dir());
  if (!fs::exists(paths.program_config_path())) {
    content::save_program_config(paths.program_config_path(),
                                    content::default_program_config(paths.data_dir));
  }
  fs::create_directories(paths.logs_dir());
  return paths;
}

}  // namespace

App::App(Paths paths)
    : paths_(prepare_folders(std::move(paths))),
      session_id_(new_session_id()),
      events_(paths_.logs_dir(), session_id_) {
  auto now = std::chrono::system_clock::now();
  core::prune_day_folders(paths_.logs_dir(), 30, now);
  core::configure_service_logging(paths_.logs_dir(), 30);
  version_ = core::resolve_version_info(core::build_identity_from(core::compiled_build_record(), core::OLVANTA_VERSION),
                                  paths_.base_dir);
  log_.info("=== Session " + session_id_ + " started ===");
  log_.info("Olvanta Studio/Server " + version_.identity.version + " starting sha=" + version_.git_sha);
  log_.info("Olvanta server starting — log dir: " + fs::absolute(paths_.logs_dir()).string());

  fs::create_directories(paths_.thumbs_dir());
  fs::create_directories(paths_.reference_clips_dir());
  scent_ = std::make_unique<scent::ScentService>(*this);
  headset_config_ = std::make_unique<headsets::HeadsetConfigFile>(
      paths_.config_dir() / "headset_config.json", document_locks_);
  dashboard_ = std::make_unique<pages::DashboardManager>([this] { return loop_; });
  headsets_ = std::make_unique<headsets::HeadsetManager>(*headset_config_, *dashboard_, events_);
  program_ = std::make_unique<playback::ProgramService>(*this);
  catalogues_ = catalogues::make_catalogue_service(*this);
  headsets_->add_listener(*catalogues_);
  sync_ = std::make_unique<sync::SyncService>(*this);
  advertisement_ = headsets::make_network_advertisement(*dashboard_,
                                                       headsets::advertised_service_port());
  register_routes();
}

App::~App() = default;

void App::register_routes() {
  register_frame_routes(*this);
  headsets::register_headset_routes(*this);
  router_.websocket("/ws/dashboard", dashboard_->handlers());
  headsets::register_headset_config_routes(*this);
  headsets::register_network_routes(*this);
  scent_->attach(*this);
  program_->attach(*this);
  library::register_clip_routes(*this);
  library::register_reference_routes(*this);
  catalogues::register_catalogue_routes(*this, *catalogues_);
  sync_->attach(*this);
  add_startup_step([this] { library::start_demo_seeding(*this); });
}

void App::startup_hook() {
  for (auto& step : startup_steps_) step();
  log_.info("Olvanta ready");
}

nlohmann::json App::health() {
  nlohmann::json h = {
      {"bridge_udp_port_in_use", false},
      {"hardware_dongle", false},
      {"hardware_port", ""},
      {"bridge_reset", nullptr},
      {"bridge_reset_detail", ""},
      {"scent_hardware", "unknown"},
      {"scent_hardware_message", ""},
      {"scheduler_state", "idle"},
      {"loaded_clip", ""},
      {"elapsed_s", 0.0},
      {"headsets_connected", 0},
  };
  for (auto& source : health_sources_) source(h);
  return h;
}

nlohmann::json App::build_info() const {
  const auto& id = version_.identity;
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  return nlohmann::json{{"version", std::string(core::OLVANTA_VERSION)},
                        {"git_sha", version_.git_sha},
                        {"release_notes", std::string(core::RELEASE_NOTES)},
                        {"source_commit", opt(id.source_commit)},
                        {"build_id", opt(id.build_id)},
                        {"build_time_utc", opt(id.build_time_utc)},
                        {"prerelease", id.is_prerelease},
                        {"ui_asset_mode", pages::ui_asset_mode()}};
}

void App::pre_exit_sequence() {
  log_.info("Requesting logs from all headsets before stopping.");
  for (auto& step : pre_exit_steps_) {
    try {
      step();
    } catch (const std::exception& e) {
      log_.warning(std::string("Pre-exit step failed: ") + e.what());
    }
  }
}

void App::terminate_later(std::chrono::milliseconds delay) {
  if (termination_scheduled_.exchange(true)) return;
  std::thread([delay] {
    std::this_thread::sleep_for(delay);
    platform::terminate_now(9);
  }).detach();
}

http::ServerOptions App::server_options(std::uint16_t port) const {
  http::ServerOptions o;
  o.port = port;
  o.on_request_done = [](const http::Request& req, int status, double ms) {
    if (!is_logged_request_path(req.path)) return;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", ms);
    std::string line = req.method + " " + req.path + " -> " + std::to_string(status) + " (" + buf + " ms)";
    Logger log("olvanta");
    if (status < 400)
      log.info(line);
    else
      log.warning(line);
  };
  o.on_handler_error = [](const http::Request& req, std::string_view what) {
    Logger log("olvanta");
    if (is_logged_request_path(req.path))
      log.error(req.method + " " + req.path + " -> unhandled error\n" + std::string(what));
    else
      log.error("Unhandled error in " + req.method + " " + req.path + ": " + std::string(what));
  };
  o.on_loop_error = [](std::string_view where, std::string_view what) {
    Logger("olvanta").error("Event loop error in " + std::string(where) + ": " + std::string(what));
  };
  return o;
}

}  // namespace olv::app
