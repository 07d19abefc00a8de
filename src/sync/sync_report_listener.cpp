/*
 * Carries a sync report from a headset's status message to the coordinator, the headset store, the
 * event log and the dashboard. on_sync_report validates the report first and passes on its
 * normalized form, so the store and apply_sync_report see the same data. When the store returns no
 * label, processing stops. apply_sync_report turns the coordinator's job into a SyncJobUpdate. A
 * job reaching a terminal state schedules a dispatch, and so does a disconnect for which
 * mark_disconnected returns a value.
 */
#include "sync/sync_report_listener.hpp"

#include <exception>

#include "sync/sync_plan.hpp"

namespace olv::sync {

std::optional<SyncJobUpdate> apply_sync_report(SyncCoordinator& coordinator,
                                               const std::string& headset_id, const json& report,
                                               double now) {
  // The report is parsed again here, so a malformed one throws out of this function. When
  // ingest_telemetry returns no job, the result is nullopt.
  const auto job = coordinator.ingest_telemetry(headset_id, parse_sync_report(report), now);
  if (!job) return std::nullopt;
  SyncJobUpdate update;
  update.run_id = job->run_id;
  update.sync_id = job->sync_id;
  update.state = job->state;
  update.terminal = job->terminal();
  update.error = job->error;
  update.assets = job->plan.assets.size();
  update.bytes = job->plan.bytes_to_transfer;
  update.progress = job_progress(*job, now, false);
  return update;
}

void SyncReportListener::on_sync_report(const std::string& headset_id, const json& payload) {
  json report;
  try {
    report = parse_sync_report(payload).to_json();
  } catch (const std::exception& e) {
    log_.warning("Ignoring malformed sync report from " + headset_id + ": " + e.what());
    return;
  }
  const std::optional<std::string> label = deps_.headsets.store_sync_report(headset_id, report);
  if (!label) return;
  std::optional<SyncJobUpdate> job =
      apply_sync_report(deps_.coordinator, headset_id, report, deps_.clock());
  if (!job) return;
  if (job->terminal) {
    std::string line = "Sync " + std::string(to_string(job->state)) + " on '" + *label + "' (" +
                       headset_id + ") sync_id=" + job->sync_id;
    if (job->error) line += " error=" + *job->error;
    log_.info(line);
    // Any terminal state other than complete or failed is logged as sync_cancelled.
    const char* event = job->state == SyncState::complete ? "sync_complete"
                        : job->state == SyncState::failed ? "sync_failed"
                                                          : "sync_cancelled";
    deps_.events.log_event(event, {{"device_id", headset_id},
                                   {"friendly_name", *label},
                                   {"sync_id", job->sync_id},
                                   {"run_id", job->run_id},
                                   {"assets", job->assets},
                                   {"bytes", job->bytes},
                                   {"error", job->error ? json(*job->error) : json(nullptr)}});
    deps_.schedule_dispatch();
  }
  // Pushed for every job update, terminal or not, after any terminal logging.
  deps_.dashboard.push({{"event", "headset_sync"},
                        {"headset", headset_id},
                        {"label", *label},
                        {"run_id", job->run_id},
                        {"sync_id", job->sync_id},
                        {"state", to_string(job->state)},
                        {"progress", job->progress}});
}

void SyncReportListener::on_disconnected(const std::string& headset_id) {
  if (deps_.coordinator.mark_disconnected(headset_id, deps_.clock()).has_value())
    deps_.schedule_dispatch();
}

}  // namespace olv::sync
