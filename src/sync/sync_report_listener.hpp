// Content sync as a headset listener: the sync object of a status message is validated, kept on
// the headset's live record and applied to its latest sync job; a job that ended frees its slot
// for the next queued one, and a dropped connection ends the headset's job in flight.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/page_events.hpp"
#include "headsets/headset_listener.hpp"
#include "headsets/headset_manager.hpp"
#include "sync/sync_coordinator.hpp"

namespace olv::sync {

using json = nlohmann::json;

// The sync job a report applied to.
struct SyncJobUpdate {
  std::string run_id;
  std::string sync_id;
  SyncState state = SyncState::queued;
  bool terminal = false;
  std::optional<std::string> error;
  std::size_t assets = 0;   // assets of the plan
  std::uint64_t bytes = 0;  // bytes to transfer
  json progress;            // the job progress shown to the pages
};

// Hands a validated report (parse_sync_report's record as JSON) to the coordinator; the job it
// applied to, if any.
std::optional<SyncJobUpdate> apply_sync_report(SyncCoordinator& coordinator,
                                               const std::string& headset_id, const json& report,
                                               double now);

struct SyncReportListenerDeps {
  headsets::HeadsetManager& headsets;
  SyncCoordinator& coordinator;
  core::PageEvents& dashboard;
  core::EventLog& events;
  // Queues a dispatch pass.
  std::function<void()> schedule_dispatch;
  // Wall clock, epoch seconds.
  std::function<double()> clock;
};

class SyncReportListener final : public headsets::HeadsetListener {
 public:
  explicit SyncReportListener(SyncReportListenerDeps deps) : deps_(std::move(deps)) {}
  SyncReportListener(const SyncReportListener&) = delete;
  SyncReportListener& operator=(const SyncReportListener&) = delete;

  void on_sync_report(const std::string& headset_id, const json& payload) override;
  void on_disconnected(const std::string& headset_id) override;

 private:
  SyncReportListenerDeps deps_;
  // The lines keep the name they have always been logged under.
  core::Logger log_{"olvanta.headsets"};
};

}  // namespace olv::sync
