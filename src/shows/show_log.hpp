// The show log: the record of the show that runs now, kept as the program tells what happens, and
// the stored records of earlier shows in <data>/shows.
//
// The open record is written whole, atomically, when the show opens and at every change worth
// keeping (a first position, a drift correction, a disconnect or reconnect, a seek, the waiting
// room, a cue, the end; see STORE_MIN_GAP_S), and otherwise every STORE_INTERVAL_S while sync
// errors come in; a Studio killed mid-show therefore leaves a complete record, which recover()
// closes as "interrupted" at the next start.  The program calls in on the event loop: the record
// is turned into text under the log's lock and written on a worker, the latest text winning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/logging.hpp"
#include "playback/show_observer.hpp"
#include "shows/show_record.hpp"

namespace olv::shows {

// A change worth keeping is stored at once unless the last store is younger than this, and then
// with the next report after it: a hundred headsets' first positions at the start of a show
// cost a few stores, not a hundred.  Opening, seeks, the waiting room and the end are stored at
// once.
inline constexpr double STORE_MIN_GAP_S = 1.0;
// Sync errors alone are stored this often.
inline constexpr double STORE_INTERVAL_S = 10.0;
inline constexpr std::size_t SHOWS_PAGE_DEFAULT = 20;
// How many of the newest records a start looks at for one left open.
inline constexpr std::size_t RECOVER_NEWEST = 8;
inline constexpr std::size_t SHOWS_PAGE_MAX = 200;

class ShowLog final : public playback::ShowObserver {
 public:
  // Runs a store; the service hands it to a worker, tests run it at once.
  using StoreRunner = std::function<void(std::function<void()>)>;
  using Clock = std::function<double()>;  // wall clock, epoch seconds

  explicit ShowLog(std::filesystem::path folder, StoreRunner run_store = {}, Clock clock = {});
  ShowLog(const ShowLog&) = delete;
  ShowLog& operator=(const ShowLog&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // Start-up: leftovers of writes cut short are removed, records left open are closed as
  // "interrupted", records older than SHOW_RETENTION_DAYS go.  Returns the ids it closed.
  std::vector<std::string> recover(double now);

  // ---- the program's side
  void show_started(const playback::ShowStart& start, double now) override;
  void headset_report(const std::string& headset_id, const playback::ShowReportFacts& facts,
                      double now) override;
  void headset_disconnected(const std::string& headset_id, double now) override;
  void drift_correction(const std::string& headset_id, double headset_s, double program_s,
                        double now) override;
  void seek_update(const nlohmann::json& event, double now) override;
  void waiting_room(bool held, double position_s, double now) override;
  void cue_fired(const playback::ScheduledCue& cue, double late_ms, bool sent,
                 double now) override;
  void show_ended(std::string_view how, double now) override;
  void headset_joined(const playback::ShowParticipant& participant, double now) override;
  void headset_part(const std::string& headset_id, std::string_view part, double now) override;
  void headset_returned(const std::string& headset_id, std::string_view outcome,
                        const std::string& reason, double now) override;

  // ---- readers (worker threads)
  // {"shows": [summary...] newest first, "total", "offset", "limit"}.
  nlohmann::json list(std::size_t offset, std::size_t limit) const;
  // The record; InvalidError for text that is no show id, NotFoundError for an unknown one,
  // UnavailableError for a stored record that does not load.
  nlohmann::json record(const std::string& show_id) const;
  // The id of the open show, if one runs.
  std::optional<std::string> open_show_id() const;

 private:
  // Under the lock: hands the record's text to a store.
  void store_locked();
  // Under the lock: stores when a change or the sync errors are due (see STORE_MIN_GAP_S).
  void store_if_due(double now);
  void prune(double now) const;
  std::string new_show_id(double now) const;

  const std::filesystem::path folder_;
  StoreRunner run_store_;
  Clock clock_;
  core::Logger log_{"olvanta.shows"};

  mutable std::mutex mutex_;
  std::optional<ShowRecord> open_;
  double last_store_ = 0;
  bool changed_ = false;  // a change worth keeping waits for its store
  bool dirty_ = false;    // sync errors wait for theirs
  std::uint64_t sequence_ = 0;

  // Shared with the stores, which may run after the log has gone: the file of a show is written
  // by one store at a time (only the stores take this lock), and a store older than the last one
  // written is dropped.
  struct Writer {
    std::mutex mutex;
    std::uint64_t written = 0;
  };
  std::shared_ptr<Writer> writer_ = std::make_shared<Writer>();
};

}  // namespace olv::shows
