/*
 * Formats log lines and writes them through one process-wide Sink guarded by its mutex. Until
 * configure_service_logging runs, write_log prints the launcher's short form to stderr only. After
 * it, each line gets date, milliseconds and level, goes to stderr and is appended to the day's
 * server.log. roll_if_needed opens that file on the first write and reopens it when the local date
 * changes. Both configure functions close any open file, so the next write reopens it under the
 * new settings.
 */
#include "core/logging.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "core/day_folders.hpp"

namespace olv::core {
namespace {

// The one sink of the process.  Every writer goes through the mutex, so lines from the loop,
// workers and background threads never interleave.
struct Sink {
  std::mutex mutex;
  bool service_form = false;
  std::filesystem::path logs_dir;
  int retention_days = 30;
  std::string current_day;
  std::FILE* file = nullptr;
};

Sink& sink() {
  // A function-local static, built on the first call with thread-safe initialisation.
  static Sink s;
  return s;
}

std::string launcher_line(std::chrono::system_clock::time_point when, std::string_view logger,
                          std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  std::string line(buf);
  line += " [";
  line += logger;
  line += "] ";
  line += message;
  return line;
}

// Opens today's server.log when the local date changed since the last line (the midnight switch),
// pruning old day folders at each switch.
void roll_if_needed(Sink& s, std::chrono::system_clock::time_point now) {
  std::string today = local_date_text(now);
  // An open file for today's date needs nothing. A null file (first write, after configuring, or
  // after a failed open) falls through and the open is tried again.
  if (s.file && today == s.current_day) return;
  bool switching = s.file != nullptr;
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  s.current_day = today;
  auto dir = day_folder(s.logs_dir, now);
  s.file = std::fopen((dir / "server.log").c_str(), "ae");
  // Pruning runs only on a date change, never on the first open after configuring.
  if (switching) prune_day_folders(s.logs_dir, s.retention_days, now);
}

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

std::string format_log_line(std::chrono::system_clock::time_point when, LogLevel level,
                            std::string_view logger, std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  // Milliseconds within the second: an epoch time of 1234.512 s gives 512. A time before the epoch
  // gives a negative remainder, which the next line brings into 0..999.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  char msbuf[8];
  std::snprintf(msbuf, sizeof msbuf, ".%03d", static_cast<int>(ms));
  std::string line(buf);
  line += msbuf;
  line += " [";
  line += level_name(level);
  line += "] [";
  line += logger;
  line += "] - ";
  line += message;
  return line;
}

void configure_service_logging(const std::filesystem::path& logs_dir, int retention_days) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  // Clearing the day along with the file makes the next write_log open server.log under the new
  // logs_dir.
  s.current_day.clear();
  s.logs_dir = logs_dir;
  s.retention_days = retention_days;
  s.service_form = true;
}

void configure_launcher_logging() {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  s.service_form = false;
}

void write_log(LogLevel level, std::string_view logger, std::string_view message) {
  // Debug lines are dropped in both forms, since Debug (10) is the only level below Info (20).
  if (level < LogLevel::Info) return;
  auto now = std::chrono::system_clock::now();
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  if (!s.service_form) {
    std::string line = launcher_line(now, logger, message);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  std::string line = format_log_line(now, level, logger, message);
  line.push_back('\n');
  // The console copy is written before the roll, so it still appears when the day's file cannot be
  // opened.
  std::fwrite(line.data(), 1, line.size(), stderr);
  roll_if_needed(s, now);
  if (s.file) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
  }
}

}  // namespace olv::core
