/*
 * Runs the registered start-up and pre-exit steps and the health sources, each in registration
 * order.
 */
#include "core/lifecycle.hpp"

#include <exception>
#include <string>

#include "core/logging.hpp"

namespace olv::core {

void Lifecycle::run_startup() const {
  // A throwing start-up step skips the remaining ones and propagates to the caller.
  for (const auto& step : startup_) step();
}

void Lifecycle::run_pre_exit(const Logger& log) const {
  for (const auto& step : pre_exit_) {
    // Only std::exception types are caught and logged.
    try {
      step();
    } catch (const std::exception& e) {
      log.warning(std::string("Pre-exit step failed: ") + e.what());
    }
  }
}

nlohmann::json Lifecycle::health(nlohmann::json base) const {
  // Each source edits the same object, so a later source can overwrite an earlier one's field.
  for (const auto& source : health_) source(base);
  return base;
}

}  // namespace olv::core
