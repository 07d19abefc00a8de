
#include "app/app.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "catalogues/catalogue_routes.hpp"
#include "content/program_config.hpp"
#include "core/clock.hpp"
#include "core/day_folders.hpp"
#include "headsets/headset_config_file.hpp"
#include "headsets/headset_config_routes.hpp"
#include "headsets/headset_manager.hpp"
#include "headsets/headset_routes.hpp"
#include "headsets/network_advertisement.hpp"
#include "headsets/network_routes.hpp"
#include "http/host_check.hpp"
#include "http/server.hpp"
#include "library/cms_library.hpp"
#include "library/demo_seed.hpp"
#include "library/reference_preview_registry.hpp"
#include "pages/dashboard_manager.hpp"
#include "pages/page_routes.hpp"
#include "pages/ui_resources.hpp"
#include "platform/net_adapters.hpp"
#include "platform/self_process.hpp"
#include "playback/preflight_routes.hpp"
#include "playback/program_service.hpp"
#include "portable/portable_service.hpp"
#include "scent/scent_routes.hpp"
#include "shows/show_log.hpp"
#include "shows/show_routes.hpp"
#include "scent/scent_service.hpp"
#include "sync/sync_routes.hpp"
#include "sync/sync_service.hpp"
#include "text/whole_number.hpp"
#include "updater/updater.hpp"

namespace olv::app {

namespace fs = std::filesystem;
using nlohmann::json;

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
core::Paths prepare_folders(core::Paths paths) {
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

App::App(core::Paths paths, std::uint16_t port)
    : paths_(prepare_folders(std::move(paths))),
      session_id_(new_session_id()),
      events_(paths_.logs_dir(), session_id_),
      clips_(library::clip_library(paths_, document_locks_)),
      ui_({.files_dir = paths_.ui_dir(),
           .installed = paths_.installed,
           .bundle = pages::compiled_ui_bundle()}) {
  auto now = std::chrono::system_clock::now();
  core::prune_day_folders(paths_.logs_dir(), 30, now);
  core::configure_service_logging(paths_.logs_dir(), 30);
  version_ = core::resolve_version_info(
      core::build_identity_from(core::compiled_build_record(), core::OLVANTA_VERSION),
      paths_.base_dir);
  log_.info("=== Session " + session_id_ + " started ===");
  log_.info("Olvanta Studio/Server " + version_.identity.version +
            " starting sha=" + version_.git_sha);
  log_.info("Olvanta server starting — log dir: " + fs::absolute(paths_.logs_dir()).string());

  fs::create_directories(paths_.thumbs_dir());
  fs::create_directories(paths_.reference_clips_dir());
  // The loop exists before any subsystem, so none of them ever waits for one.
  server_ = std::make_unique<http::Server>(router_, server_options(port));
  build_subsystems();
  register_routes();
  add_lifecycle_steps();
}

void App::build_subsystems() {
  http::Loop& loop = server_->loop();
  scent_ = std::make_unique<scent::ScentService>(paths_, document_locks_);
  headset_config_ = std::make_unique<headsets::HeadsetConfigFile>(
      paths_.config_dir() / "headset_config.json", document_locks_);
  dashboard_ = std::make_unique<pages::DashboardManager>(loop);
  headsets_ = std::make_unique<headsets::HeadsetManager>(*headset_config_, *dashboard_, events_);
  program_ = std::make_unique<playback::ProgramService>(playback::ProgramServiceDeps{
      paths_, loop, *headsets_, *headset_config_, *scent_, *dashboard_, events_,
      playback::return_limits_from(std::getenv("OLVANTA_RETURN_GIVE_UP_MS"),
                                   std::getenv("OLVANTA_RETURN_RETRY_MS"))});
  program_->attach();
  shows_ = std::make_unique<shows::ShowLog>(
      paths_.data_dir / "shows", [&loop](std::function<void()> store) { loop.post_work(std::move(store)); });
  shows_->recover(core::wall_seconds());
  program_->set_show_observer(*shows_);
  catalogues_ =
      catalogues::make_catalogue_service(paths_, document_locks_, *headsets_, *headset_config_);
  headsets_->add_listener(*catalogues_);
  sync_ = std::make_unique<sync::SyncService>(
      sync::SyncServiceDeps{paths_, document_locks_, loop, *headsets_, *catalogues_, *dashboard_,
                            events_, *fingerprint_cache_});
  sync_->attach();
  advertisement_ =
      headsets::make_network_advertisement(*dashboard_, headsets::advertised_service_port());
  demo_seeding_ = std::make_unique<library::DemoSeeding>(paths_, clips_, version_.identity.version);
  update_launcher_ = updater::make_pkexec_launcher(updater::pkexec_setup_for_this_process());
  updater_ = std::make_unique<updater::Updater>(
      updater::updater_settings(version_.identity.version, paths_.updates_dir(),
                                std::getenv("OLVANTA_UPDATE_MANIFEST_URL")),
      updater::UpdaterDeps{
          .launcher = *update_launcher_,
          // A running, paused or held program is a show in progress.
          .program_busy =
              [this] {
                auto& scheduler = program_->scheduler();
                return scheduler.state() != playback::SchedulerState::idle ||
                       scheduler.waiting_room_held();
              },
          // The headset sends of the pre-exit sequence belong on the loop.
          .end_studio = [this] { server_->loop().post([this] { pre_exit_sequence(); terminate_later(); }); },
          .now = {},
          .close_starts = [this](bool closed) { program_->set_starts_closed(closed); }});
}

void App::register_routes() {
  register_frame_routes(router_, *this);
  headsets::register_headset_routes(router_, *headsets_);
  router_.websocket("/ws/dashboard", dashboard_->handlers());
  headsets::register_headset_config_routes(
      router_, {*headset_config_, *headsets_, paths_.logs_dir(), session_id_});
  headsets::register_network_routes(router_, paths_.config_dir() / "network_profile.json",
                                    document_locks_);
  scent::register_scent_routes(router_, scent_->context());
  playback::register_program_routes(router_, *program_);
  playback::register_preflight_routes(
      router_, {paths_, *headsets_, *headset_config_, *scent_,
                playback::PreflightSettings::from_env(std::getenv("OLVANTA_PREFLIGHT_BATTERY_PCT"))});
  shows::register_show_routes(router_, *shows_);
  library::register_clip_routes(router_, clips_);
  library::register_reference_routes(router_, paths_, document_locks_, *preview_tokens_);
  // Before the catalogue routes: /catalogues/import is no catalogue id.
  portable::register_portable_routes(
      router_,
      portable::PortableDeps{clips_, paths_.catalogues_path(), paths_.program_config_path(),
                             paths_.reference_clips_dir(), version_.identity.version});
  catalogues::register_catalogue_routes(router_, *catalogues_);
  sync::register_sync_routes(router_, *sync_);
  updater::register_update_routes(router_, *updater_);
  // After the clip routes: /static/thumbs belongs to the library.
  pages::register_page_routes(router_, ui_);
}

// In the order the subsystems were built: the scent bridge first, then the advertisement's
// address watcher, then the demo; before exit the headsets are asked for their logs before the
// advertisement is withdrawn.
void App::add_lifecycle_steps() {
  lifecycle_.add_health_source(
      [this](json& h) { h["headsets_connected"] = headsets_->connected_count(); });
  lifecycle_.add_pre_exit_step([this] { headsets::request_headset_logs(*headsets_); });
  lifecycle_.add_startup_step([this] { scent_->run_startup(); });
  lifecycle_.add_health_source([this](json& h) { scent_->add_health_fields(h); });
  lifecycle_.add_health_source([this](json& h) { program_->add_health_fields(h); });
  lifecycle_.add_startup_step([this] { advertisement_->start(); });
  lifecycle_.add_pre_exit_step([this] { advertisement_->stop(); });
  lifecycle_.add_startup_step([this] { updater_->request_check(false); });
  lifecycle_.add_startup_step([this] { demo_seeding_->start(); });
}

App::~App() {
  // The loop stops and the workers finish first, so no handler runs into a subsystem being torn
  // down; then the subsystems end and join their threads (whatever they still post is queued on
  // the stopped loop and dropped with it); the server goes last.  An update transfer still under
  // way is abandoned first, so no worker waits for it.
  if (updater_) updater_->stop();
  server_->halt();
  updater_.reset();
  demo_seeding_.reset();
  if (advertisement_) advertisement_->stop();
  sync_.reset();
  catalogues_.reset();
  program_.reset();
  // The registry and the dashboard hold the open sockets, which must end before the loop that
  // owns them.
  advertisement_.reset();
  headsets_.reset();
  dashboard_.reset();
  server_.reset();
  {
    std::lock_guard lock(stop_mutex_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
  if (termination_watch_.joinable()) termination_watch_.join();
}

std::uint16_t App::port() const {
  return server_->port();
}

void App::start() {
  // The start-up steps come first, as the demo seeding and the bridge get a head start on the
  // first requests; a port that cannot be bound then ends the service, whose destructor joins
  // whatever the steps started.
  lifecycle_.run_startup();
  log_.info("Olvanta ready");
  server_->listen();
}

void App::run() {
  server_->run();
}

void App::stop() {
  if (server_) server_->stop();
}

json App::health() const {
  return lifecycle_.health({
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
  });
}

json App::build_info() const {
  const auto& id = version_.identity;
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  return json{{"version", std::string(core::OLVANTA_VERSION)},
              {"git_sha", version_.git_sha},
              {"release_notes", std::string(core::RELEASE_NOTES)},
              {"source_commit", opt(id.source_commit)},
              {"build_id", opt(id.build_id)},
              {"build_time_utc", opt(id.build_time_utc)},
              {"prerelease", id.is_prerelease},
              {"ui_asset_mode", ui_.mode()}};
}

void App::pre_exit_sequence() {
  log_.info("Requesting logs from all headsets before stopping.");
  lifecycle_.run_pre_exit(log_);
}

void App::terminate_later(std::chrono::milliseconds delay) {
  if (termination_scheduled_.exchange(true)) return;
  // The loop stops a little before the announced moment, so the orderly stop (threads joined,
  // files closed) fits in it; a stop that hangs is cut short at the deadline.
  constexpr auto STOP_MARGIN = std::chrono::milliseconds(250);
  constexpr auto HARD_GRACE = std::chrono::milliseconds(750);
  server_->loop().call_later(delay > STOP_MARGIN ? delay - STOP_MARGIN : delay, [this] { stop(); });
  const auto deadline = std::chrono::steady_clock::now() + delay + HARD_GRACE;
  termination_watch_ = std::thread([this, deadline] {
    std::unique_lock lock(stop_mutex_);
    if (!stopped_cv_.wait_until(lock, deadline, [this] { return stopped_; })) {
      std::fflush(nullptr);
      platform::terminate_now(SHUTDOWN_EXIT_STATUS);
    }
  });
}

std::optional<std::chrono::milliseconds> keepalive_interval_from_env(const char* value) {
  const auto ms = value ? text::parse_whole_number(value) : std::nullopt;
  if (!ms || *ms < 100 || *ms > 24ull * 3600 * 1000) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

std::vector<std::string> own_host_names(std::string_view machine_host_name,
                                        const char* allowed_hosts_env) {
  std::vector<std::string> names;
  if (!machine_host_name.empty()) {
    names.emplace_back(machine_host_name);
    // The multicast DNS name is the first label's.
    const auto label = machine_host_name.substr(0, machine_host_name.find('.'));
    names.emplace_back(label);
    names.push_back(std::string(label) + ".local");
  }
  names.emplace_back(headsets::ADVERTISED_HOST_NAME);
  names.push_back(std::string(headsets::ADVERTISED_HOST_NAME) + ".local");
  for (auto& n : http::parse_allowed_hosts(allowed_hosts_env)) names.push_back(std::move(n));
  return names;
}

http::ServerOptions server_options(std::uint16_t port) {
  http::ServerOptions o;
  o.port = port;
  // The Studio answers to its own names and addresses only, so a web page that rebinds its own
  // name to the Studio's address reaches nothing.  Addresses follow the adapters as they change.
  auto hosts = std::make_shared<http::AllowedHosts>(http::AllowedHosts::Settings{
      .names = own_host_names(platform::machine_host_name(), std::getenv("OLVANTA_ALLOWED_HOSTS")),
      .list_addresses = [] { return platform::list_local_addresses(); }});
  o.host_allowed = [hosts](std::string_view host) { return hosts->allows(host); };
  if (auto interval = keepalive_interval_from_env(std::getenv("OLVANTA_WS_KEEPALIVE_MS")))
    o.ws_keepalive_interval = *interval;
  o.ws_deflate_routes = {"/ws/dashboard"};
  o.on_request_done = [](const http::Request& req, int status, double ms) {
    if (!is_logged_request_path(req.path)) return;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", ms);
    std::string line =
        req.method + " " + req.path + " -> " + std::to_string(status) + " (" + buf + " ms)";
    core::Logger log("olvanta");
    if (status < 400)
      log.info(line);
    else
      log.warning(line);
  };
  o.on_handler_error = [](const http::Request& req, std::string_view what) {
    core::Logger log("olvanta");
    if (is_logged_request_path(req.path))
      log.error(req.method + " " + req.path + " -> unhandled error\n" + std::string(what));
    else
      log.error("Unhandled error in " + req.method + " " + req.path + ": " + std::string(what));
  };
  o.on_loop_error = [](std::string_view where, std::string_view what) {
    core::Logger("olvanta").error("Event loop error in " + std::string(where) + ": " +
                                  std::string(what));
  };
  return o;
}

}  // namespace olv::app
