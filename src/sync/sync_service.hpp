// The sync service: preview, readiness, start, active run, run status and cancel of content sync
// runs over the headsets the operator selected, and the dispatch pass that hands sync_start to
// queued headsets as slots free up.
//
// Desired state and cleanup intents are recomputed from the store, the library and the live
// inventories on every request, never taken from an earlier preview.  A job counts as verified
// only when an inventory received after its sync_start shows every plan asset current and every
// removal gone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "catalogues/headset_state.hpp"
#include "content/common.hpp"
#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/page_events.hpp"
#include "core/paths.hpp"
#include "headsets/reports.hpp"
#include "http/http.hpp"
#include "sync/media_verifier.hpp"
#include "sync/sync_coordinator.hpp"
#include "sync/sync_plan.hpp"
#include "sync/sync_preview.hpp"
#include "sync/sync_report_listener.hpp"

namespace olv::catalogues {
class CatalogueService;
}
namespace olv::headsets {
class HeadsetManager;
}  // namespace olv::headsets

namespace olv::sync {

using json = nlohmann::json;

// Whether a job is proven by the headset's inventory: "complete", an inventory received no
// earlier than the sync_start, no plan asset still to add or update, no removal still listed.
bool job_verified(const SyncJob& job, const catalogues::Reconciliation& reconciliation,
                  const catalogues::InventoryReport* inventory);

// The request's headset ids, duplicates dropped in first-seen order; 400 when empty.
std::vector<std::string> requested_headsets(const json& ids);

// What the sync service works with; every member outlives it.
struct SyncServiceDeps {
  const core::Paths& paths;
  content::DocumentLocks& locks;
  http::Loop& loop;
  headsets::HeadsetManager& headsets;
  catalogues::CatalogueService& catalogues;
  core::PageEvents& pages;
  core::EventLog& events;
  library::FingerprintCache& fingerprints;  // what media serving has verified
};

class SyncService {
 public:
  // How long a start waits for its dispatch pass on the event loop.
  static constexpr std::chrono::seconds DISPATCH_WAIT{10};

  explicit SyncService(const SyncServiceDeps& deps);
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  SyncCoordinator& coordinator() { return coordinator_; }
  MediaVerifier& media_verifier() { return media_verifier_; }
  const SyncServiceDeps& deps() const { return deps_; }

  // The sync report listener and the sync progress of the headset state entries.
  void attach();

  // ---- the endpoints (any thread; `now` is the wall clock)
  // The preview answer as JSON text (tens of megabytes at a large venue).
  std::string preview(const std::vector<std::string>& headset_ids, double now);
  json readiness(const std::vector<std::string>& headset_ids, double now);
  json start(const std::vector<std::string>& headset_ids, bool acknowledge_warnings, double now);
  json active_run(double now);
  json cancel(const std::string& run_id, double now);
  json run_status(const std::string& run_id, double now);

  // One dispatch pass: expiry, then sync_start to every queued job that may go now.  Passes are
  // serialised; callable from any thread.
  void dispatch_pass(double now);
  // Queues a dispatch pass on the event loop; nothing without a loop.
  void schedule_dispatch();
  // Runs a dispatch pass on the event loop and waits for it (at once without a loop, or on it);
  // the run's progress as the pass left it.  On the loop a headset's first report can never
  // overtake the job's sent mark.
  json dispatch_on_loop(const std::string& run_id, double now);

 private:
  struct Assessment {
    catalogues::HeadsetStateEntry entry;
    SyncPlan plan;
    Readiness readiness;
    json to_json() const;
  };
  struct Context {
    catalogues::CatalogueStore store;
    std::unique_ptr<catalogues::LibraryIndex> library;
    catalogues::HeadsetDirectory directory;
  };

  // Store (intents revalidated; saved when asked and something was dropped), library, headsets.
  Context load(bool save_revalidated);
  Assessment assess(const std::string& headset_id, const Context& ctx, double now);
  // Runs the expiry; posts a dispatch pass when it closed a job.
  void expire(double now, bool log_closed);
  std::string label_of(const std::string& headset_id) const;
  static SyncReportListenerDeps report_listener_deps(const SyncServiceDeps& deps,
                                                     SyncCoordinator& coordinator,
                                                     SyncService& service);
  json sync_progress_for(const std::string& headset_id, const catalogues::HeadsetStateEntry& entry,
                         const catalogues::InventoryReport* inventory, double now);

  SyncServiceDeps deps_;
  SyncCoordinator coordinator_;
  MediaVerifier media_verifier_{deps_.fingerprints};
  std::mutex dispatch_mutex_;
  // Starts are taken one at a time, so that two of them never both find a headset free.
  std::mutex start_mutex_;
  core::Logger log_{"olvanta.sync"};
  SyncReportListener report_listener_{report_listener_deps(deps_, coordinator_, *this)};
};

}  // namespace olv::sync
