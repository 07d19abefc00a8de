// The scent subsystem as the service holds it: settings, the one datagram sender, the bridge
// supervisor's state and the route context, created once and wired into the service frame.
#pragma once

#include <memory>
#include <optional>

#include "scent/bridge.hpp"
#include "scent/cartridge.hpp"
#include "scent/udp_scent.hpp"

namespace olv::app {
class App;
}

namespace olv::scent {

class ScentService {
 public:
  explicit ScentService(app::App& app);
  ScentService(const ScentService&) = delete;
  ScentService& operator=(const ScentService&) = delete;

  // Records the launcher's bridge reset and replays its log into the service log.
  void record_launch_reset(const BridgeResetResult& result);
  // Routes, the start-up step (ensure the bridge runs, probe the serial port) and /health fields.
  void attach(app::App& app);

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
