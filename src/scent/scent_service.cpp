/*
 * Builds the scent subsystem once from the resolved paths and the environment settings. It exposes
 * small steps for the service's launch record, start-up and health report.
 */
#include "scent/scent_service.hpp"

#include "core/logging.hpp"

namespace olv::scent {

namespace {
// Adapts a named core::Logger into a LogFn: "error" and "warning" map to their levels, and any
// other level text logs as info.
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

// Members initialise in declaration order, so settings_ is filled before bridge_ reads its host
// and port. context_ comes last and takes references to bridge_, state_, settings_ and log_, which
// is why copying is deleted.
ScentService::ScentService(const core::Paths& paths, content::DocumentLocks& locks)
    : settings_(ScentSettings::from_environment()),
      bridge_(settings_.udp_host, settings_.udp_port),
      log_(logger_fn("olvanta.scent")),
      bridge_log_(logger_fn("olvanta.bridge")),
      context_{paths.program_config_path(),
               paths.cartridge_profiles_dir(),
               paths.ui_dir(),
               bridge_,
               state_,
               settings_,
               locks,
               log_} {}

void ScentService::record_launch_reset(const BridgeResetResult& result) {
  state_.record_last_reset(result);
  replay_reset_log(result, bridge_log_);
}

void ScentService::run_startup() {
  run_scent_startup(state_, settings_, logger_fn("olvanta"));
}

void ScentService::add_health_fields(nlohmann::json& health) const {
  health.update(scent_health_fields(settings_, state_));
}

}  // namespace olv::scent
