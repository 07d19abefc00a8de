/*
 * Names, creates and prunes the per-day log folders by local date. local_date_text formats a
 * moment as YYYY-MM-DD, and day_folder creates that folder for now. prune_day_folders turns each
 * folder name back into its local midnight with parse_day_name and removes the folders older than
 * the cutoff.
 */
#include "core/day_folders.hpp"

#include <ctime>
#include <system_error>

namespace olv::core {

std::string local_date_text(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // localtime_r writes into the caller's tm rather than a shared static buffer, so concurrent
  // callers do not clash.
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::filesystem::path day_folder(const std::filesystem::path& logs_dir,
                                 std::chrono::system_clock::time_point now) {
  auto dir = logs_dir / local_date_text(now);
  std::error_code ec;
  // Errors are ignored, so the returned path may not exist. A later open on it fails instead.
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::optional<std::chrono::system_clock::time_point> parse_day_name(const std::string& name) {
  // The shape and digit checks come first, so stoi below always gets digits and cannot throw.
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
  int y = std::stoi(name.substr(0, 4)), m = std::stoi(name.substr(5, 2)),
      d = std::stoi(name.substr(8, 2));
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  // ok() rejects dates such as 2023-02-30 or month 13, and y < 1 rejects year 0000.
  if (!ymd.ok() || y < 1) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  // A value of -1 lets mktime decide whether daylight saving applies at that local midnight.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

void prune_day_folders(const std::filesystem::path& logs_dir, int days,
                       std::chrono::system_clock::time_point now) {
  // For example, days = 30 puts the cutoff 2,592,000 s before now. A folder whose midnight equals
  // the cutoff is kept.
  auto cutoff = now - std::chrono::seconds(static_cast<std::int64_t>(days) * 86400);
  std::error_code ec;
  std::filesystem::directory_iterator it(logs_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // Symlinks are skipped even when they point at a folder.
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    auto midnight = parse_day_name(it->path().filename().string());
    if (!midnight || *midnight >= cutoff) continue;
    std::error_code rec;
    std::filesystem::remove_all(it->path(), rec);
  }
}

}  // namespace olv::core
