/*
 * Reads the system clock as fractional seconds since the Unix epoch.
 */
#include "core/clock.hpp"

#include <chrono>

namespace olv::core {

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace olv::core
