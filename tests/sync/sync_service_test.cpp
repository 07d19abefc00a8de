// When a sync job counts as proven: only a fresh inventory that shows the plan carried out.
#include "sync/sync_service.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace olv::sync {
namespace {

using catalogues::DesiredRow;
using catalogues::InventoryReport;
using catalogues::Reconciliation;

// The baseline is a complete job sent at 100, adding c1/EN and removing old/EN, checked against a
// reconciliation from inventory at 120 with nothing left to add or update. Each case changes one
// thing on fresh copies.
TEST(JobVerified, OnlyAFreshInventoryShowingThePlanDoneProvesAJob) {
  SyncJob job;
  job.state = SyncState::complete;
  job.sent_at = 100.0;
  PlanAsset asset;
  asset.clip_id = "c1";
  asset.language = "EN";
  job.plan.assets = {asset};
  job.plan.remove = {{"old", "EN", "", 5}};

  InventoryReport fresh;
  fresh.reported_at = 120.0;
  Reconciliation done;
  done.inventory_known = true;
  done.inventory_reported_at = 120.0;

  DesiredRow pending;
  pending.clip_id = "c1";
  pending.language = "EN";

  struct Case {
    const char* what;
    std::function<void(SyncJob&, Reconciliation&, InventoryReport&)> change;
    bool verified;
  };
  const std::vector<Case> cases = {
      {"proven", [](SyncJob&, Reconciliation&, InventoryReport&) {}, true},
      {"player says transferring",
       [](SyncJob& j, Reconciliation&, InventoryReport&) { j.state = SyncState::transferring; }, false},
      {"inventory from before the sync_start",
       [](SyncJob&, Reconciliation& r, InventoryReport&) { r.inventory_reported_at = 99.0; },
       false},
      {"inventory at the very moment of sending",
       [](SyncJob&, Reconciliation& r, InventoryReport&) { r.inventory_reported_at = 100.0; },
       true},
      {"inventory unknown",
       [](SyncJob&, Reconciliation& r, InventoryReport&) { r.inventory_known = false; }, false},
      {"asset still to add",
       [pending](SyncJob&, Reconciliation& r, InventoryReport&) { r.to_add = {pending}; }, false},
      {"asset still another version",
       [pending](SyncJob&, Reconciliation& r, InventoryReport&) { r.to_update = {pending}; },
       false},
      {"removal still listed",
       [](SyncJob&, Reconciliation&, InventoryReport& inv) {
         // The removed asset still appears in the inventory under its "clip/language" key, so the
         // job is not proven.
         inv.assets["old/EN"] = catalogues::InventoryAsset{"old", "EN"};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncJob j = job;
    Reconciliation r = done;
    InventoryReport inv = fresh;
    c.change(j, r, inv);
    // An inventory reported at exactly the send time (100) counts as fresh; 99 does not.
    EXPECT_EQ(job_verified(j, r, &inv), c.verified);
  }
  // With no inventory report at all, a job is never verified.
  EXPECT_FALSE(job_verified(job, done, nullptr));
}

TEST(RequestedHeadsets, DuplicatesCountOnceAndNothingIsRefused) {
  // Duplicates are dropped with first-seen order kept. An empty list raises InvalidError, and a
  // non-string entry raises UnprocessableError.
  EXPECT_EQ(requested_headsets(json{"b", "a", "b"}), (std::vector<std::string>{"b", "a"}));
  EXPECT_THROW(requested_headsets(json::array()), core::InvalidError);
  EXPECT_THROW(requested_headsets(json{"a", 3}), core::UnprocessableError);
}

}  // namespace
}  // namespace olv::sync
