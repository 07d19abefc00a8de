// The sync coordinator on an injected clock: slots, reports, expiry, cancellation, delivery
// crediting and the progress figures.
#include "sync/sync_coordinator.hpp"

#include <gtest/gtest.h>

namespace olv::sync {
namespace {

using catalogues::AssetKey;

// Builds a plan with one EN asset per size, named clip-1, clip-2 and so on, with bytes_to_transfer
// as their sum. For example, plan_of({1000, 3000}) gives 4000 bytes, the denominator behind the
// 12.5 percent in the progress test.
SyncPlan plan_of(std::vector<std::uint64_t> sizes, int removals = 0) {
  SyncPlan plan;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    PlanAsset a;
    a.clip_id = "clip-" + std::to_string(i + 1);
    a.language = "EN";
    a.filename = "EN.mp4";
    a.size_bytes = sizes[i];
    // Every asset carries the same 64-character digest, so jobs_for_asset is matched against it;
    // that test finds it with 64 'A' but not with 64 'b'.
    a.sha256 = std::string(64, 'a');
    a.label = "#" + std::to_string(i + 1);
    plan.bytes_to_transfer += sizes[i];
    plan.assets.push_back(a);
  }
  for (int i = 0; i < removals; ++i)
    plan.remove.push_back({"old-" + std::to_string(i), "EN", "", 5});
  return plan;
}

// Names the asset that plan_of puts at position n, so completed keys and deliveries can be
// compared against plan entries.
AssetKey key(int n) {
  return {"clip-" + std::to_string(n), "EN"};
}

// Without a sync_id the coordinator applies the report to the headset's latest job; with one, the
// id must match that job or the report is dropped.
SyncReport report(std::string state, std::optional<std::string> sync_id = std::nullopt) {
  SyncReport r;
  r.state = *parse_player_sync_state(state);
  r.sync_id = std::move(sync_id);
  return r;
}

// A report positioned on clip-n with a cumulative byte count for that asset; the third asset field
// is left unset.
SyncReport at_asset(std::string state, int n, std::uint64_t received) {
  SyncReport r = report(std::move(state));
  r.current_asset = SyncReportAsset{"clip-" + std::to_string(n), "EN", std::nullopt};
  r.bytes_received = received;
  return r;
}

// Keeps the coordinator's order, so comparisons check dispatch order as well as membership.
std::vector<std::string> headsets_of(const std::vector<SyncJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.headset_id);
  return out;
}

// A coordinator with one run over the given headsets, each with the same plan.
struct Fixture {
  // Every headset gets a copy of the same plan and the run starts at t=1000, so elapsed figures in
  // the tests count from 1000.
  explicit Fixture(int limit, std::vector<std::string> headsets, SyncPlan plan = plan_of({100}))
      : c(limit) {
    std::vector<std::pair<std::string, SyncPlan>> plans;
    for (auto& h : headsets) plans.emplace_back(h, plan);
    run = c.start_run(plans, 1000.0);
  }
  // Dereferences latest_job, so it is only used for headsets that have a job.
  std::string sync_id(const std::string& headset) { return c.latest_job(headset)->sync_id; }
  // Marks as successfully sent exactly the jobs the coordinator offers, which the concurrency
  // limit already bounds.
  void send_all(double now) {
    for (const auto& j : c.next_to_dispatch()) c.mark_sent(j.sync_id, true, now);
  }
  std::string state(const std::string& headset) {
    return std::string(to_string(c.latest_job(headset)->state));
  }

  SyncCoordinator c;
  SyncRun run;
};

// Each case frees slots in a different way, and the queued third headset must then be offered.
TEST(SyncCoordinator, TheLimitBoundsJobsInFlightAndFreedSlotsAreRefilled) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> free_a_slot;
  };
  const std::vector<Case> cases = {
      {"complete", [](Fixture& f) { f.c.ingest_telemetry("q1", report("complete"), 1010); }},
      {"failed", [](Fixture& f) { f.c.ingest_telemetry("q1", report("failed"), 1010); }},
      {"disconnect", [](Fixture& f) { f.c.mark_disconnected("q1", 1010); }},
      {"expiry", [](Fixture& f) { EXPECT_EQ(f.c.expire_unacknowledged(1031).size(), 2u); }},
  };
  // A fresh fixture per case keeps one case's freed slot from leaking into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(2, {"q1", "q2", "q3"});
    // With a limit of 2, q3 waits in the queue behind q1 and q2.
    EXPECT_EQ(headsets_of(f.c.next_to_dispatch()), (std::vector<std::string>{"q1", "q2"}));
    f.send_all(1000.5);
    EXPECT_EQ(f.c.in_flight_count(), 2);
    // Once the in-flight count reaches the limit, nothing more is offered.
    EXPECT_TRUE(f.c.next_to_dispatch().empty());
    c.free_a_slot(f);
    // In the expiry case both sends at 1000.5 are 30.5 s old at 1031, so both slots free, but q3
    // is still the last entry offered.
    EXPECT_EQ(headsets_of(f.c.next_to_dispatch()).back(), "q3");
  }
}

TEST(SyncCoordinator, SlotsAreSharedAcrossRunsOldestFirst) {
  // The fixture's run starts at 1000 and the second at 1001, so with one slot the older run's q1
  // goes first.
  Fixture f(1, {"q1"});
  f.c.start_run({{"q2", plan_of({1})}}, 1001.0);
  EXPECT_EQ(headsets_of(f.c.next_to_dispatch()), std::vector<std::string>{"q1"});
  f.send_all(1002);
  EXPECT_TRUE(f.c.next_to_dispatch().empty());
  // A failed send is recorded on q2's job with a fixed message, even though this pass never
  // offered q2.
  EXPECT_EQ(f.c.mark_sent(f.sync_id("q2"), false, 1003)->error,
            "could not send sync_start to the headset");
}

TEST(SyncCoordinator, ReportsApplyOnlyToTheCurrentOpenJob) {
  Fixture f(2, {"q1"});
  // A queued job has not been sent, so telemetry for it is refused.
  EXPECT_FALSE(f.c.ingest_telemetry("q1", report("transferring"), 1001)) << "still queued";
  f.send_all(1001);
  const std::string first = f.sync_id("q1");
  f.c.ingest_telemetry("q1", report("complete"), 1002);
  // A second run for the same headset: the earlier job's id no longer touches anything.
  f.c.start_run({{"q1", plan_of({100})}}, 1003);
  f.send_all(1003);
  // The report names the first, finished job, so it is refused and the new job stays sent.
  EXPECT_FALSE(f.c.ingest_telemetry("q1", report("failed", first), 1004));
  EXPECT_EQ(f.state("q1"), "sent");
  // An idle report does not move a sent job either.
  EXPECT_FALSE(f.c.ingest_telemetry("q1", report("idle"), 1004));
  EXPECT_EQ(f.state("q1"), "sent");
  EXPECT_TRUE(f.c.ingest_telemetry("q1", report("transferring"), 1005)) << "no sync id: latest";
  EXPECT_EQ(f.state("q1"), "transferring");
}

TEST(SyncCoordinator, CancellationEndsCancelledUnlessThePlayerFinishesFirst) {
  Fixture f(1, {"q1", "q2"});
  f.send_all(1000);
  f.c.ingest_telemetry("q1", report("transferring"), 1001);
  // Cancelling splits the run: queued jobs end cancelled at once, while in-flight jobs become
  // cancelling and are returned so the caller can signal the headset.
  auto out = f.c.cancel_run(f.run.run_id, 1002);
  EXPECT_EQ(headsets_of(out.queued_cancelled), std::vector<std::string>{"q2"});
  EXPECT_EQ(headsets_of(out.to_signal), std::vector<std::string>{"q1"});
  EXPECT_EQ(f.state("q2"), "cancelled");
  EXPECT_EQ(f.state("q1"), "cancelling");
  f.c.ingest_telemetry("q1", report("transferring"), 1003);
  EXPECT_EQ(f.state("q1"), "cancelling") << "non-terminal reports keep it cancelling";
  // Cancelling again signals the job again with its own id.
  EXPECT_EQ(f.c.cancel_run(f.run.run_id, 1004).to_signal.at(0).sync_id, f.sync_id("q1"));
  f.c.ingest_telemetry("q1", report("complete"), 1005);
  EXPECT_EQ(f.state("q1"), "complete") << "a complete report while cancelling ends it complete";
  f.c.ingest_telemetry("q1", report("failed"), 1006);
  EXPECT_EQ(f.state("q1"), "complete") << "a finished job is never reopened";
  // An unknown run id throws instead of returning an empty outcome.
  EXPECT_THROW(f.c.cancel_run("nope", 1007), std::out_of_range);

  Fixture g(1, {"q1"});
  g.send_all(1000);
  g.c.cancel_run(g.run.run_id, 1001);
  // The cancel at 1001 leaves exactly 30 s at 1031, which is not more than 30, and 30.5 s at
  // 1031.5, when the job closes cancelled.
  EXPECT_TRUE(g.c.expire_unacknowledged(1031).empty());
  auto closed = g.c.expire_unacknowledged(1031.5);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(to_string(closed[0].state), "cancelled");
  EXPECT_EQ(closed[0].error, "cancel not acknowledged by the Player");
  g.c.ingest_telemetry("q1", report("complete"), 1032);
  EXPECT_EQ(g.state("q1"), "cancelled") << "a late complete after the cancel ended is ignored";
}

// Covers the race between a dispatch pass and a cancel, for both a successful and a failed send.
TEST(SyncCoordinator, ASendReportedAfterTheJobWasCancelledChangesNothing) {
  // A dispatch pass picks the queued job, the run is cancelled, then the send is reported.
  for (const bool ok : {true, false}) {
    Fixture f(1, {"q1"});
    const auto picked = f.c.next_to_dispatch();
    ASSERT_EQ(headsets_of(picked), std::vector<std::string>{"q1"});
    f.c.cancel_run(f.run.run_id, 1001);
    // Even with an error text supplied, the cancelled job records no send time and no error.
    const auto job = f.c.mark_sent(picked[0].sync_id, ok, 1002, "headset not connected");
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(to_string(job->state), "cancelled") << "ok=" << ok;
    EXPECT_FALSE(job->sent_at.has_value());
    EXPECT_FALSE(job->error.has_value());
    EXPECT_FALSE(f.c.active_run().has_value()) << "the cancelled run is not reopened";
    // The cancelled job does not come back as in flight, so no slot is held for it.
    EXPECT_EQ(f.c.in_flight_count(), 0);
  }
}

// Here a file request from the headset counts as a sign of life, just as a telemetry answer would.
TEST(SyncCoordinator, ASentJobExpiresOnlyWithoutAnyAnswerOrRequest) {
  Fixture f(2, {"q1", "q2"}, plan_of({100}));
  f.send_all(1000);
  f.c.note_request(f.sync_id("q2"), key(1), 1010);
  // Both jobs were sent at 1000, so at 1030 neither has been silent for more than 30 s.
  EXPECT_TRUE(f.c.expire_unacknowledged(1030).empty()) << "30 s is not yet more than 30 s";
  auto closed = f.c.expire_unacknowledged(1030.5);
  // At 1030.5 only q1 closes; q2's request at 1010 keeps it open.
  ASSERT_EQ(headsets_of(closed), std::vector<std::string>{"q1"});
  EXPECT_EQ(closed[0].error,
            "no sync response from the Player - this Player build may not support M7 sync");
  EXPECT_EQ(f.state("q2"), "sent");
}

TEST(SyncCoordinator, CompletedAssetsFollowTheReports) {
  struct Case {
    const char* what;
    std::vector<SyncReport> reports;
    std::set<AssetKey> completed;
  };
  // A failed report without a current asset ends the job without crediting the asset in progress.
  SyncReport failed_without_asset = report("failed");
  // A completed count credits the first N plan assets by position.
  SyncReport three_done = report("transferring");
  three_done.completed_assets = 3;
  // Moving from clip-1 to clip-2 credits clip-1 even at 50 of 100 bytes; verifying with no current
  // asset credits the last one reported.
  const std::vector<Case> cases = {
      {"moving on", {at_asset("transferring", 1, 50), at_asset("transferring", 2, 0)}, {key(1)}},
      {"verifying without a current asset",
       {at_asset("transferring", 1, 100), report("verifying")},
       {key(1)}},
      {"failing drops the asset", {at_asset("transferring", 1, 50), failed_without_asset}, {}},
      {"completed count", {three_done}, {key(1), key(2), key(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Four assets, so a completed count of 3 must leave clip-4 out.
    Fixture f(1, {"q1"}, plan_of({100, 100, 100, 100}));
    f.send_all(1000);
    double now = 1001;
    // Each report is one second later than the last, starting at 1001.
    for (const auto& r : c.reports) f.c.ingest_telemetry("q1", r, now++);
    EXPECT_EQ(f.c.latest_job("q1")->completed_keys, c.completed);
  }
}

TEST(SyncCoordinator, ADisconnectedJobFreesItsSlotAndCarriesOnWhenTheHeadsetReturns) {
  Fixture f(1, {"q1", "q2"});
  f.send_all(1000);
  f.c.ingest_telemetry("q1", at_asset("transferring", 1, 40), 1001);
  // A disconnect ends the in-flight job with an error and frees its slot for q2.
  auto gone = f.c.mark_disconnected("q1", 1002);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->error, "headset disconnected during sync");
  // The job is no longer in flight after the first disconnect, so a second one finds nothing to
  // end.
  EXPECT_FALSE(f.c.mark_disconnected("q1", 1003)) << "only an in-flight job is affected";
  EXPECT_EQ(f.c.in_flight_count(), 0);
  EXPECT_EQ(headsets_of(f.c.next_to_dispatch()), std::vector<std::string>{"q2"});
  // q2 is still queued, so the run stays active and q1's job can still be reopened.
  EXPECT_TRUE(f.c.active_run()) << "the run stays active for reopening while q2 is queued";

  SyncReport back = at_asset("transferring", 1, 60);
  // A report carrying the disconnected job's own id reopens it: the state returns to transferring,
  // and the finish time and error are cleared.
  back.sync_id = f.sync_id("q1");
  ASSERT_TRUE(f.c.ingest_telemetry("q1", back, 1010));
  const auto job = *f.c.latest_job("q1");
  EXPECT_EQ(to_string(job.state), "transferring");
  EXPECT_FALSE(job.finished_at);
  EXPECT_FALSE(job.error);
  // The free function on a copy of the job gives 60 bytes done and an elapsed time of 11 s,
  // counted from 1000 across the disconnect.
  auto p = job_progress(job, 1011, false);
  EXPECT_EQ(p["bytes_done"], 60);
  EXPECT_EQ(p["elapsed_s"], 11.0) << "elapsed keeps running after the return";
}

TEST(SyncCoordinator, AHeadsetComingBackNeverUndoesTheRunsCancel) {
  struct Case {
    const char* what;
    bool cancel_before_disconnect;
  };
  // Both orders of cancel and disconnect must end with the returning headset cancelling, not
  // transferring.
  for (const Case& c :
       {Case{"cancelled, then disconnected", true}, Case{"disconnected, then cancelled", false}}) {
    SCOPED_TRACE(c.what);
    Fixture f(1, {"q1"});
    f.send_all(1000);
    f.c.ingest_telemetry("q1", at_asset("transferring", 1, 40), 1001);
    if (c.cancel_before_disconnect) {
      EXPECT_EQ(headsets_of(f.c.cancel_run(f.run.run_id, 1002).to_signal),
                std::vector<std::string>{"q1"});
      f.c.mark_disconnected("q1", 1003);
    } else {
      f.c.mark_disconnected("q1", 1002);
      const auto out = f.c.cancel_run(f.run.run_id, 1003);
      EXPECT_TRUE(out.to_signal.empty()) << "nothing to signal without a connection";
      // A disconnected job is left disconnected by the cancel, and the cancel is applied when the
      // headset returns.
      EXPECT_EQ(f.state("q1"), "disconnected");
    }
    // The returning report turns the job into cancelling, and progress shows the cancel as
    // requested.
    f.c.ingest_telemetry("q1", at_asset("transferring", 1, 60), 1010);
    EXPECT_EQ(f.state("q1"), "cancelling");
    EXPECT_TRUE(f.c.job_progress(f.sync_id("q1"), 1010, false)->at("cancel_requested"));
    // At 1040 the job closes cancelled even though its last report came at 1010, and the run then
    // ends.
    const auto closed = f.c.expire_unacknowledged(1040);
    ASSERT_EQ(headsets_of(closed), std::vector<std::string>{"q1"});
    EXPECT_EQ(to_string(closed[0].state), "cancelled");
    EXPECT_FALSE(f.c.active_run().has_value());
  }
  // Without a cancel the job carries on (see above); a player's own terminal report still counts.
  Fixture g(1, {"q1"});
  g.send_all(1000);
  g.c.mark_disconnected("q1", 1001);
  g.c.cancel_run(g.run.run_id, 1002);
  g.c.ingest_telemetry("q1", report("complete"), 1003);
  EXPECT_EQ(g.state("q1"), "complete");
}

TEST(SyncCoordinator, ProgressFromThePlayerAndFromTheStudiosDeliveries) {
  // Total is 4000 bytes, and clip-1 is 1000 of them.
  Fixture f(1, {"q1"}, plan_of({1000, 3000}));
  f.send_all(1000);
  SyncReport r = at_asset("transferring", 1, 500);
  r.rate_bps = 100;
  // 500 of 4000 bytes gives 12.5 percent; at 100 bytes/s, (4000 - 500) / 100 gives an ETA of 35 s;
  // 500 of clip-1's 1000 bytes gives 50 percent for the current asset.
  f.c.ingest_telemetry("q1", r, 1001);
  auto p = *f.c.job_progress(f.sync_id("q1"), 1002, false);
  EXPECT_EQ(p["progress_source"], "player");
  EXPECT_EQ(p["bytes_done"], 500);
  EXPECT_EQ(p["percent"], 12.5);
  EXPECT_EQ(p["rate_source"], "player");
  EXPECT_EQ(p["eta_s"], 35);
  EXPECT_EQ(p["current_asset"]["label"], "#1");
  EXPECT_EQ(p["current_asset"]["filename"], "EN.mp4");
  EXPECT_EQ(p["current_asset_percent"], 50.0);

  // The player goes quiet while the Studio keeps serving the second file.
  f.c.note_request(f.sync_id("q1"), key(2), 1005);
  // The deliveries are cumulative counts: 1000 at 1006, then 3000 at 1008, so the observed rate is
  // (3000 - 1000) / 2 = 1000 bytes/s.
  f.c.record_delivery(f.sync_id("q1"), key(2), 1000, 1000, 1006);
  f.c.record_delivery(f.sync_id("q1"), key(2), 3000, 2000, 1008);
  // The last report is 19 s old at 1020, so the Studio's deliveries become the source and the
  // current asset follows the last file served.
  p = *f.c.job_progress(f.sync_id("q1"), 1020, false);
  EXPECT_EQ(p["progress_source"], "studio_http");
  EXPECT_EQ(p["rate_source"], "studio_http");
  EXPECT_EQ(p["bytes_done"], 3000) << "the larger of the player's 500 and the Studio's 3000";
  EXPECT_EQ(p["delivery"]["bytes_sent"], 3000);
  EXPECT_EQ(p["delivery"]["rate_bps"], 1000);
  EXPECT_EQ(p["delivery"]["assets"]["clip-2/EN"]["requests"], 1);
  EXPECT_EQ(p["delivery"]["fully_sent"], false);
  EXPECT_EQ(p["current_asset"]["clip_id"], "clip-2");
  EXPECT_EQ(p["current_asset_bytes_received"], 3000);
  EXPECT_EQ(p["telemetry_age_s"], 19.0);

  // Before any delivery or report: no source at all; after a stale report: player_stale.
  Fixture g(1, {"q1"});
  g.send_all(1000);
  // Before any report or delivery there is nothing to take progress from.
  EXPECT_EQ((*g.c.job_progress(g.sync_id("q1"), 1001, false))["progress_source"], "none");
  g.c.ingest_telemetry("q1", report("preparing"), 1001);
  // A preparing report from 1001 is 19 s old at 1020 and, with no deliveries, is shown as stale
  // player data.
  EXPECT_EQ((*g.c.job_progress(g.sync_id("q1"), 1020, false))["progress_source"], "player_stale");
}

TEST(SyncCoordinator, ObservedRateUsesTheLastFiveSeconds) {
  struct Case {
    std::deque<Sample> samples;
    double rate;
  };
  // Each rate compares the newest sample with the oldest one no more than 5 s before it; for
  // example, (300 - 100) / (12 - 10) = 100.
  const std::vector<Case> cases = {
      {{}, 0},
      {{{10, 100}}, 0},
      {{{10, 100}, {12, 300}}, 100},
      {{{1, 0}, {10, 100}, {12, 300}}, 100},  // the first is more than 5 s older
      {{{10, 100}, {20, 300}}, 0},            // nothing within the window but the newest
      {{{10, 300}, {12, 100}}, 0},            // never below zero
      {{{10, 100}, {10, 300}}, 0},            // the same moment
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(observed_rate(c.samples), c.rate);
}

TEST(SyncCoordinator, VerificationAndEmptyPlansInTheRunProgress) {
  // An all-removal plan has zero bytes, so percent cannot come from a byte ratio.
  Fixture f(2, {"q1", "q2"}, plan_of({}, 2));
  f.send_all(1000);
  auto p = f.c.run_progress(f.run.run_id, 1001, {});
  EXPECT_EQ(p["headsets"]["q1"]["percent"], 0.0);
  EXPECT_EQ(p["aggregate"]["percent"], 0.0);
  EXPECT_EQ(p["active"], true);
  f.c.ingest_telemetry("q1", report("complete"), 1002);
  f.c.ingest_telemetry("q2", report("failed"), 1003);
  // The map marks both headsets as verified, but only the complete job is counted as verified.
  p = f.c.run_progress(f.run.run_id, 1010, {{"q1", true}, {"q2", true}});
  EXPECT_EQ(p["headsets"]["q1"]["percent"], 100.0);
  EXPECT_EQ(p["headsets"]["q1"]["verified"], true);
  EXPECT_EQ(p["headsets"]["q2"]["verified"], false) << "only a complete job can be verified";
  EXPECT_EQ(p["aggregate"]["verified"], 1);
  EXPECT_EQ(p["aggregate"]["failed"], 1);
  // Once every job has ended, the run is all done, its percent is 100, its elapsed time is 1003 -
  // 1000 = 3 s from the run start to the last finish, and the run stops being active.
  EXPECT_EQ(p["aggregate"]["all_done"], true);
  EXPECT_EQ(p["aggregate"]["percent"], 100.0);
  EXPECT_EQ(p["aggregate"]["elapsed_s"], 3.0);
  EXPECT_EQ(p["aggregate"]["states"], (json{{"complete", 1}, {"failed", 1}}));
  EXPECT_EQ(p["active"], false);
  EXPECT_FALSE(f.c.active_run());
}

TEST(SyncCoordinator, JobsForAnAssetAreInFlightJobsHoldingThatVersion) {
  Fixture f(1, {"q1", "q2"});
  // With a limit of 1 only q1 is sent; before that, no job is in flight.
  EXPECT_TRUE(f.c.jobs_for_asset(key(1), std::string(64, 'a')).empty())
      << "queued jobs do not count";
  f.send_all(1000);
  // The digest matches without regard to case, since the plan holds 64 'a'.
  auto found = f.c.jobs_for_asset(key(1), std::string(64, 'A'));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].headset_id, "q1");
  EXPECT_TRUE(f.c.jobs_for_asset(key(1), std::string(64, 'b')).empty());
  EXPECT_TRUE(f.c.jobs_for_asset(key(2), std::string(64, 'a')).empty());
}

TEST(SyncCoordinator, ConcurrencyLimitFromTheEnvironment) {
  const std::vector<std::pair<const char*, int>> cases = {
      {nullptr, 2}, {"", 2}, {" 3 ", 3}, {"0", 2}, {"-1", 2}, {"2.5", 2}, {"four", 2}, {"1", 1}};
  for (const auto& [text, limit] : cases)
    EXPECT_EQ(max_concurrent_from_env(text), limit) << (text ? text : "(unset)");
  // A limit below 1 given to the constructor is raised to 1.
  EXPECT_EQ(SyncCoordinator(0).max_concurrent(), 1);
}

}  // namespace
}  // namespace olv::sync
