#include "scent/scent_service.hpp"

#include "scent/scent_routes.hpp"
#include "app/app.hpp"
#include "core/logging.hpp"

namespace olv::scent {

namespace {
LogFn logger_fn(std::string name) {
  return [log = core::Logger(std::move(name))](std::string_view level, std::string_view msg) {
    if (level == "error")
      log.error(msg);
    else if (level == "warning")
      log.warning(msg);
    else
      log.info(msg);
  };
}
}  // namespace

ScentService::ScentService(app::App& app)
    : settings_(ScentSettings::from_environment()),
      bridge_(settings_.udp_host, settings_.udp_port),
      log_(logger_fn("olvanta.scent")),
      bridge_log_(logger_fn("olvanta.bridge")),
      context_{app.paths().program_config_path(), app.paths().cartridge_profiles_dir(),
               app.paths().ui_dir(), bridge_, state_, settings_, app.document_locks(), log_} {}

void ScentService::record_launch_reset(const BridgeResetResult& result) {
  state_.record_last_reset(result);
  replay_reset_log(result, bridge_log_);
}

void ScentService::attach(app::App& app) {
  register_scent_routes(app.router(), context_);
  app.add_startup_step([this] { run_scent_startup(state_, settings_, logger_fn("olvanta")); });
  app.add_health_source(
      [this](nlohmann::json& h) { h.update(scent_health_fields(settings_, state_)); });
}

}  // namespace olv::scent
