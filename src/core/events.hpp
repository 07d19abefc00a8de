// Structured event records: one JSON object per line in the day's events.jsonl.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace olv::core {

class EventLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  EventLog(std::filesystem::path logs_dir, std::string session_id, Clock clock = {});

  // Appends {"ts", "session_id", "event", ...fields in the caller's order}.  Never throws: a
  // failure is logged as a warning and swallowed.
  void log_event(std::string_view event, const nlohmann::ordered_json& fields = nlohmann::ordered_json::object()) noexcept;

  const std::string& session_id() const { return session_id_; }

 private:
  std::filesystem::path logs_dir_;
  std::string session_id_;
  Clock clock_;
  std::mutex mutex_;
};

}  // namespace olv::core
