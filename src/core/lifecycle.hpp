// The service's life in three lists of steps that subsystems add while they are built: start-up
// steps (before the port is bound), pre-exit steps (shutdown, restart, update) and the fields each
// subsystem contributes to /health.  Steps are added before the service runs and never after.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

namespace olv::core {

class Logger;

class Lifecycle {
 public:
  using Step = std::function<void()>;
  using HealthSource = std::function<void(nlohmann::json&)>;

  void add_startup_step(Step step) { startup_.push_back(std::move(step)); }
  void add_pre_exit_step(Step step) { pre_exit_.push_back(std::move(step)); }
  void add_health_source(HealthSource source) { health_.push_back(std::move(source)); }

  // In the order added.
  void run_startup() const;
  // In the order added; a step that fails is logged and the next one still runs.
  void run_pre_exit(const Logger& log) const;
  // The base object with every source's fields applied in the order added.
  nlohmann::json health(nlohmann::json base) const;

 private:
  std::vector<Step> startup_;
  std::vector<Step> pre_exit_;
  std::vector<HealthSource> health_;
};

}  // namespace olv::core
