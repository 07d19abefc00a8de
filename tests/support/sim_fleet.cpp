/*
 * Starts one headset simulator per SimFleet and reads back what it logs. The constructor builds
 * the command line from the simulator binary, the Studio URL, an events file and the caller's
 * extra arguments. events and commands re-read that JSON-lines file on every call and filter it;
 * commands narrows the "command" events by their nested command name.
 */
#include "support/sim_fleet.hpp"
#include "build_dirs.hpp"

#include <atomic>
#include <fstream>
#include <map>

namespace olv::test {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<json> json_lines(const fs::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions: a partial or malformed line comes back discarded and is dropped
    // instead of failing the read.
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

fs::path sim_binary() { return fs::path(OLVANTA_BUILD_DIR) / "headset-sim"; }

namespace {
std::atomic<int> fleet_serial{0};
}

SimFleet::SimFleet(const fs::path& dir, const std::string& studio_url,
                   std::vector<std::string> args) {
  // The process-wide counter gives each fleet its own event and output file names, e.g.
  // sim-events-2.jsonl for the second fleet, even when fleets share a folder.
  const int serial = ++fleet_serial;
  events_path_ = dir / ("sim-events-" + std::to_string(serial) + ".jsonl");
  std::vector<std::string> argv = {sim_binary().string(), "--studio", studio_url, "--events",
                                   events_path_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{},
                                            dir / ("sim-" + std::to_string(serial) + ".out"));
}

std::vector<json> SimFleet::events(const std::string& name, const std::string& headset) const {
  std::vector<json> out;
  for (auto& e : json_lines(events_path_))
    if ((name.empty() || e["event"] == name) && (headset.empty() || e["headset"] == headset))
      out.push_back(std::move(e));
  return out;
}

std::vector<json> SimFleet::commands(const std::string& name, const std::string& headset) const {
  std::vector<json> out;
  for (auto& e : events("command", headset))
    if (e["command"]["command"] == name) out.push_back(std::move(e));
  return out;
}

}  // namespace olv::test
