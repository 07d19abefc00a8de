// headset-sim: a fleet of simulated headsets speaking the headset protocol to a Studio.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "fleet.hpp"
#include "options.hpp"

// Parses the arguments after the program name, then runs the fleet. Help prints the usage and
// exits 0, a bad option prints its message and exits 2, and an error escaping the run exits 1.
int main(int argc, char** argv) {
  olv::sim::Options options;
  try {
    options = olv::sim::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const olv::sim::HelpRequested&) {
    std::printf("%s", olv::sim::usage().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  try {
    return olv::sim::run_fleet(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "headset-sim: %s\n", e.what());
    return 1;
  }
}
