// The scent subsystem as the service holds it: settings, the one datagram sender, the bridge
// supervisor's state and the route context, created once and wired into the service frame.
#pragma once

#include <memory>
#include <optional>

#include "content/common.hpp"
#include "core/paths.hpp"
#include "scent/bridge.hpp"
#include "scent/cartridge.hpp"
#include "scent/udp_scent.hpp"

namespace olv::scent {

class ScentService {
 public:
  ScentService(const core::Paths& paths, content::DocumentLocks& locks);
  ScentService(const ScentService&) = delete;
  ScentService& operator=(const ScentService&) = delete;

  // Records the launcher's bridge reset and replays its log into the service log.
  void record_launch_reset(const BridgeResetResult& result);
  // The start-up step: make sure the bridge runs, probe the serial port.
  void run_startup();
  // The scent fields of /health.
  void add_health_fields(nlohmann::json& health) const;
  // What the scent routes work on.
  ScentContext& context() { return context_; }

  const ScentSettings& settings() const { return settings_; }
  ScentBridge& bridge() { return bridge_; }
  BridgeState& bridge_state() { return state_; }

 private:
  ScentSettings settings_;
  ScentBridge bridge_;
  BridgeState state_;
  LogFn log_;
  LogFn bridge_log_;
  ScentContext context_;
};

}  // namespace olv::scent
