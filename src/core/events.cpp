/*
 * Appends each event as one JSON line to events.jsonl in the day folder of the event's timestamp.
 * The file write is serialised by a mutex. An empty clock falls back to the system clock. Any
 * failure becomes a logged warning, so callers never see an exception.
 */
#include "core/events.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "core/day_folders.hpp"
#include "core/logging.hpp"

namespace olv::core {

EventLog::EventLog(std::filesystem::path logs_dir, std::string session_id, Clock clock)
    : logs_dir_(std::move(logs_dir)), session_id_(std::move(session_id)), clock_(std::move(clock)) {
  // Replacing an empty clock means clock_() below never calls an empty std::function.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void EventLog::log_event(std::string_view event, const nlohmann::ordered_json& fields) noexcept {
  try {
    auto now = clock_();
    nlohmann::ordered_json record;
    record["ts"] = std::chrono::duration<double>(now.time_since_epoch()).count();
    record["session_id"] = session_id_;
    record["event"] = std::string(event);
    if (fields.is_object())
      for (const auto& [k, v] : fields.items()) record[k] = v;
    // The replace handler substitutes invalid UTF-8 instead of throwing.
    std::string line = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    line.push_back('\n');

    std::lock_guard lock(mutex_);
    // The folder is chosen from the record's own timestamp, so an event just after local midnight
    // goes into the new day's folder.
    auto path = day_folder(logs_dir_, now) / "events.jsonl";
    // Opened and closed per record; one write of the whole line with O_APPEND.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    ssize_t n = ::write(fd, line.data(), line.size());
    // errno is saved because close may change it.
    int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size()))
      throw std::system_error(n < 0 ? err : EIO, std::generic_category(), path.string());
  } catch (const std::exception& e) {
    // The nested try keeps a failing logger from escaping a noexcept function, which would
    // terminate the program.
    try {
      Logger("olvanta").warning(std::string("Failed to write event log: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace olv::core
