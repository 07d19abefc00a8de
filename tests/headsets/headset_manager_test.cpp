// The headset registry driven frame by frame through fake connections, with a settable clock and
// a fake scheduler: registration, status messages, id migration, drift correction, session
// completion, participant broadcasts and the connection rules.
#include "headsets/headset_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "headsets/headset_config_file.hpp"
#include "headsets/headset_fakes.hpp"
#include "pages/dashboard_manager.hpp"
#include "support/studio_process.hpp"

namespace olv::headsets {
namespace {

namespace fs = std::filesystem;
using test::FakeWs;
using WsP = std::shared_ptr<FakeWs>;

// A program scheduler and coordinated seek as the registry sees them.
struct FakePlayback {
  bool running = false;
  double elapsed = 0;
  bool waiting_room = false;
  int stops = 0;
  std::set<std::string> seek_participants;
  std::vector<std::pair<std::string, json>> seek_reports;
  std::vector<std::string> seek_disconnects;

  PlaybackHooks hooks() {
    PlaybackHooks h;
    h.scheduler_running = [this] { return running; };
    h.scheduler_elapsed_s = [this] { return elapsed; };
    h.loaded_clip_name = [] { return std::string("Forest walk"); };
    h.stop_scheduler = [this] {
      ++stops;
      running = false;
    };
    h.waiting_room_held = [this] { return waiting_room; };
    h.seek_on_report = [this](const std::string& id, const json& m) {
      seek_reports.emplace_back(id, m);
    };
    h.seek_on_disconnect = [this](const std::string& id) { seek_disconnects.push_back(id); };
    h.seek_suspends_drift = [this](const std::string& id, const json&) {
      return seek_participants.contains(id);
    };
    h.seek_suppresses_completion = [this](const std::string& id, const json&) {
      return seek_participants.contains(id);
    };
    return h;
  }
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dashboard.on_open(page);
    registry.set_playback_hooks(playback.hooks());
  }

  WsP connect(const std::string& headset_id) {
    auto ws = std::make_shared<FakeWs>(next_id++, headset_id);
    registry.on_open(ws);
    return ws;
  }
  void report(const WsP& ws, const json& message) { registry.on_message(ws, message.dump()); }
  std::vector<json> events(const std::string& name) { return page->named("event", name); }
  std::vector<json> seeks(const WsP& ws) { return ws->named("command", "seek"); }
  void seed_config(const std::string& text) {
    fs::create_directories(config_path.parent_path());
    std::ofstream(config_path) << text;
  }
  std::vector<json> event_log(const std::string& name) {
    std::vector<json> out;
    for (auto& e : fs::recursive_directory_iterator(tmp.path() / "logs")) {
      if (e.path().filename() != "events.jsonl") continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        auto j = json::parse(line);
        if (j["event"] == name) out.push_back(j);
      }
    }
    return out;
  }
  // Starts a play session with the given headsets, playing since `since_s` seconds ago.
  void start_session(const std::vector<std::string>& ids, double since_s = 10) {
    registry.begin_playback_eligibility(ids);
    for (const auto& id : ids) registry.mark_play_at_sent(id, now - since_s);
    registry.begin_play_session(ids);
    playback.running = true;
  }

  test::TempDir tmp;
  fs::path config_path = tmp.path() / "config" / "headset_config.json";
  content::DocumentLocks locks;
  HeadsetConfigFile config{config_path, tmp.path() / "config" / "catalogues.json", locks};
  test::FakeLoop loop;
  pages::DashboardManager dashboard{loop};
  core::EventLog event_records{tmp.path() / "logs", "0badcafe"};
  double now = 1'800'000'000.0;
  HeadsetManager registry{config, dashboard, event_records, [this] { return now; }};
  FakePlayback playback;
  std::shared_ptr<FakeWs> page = std::make_shared<FakeWs>(999);
  std::uint64_t next_id = 1;
};

TEST_F(RegistryTest, RegistrationNamesNewHeadsetsAndSendsConfig) {
  seed_config(R"({"headsets": {"old-1": {"label": "Headset #1", "language": "FR"},
                               "old-3": {"label": "Headset #3", "language": "EN"}}, "profiles": {}})");
  auto a = connect("new-a");
  auto b = connect("new-b");
  auto c = connect("new-c");
  auto known = connect("old-1");
  EXPECT_EQ(*a->frames().at(0), R"({"command":"config","language":"EN","name":"Headset #2"})");
  EXPECT_EQ(b->json_frames().at(0)["name"], "Headset #4");
  EXPECT_EQ(c->json_frames().at(0)["name"], "Headset #5");
  EXPECT_EQ(*known->frames().at(0), R"({"command":"config","language":"FR","name":"Headset #1"})");

  auto connected = events("headset_connected");
  ASSERT_EQ(connected.size(), 4u);
  EXPECT_EQ(connected[3], (json{{"event", "headset_connected"},
                                {"headset", "old-1"},
                                {"label", "Headset #1"},
                                {"language", "FR"}}));
  EXPECT_EQ(registry.connected_ids(),
            (std::vector<std::string>{"new-a", "new-b", "new-c", "old-1"}));

  auto records = event_log("headset_connected");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["device_id"], "new-a");
  EXPECT_EQ(records[0]["friendly_name"], "Headset #2");
  EXPECT_EQ(records[0]["new_device"], true);
  EXPECT_EQ(records[3]["new_device"], false);

  auto rec = registry.status("old-1").value();
  EXPECT_EQ(rec.to_json(), (json{{"connected", true},
                                 {"connected_at", now},
                                 {"last_seen", now},
                                 {"status", "idle"},
                                 {"battery", nullptr},
                                 {"current_time", 0},
                                 {"language", "FR"},
                                 {"label", "Headset #1"},
                                 {"clips_ready", json::array()},
                                 {"inventory", nullptr},
                                 {"storage", nullptr},
                                 {"charging", nullptr},
                                 {"sync", nullptr}}));
}

TEST_F(RegistryTest, ARegistrationStartsAFreshRecord) {
  auto ws = connect("q1");
  report(ws, {{"caps", {"seek_v2"}}, {"battery", 40}});
  registry.on_close(ws);
  EXPECT_FALSE(registry.status("q1")->connected);
  EXPECT_EQ(registry.status("q1")->reported["battery"], 40);
  connect("q1");
  auto rec = registry.status("q1").value();
  EXPECT_TRUE(rec.connected);
  EXPECT_FALSE(rec.reported.contains("caps"));
  EXPECT_EQ(rec.reported["battery"], nullptr);
}

TEST_F(RegistryTest, StatusMessagesUpdateTheRecord) {
  auto ws = connect("q1");
  now += 2;
  report(ws, {{"Status", "PLAYING"},
              {"BATTERY", 80},
              {"Caps", {"seek_v2"}},
              {"seek_id", "s1"},
              {"seek_phase", "ready"},
              {"charging", "Charging"},
              {"quest_system_time_ms", now * 1000 - 1500.0},
              {"unknown_field", 1}});
  auto rec = registry.status("q1").value();
  EXPECT_EQ(rec.reported["status"], "PLAYING");
  EXPECT_FALSE(rec.playing());  // only the exact text counts
  EXPECT_EQ(rec.reported["battery"], 80);
  EXPECT_EQ(rec.charging, true);
  EXPECT_EQ(rec.last_seen, now);
  EXPECT_FALSE(rec.reported.contains("unknown_field"));
  EXPECT_NEAR(registry.clock_offset("q1").value(), 1500.0, 1e-3);

  auto status = events("headset_status").back();
  EXPECT_EQ(status, (json{{"event", "headset_status"},
                          {"headset", "q1"},
                          {"label", "Headset #1"},
                          {"status", "PLAYING"},
                          {"battery", 80},
                          {"language", "EN"},
                          {"current_time", 0},
                          {"clips_ready", json::array()},
                          {"charging", true},
                          {"caps", {"seek_v2"}},
                          {"seek_id", "s1"},
                          {"seek_phase", "ready"},
                          {"seek_latency_ms", nullptr}}));

  // Seek telemetry without a status stays; a status without it clears it.
  report(ws, {{"seek_latency_ms", 12}});
  EXPECT_EQ(registry.status("q1")->reported["seek_id"], "s1");
  report(ws, {{"status", "idle"}, {"seek_id", "s2"}});
  rec = registry.status("q1").value();
  EXPECT_EQ(rec.reported["seek_id"], "s2");
  EXPECT_FALSE(rec.reported.contains("seek_phase"));

  // Values of the wrong type are ignored; the rest of the message applies.
  report(ws,
         {{"caps", "seek_v2"}, {"quest_system_time_ms", "soon"}, {"battery", 79}, {"status", 3}});
  rec = registry.status("q1").value();
  EXPECT_EQ(rec.reported["caps"], json({"seek_v2"}));
  EXPECT_EQ(rec.reported["status"], "idle");
  EXPECT_EQ(rec.reported["battery"], 79);
  EXPECT_NEAR(registry.clock_offset("q1").value(), 1500.0, 1e-3);
  // One headset_status event per message, none for unknown headsets.
  EXPECT_EQ(events("headset_status").size(), 4u);
  registry.update_status("nobody", {{"battery", 1}});
  EXPECT_EQ(events("headset_status").size(), 4u);
  EXPECT_FALSE(registry.status("nobody"));
}

TEST_F(RegistryTest, InventoryEventsOnlyWhenSomethingChanged) {
  auto ws = connect("q1");
  const std::string clip = "0b9e3c9a-1111-4222-8333-444455556666";
  json inventory = {{"assets", {{{"clip_id", clip}, {"language", "en"}, {"size_bytes", 10}}}},
                    {"updated_at", "t1"}};
  report(ws, {{"inventory", inventory}});
  auto first = events("headset_inventory");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (json{{"event", "headset_inventory"},
                            {"headset", "q1"},
                            {"label", "Headset #1"},
                            {"asset_count", 1},
                            {"reported_at", now},
                            {"storage", nullptr}}));

  now += 1;
  report(ws, {{"inventory", inventory}});  // same assets and stamp
  EXPECT_EQ(events("headset_inventory").size(), 1u);
  EXPECT_EQ(registry.status("q1")->inventory->reported_at, now);  // replaced all the same

  report(ws, {{"storage", {{"total_bytes", 100}, {"free_bytes", 50}}}});
  ASSERT_EQ(events("headset_inventory").size(), 2u);
  EXPECT_EQ(events("headset_inventory")[1]["storage"]["free_bytes"], 50);
  report(ws, {{"storage", {{"total_bytes", 100}, {"free_bytes", 50}}}});
  EXPECT_EQ(events("headset_inventory").size(), 2u);

  inventory["updated_at"] = "t2";
  report(ws, {{"inventory", inventory}});
  EXPECT_EQ(events("headset_inventory").size(), 3u);

  // A malformed report is ignored; the previous one stays and the rest of the message applies.
  report(ws, {{"inventory", {{"assets", "none"}}},
              {"storage", {{"total_bytes", 1}, {"free_bytes", 2}}},
              {"battery", 3}});
  auto rec = registry.status("q1").value();
  EXPECT_EQ(rec.inventory->updated_at, "t2");
  EXPECT_EQ(rec.storage->free_bytes, 50u);
  EXPECT_EQ(rec.reported["battery"], 3);
  EXPECT_EQ(events("headset_inventory").size(), 3u);
  EXPECT_FALSE(ws->closed());
}

TEST_F(RegistryTest, DriftCorrectionAtItsThresholds) {
  auto ws = connect("q1");
  registry.mark_play_at_sent("q1", now - 10);
  playback.running = true;
  playback.elapsed = 10.0;
  auto playing_at = [&](double video_ms, json extra = json::object()) {
    json m = {{"status", "playing"}, {"video_time_ms", video_ms}};
    m.update(extra);
    report(ws, m);
  };

  playing_at(10400);  // 0.4 s off: nothing
  EXPECT_TRUE(seeks(ws).empty());
  playing_at(10600);  // 0.6 s off: seek to the Studio position
  ASSERT_EQ(seeks(ws).size(), 1u);
  EXPECT_EQ(*ws->frames().back(), R"({"command":"seek","timecode":10.0})");
  now += 4.9;
  playing_at(10600);  // within the cool-down
  EXPECT_EQ(seeks(ws).size(), 1u);
  now += 0.2;
  playing_at(9300);
  EXPECT_EQ(seeks(ws).size(), 2u);

  // No seek while the player says it is seeking, a coordinated seek is pending, or the program is
  // not running, or within 4 s of the start command.
  now += 10;
  playing_at(20000, {{"seeking", true}});
  playback.seek_participants = {"q1"};
  playing_at(20000);
  playback.seek_participants.clear();
  playback.running = false;
  playing_at(20000);
  playback.running = true;
  registry.mark_play_at_sent("q1", now - 3.9);
  playing_at(20000);
  // Not playing, or no position: nothing either.
  registry.mark_play_at_sent("q1", now - 4.0);
  report(ws, {{"status", "paused"}, {"video_time_ms", 20000}});
  playing_at(0);
  EXPECT_EQ(seeks(ws).size(), 2u);
  playing_at(20000);
  EXPECT_EQ(seeks(ws).size(), 3u);
}

TEST_F(RegistryTest, SessionCompletesWhenEveryParticipantFinished) {
  auto a = connect("a");
  auto b = connect("b");
  auto late = connect("late");
  start_session({"a", "b"});

  report(late, {{"status", "playing"}});
  report(late, {{"status", "idle"}});  // not a participant
  report(b, {{"status", "idle"}});     // never reported playing: not finished
  report(a, {{"status", "playing"}});
  report(a, {{"status", "idle"}});
  EXPECT_EQ(registry.session_waiting(), std::set<std::string>{"b"});
  EXPECT_EQ(playback.stops, 0);
  EXPECT_TRUE(events("complete").empty());

  registry.on_close(b);
  EXPECT_EQ(playback.stops, 1);
  EXPECT_EQ(events("complete"),
            (std::vector<json>{{{"event", "complete"}, {"clip", "Forest walk"}}}));
  EXPECT_EQ(event_log("clip_stopped").at(0)["clip"], "Forest walk");
  EXPECT_EQ(registry.eligible_snapshot(), std::nullopt);
  EXPECT_EQ(registry.session_id(), std::nullopt);
  EXPECT_EQ(playback.seek_disconnects, std::vector<std::string>{"b"});
}

TEST_F(RegistryTest, CompletionWaitsForTheWaitingRoomAndPendingSeeks) {
  auto a = connect("a");
  start_session({"a"});
  report(a, {{"status", "playing"}});
  playback.waiting_room = true;
  report(a, {{"status", "idle"}});
  playback.waiting_room = false;
  playback.seek_participants = {"a"};
  report(a, {{"status", "idle"}});
  EXPECT_EQ(playback.stops, 0);
  playback.seek_participants.clear();
  report(a, {{"status", "idle"}});
  EXPECT_EQ(playback.stops, 1);
  EXPECT_EQ(events("complete").size(), 1u);
  // A later message of the finished session changes nothing.
  report(a, {{"status", "idle"}});
  EXPECT_EQ(events("complete").size(), 1u);
}

TEST_F(RegistryTest, SeekReportsAreHandedOver) {
  auto a = connect("a");
  report(a, {{"Seek_Ready", {{"seek_id", "s1"}}}});
  report(a, {{"seek_failed", "not an object"}});
  report(a, {{"seek_failed", {{"seek_id", "s1"}, {"reason", "media_error"}}}});
  ASSERT_EQ(playback.seek_reports.size(), 2u);
  EXPECT_EQ(playback.seek_reports[0].second["seek_ready"]["seek_id"], "s1");
  EXPECT_EQ(playback.seek_reports[1].second["seek_failed"]["reason"], "media_error");
}

TEST_F(RegistryTest, ParticipantSnapshotDecidesWhoIsReached) {
  auto a = connect("a");
  auto b = connect("b");
  auto c = connect("c");
  const Command stop = {{"command", "stop"}};
  auto reached = [&](const SendResults& r) {
    std::vector<std::string> ids;
    for (auto& [id, ok] : r)
      if (ok) ids.push_back(id);
    return ids;
  };
  // No snapshot: everybody connected.
  EXPECT_EQ(reached(registry.broadcast_to_eligible(stop)),
            (std::vector<std::string>{"a", "b", "c"}));
  // An empty snapshot: nobody.
  registry.begin_playback_eligibility({});
  EXPECT_TRUE(registry.broadcast_to_eligible(stop).empty());
  EXPECT_TRUE(registry.eligible_recipient_ids().empty());
  // Members that are connected, in registration order; a late joiner is not one of them.
  registry.begin_playback_eligibility({"c", "a", "gone"});
  auto d = connect("d");
  EXPECT_EQ(registry.eligible_recipient_ids(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(reached(registry.broadcast_to_eligible(stop)), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(b->named("command", "stop").size(), 1u);
  EXPECT_EQ(a->named("command", "stop").size(), 2u);
  EXPECT_TRUE(d->named("command", "stop").empty());
  // A plain broadcast ignores the snapshot.
  EXPECT_EQ(reached(registry.broadcast(stop)), (std::vector<std::string>{"a", "b", "c", "d"}));
  // One serialised frame is shared by every connection.
  EXPECT_EQ(a->frames().back().get(), d->frames().back().get());
  registry.clear_playback_eligibility();
  EXPECT_EQ(registry.eligible_recipient_ids().size(), 4u);
}

TEST_F(RegistryTest, SendCommandReachesOnlyAConnectedHeadset) {
  auto a = connect("a");
  Command identify = {{"command", "identify"},
                      {"filename", ""},
                      {"timecode", 0.0},
                      {"projection", "180sbs"},
                      {"volume", 1.0}};
  EXPECT_TRUE(registry.send_command("a", identify));
  EXPECT_EQ(
      *a->frames().back(),
      R"({"command":"identify","filename":"","timecode":0.0,"projection":"180sbs","volume":1.0})");
  EXPECT_FALSE(registry.send_command("b", identify));
  registry.on_close(a);
  EXPECT_FALSE(registry.send_command("a", identify));
  EXPECT_EQ(events("headset_disconnected").back(),
            (json{{"event", "headset_disconnected"}, {"headset", "a"}, {"label", "Headset #1"}}));
}

TEST_F(RegistryTest, ASecondConnectionReplacesTheFirst) {
  auto first = connect("dup");
  auto other = connect("other");
  auto second = connect("dup");
  // The replaced entry keeps its place.
  EXPECT_EQ(registry.connected_ids(), (std::vector<std::string>{"dup", "other"}));
  EXPECT_FALSE(first->closed());  // not closed by the registry
  registry.on_close(first);
  EXPECT_TRUE(registry.is_connected("dup"));
  EXPECT_TRUE(registry.status("dup")->connected);
  EXPECT_TRUE(events("headset_disconnected").empty());
  first->clear();
  EXPECT_TRUE(registry.send_command("dup", {{"command", "identify"}}));
  EXPECT_TRUE(first->frames().empty());
  EXPECT_EQ(second->named("command", "identify").size(), 1u);
  // Messages of the stale connection no longer reach anything.
  report(first, {{"battery", 1}});
  registry.on_close(second);
  EXPECT_FALSE(registry.is_connected("dup"));
  EXPECT_EQ(registry.connected_ids(), std::vector<std::string>{"other"});
}

TEST_F(RegistryTest, MalformedFramesEndOnlyThatConnection) {
  auto good = connect("good");
  const std::vector<std::string> frames = {"not json", "[1,2]", "\"text\"",
                                           "17",       "null",  "{\"a\":"};
  for (const auto& frame : frames) {
    auto bad = connect("bad");
    registry.on_message(bad, std::string(frame));
    EXPECT_TRUE(bad->closed()) << frame;
    // Later frames of the failed connection are ignored until it has closed.
    registry.on_message(bad, json{{"battery", 5}}.dump());
    EXPECT_EQ(registry.status("bad")->reported["battery"], nullptr) << frame;
    registry.on_close(bad);
    EXPECT_FALSE(registry.is_connected("bad")) << frame;
  }
  auto binary = connect("bin");
  registry.on_binary(binary);
  EXPECT_TRUE(binary->closed());
  // A frame the transport refused (over the size limit) ends the connection the same way.
  auto huge = connect("huge");
  huge->set_close_error("message too big");
  registry.on_close(huge);
  EXPECT_FALSE(registry.is_connected("huge"));

  EXPECT_FALSE(good->closed());
  report(good, {{"battery", 50}});
  EXPECT_EQ(registry.status("good")->reported["battery"], 50);
}

TEST_F(RegistryTest, AnnouncedIdMovesTheHeadset) {
  seed_config(R"({"headsets": {"quest-07": {"label": "Bar", "language": "DE"}}, "profiles": {}})");
  auto ws = connect("quest-tmp");
  ASSERT_EQ(ws->named("command", "config").at(0)["name"], "Headset #1");
  report(ws, {{"HOSTNAME", "quest-07"}, {"battery", 61}});
  EXPECT_EQ(registry.connected_ids(), std::vector<std::string>{"quest-07"});
  EXPECT_FALSE(registry.status("quest-tmp"));
  auto rec = registry.status("quest-07").value();
  EXPECT_EQ(rec.label, "Bar");
  EXPECT_EQ(rec.language(), "DE");
  EXPECT_EQ(rec.reported["battery"], 61);
  EXPECT_EQ(events("headset_connected").back(), (json{{"event", "headset_connected"},
                                                      {"headset", "quest-07"},
                                                      {"label", "Bar"},
                                                      {"language", "DE"}}));
  EXPECT_EQ(ws->named("command", "config").size(), 1u);  // no second config
  auto saved = json::parse(test::read_file(config_path));
  EXPECT_FALSE(saved["headsets"].contains("quest-tmp"));

  // The connection now speaks for the new id; hostname wins over HOSTNAME, an empty one is none.
  report(ws, {{"hostname", ""}, {"battery", 62}});
  EXPECT_EQ(registry.status("quest-07")->reported["battery"], 62);
  EXPECT_TRUE(registry.send_command("quest-07", {{"command", "identify"}}));
  registry.on_close(ws);
  EXPECT_FALSE(registry.is_connected("quest-07"));
  EXPECT_EQ(events("headset_disconnected").back()["headset"], "quest-07");
}

TEST_F(RegistryTest, BrokenConfigurationRefusesTheRegistration) {
  seed_config("{broken");
  auto ws = connect("q1");
  EXPECT_TRUE(ws->closed());
  EXPECT_TRUE(ws->frames().empty());
  EXPECT_FALSE(registry.status("q1"));
  registry.on_close(ws);
  EXPECT_FALSE(registry.is_connected("q1"));
}

TEST_F(RegistryTest, SyncReportsGoToTheCoordinator) {
  int dispatches = 0;
  std::vector<json> applied;
  SyncJobUpdate next;
  SyncHooks hooks;
  hooks.parse_sync_report = [](const json& p) {
    if (!p.is_object() || !p.contains("state"))
      throw content::MalformedDataError("sync report 'state' is required");
    return p;
  };
  hooks.apply_sync_report = [&](const std::string&, const json& r) -> std::optional<SyncJobUpdate> {
    applied.push_back(r);
    if (r["state"] == "unknown_job") return std::nullopt;
    return next;
  };
  hooks.dispatch = [&] { ++dispatches; };
  registry.set_sync_hooks(hooks);
  auto ws = connect("q1");

  report(ws, {{"sync", {{"bad", 1}}}});
  EXPECT_TRUE(applied.empty());
  report(ws, {{"sync", {{"state", "unknown_job"}}}});
  EXPECT_EQ(applied.size(), 1u);
  EXPECT_TRUE(events("headset_sync").empty());
  EXPECT_EQ(registry.status("q1")->sync["state"], "unknown_job");

  next = {"run-1", "sync-1", "downloading", false, std::nullopt, 2, 100, {{"percent", 50}}};
  report(ws, {{"sync", {{"state", "downloading"}}}});
  EXPECT_EQ(dispatches, 0);
  EXPECT_EQ(events("headset_sync").back(), (json{{"event", "headset_sync"},
                                                 {"headset", "q1"},
                                                 {"label", "Headset #1"},
                                                 {"run_id", "run-1"},
                                                 {"sync_id", "sync-1"},
                                                 {"state", "downloading"},
                                                 {"progress", {{"percent", 50}}}}));
  next = {"run-1", "sync-1", "failed", true, "disk full", 2, 100, {{"percent", 60}}};
  report(ws, {{"sync", {{"state", "failed"}}}});
  EXPECT_EQ(dispatches, 1);
  auto record = event_log("sync_failed").at(0);
  EXPECT_EQ(record["error"], "disk full");
  EXPECT_EQ(record["assets"], 2);
  EXPECT_EQ(record["bytes"], 100);
  EXPECT_EQ(events("headset_sync").size(), 2u);
}

TEST_F(RegistryTest, ReadersNeverSeeAHalfAppliedMessage) {
  auto ws = connect("q1");
  report(ws, {{"battery", -1}, {"current_time", -1}});
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      auto rec = registry.status("q1");
      if (rec && rec->reported["battery"] != rec->reported["current_time"]) ++torn;
      auto all = registry.status_json();
      if (all["q1"]["battery"] != all["q1"]["current_time"]) ++torn;
    }
  });
  for (int i = 0; i < 3000; ++i) report(ws, {{"battery", i}, {"current_time", i}});
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace olv::headsets
