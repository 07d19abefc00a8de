// Process logging: named loggers over one process-wide sink.  Before the service takes over, lines
// go to the console in the launcher's short form; afterwards every line goes to the console and to
// the day's server.log in the service's form.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace olv::core {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40 };

std::string_view level_name(LogLevel level);

// "2026-09-13 20:06:04.512 [INFO] [olvanta] - Olvanta ready"
std::string format_log_line(std::chrono::system_clock::time_point when, LogLevel level,
                            std::string_view logger, std::string_view message);

// Switches the sink to the service form: console plus logs/<local date>/server.log, rolling over
// to the new day's folder at local midnight and pruning day folders older than retention_days.
// Replaces whatever was configured before.
void configure_service_logging(const std::filesystem::path& logs_dir, int retention_days = 30);
// The launcher's console-only form ("20:06:04 [olvanta.desktop] message").
void configure_launcher_logging();

void write_log(LogLevel level, std::string_view logger, std::string_view message);

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  void debug(std::string_view m) const { write_log(LogLevel::Debug, name_, m); }
  void info(std::string_view m) const { write_log(LogLevel::Info, name_, m); }
  void warning(std::string_view m) const { write_log(LogLevel::Warning, name_, m); }
  void error(std::string_view m) const { write_log(LogLevel::Error, name_, m); }
  void log(LogLevel level, std::string_view m) const { write_log(level, name_, m); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace olv::core
