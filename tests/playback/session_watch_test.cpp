// The session watch on a real registry and a real scheduler on a clock the test moves: drift
// correction at its thresholds, completion of a play session, and the coordinated seek's share
// of the headsets' reports.
#include "playback/session_watch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "headsets/headset_config_file.hpp"
#include "headsets/headset_fakes.hpp"
#include "pages/dashboard_manager.hpp"
#include "playback/scheduler_fixture.hpp"

namespace olv::playback {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using olv::test::FakeWs;
using WsP = std::shared_ptr<FakeWs>;

// The coordinated seek as the program service would answer for it.
struct FakeSeeks final : SeekState {
  std::shared_ptr<PendingSeek> seek;
  std::set<std::string> issued;

  std::shared_ptr<PendingSeek> pending_seek() const override {
    return seek && seek->pending() ? seek : nullptr;
  }
  bool seek_issued_this_session(const std::string& seek_id) const override {
    return issued.contains(seek_id);
  }
};

class SessionWatchTest : public test::ScheduleFixture {
 protected:
  void SetUp() override {
    dashboard.on_open(page);
    registry.add_listener(watch);
    scheduler.load(write_clip({}), std::nullopt);
  }

  WsP connect(const std::string& headset_id) {
    return olv::test::open_headset(registry, next_id++, headset_id);
  }
  void report(const WsP& ws, const json& message) { olv::test::send_report(registry, ws, message); }
  std::vector<json> events(const std::string& name) { return page->named("event", name); }
  std::vector<json> seeks_sent(const WsP& ws) { return ws->named("command", "seek"); }
  // The program runs at `elapsed_s` on the scheduler's clock.
  void run_at(double elapsed_s) {
    if (scheduler.state() == SchedulerState::idle) scheduler.start();
    clock.set(CLOCK_START + elapsed_s);
  }
  // Starts a play session with the given headsets, playing since `since_s` seconds ago.
  void start_session(const std::vector<std::string>& ids, double since_s = 10) {
    registry.begin_playback_eligibility(ids);
    for (const auto& id : ids) watch.mark_play_at_sent(id, now - since_s);
    registry.begin_play_session();
    watch.watch_session(ids);
    run_at(0);
  }
  // A pending seek with these participants, as the service would hold it.
  void pend_seek(std::vector<std::string> participants) {
    SeekHooks hooks;
    hooks.label = [](const std::string& id) { return id; };
    hooks.push = [](const json&) {};
    hooks.wall_now = [this] { return now; };
    seeks.seek = PendingSeek::create(loop, hooks, registry.session_id(), 5.0,
                                     std::move(participants), "seek-1");
  }
  std::vector<json> event_log(const std::string& name) {
    return olv::test::read_events(dir_.path() / "logs", name);
  }

  static constexpr double CLOCK_START = 1000.0;
  test::ManualClock clock{CLOCK_START};
  test::RecordingSender sender;
  ProgramScheduler scheduler{sender, config_path_, clock};
  content::DocumentLocks locks;
  headsets::HeadsetConfigFile config{dir_.path() / "config" / "headset_config.json", locks};
  olv::test::FakeLoop loop;
  pages::DashboardManager dashboard{loop};
  core::EventLog event_records{dir_.path() / "logs", "0badcafe"};
  double now = 1'800'000'000.0;
  headsets::HeadsetManager registry{config, dashboard, event_records, [this] { return now; }};
  FakeSeeks seeks;
  SessionWatch watch{SessionWatchDeps{registry, scheduler, seeks, dashboard, event_records}};
  std::shared_ptr<FakeWs> page = std::make_shared<FakeWs>(999);
  std::uint64_t next_id = 1;
};

TEST_F(SessionWatchTest, DriftCorrectionAtItsThresholds) {
  auto ws = connect("q1");
  watch.mark_play_at_sent("q1", now - 10);
  run_at(10.0);
  auto playing_at = [&](double video_ms, json extra = json::object()) {
    json m = {{"status", "playing"}, {"video_time_ms", video_ms}};
    m.update(extra);
    report(ws, m);
  };

  playing_at(10400);  // 0.4 s off: nothing
  EXPECT_TRUE(seeks_sent(ws).empty());
  playing_at(10600);  // 0.6 s off: seek to the Studio position
  ASSERT_EQ(seeks_sent(ws).size(), 1u);
  EXPECT_EQ(*ws->frames().back(), R"({"command":"seek","timecode":10.0})");
  now += 4.9;
  playing_at(10600);  // within the cool-down
  EXPECT_EQ(seeks_sent(ws).size(), 1u);
  now += 0.2;
  playing_at(9300);
  EXPECT_EQ(seeks_sent(ws).size(), 2u);

  // No seek while the player says it is seeking, a coordinated seek is pending, or the program is
  // not running, or within 4 s of the start command.
  now += 10;
  playing_at(20000, {{"seeking", true}});
  pend_seek({"q1"});
  playing_at(20000);
  seeks.seek.reset();
  scheduler.toggle_pause();
  playing_at(20000);
  scheduler.toggle_pause();
  watch.mark_play_at_sent("q1", now - 3.9);
  playing_at(20000);
  // Not playing, or no position: nothing either.
  watch.mark_play_at_sent("q1", now - 4.0);
  report(ws, {{"status", "paused"}, {"video_time_ms", 20000}});
  playing_at(0);
  EXPECT_EQ(seeks_sent(ws).size(), 2u);
  playing_at(20000);
  EXPECT_EQ(seeks_sent(ws).size(), 3u);
}

// Each report of a participant playing the program carries its sync error to the pages and the
// live record; anyone else's report carries none.
TEST_F(SessionWatchTest, SyncErrorOfEachPlayingParticipantGoesOutWithItsStatus) {
  auto q1 = connect("q1");
  auto q2 = connect("q2");
  auto outsider = connect("q3");
  start_session({"q1", "q2"});
  run_at(10.0);
  auto last_error = [&](const std::string& id) {
    json found;
    for (const auto& e : events("headset_status"))
      if (e["headset"] == id) found = e["sync_error_ms"];
    EXPECT_EQ(found, registry.status(id)->to_json()["sync_error_ms"]) << id;
    return found;
  };
  // The first report sets q1's offset (40 ms of transit included); the second took 40 ms more on
  // the way, so it was made when the program stood at 9.960 s.
  report(
      q1,
      {{"status", "playing"}, {"video_time_ms", 10200}, {"quest_system_time_ms", now * 1000 - 40}});
  EXPECT_EQ(last_error("q1"), 200.0);
  report(
      q1,
      {{"status", "playing"}, {"video_time_ms", 10160}, {"quest_system_time_ms", now * 1000 - 80}});
  EXPECT_EQ(last_error("q1"), 200.0);
  report(q2,
         {{"status", "playing"}, {"video_time_ms", 9700}, {"quest_system_time_ms", now * 1000}});
  EXPECT_EQ(last_error("q2"), -300.0);

  const std::vector<std::pair<std::string, json>> without_error = {
      {"not a participant", {{"status", "playing"}, {"video_time_ms", 10000}}},
      {"participant not playing", {{"status", "idle"}, {"video_time_ms", 10000}}},
      {"participant seeking", {{"status", "playing"}, {"video_time_ms", 10000}, {"seeking", true}}},
      {"participant without a position", {{"status", "playing"}}},
  };
  for (const auto& [what, message] : without_error) {
    const bool outside = what == "not a participant";
    report(outside ? outsider : q2, message);
    EXPECT_EQ(last_error(outside ? "q3" : "q2"), json(nullptr)) << what;
  }

  scheduler.stop();
  report(q1, {{"status", "playing"}, {"video_time_ms", 10200}});
  EXPECT_EQ(last_error("q1"), json(nullptr)) << "the program no longer runs";
}

TEST_F(SessionWatchTest, SessionCompletesWhenEveryParticipantFinished) {
  auto a = connect("a");
  auto b = connect("b");
  auto late = connect("late");
  start_session({"a", "b"});

  report(late, {{"status", "playing"}});
  report(late, {{"status", "idle"}});  // not a participant
  report(b, {{"status", "idle"}});     // never reported playing: not finished
  report(a, {{"status", "playing"}});
  report(a, {{"status", "idle"}});
  EXPECT_EQ(watch.waiting(), std::set<std::string>{"b"});
  EXPECT_EQ(scheduler.state(), SchedulerState::running);
  EXPECT_TRUE(events("complete").empty());

  pend_seek({"b", "other"});
  registry.on_close(b);
  EXPECT_EQ(scheduler.state(), SchedulerState::idle);
  EXPECT_EQ(events("complete"),
            (std::vector<json>{{{"event", "complete"}, {"clip", "Forest walk"}}}));
  EXPECT_EQ(event_log("clip_stopped").at(0)["clip"], "Forest walk");
  EXPECT_EQ(registry.eligible_snapshot(), std::nullopt);
  EXPECT_EQ(registry.session_id(), std::nullopt);
  // The pending seek heard of the lost participant.
  EXPECT_EQ(seeks.seek->snapshot()["headsets"], json({"b"}));
}

// With the film's length known, a participant that stops long before its end dropped out (its
// player crashed): the session waits for it to be brought back.  Near the end it is finishing.
TEST_F(SessionWatchTest, AStopLongBeforeTheKnownEndIsADropOut) {
  scheduler.load(write_clip({}), 120.0);
  auto a = connect("a");
  start_session({"a"});
  run_at(30.0);
  report(a, {{"status", "playing"}});
  report(a, {{"status", "idle"}});
  EXPECT_EQ(watch.waiting(), std::set<std::string>{"a"});
  EXPECT_EQ(scheduler.state(), SchedulerState::running);
  watch.rejoin("a");
  report(a, {{"status", "playing"}});
  run_at(112.0);
  report(a, {{"status", "idle"}});
  EXPECT_EQ(scheduler.state(), SchedulerState::idle);
  EXPECT_EQ(events("complete").size(), 1u);
}

TEST_F(SessionWatchTest, CompletionWaitsForTheWaitingRoomAndPendingSeeks) {
  auto a = connect("a");
  start_session({"a"});
  report(a, {{"status", "playing"}});
  scheduler.hold_waiting_room();
  report(a, {{"status", "idle"}});
  scheduler.release_waiting_room();
  pend_seek({"a"});
  report(a, {{"status", "idle"}});
  seeks.seek.reset();
  // A phase of a seek issued in this session holds the completion too; another seek's does not.
  seeks.issued = {"s-this"};
  report(a, {{"status", "idle"}, {"seek_id", "s-this"}, {"seek_phase", "started"}});
  EXPECT_EQ(scheduler.state(), SchedulerState::running);
  EXPECT_TRUE(events("complete").empty());
  report(a, {{"status", "idle"}, {"seek_id", "s-old"}, {"seek_phase", "started"}});
  EXPECT_EQ(scheduler.state(), SchedulerState::idle);
  EXPECT_EQ(events("complete").size(), 1u);
  // A later message of the finished session changes nothing.
  report(a, {{"status", "idle"}});
  EXPECT_EQ(events("complete").size(), 1u);
}

TEST_F(SessionWatchTest, SeekRepliesReachThePendingSeek) {
  auto a = connect("a");
  auto b = connect("b");
  // Without a pending seek a reply is dropped.
  report(a, {{"seek_ready", {{"seek_id", "seek-1"}}}});
  pend_seek({"a", "b"});
  report(a, {{"Seek_Ready", {{"seek_id", "seek-1"}}}});
  report(b, {{"seek_failed", "not an object"}});
  EXPECT_EQ(seeks.seek->snapshot()["ready"], json({"a"}));
  EXPECT_EQ(seeks.seek->snapshot()["waiting"], json({"b"}));
  report(b, {{"seek_failed", {{"seek_id", "seek-1"}, {"reason", "media_error"}}}});
  EXPECT_EQ(seeks.seek->snapshot()["failed"].at(0)["reason"], "media_error");
}

}  // namespace
}  // namespace olv::playback
