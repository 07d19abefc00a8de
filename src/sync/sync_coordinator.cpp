/*
 * Keeps the state of sync runs: each run holds one job per headset, and each job moves from queued
 * through sent and reported states to a terminal one as dispatch, headset telemetry, disconnects,
 * timeouts and cancels call in. Two sources feed a job's progress: the player's own reports, and
 * the Studio's HTTP delivery records from note_request and record_delivery. job_progress blends
 * them, preferring fresh reports and falling back to delivery figures once reports go stale.
 * latest_ maps each headset to its newest job, and telemetry, disconnects, slot counting, delivery
 * matching and both expiry passes reach only those latest jobs. Each coordinator method other than
 * the constructor and the *_locked helpers takes mutex_ and hands out copies.
 */
#include "sync/sync_coordinator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "text/ascii.hpp"
#include "text/whole_number.hpp"

namespace olv::sync {

using catalogues::AssetKey;

namespace {

std::string new_id() {
  return content::random_uuid4();
}

// Nearest, ties to even (the default rounding mode).
double round1(double v) {
  // Scaling by ten before rounding keeps one decimal: 2.25 becomes 22.5, ties-to-even gives 22,
  // and the result is 2.2.
  return std::nearbyint(v * 10.0) / 10.0;
}
std::int64_t round0(double v) {
  return static_cast<std::int64_t>(std::nearbyint(v));
}

json opt(const std::optional<double>& v, bool one_decimal = true) {
  if (!v) return nullptr;
  return one_decimal ? json(round1(*v)) : json(*v);
}
template <class T>
json opt_value(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

void append_sample(std::deque<Sample>& samples, double now, double bytes) {
  // Samples older than SAMPLE_RETENTION_S are dropped from the front, but never below two, so
  // observed_rate still has a pair after a long silence.
  samples.push_back({now, bytes});
  while (samples.size() > 2 && samples.front().t < now - SAMPLE_RETENTION_S) samples.pop_front();
}

const PlanAsset* plan_asset(const SyncPlan& plan, const AssetKey& key) {
  // A linear search by clip and language; if a plan lists a key twice, the first entry wins.
  for (const auto& a : plan.assets)
    if (a.clip_id == key.clip_id && a.language == key.language) return &a;
  return nullptr;
}

// An asset reference with the plan's display name and label, and its file name filled in.
json enrich(const SyncPlan& plan, const AssetKey& key, const std::optional<std::string>& filename) {
  const PlanAsset* a = plan_asset(plan, key);
  json out = {{"clip_id", key.clip_id}, {"language", key.language}};
  // An explicit filename wins over the plan's; a key missing from the plan still yields clip_id
  // and language, with null for the other fields.
  out["filename"] = filename ? json(*filename) : (a ? json(a->filename) : json(nullptr));
  out["display_name"] = a ? opt_value(a->display_name) : json(nullptr);
  out["label"] = a ? json(a->label) : json(nullptr);
  return out;
}

}  // namespace

int max_concurrent_from_env(const char* value) {
  // An unset value, one that is not a whole number, zero, or one beyond int all fall back to the
  // default; "8" gives 8.
  const auto v = value ? text::parse_whole_number(value) : std::nullopt;
  if (!v || *v < 1 || *v > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
    return DEFAULT_MAX_CONCURRENT_HEADSETS;
  return static_cast<int>(*v);
}

// ---- derived values of a job

std::uint64_t SyncJob::size_of(const AssetKey& key) const {
  const PlanAsset* a = plan_asset(plan, key);
  return a ? a->size_bytes : 0;
}

// Completed assets count at their plan size, plus the bytes the player reports for a current asset
// not yet completed, capped at that asset's size; an asset the plan does not size counts its
// received bytes uncapped. E.g. one completed asset of 100 bytes and a current one of 50 with 80
// received gives 150, which is then capped at total_bytes unless the total is 0.
std::uint64_t SyncJob::done_bytes() const {
  const std::uint64_t total = total_bytes();
  // A complete job always reads as fully done, whatever the telemetry says.
  if (state == SyncState::complete) return total;
  std::uint64_t done = 0;
  for (const auto& key : completed_keys) done += size_of(key);
  if (telemetry && telemetry->current_asset) {
    const AssetKey key = telemetry->current_asset->key();
    if (!completed_keys.contains(key)) {
      const std::uint64_t received = telemetry->bytes_received.value_or(0);
      const std::uint64_t size = size_of(key);
      done += size == 0 ? received : std::min(received, size);
    }
  }
  return total > 0 ? std::min(done, total) : done;
}

// The Studio-side counterpart of done_bytes: completed assets count in full, the others at their
// delivery high-water mark capped at their plan size. Unlike done_bytes, the complete state alone
// does not fill it.
std::uint64_t SyncJob::delivered_bytes() const {
  const std::uint64_t total = total_bytes();
  std::uint64_t sum = 0;
  for (const auto& a : plan.assets) {
    const AssetKey key = a.key();
    if (completed_keys.contains(key)) {
      sum += a.size_bytes;
    } else if (auto it = delivery.find(key); it != delivery.end()) {
      sum += std::min(it->second.high_water, a.size_bytes);
    }
  }
  return total > 0 ? std::min(sum, total) : sum;
}

// An empty plan is never fully delivered. Each asset must be completed or have a high-water mark
// at or past its plan size, so a zero-size asset passes as soon as it has any delivery record.
bool SyncJob::fully_delivered() const {
  if (plan.assets.empty()) return false;
  for (const auto& a : plan.assets) {
    const AssetKey key = a.key();
    if (completed_keys.contains(key)) continue;
    auto it = delivery.find(key);
    if (it == delivery.end() || it->second.high_water < a.size_bytes) return false;
  }
  return true;
}

// Samples are in time order, so the first one within RATE_WINDOW_S of the newest is the oldest
// such sample and serves as the base. E.g. with samples at t=8 (4000 B) and t=10 (6000 B) in the
// window, the rate is 2000 / 2 = 1000 B/s.
double observed_rate(const std::deque<Sample>& samples) {
  if (samples.size() < 2) return 0;
  const Sample& newest = samples.back();
  const Sample* base = &newest;
  for (const auto& s : samples) {
    if (newest.t - s.t <= RATE_WINDOW_S) {
      base = &s;
      break;
    }
  }
  // When only the newest lies in the window, base is the newest itself and the rate is 0; a
  // falling byte count is clamped to 0 rather than giving a negative rate.
  if (base->t == newest.t) return 0;
  return std::max(0.0, (newest.bytes - base->bytes) / (newest.t - base->t));
}

namespace {

// Where the progress figures of a job come from.
enum class ProgressSource { player, studio_http, player_stale, none };

std::string_view to_string(ProgressSource source) {
  switch (source) {
    case ProgressSource::player:
      return "player";
    case ProgressSource::studio_http:
      return "studio_http";
    case ProgressSource::player_stale:
      return "player_stale";
    case ProgressSource::none:
      break;
  }
  return "none";
}

// The figures of one job's progress, before they are written as JSON.
struct JobProgress {
  bool terminal = false;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  double elapsed = 0;
  double rate = 0;
  double observed = 0;
  std::uint64_t reported_rate = 0;
  ProgressSource source = ProgressSource::none;
  std::optional<AssetKey> current_key;
  std::optional<std::string> current_filename;
  std::optional<std::uint64_t> current_size;
  std::optional<std::uint64_t> current_received;
  std::optional<double> telemetry_age;
  bool fresh = false;
  std::uint64_t delivered = 0;
  bool delivery_seen = false;
  double delivery_rate = 0;

  // With nothing to transfer, a complete job reads 100% and any other job 0%.
  double percent(SyncState state) const {
    if (total == 0) return state == SyncState::complete ? 100.0 : 0.0;
    return std::clamp(100.0 * static_cast<double>(done) / static_cast<double>(total), 0.0, 100.0);
  }
  // Follows the same order in which compute_job_progress chose the rate: delivery figures under
  // studio_http, then a nonzero player rate, then the observed one.
  const char* rate_source() const {
    if (source == ProgressSource::studio_http) return "studio_http";
    if (reported_rate != 0) return "player";
    if (observed != 0) return "observed";
    return "none";
  }
};

// The player's figures while its reports are fresh (or the job is over); the Studio's own
// delivery figures when the reports went stale but the headset still fetches.
JobProgress compute_job_progress(const SyncJob& job, double now) {
  JobProgress p;
  p.terminal = job.terminal();
  p.done = job.done_bytes();
  p.total = job.total_bytes();
  // A finished job's elapsed time stops at finished_at, and a job never sent reports 0.
  const double end = job.finished_at.value_or(now);
  p.elapsed = job.sent_at ? std::max(0.0, end - *job.sent_at) : 0.0;

  p.observed = observed_rate(job.samples);
  p.reported_rate = job.telemetry && job.telemetry->rate_bps ? *job.telemetry->rate_bps : 0;
  p.rate = p.reported_rate != 0 ? static_cast<double>(p.reported_rate) : p.observed;

  if (job.telemetry && job.telemetry->current_asset) {
    const auto& ca = *job.telemetry->current_asset;
    p.current_key = ca.key();
    p.current_filename = ca.filename;
    // The player's own total for the current asset is preferred; a zero or absent total falls back
    // to the plan size, and the size stays unknown when that is 0 as well.
    if (job.telemetry->bytes_total && *job.telemetry->bytes_total != 0) {
      p.current_size = *job.telemetry->bytes_total;
    } else if (const std::uint64_t size = job.size_of(ca.key()); size != 0) {
      p.current_size = size;
    }
    p.current_received = job.telemetry->bytes_received;
  }

  if (job.last_telemetry_at) p.telemetry_age = now - *job.last_telemetry_at;
  // Freshness needs at least one report; an age at or below TELEMETRY_STALE_S counts as fresh.
  p.fresh = p.telemetry_age && *p.telemetry_age <= TELEMETRY_STALE_S;

  p.delivered = job.delivered_bytes();
  p.delivery_seen = job.last_delivery_at.has_value();
  p.delivery_rate = p.delivery_seen ? observed_rate(job.delivery_samples) : 0.0;

  // Priority order: a terminal job or fresh reports use the player's figures; otherwise any Studio
  // delivery selects studio_http; otherwise earlier reports are labelled player_stale, and a job
  // with neither stays none.
  if (p.terminal || p.fresh)
    p.source = ProgressSource::player;
  else if (p.delivery_seen)
    p.source = ProgressSource::studio_http;
  else if (job.telemetry_count > 0)
    p.source = ProgressSource::player_stale;

  if (p.source == ProgressSource::studio_http) {
    // Taking the larger figure keeps done from dropping below what the player last reported when
    // the source switches.
    p.done = std::max(p.done, p.delivered);
    p.rate = p.delivery_rate;
    if (job.last_delivery_key) {
      const AssetKey& key = *job.last_delivery_key;
      p.current_key = key;
      // The telemetry filename belongs to the player's current asset, which may differ from the
      // last delivered one, so it is cleared and enrich fills in the plan's name.
      p.current_filename.reset();
      const std::uint64_t size = job.size_of(key);
      p.current_size = size != 0 ? std::optional<std::uint64_t>(size) : std::nullopt;
      auto it = job.delivery.find(key);
      std::uint64_t high_water = it == job.delivery.end() ? 0 : it->second.high_water;
      // Capping at the plan size keeps the current-asset percent at most 100.
      if (p.current_size) high_water = std::min(high_water, *p.current_size);
      p.current_received = high_water;
    }
  }
  return p;
}

json delivery_json(const SyncJob& job, const JobProgress& p, double now) {
  json assets = json::object();
  for (const auto& [key, rec] : job.delivery)
    assets[catalogues::asset_key_str(key)] = {{"high_water", rec.high_water},
                                              {"bytes_served", rec.bytes_served},
                                              {"requests", rec.requests}};
  // percent_sent needs no clamp: delivered_bytes is already capped at the total, so it stays
  // between 0 and 100.
  return {{"seen", p.delivery_seen},
          {"bytes_sent", p.delivered},
          {"percent_sent",
           p.total > 0
               ? round1(100.0 * static_cast<double>(p.delivered) / static_cast<double>(p.total))
               : 0.0},
          {"fully_sent", job.fully_delivered()},
          {"rate_bps", round0(p.delivery_rate)},
          {"last_at_age_s",
           job.last_delivery_at ? json(round1(now - *job.last_delivery_at)) : json(nullptr)},
          {"current_asset", job.last_delivery_key
                                ? enrich(job.plan, *job.last_delivery_key, std::nullopt)
                                : json(nullptr)},
          {"assets", assets}};
}

}  // namespace

json job_progress(const SyncJob& job, double now, bool verified) {
  const JobProgress p = compute_job_progress(job, now);

  json current_asset = nullptr;
  json current_percent = nullptr;
  if (p.current_key) {
    current_asset = enrich(job.plan, *p.current_key, p.current_filename);
    if (p.current_size) {
      // Received bytes are capped at the size, so a player that over-reports still shows 100%;
      // with no known size the percent stays null.
      const std::uint64_t got = std::min(p.current_received.value_or(0), *p.current_size);
      current_percent =
          round1(100.0 * static_cast<double>(got) / static_cast<double>(*p.current_size));
    }
  }
  // The average covers the whole elapsed time, pauses included: 600 MB done in 60 s gives 10 MB/s.
  const double avg_rate =
      p.done > 0 && p.elapsed > 0 ? static_cast<double>(p.done) / p.elapsed : 0.0;
  const std::uint64_t remaining = p.total > p.done ? p.total - p.done : 0;
  json eta = nullptr;
  // No ETA without a positive rate or once the job is terminal; 50 MB left at 5 MB/s gives 10 s.
  if (p.rate > 0 && !p.terminal) eta = round0(static_cast<double>(remaining) / p.rate);

  json error = nullptr;
  // The coordinator's own error, set on a send failure, disconnect or timeout, takes precedence
  // over the player's.
  if (job.error)
    error = *job.error;
  else if (job.telemetry && job.telemetry->error)
    error = *job.telemetry->error;

  const auto* t = job.telemetry ? &*job.telemetry : nullptr;
  // verified can only be true for a complete job, whatever the caller passes, and a complete job
  // counts every plan asset as completed.
  const bool complete = job.state == SyncState::complete;
  return {
      {"run_id", job.run_id},
      {"sync_id", job.sync_id},
      {"headset_id", job.headset_id},
      {"state", to_string(job.state)},
      {"terminal", p.terminal},
      {"verified", complete && verified},
      {"cancel_requested", job.cancel_requested_at.has_value()},
      {"bytes_done", p.done},
      {"bytes_total", p.total},
      {"percent", round1(p.percent(job.state))},
      {"progress_source", to_string(p.source)},
      {"telemetry_fresh", p.fresh},
      {"telemetry_age_s", opt(p.telemetry_age)},
      {"delivery", delivery_json(job, p, now)},
      {"current_asset", current_asset},
      {"current_asset_percent", current_percent},
      {"current_asset_bytes_received", opt_value(p.current_received)},
      {"current_asset_bytes_total", opt_value(p.current_size)},
      {"rate_bps", round0(p.rate)},
      {"rate_source", p.rate_source()},
      {"avg_rate_bps", round0(avg_rate)},
      {"peak_rate_bps", round0(job.peak_rate_bps)},
      {"eta_s", eta},
      {"elapsed_s", round1(p.elapsed)},
      {"completed_assets", complete ? job.plan.assets.size() : job.completed_keys.size()},
      {"total_assets", job.plan.assets.size()},
      {"player_completed_assets", t ? opt_value(t->completed_assets) : json(nullptr)},
      {"player_total_assets", t ? opt_value(t->total_assets) : json(nullptr)},
      {"remove_count", job.plan.remove.size()},
      {"retries", t ? opt_value(t->retries) : json(nullptr)},
      {"errors", t ? opt_value(t->errors) : json(nullptr)},
      {"error", error},
      {"telemetry_count", job.telemetry_count},
      {"last_telemetry_age_s", opt(p.telemetry_age)},
  };
}

// ---- the coordinator

SyncCoordinator::SyncCoordinator(int max_concurrent)
    : max_concurrent_(std::max(1, max_concurrent)) {}

SyncJob* SyncCoordinator::latest_locked(const std::string& headset_id) {
  auto it = latest_.find(headset_id);
  if (it == latest_.end()) return nullptr;
  auto job = jobs_.find(it->second);
  return job == jobs_.end() ? nullptr : &job->second;
}

const SyncJob* SyncCoordinator::latest_locked(const std::string& headset_id) const {
  // The const overload reuses the non-const lookup without changing anything.
  return const_cast<SyncCoordinator*>(this)->latest_locked(headset_id);
}

// Only each headset's latest job takes a slot, so a job replaced by a newer run's job stops
// counting even if it never finished.
int SyncCoordinator::in_flight_locked() const {
  int n = 0;
  for (const auto& [headset, sync_id] : latest_)
    if (auto it = jobs_.find(sync_id); it != jobs_.end() && it->second.in_flight()) ++n;
  return n;
}

// A run stays active while any of its jobs is queued or in flight, whether or not that job is
// still its headset's latest.
bool SyncCoordinator::run_active_locked(const SyncRun& run) const {
  for (const auto& [headset, sync_id] : run.jobs) {
    const SyncJob& job = jobs_.at(sync_id);
    if (job.state == SyncState::queued || job.in_flight()) return true;
  }
  return false;
}

void SyncCoordinator::finish_locked(SyncJob& job, SyncState state, double now) {
  job.state = state;
  job.finished_at = now;
}

SyncRun SyncCoordinator::start_run(const std::vector<std::pair<std::string, SyncPlan>>& plans,
                                   double now, json blocked,
                                   std::vector<std::string> nothing_to_do) {
  std::lock_guard lock(mutex_);
  SyncRun run;
  run.run_id = new_id();
  run.created_at = now;
  // Anything other than a JSON object for blocked is stored as an empty object.
  run.blocked = blocked.is_object() ? std::move(blocked) : json::object();
  run.nothing_to_do = std::move(nothing_to_do);
  for (const auto& [headset_id, plan] : plans) {
    SyncJob job;
    job.headset_id = headset_id;
    job.sync_id = new_id();
    job.run_id = run.run_id;
    job.plan = plan;
    job.created_at = now;
    run.jobs.emplace_back(headset_id, job.sync_id);
    // A new run takes over each listed headset: latest_ now points at the new job, so telemetry,
    // disconnects and delivery crediting no longer reach that headset's previous job.
    latest_[headset_id] = job.sync_id;
    jobs_.emplace(job.sync_id, std::move(job));
  }
  runs_.push_back(run);
  return run;
}

std::vector<SyncJob> SyncCoordinator::next_to_dispatch() const {
  std::lock_guard lock(mutex_);
  // Walks runs oldest first and jobs in run order, returning queued jobs up to the free slots; a
  // limit of 4 with 3 in flight returns at most one. It only copies: jobs stay queued until
  // mark_sent.
  int free_slots = max_concurrent_ - in_flight_locked();
  std::vector<SyncJob> out;
  for (const auto& run : runs_) {
    for (const auto& [headset, sync_id] : run.jobs) {
      if (free_slots <= 0) return out;
      const SyncJob& job = jobs_.at(sync_id);
      if (job.state != SyncState::queued) continue;
      out.push_back(job);
      --free_slots;
    }
  }
  return out;
}

std::optional<SyncJob> SyncCoordinator::mark_sent(const std::string& sync_id, bool ok, double now,
                                                  std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(sync_id);
  if (it == jobs_.end()) return std::nullopt;
  SyncJob& job = it->second;
  // Only a queued job is sent; one cancelled meanwhile stays as it is.
  if (job.state != SyncState::queued) return job;
  if (ok) {
    job.state = SyncState::sent;
    job.sent_at = now;
    // A zero-byte sample at send time gives observed_rate its starting point.
    append_sample(job.samples, now, 0);
  } else {
    // A failure reported without a message gets a default one.
    job.error = error ? *error : std::string("could not send sync_start to the headset");
    finish_locked(job, SyncState::failed, now);
  }
  return job;
}

std::optional<SyncJob> SyncCoordinator::ingest_telemetry(const std::string& headset_id,
                                                         const SyncReport& report, double now) {
  std::lock_guard lock(mutex_);
  SyncJob* found = latest_locked(headset_id);
  // Reports go only to the headset's latest job, and never to one still queued and not yet sent.
  if (found == nullptr || found->state == SyncState::queued) return std::nullopt;
  SyncJob& job = *found;
  // A report naming another sync id is dropped; one with no id, or an empty id, is applied to the
  // latest job.
  if (report.sync_id && !report.sync_id->empty() && *report.sync_id != job.sync_id)
    return std::nullopt;
  // Idle reports are ignored, and so are any reports once the job is terminal.
  if (report.state == SyncState::idle) return std::nullopt;
  if (job.terminal()) return std::nullopt;

  // resumed is read before the state changes: any accepted report for a disconnected job brings it
  // back.
  const bool resumed = job.state == SyncState::disconnected;
  job.telemetry = report;
  ++job.telemetry_count;
  job.last_telemetry_at = now;
  if (!job.first_telemetry_at) job.first_telemetry_at = now;

  std::optional<AssetKey> current;
  if (report.current_asset) current = report.current_asset->key();
  // When the reported current asset changes, the previous one is taken as completed unless the
  // report is a failure; a report with no current asset also counts as a change. Reporting A and
  // then B marks A completed.
  if (job.last_current_key && current != job.last_current_key && report.state != SyncState::failed)
    job.completed_keys.insert(*job.last_current_key);
  if (current) job.last_current_key = current;

  // A player count higher than the known one is applied to the first n plan entries in plan order,
  // n capped at the plan size; 3 reported with 1 known marks the first three plan assets.
  if (report.completed_assets && *report.completed_assets > job.completed_keys.size()) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(*report.completed_assets),
                                                job.plan.assets.size());
    for (std::size_t i = 0; i < n; ++i) job.completed_keys.insert(job.plan.assets[i].key());
  }

  // A terminal report ends the job in the player's state, and complete marks every plan asset
  // done.
  if (is_terminal(report.state)) {
    if (report.error) job.error = report.error;
    if (report.state == SyncState::complete)
      for (const auto& a : job.plan.assets) job.completed_keys.insert(a.key());
    finish_locked(job, report.state, now);
  } else if (job.state != SyncState::cancelling) {
    // A headset that came back carries on, unless the operator cancelled the run meanwhile: a
    // reconnection never undoes a cancel.
    job.state = resumed && job.cancel_requested_at ? SyncState::cancelling : report.state;
    // The disconnect no longer describes the job.
    if (resumed) {
      job.finished_at.reset();
      if (job.error && *job.error == DISCONNECTED_ERROR) job.error.reset();
    }
  }

  // The sample records done bytes after this report's changes and feeds observed_rate.
  append_sample(job.samples, now, static_cast<double>(job.done_bytes()));
  if (report.rate_bps && *report.rate_bps != 0)
    job.peak_rate_bps = std::max(job.peak_rate_bps, static_cast<double>(*report.rate_bps));
  return job;
}

std::optional<SyncJob> SyncCoordinator::mark_disconnected(const std::string& headset_id,
                                                          double now) {
  std::lock_guard lock(mutex_);
  SyncJob* job = latest_locked(headset_id);
  // Only an in-flight latest job can be disconnected; queued and finished jobs are left alone.
  if (job == nullptr || !job->in_flight()) return std::nullopt;
  job->error = std::string(DISCONNECTED_ERROR);
  // finished_at is set now but is cleared again if the headset resumes the job.
  finish_locked(*job, SyncState::disconnected, now);
  return *job;
}

std::vector<SyncJob> SyncCoordinator::expire_unacknowledged(double now) {
  std::vector<SyncJob> closed;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [headset, sync_id] : latest_) {
      SyncJob& job = jobs_.at(sync_id);
      // A job still in the sent state after SYNC_ACK_TIMEOUT_S fails, but any Studio delivery for
      // it counts as a sign of life and prevents this.
      if (job.state == SyncState::sent && job.sent_at && now - *job.sent_at > SYNC_ACK_TIMEOUT_S &&
          !job.last_delivery_at) {
        job.error = std::string(NO_SYNC_RESPONSE_ERROR);
        finish_locked(job, SyncState::failed, now);
        closed.push_back(job);
      }
    }
  }
  // Called only after the block above has released the lock, because it takes mutex_ itself.
  auto cancels = expire_unanswered_cancels(now);
  closed.insert(closed.end(), cancels.begin(), cancels.end());
  return closed;
}

std::vector<SyncJob> SyncCoordinator::expire_unanswered_cancels(double now) {
  std::lock_guard lock(mutex_);
  std::vector<SyncJob> closed;
  for (const auto& [headset, sync_id] : latest_) {
    SyncJob& job = jobs_.at(sync_id);
    // A cancel not confirmed within SYNC_ACK_TIMEOUT_S is closed as cancelled anyway, with an
    // error that records it went unacknowledged.
    if (job.state == SyncState::cancelling && job.cancel_requested_at &&
        now - *job.cancel_requested_at > SYNC_ACK_TIMEOUT_S) {
      job.error = std::string(CANCEL_NOT_ACKNOWLEDGED_ERROR);
      finish_locked(job, SyncState::cancelled, now);
      closed.push_back(job);
    }
  }
  return closed;
}

SyncCoordinator::CancelOutcome SyncCoordinator::cancel_run(const std::string& run_id, double now) {
  std::lock_guard lock(mutex_);
  auto run = std::find_if(runs_.begin(), runs_.end(),
                          [&](const SyncRun& r) { return r.run_id == run_id; });
  // An unknown run id throws std::out_of_range.
  if (run == runs_.end()) throw std::out_of_range("unknown sync run");
  CancelOutcome out;
  for (const auto& [headset, sync_id] : run->jobs) {
    SyncJob& job = jobs_.at(sync_id);
    // Queued jobs were never sent, so they are cancelled outright; in-flight ones are only marked
    // cancelling and returned for signalling. A repeated cancel keeps the first request time, so
    // the acknowledgement timeout is not restarted, and terminal jobs are left untouched.
    if (job.state == SyncState::queued) {
      job.cancel_requested_at = now;
      finish_locked(job, SyncState::cancelled, now);
      out.queued_cancelled.push_back(job);
    } else if (job.in_flight()) {
      if (job.state != SyncState::cancelling) {
        job.state = SyncState::cancelling;
        job.cancel_requested_at = now;
      }
      out.to_signal.push_back(job);
    } else if (job.state == SyncState::disconnected && !job.cancel_requested_at) {
      // Nothing to signal, but a headset that comes back resumes it as cancelling.
      job.cancel_requested_at = now;
    }
  }
  return out;
}

std::vector<DeliveryCandidate> SyncCoordinator::jobs_for_asset(const AssetKey& key,
                                                               std::string_view sha256) {
  std::lock_guard lock(mutex_);
  std::vector<DeliveryCandidate> out;
  for (const auto& [headset, sync_id] : latest_) {
    const SyncJob& job = jobs_.at(sync_id);
    // Candidates are only in-flight latest jobs whose plan lists the key with the same SHA-256 in
    // any letter case.
    if (!job.in_flight()) continue;
    const PlanAsset* a = plan_asset(job.plan, key);
    if (a != nullptr && text::iequals(a->sha256, sha256))
      out.push_back({job.sync_id, job.headset_id});
  }
  return out;
}

void SyncCoordinator::note_request(const std::string& sync_id, const AssetKey& key, double now) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(sync_id);
  if (it == jobs_.end()) return;
  SyncJob& job = it->second;
  // operator[] creates the record on the first request for an asset.
  DeliveryRecord& rec = job.delivery[key];
  ++rec.requests;
  rec.last_at = now;
  job.last_delivery_at = now;
  job.last_delivery_key = key;
}

void SyncCoordinator::record_delivery(const std::string& sync_id, const AssetKey& key,
                                      std::uint64_t end_offset, std::uint64_t chunk_len,
                                      double now) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(sync_id);
  if (it == jobs_.end()) return;
  SyncJob& job = it->second;
  DeliveryRecord& rec = job.delivery[key];
  // bytes_served counts every byte sent, repeats included, while high_water keeps the largest end
  // offset; sending 0-999 twice gives high_water 1000 and bytes_served 2000.
  rec.bytes_served += chunk_len;
  rec.high_water = std::max(rec.high_water, end_offset);
  rec.last_at = now;
  job.last_delivery_at = now;
  job.last_delivery_key = key;
  // The sample holds the job-wide delivered total, so the delivery rate spans all assets.
  append_sample(job.delivery_samples, now, static_cast<double>(job.delivered_bytes()));
}

std::optional<SyncJob> SyncCoordinator::job(const std::string& sync_id) const {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(sync_id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

std::optional<SyncJob> SyncCoordinator::latest_job(const std::string& headset_id) const {
  std::lock_guard lock(mutex_);
  const SyncJob* job = latest_locked(headset_id);
  if (job == nullptr) return std::nullopt;
  return *job;
}

std::optional<SyncJob> SyncCoordinator::active_job(const std::string& headset_id) const {
  std::lock_guard lock(mutex_);
  const SyncJob* job = latest_locked(headset_id);
  // Active means queued or in flight; a finished latest job yields nullopt.
  if (job == nullptr || !(job->state == SyncState::queued || job->in_flight())) return std::nullopt;
  return *job;
}

std::optional<SyncRun> SyncCoordinator::active_run() const {
  std::lock_guard lock(mutex_);
  // Searching newest first returns the most recent active run when several overlap.
  for (auto it = runs_.rbegin(); it != runs_.rend(); ++it)
    if (run_active_locked(*it)) return *it;
  return std::nullopt;
}

std::optional<SyncRun> SyncCoordinator::run(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : runs_)
    if (r.run_id == run_id) return r;
  return std::nullopt;
}

std::vector<SyncJob> SyncCoordinator::run_jobs(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  std::vector<SyncJob> out;
  for (const auto& r : runs_)
    if (r.run_id == run_id)
      for (const auto& [headset, sync_id] : r.jobs) out.push_back(jobs_.at(sync_id));
  return out;
}

int SyncCoordinator::in_flight_count() const {
  std::lock_guard lock(mutex_);
  return in_flight_locked();
}

std::optional<json> SyncCoordinator::job_progress(const std::string& sync_id, double now,
                                                  bool verified) const {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(sync_id);
  if (it == jobs_.end()) return std::nullopt;
  // Verification comes from the caller; it only shows for complete jobs.
  return sync::job_progress(it->second, now, verified);
}

json SyncCoordinator::run_progress(const std::string& run_id, double now,
                                   const std::map<std::string, bool>& verified_by_headset) const {
  std::lock_guard lock(mutex_);
  auto run = std::find_if(runs_.begin(), runs_.end(),
                          [&](const SyncRun& r) { return r.run_id == run_id; });
  if (run == runs_.end()) throw std::out_of_range("unknown sync run");

  json headsets = json::object();
  std::uint64_t done = 0, total = 0;
  double rate = 0;
  bool all_done = true;
  std::optional<double> latest_end;
  std::map<std::string, int> states;
  int complete = 0, verified = 0, failed = 0, cancelled = 0, cancelling = 0, idle = 0;
  for (const auto& [headset, sync_id] : run->jobs) {
    const SyncJob& job = jobs_.at(sync_id);
    auto v = verified_by_headset.find(headset);
    json p = sync::job_progress(job, now, v != verified_by_headset.end() && v->second);
    // The sums use each job's displayed figures, so a job on studio_http contributes its delivered
    // bytes.
    done += p["bytes_done"].get<std::uint64_t>();
    total += p["bytes_total"].get<std::uint64_t>();
    if (!job.terminal()) {
      // Only unfinished jobs add their rate; idle counts those whose figures come from Studio
      // delivery or stale reports.
      rate += p["rate_bps"].get<double>();
      all_done = false;
      const std::string source = p["progress_source"];
      if (source == "studio_http" || source == "player_stale") ++idle;
    }
    // Run elapsed time runs from the run's creation to the latest job end, or to now while any job
    // is unfinished.
    const double end = job.finished_at.value_or(now);
    latest_end = latest_end ? std::max(*latest_end, end) : end;
    ++states[std::string(to_string(job.state))];
    if (job.state == SyncState::complete) ++complete;
    if (p["verified"].get<bool>()) ++verified;
    // Disconnected jobs count as failed in the aggregate, though a headset that reconnects can
    // still resume them.
    if (job.state == SyncState::failed || job.state == SyncState::disconnected) ++failed;
    if (job.state == SyncState::cancelled) ++cancelled;
    if (job.state == SyncState::cancelling) ++cancelling;
    headsets[headset] = std::move(p);
  }
  double percent = 0;
  if (total > 0)
    percent = 100.0 * static_cast<double>(done) / static_cast<double>(total);
  else
    percent = all_done ? 100.0 : 0.0;
  json eta = nullptr;
  if (rate > 0 && !all_done)
    eta = round0(static_cast<double>(total > done ? total - done : 0) / rate);
  const double elapsed = latest_end ? std::max(0.0, *latest_end - run->created_at) : 0.0;
  json state_counts = json::object();
  for (const auto& [s, n] : states) state_counts[s] = n;

  return {{"run_id", run->run_id},
          {"created_at", run->created_at},
          {"active", !all_done},
          {"headsets", headsets},
          {"blocked", run->blocked},
          {"nothing_to_do", run->nothing_to_do},
          {"aggregate",
           {{"headset_count", run->jobs.size()},
            {"bytes_done", done},
            {"bytes_total", total},
            {"percent", round1(std::clamp(percent, 0.0, 100.0))},
            {"rate_bps", round0(rate)},
            {"eta_s", eta},
            {"elapsed_s", round1(elapsed)},
            {"states", state_counts},
            {"complete", complete},
            {"verified", verified},
            {"failed", failed},
            {"cancelled", cancelled},
            {"cancelling", cancelling},
            {"telemetry_idle", idle},
            {"all_done", all_done},
            {"max_concurrent", max_concurrent_},
            {"in_flight", in_flight_locked()}}}};
}

}  // namespace olv::sync
