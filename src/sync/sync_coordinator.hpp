// The sync coordinator: the process's one in-memory registry of sync runs and jobs.  It keeps
// each job's state, bounds how many jobs transfer at once, tells which queued job may be sent
// next, expires jobs the player never answers, applies the player's sync reports, credits the
// bytes the Studio serves, and computes progress, rates and time estimates.
//
// It performs no I/O: the sync service asks it what to send and tells it what happened.  Every
// operation is atomic with respect to the others (one lock inside), since the event loop and the
// HTTP workers that serve assets reach it at the same time.  Jobs are handed out as copies and
// named by their sync id afterwards.  Time is always passed in.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogues/cms_catalogues.hpp"
#include "sync/asset_serving.hpp"
#include "sync/sync_plan.hpp"

namespace olv::sync {

inline constexpr int DEFAULT_MAX_CONCURRENT_HEADSETS = 2;
inline constexpr double SYNC_ACK_TIMEOUT_S = 30.0;
inline constexpr double TELEMETRY_STALE_S = 10.0;
inline constexpr double RATE_WINDOW_S = 5.0;
// Rate samples older than this are dropped (never below two samples).
inline constexpr double SAMPLE_RETENTION_S = 30.0;

inline constexpr std::string_view NO_SYNC_RESPONSE_ERROR =
    "no sync response from the Player - this Player build may not support M7 sync";
inline constexpr std::string_view CANCEL_NOT_ACKNOWLEDGED_ERROR =
    "cancel not acknowledged by the Player";
inline constexpr std::string_view DISCONNECTED_ERROR = "headset disconnected during sync";

// The concurrency limit from OLVANTA_SYNC_MAX_CONCURRENT's value: trimmed, a decimal integer of
// at least 1; anything else (or no value) gives the default.
int max_concurrent_from_env(const char* value);

struct Sample {
  double t = 0;
  double bytes = 0;
};

// What the Studio served for one plan asset of a job.
struct DeliveryRecord {
  std::uint64_t high_water = 0;    // highest file offset a chunk reached
  std::uint64_t bytes_served = 0;  // every byte sent, repeats included
  std::uint64_t requests = 0;      // GET requests credited
  std::optional<double> last_at;
};

struct SyncJob {
  std::string headset_id;
  std::string sync_id;
  std::string run_id;
  SyncPlan plan;
  SyncState state = SyncState::queued;
  double created_at = 0;
  std::optional<double> sent_at;
  std::optional<double> first_telemetry_at;
  std::optional<double> last_telemetry_at;
  std::optional<double> finished_at;
  std::optional<SyncReport> telemetry;
  std::optional<std::string> error;
  std::set<catalogues::AssetKey> completed_keys;
  std::optional<catalogues::AssetKey> last_current_key;
  std::deque<Sample> samples;
  double peak_rate_bps = 0;
  std::uint64_t telemetry_count = 0;
  std::optional<double> cancel_requested_at;
  std::map<catalogues::AssetKey, DeliveryRecord> delivery;
  std::deque<Sample> delivery_samples;
  std::optional<double> last_delivery_at;
  std::optional<catalogues::AssetKey> last_delivery_key;

  bool terminal() const { return is_terminal(state); }
  bool in_flight() const { return is_in_flight(state); }
  std::uint64_t total_bytes() const { return plan.bytes_to_transfer; }
  // The plan size of a key; 0 for a key not in the plan.
  std::uint64_t size_of(const catalogues::AssetKey& key) const;
  // Bytes taken as received, from the player's reports.
  std::uint64_t done_bytes() const;
  // Bytes the Studio has served, by the highest offsets reached.
  std::uint64_t delivered_bytes() const;
  bool fully_delivered() const;
};

struct SyncRun {
  std::string run_id;
  double created_at = 0;
  // (headset id, sync id) in the order the headsets were given.
  std::vector<std::pair<std::string, std::string>> jobs;
  json blocked = json::object();  // headset id -> readiness blockers
  std::vector<std::string> nothing_to_do;
};

// The rate over a sample queue: the newest sample against the oldest one at most RATE_WINDOW_S
// older; 0 with fewer than two samples, equal moments, or a fall.
double observed_rate(const std::deque<Sample>& samples);

// The progress record of one job.  `verified` counts only when the job is "complete".
json job_progress(const SyncJob& job, double now, bool verified);

class SyncCoordinator : public DeliveryLedger {
 public:
  explicit SyncCoordinator(int max_concurrent = DEFAULT_MAX_CONCURRENT_HEADSETS);
  SyncCoordinator(const SyncCoordinator&) = delete;
  SyncCoordinator& operator=(const SyncCoordinator&) = delete;

  int max_concurrent() const { return max_concurrent_; }

  // A new run with one queued job per headset, in the given order; each becomes its headset's
  // latest job.
  SyncRun start_run(const std::vector<std::pair<std::string, SyncPlan>>& plans, double now,
                    json blocked = json::object(), std::vector<std::string> nothing_to_do = {});
  // The queued jobs that may be sent now: as many as there are free slots, oldest run first.
  std::vector<SyncJob> next_to_dispatch() const;
  // The sync_start was handed over (ok) or could not be; the job as it is now.  Changes only a
  // job that is still queued.
  std::optional<SyncJob> mark_sent(const std::string& sync_id, bool ok, double now,
                                   std::optional<std::string> error = std::nullopt);
  // Applies a validated report to the headset's latest job; the job when it applied.
  std::optional<SyncJob> ingest_telemetry(const std::string& headset_id, const SyncReport& report,
                                          double now);
  // The headset's latest in-flight job becomes "disconnected"; that job, else nothing.
  std::optional<SyncJob> mark_disconnected(const std::string& headset_id, double now);
  // Closes sent jobs that never answered and cancels that were never acknowledged.
  std::vector<SyncJob> expire_unacknowledged(double now);
  std::vector<SyncJob> expire_unanswered_cancels(double now);

  struct CancelOutcome {
    std::vector<SyncJob> queued_cancelled;
    std::vector<SyncJob> to_signal;  // in-flight jobs, each to get sync_cancel with its own id
  };
  // Throws std::out_of_range for an unknown run.
  CancelOutcome cancel_run(const std::string& run_id, double now);

  // ---- delivery crediting (asset serving)
  std::vector<DeliveryCandidate> jobs_for_asset(const catalogues::AssetKey& key,
                                                std::string_view sha256) override;
  void note_request(const std::string& sync_id, const catalogues::AssetKey& key,
                    double now) override;
  void record_delivery(const std::string& sync_id, const catalogues::AssetKey& key,
                       std::uint64_t end_offset, std::uint64_t chunk_len, double now) override;

  // ---- readers
  std::optional<SyncJob> job(const std::string& sync_id) const;
  std::optional<SyncJob> latest_job(const std::string& headset_id) const;
  // The latest job when it is queued or in flight.
  std::optional<SyncJob> active_job(const std::string& headset_id) const;
  // Of the runs with a queued or in-flight job, the one created last.
  std::optional<SyncRun> active_run() const;
  std::optional<SyncRun> run(const std::string& run_id) const;
  // The run's jobs in its order.
  std::vector<SyncJob> run_jobs(const std::string& run_id) const;
  int in_flight_count() const;
  std::optional<json> job_progress(const std::string& sync_id, double now, bool verified) const;
  // Throws std::out_of_range for an unknown run.
  json run_progress(const std::string& run_id, double now,
                    const std::map<std::string, bool>& verified_by_headset) const;

 private:
  SyncJob* latest_locked(const std::string& headset_id);
  const SyncJob* latest_locked(const std::string& headset_id) const;
  int in_flight_locked() const;
  bool run_active_locked(const SyncRun& run) const;
  void finish_locked(SyncJob& job, SyncState state, double now);

  int max_concurrent_;
  mutable std::mutex mutex_;
  std::vector<SyncRun> runs_;                  // creation order
  std::map<std::string, SyncJob> jobs_;        // by sync id
  std::map<std::string, std::string> latest_;  // headset id -> sync id
};

}  // namespace olv::sync
