/*
 * Keeps one JSON record per show in a folder, named after the show id. The show that is running
 * lives in memory under mutex_ and is changed by playback events. Frequent events only mark it
 * changed or dirty and are written once enough time has passed; starts, ends, seeks and joins are
 * written at once. Writes go through run_store_ and carry a sequence number, so a text older than
 * one already on disk is skipped. At start, recover closes a record a stopped process left open
 * and prune deletes records past the retention age. Readers list stored records and serve the
 * running show from memory.
 */
#include "shows/show_log.hpp"

#include <algorithm>
#include <random>
#include <system_error>
#include <vector>

#include "content/common.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"

namespace olv::shows {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path record_path(const fs::path& folder, const std::string& show_id) {
  return folder / (show_id + ".json");
}

// The ids of the stored records, newest first.
std::vector<std::string> stored_ids(const fs::path& folder) {
  std::vector<std::string> ids;
  std::error_code ec;
  // The error_code overload makes a missing or unreadable folder give an empty list instead of
  // throwing.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const fs::path& p = entry.path();
    if (p.extension() != ".json") continue;
    const std::string stem = p.stem().string();
    if (is_show_id(stem)) ids.push_back(stem);
  }
  // Ids are sorted in descending string order.
  std::sort(ids.begin(), ids.end(), std::greater<>());
  return ids;
}

}  // namespace

// A null runner runs each write inline, and a null clock falls back to wall_seconds.
ShowLog::ShowLog(fs::path folder, StoreRunner run_store, Clock clock)
    : folder_(std::move(folder)),
      run_store_(run_store ? std::move(run_store) : StoreRunner([](auto fn) { fn(); })),
      clock_(clock ? std::move(clock) : Clock(core::wall_seconds)) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  // A folder that cannot be created is only logged; later reads and writes then fail on their own.
  if (ec) log_.error("Shows folder " + folder_.string() + " cannot be created: " + ec.message());
}

// Draws new random values until no record file with the id exists on disk.
std::string ShowLog::new_show_id(double now) const {
  std::random_device random;
  std::string id;
  do {
    id = make_show_id(now, random());
  } while (fs::exists(record_path(folder_, id)));
  return id;
}

std::vector<std::string> ShowLog::recover(double now) {
  std::vector<std::string> closed;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    // A temporary file of a write the process did not finish.
    if (entry.path().extension() == ".tmp") fs::remove(entry.path(), ec);
  }
  // Only the show that ran when the process went away can be open, and each start closes it:
  // the newest few records are all that need looking at, however many are kept.
  const auto ids = stored_ids(folder_);
  for (std::size_t i = 0; i < ids.size() && i < RECOVER_NEWEST; ++i) {
    const std::string& id = ids[i];
    try {
      const json document = content::load_json_document(record_path(folder_, id));
      // A record without a "state" field reads as an empty string and is left alone.
      if (document.value("state", std::string()) != SHOW_OPEN) continue;
      // Written directly, not through run_store_, so the record is closed before recover returns.
      content::atomic_write_text(record_path(folder_, id),
                                 content::dumps_canonical(interrupted_document(document)));
      closed.push_back(id);
      log_.warning("Show " + id + " was interrupted: the Studio stopped while it ran");
    } catch (const std::exception& e) {
      log_.error("Show record " + id + " cannot be recovered: " + e.what());
    }
  }
  prune(now);
  return closed;
}

void ShowLog::prune(double now) const {
  // Records whose id time falls before now minus the retention days are deleted. An id whose time
  // cannot be read gives nullopt and is kept.
  const double oldest = now - SHOW_RETENTION_DAYS * 86400.0;
  for (const auto& id : stored_ids(folder_)) {
    const auto at = show_id_time(id);
    if (!at || *at >= oldest) continue;
    std::error_code ec;
    fs::remove(record_path(folder_, id), ec);
    if (!ec) log_.info("Show record " + id + " removed after " +
                       std::to_string(SHOW_RETENTION_DAYS) + " days");
  }
}

// ---- the program's side

void ShowLog::show_started(const playback::ShowStart& start, double now) {
  // Runs before the lock is taken, because it only touches files and not the open show.
  prune(now);
  std::lock_guard lock(mutex_);
  // A show still open is closed as "replaced" and stored first, because store_locked writes
  // whatever open_ holds at the moment.
  if (open_) {
    close_show(*open_, "replaced", now);
    store_locked();
  }
  open_ = open_show(start, new_show_id(now), now);
  log_.info("Show " + open_->show_id + " opened: '" + start.clip_name + "' with " +
            std::to_string(start.participants.size()) + " headset(s)");
  store_locked();
}

void ShowLog::headset_report(const std::string& headset_id,
                             const playback::ShowReportFacts& facts, double now) {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  // changed_ marks a change to write after STORE_MIN_GAP_S, and dirty_ marks a sync error to write
  // after the longer STORE_INTERVAL_S.
  if (apply_report(*open_, headset_id, facts, now)) changed_ = true;
  if (facts.sync_error_ms) dirty_ = true;
  store_if_due(now);
}

void ShowLog::headset_disconnected(const std::string& headset_id, double now) {
  std::lock_guard lock(mutex_);
  if (open_ && apply_disconnect(*open_, headset_id, now)) changed_ = true;
  if (open_) store_if_due(now);
}

// The two unnamed values are ignored; only the fact that a correction happened is recorded.
void ShowLog::drift_correction(const std::string& headset_id, double, double, double now) {
  std::lock_guard lock(mutex_);
  if (open_ && apply_drift_correction(*open_, headset_id, now)) changed_ = true;
  if (open_) store_if_due(now);
}

void ShowLog::seek_update(const json& event, double now) {
  std::lock_guard lock(mutex_);
  if (open_ && apply_seek(*open_, event, now)) store_locked();
}

void ShowLog::waiting_room(bool held, double position_s, double now) {
  std::lock_guard lock(mutex_);
  if (open_ && apply_waiting_room(*open_, held, position_s, now)) store_locked();
}

void ShowLog::cue_fired(const playback::ScheduledCue& cue, double late_ms, bool sent,
                        double now) {
  std::lock_guard lock(mutex_);
  if (open_ && apply_cue(*open_, cue, late_ms, sent, now)) changed_ = true;
  if (open_) store_if_due(now);
}

void ShowLog::show_ended(std::string_view how, double now) {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  close_show(*open_, how, now);
  log_.info("Show " + open_->show_id + " " + std::string(how));
  store_locked();
  // Reset only after the store, which reads open_ and serializes it.
  open_.reset();
}

void ShowLog::headset_joined(const playback::ShowParticipant& participant, double now) {
  std::lock_guard lock(mutex_);
  if (open_ && apply_joined(*open_, participant, now)) store_locked();
}

void ShowLog::headset_part(const std::string& headset_id, std::string_view part, double now) {
  std::lock_guard lock(mutex_);
  if (open_ && apply_part(*open_, headset_id, part, now)) changed_ = true;
  if (open_) store_if_due(now);
}

void ShowLog::headset_returned(const std::string& headset_id, std::string_view outcome,
                               const std::string&, double now) {
  std::lock_guard lock(mutex_);
  if (open_ && apply_return(*open_, headset_id, outcome, now)) store_locked();
}

// Needs mutex_ held and open_ set. last_store_ holds updated_at from the last write, on the same
// clock as now.
void ShowLog::store_if_due(double now) {
  const double since = now - last_store_;
  if ((changed_ && since >= STORE_MIN_GAP_S) || (dirty_ && since >= STORE_INTERVAL_S)) {
    open_->updated_at = std::max(open_->updated_at, now);  // what a record cut short knew until
    store_locked();
  }
}

// Needs mutex_ held and open_ set. The text is serialized under the lock, so it is a snapshot. If
// serializing fails, the flags stay set and a later due check tries again.
void ShowLog::store_locked() {
  std::string text;
  try {
    text = content::dumps_canonical(show_document(*open_));
  } catch (const std::exception& e) {
    log_.error("Show " + open_->show_id + " cannot be written: " + e.what());
    return;
  }
  last_store_ = open_->updated_at;
  dirty_ = false;
  changed_ = false;
  // The number is taken under mutex_, so sequence order follows snapshot order even when the
  // runner completes writes out of order.
  const std::uint64_t sequence = ++sequence_;
  run_store_([writer = writer_, sequence, path = record_path(folder_, open_->show_id),
              text = std::move(text)] {
    std::lock_guard lock(writer->mutex);
    if (sequence <= writer->written) return;  // a newer text is on disk already
    try {
      content::atomic_write_text(path, text);
      // written only advances after a successful write, so a failed write does not block an older
      // text that follows it.
      writer->written = sequence;
    } catch (const std::exception& e) {
      // The task uses a logger of its own and holds no reference back to the ShowLog.
      core::Logger("olvanta.shows")
          .error("Show record " + path.filename().string() + " not written: " + e.what());
    }
  });
}

// ---- readers

std::optional<std::string> ShowLog::open_show_id() const {
  std::lock_guard lock(mutex_);
  if (!open_) return std::nullopt;
  return open_->show_id;
}

// An offset past the end gives an empty page; total always counts every stored id. An unreadable
// record still takes a slot, marked "unreadable" with its error.
json ShowLog::list(std::size_t offset, std::size_t limit) const {
  const auto ids = stored_ids(folder_);
  json shows = json::array();
  for (std::size_t i = offset; i < ids.size() && shows.size() < limit; ++i) {
    try {
      shows.push_back(show_summary(record(ids[i])));
    } catch (const std::exception& e) {
      shows.push_back({{"show_id", ids[i]}, {"state", "unreadable"}, {"error", e.what()}});
    }
  }
  return {{"shows", std::move(shows)}, {"total", ids.size()}, {"offset", offset}, {"limit", limit}};
}

json ShowLog::record(const std::string& show_id) const {
  // Checking the id first means only names of the stored form reach the file path.
  if (!is_show_id(show_id)) throw core::InvalidError("Invalid show id");
  {
    std::lock_guard lock(mutex_);
    // The running show comes from memory, which can be newer than its file. The lock is released
    // before any file is read.
    if (open_ && open_->show_id == show_id) return show_document(*open_);
  }
  const fs::path path = record_path(folder_, show_id);
  std::error_code ec;
  // A missing file maps to NotFoundError, and a file that cannot be parsed maps to
  // UnavailableError.
  if (!fs::is_regular_file(path, ec)) throw core::NotFoundError("Show '" + show_id + "' not found");
  try {
    return content::load_json_document(path);
  } catch (const std::exception& e) {
    throw core::UnavailableError("Show record '" + show_id + "' cannot be read: " + e.what());
  }
}

}  // namespace olv::shows
