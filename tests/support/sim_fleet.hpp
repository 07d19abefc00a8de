// What the end-to-end tests share about the headset simulator: a headset-sim process with its
// event record, the JSON-lines reader, and waiting for a condition.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/studio_process.hpp"

namespace olv::test {

// Polls until the condition holds or the time is up; whether it held.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// Every complete JSON line of the file; a line still being written is skipped.
std::vector<nlohmann::json> json_lines(const std::filesystem::path& path);

std::filesystem::path sim_binary();

// A headset-sim process started against the Studio with --events into the folder; ended when the
// object goes.
class SimFleet {
 public:
  SimFleet(const std::filesystem::path& dir, const std::string& studio_url,
           std::vector<std::string> args);

  // Events of that name (all when empty), optionally of one headset.
  std::vector<nlohmann::json> events(const std::string& name = {},
                                     const std::string& headset = {}) const;
  // Received commands of that name, optionally of one headset.
  std::vector<nlohmann::json> commands(const std::string& name,
                                       const std::string& headset = {}) const;
  const std::filesystem::path& events_path() const { return events_path_; }
  ChildProcess& process() { return *process_; }

 private:
  std::filesystem::path events_path_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace olv::test
