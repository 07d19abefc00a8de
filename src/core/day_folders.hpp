// The per-day folders under logs/: naming, creation on demand and pruning.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace olv::core {

// Local date of a moment as YYYY-MM-DD.
std::string local_date_text(std::chrono::system_clock::time_point when);
// logs_dir/<local date of now>, created with its parents.
std::filesystem::path day_folder(const std::filesystem::path& logs_dir,
                                 std::chrono::system_clock::time_point now);
// Removes day folders whose local midnight lies before now - days * 86400 s.  Entries that are not
// folders named as a valid date are never touched; errors are ignored.
void prune_day_folders(const std::filesystem::path& logs_dir, int days,
                       std::chrono::system_clock::time_point now);
// Local midnight of a YYYY-MM-DD name, or nullopt when the name is not a valid date.
std::optional<std::chrono::system_clock::time_point> parse_day_name(const std::string& name);

}  // namespace olv::core
