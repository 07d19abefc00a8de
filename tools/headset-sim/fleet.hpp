// The simulated fleet: N headsets on one event loop, each with its own WebSocket to the Studio.
#pragma once

#include "options.hpp"

namespace olv::sim {

// Runs until --duration-s has passed or SIGINT/SIGTERM arrives; returns the exit code.
int run_fleet(const Options& options);

}  // namespace olv::sim
