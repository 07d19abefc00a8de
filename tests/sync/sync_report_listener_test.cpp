// Content sync as a headset listener, on a real registry and coordinator: reports are validated,
// kept on the live record and applied to the headset's job; an ended job frees its slot and a
// dropped connection ends the job in flight.
#include "sync/sync_report_listener.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "headsets/headset_config_file.hpp"
#include "headsets/headset_fakes.hpp"
#include "pages/dashboard_manager.hpp"
#include "support/studio_process.hpp"

namespace olv::sync {
namespace {

namespace fs = std::filesystem;
using olv::test::FakeWs;
using WsP = std::shared_ptr<FakeWs>;

// Two 50-byte EN assets on clip-1 and clip-2, with bytes_to_transfer summed to 100. These show up
// as "assets": 2 and "bytes": 100 in the sync_failed log record.
SyncPlan plan_of_two() {
  SyncPlan plan;
  for (int i = 1; i <= 2; ++i) {
    PlanAsset a;
    a.clip_id = "clip-" + std::to_string(i);
    a.language = "EN";
    a.filename = "EN.mp4";
    a.size_bytes = 50;
    a.sha256 = std::string(64, 'a');
    plan.bytes_to_transfer += 50;
    plan.assets.push_back(a);
  }
  return plan;
}

class SyncReportListenerTest : public ::testing::Test {
 protected:
  // The dashboard opens the fake page first, so pushed headset_sync events are captured.
  // Registering the listener makes headset reports and closes reach it.
  void SetUp() override {
    dashboard.on_open(page);
    registry.add_listener(listener);
  }
  WsP connect(const std::string& headset_id) {
    // Each connection takes a fresh connection number from next_id, starting at 1, kept apart from
    // the page's 999.
    return olv::test::open_headset(registry, next_id++, headset_id);
  }
  void report(const WsP& ws, const json& message) { olv::test::send_report(registry, ws, message); }
  std::vector<json> events(const std::string& name) { return page->named("event", name); }
  // One run with a job for each headset, handed over at `now`.
  void start_run(const std::vector<std::string>& ids) {
    std::vector<std::pair<std::string, SyncPlan>> plans;
    for (const auto& id : ids) plans.emplace_back(id, plan_of_two());
    coordinator.start_run(plans, now);
    for (const auto& job : coordinator.next_to_dispatch())
      coordinator.mark_sent(job.sync_id, true, now);
  }
  std::vector<json> event_log(const std::string& name) {
    return olv::test::read_events(tmp.path() / "logs", name);
  }

  olv::test::TempDir tmp;
  content::DocumentLocks locks;
  headsets::HeadsetConfigFile config{tmp.path() / "config" / "headset_config.json", locks};
  olv::test::FakeLoop loop;
  pages::DashboardManager dashboard{loop};
  // Events are written under tmp/logs, which event_log reads back to check the sync_failed record.
  core::EventLog event_records{tmp.path() / "logs", "0badcafe"};
  double now = 1'800'000'000.0;
  // The registry and listener read the clock through lambdas over `now`, so both see the same
  // fixed time.
  headsets::HeadsetManager registry{config, dashboard, event_records, [this] { return now; }};
  SyncCoordinator coordinator{1};
  int dispatches = 0;
  // The dispatch callback only counts calls. Tests use the count to see when an ended job frees
  // its slot.
  SyncReportListener listener{SyncReportListenerDeps{registry, coordinator, dashboard,
                                                     event_records, [this] { ++dispatches; },
                                                     [this] { return now; }}};
  std::shared_ptr<FakeWs> page = std::make_shared<FakeWs>(999);
  std::uint64_t next_id = 1;
};

TEST_F(SyncReportListenerTest, ReportsGoToTheHeadsetsJob) {
  auto ws = connect("q1");
  // A malformed report is ignored whole; one without a job is still kept on the record.
  report(ws, {{"sync", {{"bad", 1}}}});
  // A report that fails validation leaves the record's sync field null, as if it never arrived.
  EXPECT_EQ(registry.status("q1")->sync, nullptr);
  report(ws, {{"sync", {{"state", "idle"}}}});
  EXPECT_EQ(registry.status("q1")->sync["state"], "idle");
  EXPECT_TRUE(events("headset_sync").empty());

  start_run({"q1"});
  const std::string sync_id = coordinator.latest_job("q1")->sync_id;
  report(ws, {{"sync", {{"state", "transferring"}, {"sync_id", sync_id}}}});
  // A transferring report keeps the job open, so nothing asks for the next dispatch.
  EXPECT_EQ(dispatches, 0);
  auto pushed = events("headset_sync").back();
  EXPECT_EQ(pushed["label"], "Headset #1");
  EXPECT_EQ(pushed["sync_id"], sync_id);
  EXPECT_EQ(pushed["state"], "transferring");
  EXPECT_TRUE(pushed["progress"].is_object());

  // A failed report ends the job. This triggers one dispatch, a sync_failed log record holding the
  // plan's asset count and bytes, and a second headset_sync push.
  report(ws, {{"sync", {{"state", "failed"}, {"sync_id", sync_id}, {"error", "disk full"}}}});
  EXPECT_EQ(dispatches, 1);
  auto record = event_log("sync_failed").at(0);
  EXPECT_EQ(record["device_id"], "q1");
  EXPECT_EQ(record["error"], "disk full");
  EXPECT_EQ(record["assets"], 2);
  EXPECT_EQ(record["bytes"], 100);
  EXPECT_EQ(events("headset_sync").size(), 2u);
}

TEST_F(SyncReportListenerTest, ADroppedConnectionEndsTheJobInFlight) {
  auto q1 = connect("q1");
  auto q2 = connect("q2");
  // Closing a headset with no job leaves the dispatch count unchanged.
  registry.on_close(q2);  // no job: nothing to dispatch
  EXPECT_EQ(dispatches, 0);
  start_run({"q1"});
  // Closing q1 while its job is in flight marks the job disconnected and asks for one dispatch.
  registry.on_close(q1);
  EXPECT_EQ(dispatches, 1);
  EXPECT_EQ(coordinator.latest_job("q1")->state, SyncState::disconnected);
}

}  // namespace
}  // namespace olv::sync
