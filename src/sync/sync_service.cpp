/*
 * Serves the sync endpoints over one SyncCoordinator that holds runs and jobs. Each request
 * rebuilds a Context (store, library index, headset directory) with load, turns every selected
 * headset into an Assessment of state entry, plan and readiness, and runs the coordinator's expiry
 * before answering. start queues a run, then waits for one dispatch pass on the event loop, which
 * sends sync_start to the jobs the coordinator releases. Further passes are posted whenever a send
 * fails, a job expires or a cancel finishes. start_mutex_ keeps starts one at a time, and
 * dispatch_mutex_ keeps a cancel out of a pass's choose-and-send steps.
 */
#include "sync/sync_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>

#include "catalogues/catalogue_service.hpp"
#include "catalogues/reconciliation.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "headsets/headset_manager.hpp"
#include "headsets/network_advertisement.hpp"

namespace olv::sync {

namespace fs = std::filesystem;
using catalogues::AssetKey;

namespace {

// Takes the ids by value, so sorting leaves the caller's vector as it was.
json ids_json(std::vector<std::string> ids, bool sort) {
  if (sort) std::sort(ids.begin(), ids.end());
  return json(ids);
}

// ['a', 'b'], as the run log lines show id lists.
std::string id_list_text(std::vector<std::string> ids) {
  // Each id is quoted and joined with ", ": {"a","b"} gives ['a', 'b'], and no ids give [].
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", '" : "'") + ids[i] + "'";
  return out + "]";
}

json entries_json(const std::vector<ReadinessEntry>& entries) {
  json out = json::array();
  for (const auto& e : entries) out.push_back(e.to_json());
  return out;
}

// A set of keys lets job_verified look up each plan asset instead of scanning the reconciliation
// rows.
std::set<AssetKey> keys_of(const std::vector<catalogues::DesiredRow>& rows) {
  std::set<AssetKey> out;
  for (const auto& r : rows) out.insert(r.key());
  return out;
}

}  // namespace

bool job_verified(const SyncJob& job, const catalogues::Reconciliation& reconciliation,
                  const catalogues::InventoryReport* inventory) {
  // A job that is not complete, a reconciliation without a known inventory, or no inventory record
  // at all makes the job unverified at once.
  if (job.state != SyncState::complete || !reconciliation.inventory_known || inventory == nullptr)
    return false;
  // A missing timestamp counts as 0, so a job with no sent_at passes this check against any
  // report. A job sent at 100.0 fails against an inventory reported at 99.5, because that
  // inventory predates the sync_start.
  const double reported = reconciliation.inventory_reported_at.value_or(0);
  if (reported < job.sent_at.value_or(0)) return false;
  // A plan asset still listed as to add or to update means the headset has not taken it yet.
  const auto pending = keys_of(reconciliation.to_add);
  const auto stale = keys_of(reconciliation.to_update);
  for (const auto& a : job.plan.assets)
    if (pending.contains(a.key()) || stale.contains(a.key())) return false;
  // Removals are checked against the raw inventory by key string: a removed asset that is still
  // present keeps the job unverified.
  for (const auto& r : job.plan.remove)
    if (inventory->assets.contains(catalogues::asset_key_str(r.key()))) return false;
  return true;
}

// Scans every entry before throwing, so one UnprocessableError carries every non-string position;
// e.g. [1, "a", true] reports loc body.headset_ids.0 and body.headset_ids.2.
std::vector<std::string> requested_headsets(const json& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  json errors = json::array();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!ids[i].is_string()) {
      errors.push_back({{"loc", {"body", "headset_ids", i}},
                        {"msg", "str type expected"},
                        {"type", "type_error.str"}});
      continue;
    }
    const std::string id = ids[i].get<std::string>();
    // seen drops repeats while out keeps first-seen order: ["b","a","b"] yields ["b","a"].
    if (seen.insert(id).second) out.push_back(id);
  }
  if (!errors.empty()) throw core::UnprocessableError(std::move(errors));
  // Reached only when every entry was a string, so this fires for an empty array.
  if (out.empty()) throw core::InvalidError("headset_ids must not be empty");
  return out;
}

// The state entry's JSON, with the plan and readiness added under their own keys.
json SyncService::Assessment::to_json() const {
  json out = entry.to_json();
  out["plan"] = plan.to_json();
  out["readiness"] = readiness.to_json();
  return out;
}

// The concurrency limit comes from the OLVANTA_SYNC_MAX_CONCURRENT environment variable, read once
// here; getenv gives null when it is unset, and max_concurrent_from_env decides what that means.
SyncService::SyncService(const SyncServiceDeps& deps)
    : deps_(deps),
      coordinator_(max_concurrent_from_env(std::getenv("OLVANTA_SYNC_MAX_CONCURRENT"))) {}

// Static because it runs from report_listener_'s member initializer: that member is declared after
// deps_ and coordinator_, so both already exist. The schedule_dispatch callback holds the service
// by reference.
SyncReportListenerDeps SyncService::report_listener_deps(const SyncServiceDeps& deps,
                                                         SyncCoordinator& coordinator,
                                                         SyncService& service) {
  return SyncReportListenerDeps{deps.headsets,
                                coordinator,
                                deps.pages,
                                deps.events,
                                [&service] { service.schedule_dispatch(); },
                                core::wall_seconds};
}

// Hands references to this object to two other services (the listener member, and a callback
// capturing this), so the service must outlive both registrations.
void SyncService::attach() {
  deps_.headsets.add_listener(report_listener_);
  deps_.catalogues.set_latest_sync(
      [this](const std::string& headset_id, const catalogues::HeadsetStateEntry& entry,
             const catalogues::InventoryReport* inventory,
             double now) { return sync_progress_for(headset_id, entry, inventory, now); });
}

// ---- shared steps

SyncService::Context SyncService::load(bool save_revalidated) {
  auto& catalogues = deps_.catalogues;
  Context ctx;
  ctx.library = std::make_unique<catalogues::LibraryIndex>(catalogues.index_library());
  // When saving is asked, the document lock on the catalogue file is held across load,
  // revalidation and save, so the write-back cannot interleave with another holder of that lock.
  // The file is written only when revalidation returned dropped intents.
  if (save_revalidated) {
    const fs::path path = deps_.paths.catalogues_path();
    auto guard = deps_.locks.lock(path);
    ctx.store = catalogues.load_store();
    if (!catalogues::revalidate_cleanup_intents(ctx.store, *ctx.library).empty())
      catalogues::save_catalogue_store(path, ctx.store);
  } else {
    // Read-only callers revalidate in memory only and leave the file as it is.
    ctx.store = catalogues.load_store();
    catalogues::revalidate_cleanup_intents(ctx.store, *ctx.library);
  }
  ctx.directory = catalogues.directory();
  return ctx;
}

SyncService::Assessment SyncService::assess(const std::string& headset_id, const Context& ctx,
                                            double now) {
  Assessment a;
  a.entry = deps_.catalogues.state_entry(headset_id, ctx.store, *ctx.library, ctx.directory, now);
  // The plan's asset URLs name a host derived from this headset's own peer address and the
  // advertised service port, so each plan's URLs are built for the headset that will fetch them.
  const std::string host = studio_host_for(deps_.headsets.peer_address(headset_id));
  const std::uint16_t port = headsets::advertised_service_port();
  a.plan = build_headset_plan(
      a.entry.reconciliation,
      [&](const std::string& clip_id, const std::string& language, const std::string& sha256) {
        return sync_asset_url(host, port, clip_id, language, sha256);
      });
  const auto active = coordinator_.active_job(headset_id);
  a.readiness = assess_readiness(a.entry.reconciliation, a.plan, a.entry.connected, a.entry.battery,
                                 a.entry.charging,
                                 active ? std::optional<SyncState>(active->state) : std::nullopt);
  return a;
}

void SyncService::expire(double now, bool post_dispatch) {
  // Only jobs that this expiry closed as failed are logged. Any closed job, failed or not, frees a
  // slot, so a pass is posted when post_dispatch allows.
  const auto closed = coordinator_.expire_unacknowledged(now);
  for (const auto& job : closed)
    if (job.state == SyncState::failed)
      log_.warning("Sync job on " + job.headset_id +
                   " expired without telemetry (sync_id=" + job.sync_id + ")");
  if (!closed.empty() && post_dispatch) schedule_dispatch();
}

// Falls back to the raw id when the headset has no status or has an empty label.
std::string SyncService::label_of(const std::string& headset_id) const {
  if (auto status = deps_.headsets.status(headset_id); status && !status->label.empty())
    return status->label;
  return headset_id;
}

json SyncService::sync_progress_for(const std::string& headset_id,
                                    const catalogues::HeadsetStateEntry& entry,
                                    const catalogues::InventoryReport* inventory, double now) {
  const auto job = coordinator_.latest_job(headset_id);
  // With no job for this headset, the state entry's sync progress is JSON null.
  if (!job) return nullptr;
  return job_progress(*job, now, job_verified(*job, entry.reconciliation, inventory));
}

// ---- endpoints

std::string SyncService::preview(const std::vector<std::string>& headset_ids, double now) {
  // The store with its intents revalidated in memory (nothing saved), the selected headsets' live
  // records, and each entry kept from earlier reads while nothing it depends on has changed.
  return preview_text(headset_ids, deps_.catalogues.preview_states(headset_ids, now));
}

json SyncService::readiness(const std::vector<std::string>& headset_ids, double now) {
  // Saving the revalidated intents here means dropped cleanup intents stay dropped for later
  // reads.
  const Context ctx = load(true);
  expire(now, true);
  json headsets = json::array();
  // Bytes, assets and removals are summed over ready headsets only; blocked, nothing_to_do and
  // warnings are tallied over all of them. E.g. two ready headsets with 3 and 2 plan assets plus
  // one blocked headset with 7 give assets_to_transfer 5.
  std::size_t ready = 0, blocked = 0, nothing = 0, warnings = 0, assets = 0, removals = 0;
  std::uint64_t bytes = 0;
  for (const auto& id : headset_ids) {
    const Assessment a = assess(id, ctx, now);
    if (a.readiness.ready) {
      ++ready;
      bytes += a.plan.bytes_to_transfer;
      assets += a.plan.assets.size();
      removals += a.plan.remove.size();
    }
    if (!a.readiness.blockers.empty()) ++blocked;
    if (a.readiness.nothing_to_do) ++nothing;
    warnings += a.readiness.warnings.size();
    headsets.push_back(a.to_json());
  }
  // headset_count is the number of ids asked for, which requested_headsets has already
  // deduplicated.
  return {{"headsets", headsets},
          {"aggregate",
           {{"headset_count", headset_ids.size()},
            {"ready", ready},
            {"blocked", blocked},
            {"nothing_to_do", nothing},
            {"warnings", warnings},
            {"bytes_to_transfer", bytes},
            {"assets_to_transfer", assets},
            {"assets_to_remove", removals}}},
          {"config", {{"max_concurrent", coordinator_.max_concurrent()}}}};
}

json SyncService::start(const std::vector<std::string>& headset_ids, bool acknowledge_warnings,
                        double now) {
  // Held for the whole start, from assessment through dispatch, so a second start sees the first
  // run's jobs as active.
  std::lock_guard one_start(start_mutex_);
  const Context ctx = load(true);
  expire(now, true);
  json blocked = json::object();
  json warned = json::object();
  std::vector<std::string> nothing_to_do;
  std::vector<std::pair<std::string, SyncPlan>> to_start;
  // Checks run in this order: blockers come before nothing to do, which comes before
  // unacknowledged warnings; only a headset that passes all three is started.
  for (const auto& id : headset_ids) {
    Assessment a = assess(id, ctx, now);
    if (!a.readiness.blockers.empty())
      blocked[id] = entries_json(a.readiness.blockers);
    else if (a.readiness.nothing_to_do)
      nothing_to_do.push_back(id);
    else if (!a.readiness.warnings.empty() && !acknowledge_warnings)
      warned[id] = entries_json(a.readiness.warnings);
    else
      to_start.emplace_back(id, std::move(a.plan));
  }
  // One unacknowledged warning rejects the whole request, so no headset starts even when others
  // were ready.
  if (!warned.empty())
    throw core::ConflictError(
        json{{"message", "Some headsets have warnings - acknowledge them to start"},
             {"warnings", warned},
             {"blocked", blocked}});
  // Reached when every headset was blocked or had nothing to do.
  if (to_start.empty())
    throw core::InvalidError(json{{"message", "No headset is ready to sync"},
                                  {"blocked", blocked},
                                  {"nothing_to_do", nothing_to_do}});

  const SyncRun run = coordinator_.start_run(to_start, now, blocked, nothing_to_do);
  std::vector<std::string> started;
  for (const auto& [id, plan] : to_start) started.push_back(id);
  std::vector<std::string> blocked_ids;
  // nlohmann's default object keeps its keys sorted, so blocked_ids come out in id order;
  // nothing_to_do stays in request order.
  for (auto it = blocked.begin(); it != blocked.end(); ++it) blocked_ids.push_back(it.key());
  std::sort(started.begin(), started.end());
  log_.info("Sync run " + run.run_id + " started for " + id_list_text(started) + " (blocked: " +
            id_list_text(blocked_ids) + ", nothing to do: " + id_list_text(nothing_to_do) + ")");
  deps_.events.log_event("sync_run_started", {{"run_id", run.run_id},
                                              {"headsets", started},
                                              {"blocked", blocked_ids},
                                              {"max_concurrent", coordinator_.max_concurrent()}});
  // The pass runs on the event loop before this returns, so the answer shows which jobs went out
  // at once and which stay queued.
  json answer = dispatch_on_loop(run.run_id, now);
  answer["ok"] = true;
  answer["started"] = started;
  answer["blocked"] = blocked;
  answer["nothing_to_do"] = nothing_to_do;
  return answer;
}

json SyncService::active_run(double now) {
  expire(now, true);
  const auto run = coordinator_.active_run();
  // With no active run, the answer still carries run_id, set to null.
  if (!run) return {{"run_id", nullptr}, {"active", false}};
  std::vector<std::string> ids;
  for (const auto& [headset, sync_id] : run->jobs) ids.push_back(headset);
  return {{"run_id", run->run_id}, {"active", true}, {"headset_ids", ids_json(ids, true)}};
}

json SyncService::cancel(const std::string& run_id, double now) {
  // An unknown run is rejected before the dispatch lock is taken.
  if (!coordinator_.run(run_id)) throw core::NotFoundError("unknown sync run");
  // Never between a dispatch pass's choice of jobs and their sync_start: a job cancelled while
  // queued would still be sent, and one being sent would miss its sync_cancel.
  std::unique_lock no_pass(dispatch_mutex_);
  const auto outcome = coordinator_.cancel_run(run_id, now);
  std::vector<std::string> signalled, unreachable, queued;
  // A failed delivery only puts the headset in unreachable; cancel_run has already updated the
  // coordinator for that job.
  for (const auto& job : outcome.to_signal) {
    const bool delivered =
        deps_.headsets.send_command(job.headset_id, sync_cancel_command(job.sync_id));
    (delivered ? signalled : unreachable).push_back(job.headset_id);
    deps_.events.log_event("sync_cancel_sent", {{"device_id", job.headset_id},
                                                {"friendly_name", label_of(job.headset_id)},
                                                {"sync_id", job.sync_id},
                                                {"run_id", job.run_id},
                                                {"delivered", delivered}});
  }
  for (const auto& job : outcome.queued_cancelled) {
    queued.push_back(job.headset_id);
    deps_.events.log_event("sync_cancelled", {{"device_id", job.headset_id},
                                              {"friendly_name", label_of(job.headset_id)},
                                              {"sync_id", job.sync_id},
                                              {"run_id", job.run_id},
                                              {"assets", job.plan.assets.size()},
                                              {"bytes", job.plan.bytes_to_transfer},
                                              {"error", nullptr}});
  }
  log_.info("Sync run " + run_id + " cancel requested: queued cancelled=" +
            std::to_string(queued.size()) + " signalled=" + std::to_string(signalled.size()) +
            " unreachable=" + std::to_string(unreachable.size()));
  // Released before posting, because the posted pass takes dispatch_mutex_ itself on the loop.
  no_pass.unlock();
  schedule_dispatch();
  // The answer is the run status after the cancel, plus which headsets were cancelled while
  // queued, which were signalled and which were unreachable.
  json answer = run_status(run_id, now);
  answer["cancel"] = {{"queued_cancelled", ids_json(queued, true)},
                      {"signalled", signalled},
                      {"unreachable", unreachable}};
  return answer;
}

json SyncService::run_status(const std::string& run_id, double now) {
  const auto run = coordinator_.run(run_id);
  if (!run) throw core::NotFoundError("unknown sync run");
  expire(now, true);
  // load(false) keeps this read-only endpoint from writing the catalogue file.
  const Context ctx = load(false);
  std::map<std::string, bool> verified;
  json extra = json::object();
  for (const auto& job : coordinator_.run_jobs(run_id)) {
    const auto entry =
        deps_.catalogues.state_entry(job.headset_id, ctx.store, *ctx.library, ctx.directory, now);
    // The inventory comes from the live directory record; a headset with no record or no inventory
    // gets nullptr and so counts as unverified.
    const auto* live = ctx.directory.find(job.headset_id);
    const catalogues::InventoryReport* inventory =
        live && live->inventory ? &*live->inventory : nullptr;
    verified[job.headset_id] = job_verified(job, entry.reconciliation, inventory);
    extra[job.headset_id] = {{"label", entry.label},
                             {"status", entry.reconciliation.status},
                             {"connected", entry.connected},
                             {"battery", entry.battery},
                             {"charging", entry.charging ? json(*entry.charging) : json(nullptr)}};
  }
  // Each headset's coordinator progress is merged with label, status, connection, battery and
  // charging; keys in extra overwrite matching progress keys.
  json progress = coordinator_.run_progress(run_id, now, verified);
  for (auto it = progress["headsets"].begin(); it != progress["headsets"].end(); ++it)
    it.value().update(extra[it.key()]);
  return progress;
}

// ---- dispatch

void SyncService::dispatch_pass(double now) {
  // Serialises passes, and holds off cancel until every chosen job has been sent and marked.
  std::lock_guard pass(dispatch_mutex_);
  // Expiry here never posts another pass, because this pass is about to dispatch anyway.
  expire(now, false);
  bool any_failed = false;
  for (const auto& job : coordinator_.next_to_dispatch()) {
    const bool ok =
        deps_.headsets.send_command(job.headset_id, sync_start_command(job.sync_id, job.plan));
    // A failed send still marks the job, with the error "headset not connected".
    const auto updated = coordinator_.mark_sent(
        job.sync_id, ok, now,
        ok ? std::nullopt : std::optional<std::string>("headset not connected"));
    any_failed = any_failed || !ok;
    const std::string label = label_of(job.headset_id);
    deps_.events.log_event(ok ? "sync_start_sent" : "sync_start_failed",
                           {{"device_id", job.headset_id},
                            {"friendly_name", label},
                            {"sync_id", job.sync_id},
                            {"run_id", job.run_id},
                            {"assets", job.plan.assets.size()},
                            {"remove", job.plan.remove.size()},
                            {"bytes", job.plan.bytes_to_transfer}});
    if (!updated) continue;
    // Pages get the job's new state, with its progress marked unverified because no inventory has
    // been checked against it yet.
    deps_.pages.push({{"event", "headset_sync"},
                      {"headset", job.headset_id},
                      {"label", label},
                      {"run_id", job.run_id},
                      {"sync_id", job.sync_id},
                      {"state", to_string(updated->state)},
                      {"progress", job_progress(*updated, now, false)}});
  }
  // A failed send ended its job and freed its slot for the next queued one.
  if (any_failed && !coordinator_.next_to_dispatch().empty()) schedule_dispatch();
}

json SyncService::dispatch_on_loop(const std::string& run_id, double now) {
  // now is captured, so a pass that runs later on the loop still uses the time the start saw.
  auto pass = [this, run_id, now] {
    dispatch_pass(now);
    return coordinator_.run_progress(run_id, now, {});
  };
  http::Loop* loop = &deps_.loop;
  // On the loop thread the pass runs inline; posting and then waiting would block the very loop
  // that has to run it.
  if (loop->in_loop_thread()) return pass();
  // Shared ownership keeps the promise alive if this function gives up after DISPATCH_WAIT and
  // returns before the posted task runs.
  auto done = std::make_shared<std::promise<json>>();
  std::future<json> progress = done->get_future();
  loop->post([pass, done] {
    try {
      // An exception from the pass travels through the promise and is rethrown by get() in the
      // waiting thread.
      done->set_value(pass());
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  // A loop that is shutting down may never run it; the answer then shows the jobs queued.
  if (progress.wait_for(DISPATCH_WAIT) != std::future_status::ready) {
    log_.warning("Sync dispatch pass did not run within " + std::to_string(DISPATCH_WAIT.count()) +
                 " s");
    return coordinator_.run_progress(run_id, now, {});
  }
  return progress.get();
}

void SyncService::schedule_dispatch() {
  // The pass reads the clock when it runs, not when it was posted.
  deps_.loop.post([this] { dispatch_pass(core::wall_seconds()); });
}

}  // namespace olv::sync
