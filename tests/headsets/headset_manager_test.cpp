// The headset registry driven frame by frame through fake connections, with a settable clock:
// registration, status messages, id migration, participant broadcasts, the connection rules and
// what its listeners are told.
#include "headsets/headset_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string_view>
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

// Writes down what it is told, as "<name> <event> <headset>", into a log shared with other
// listeners; each call reads the registry back, which would deadlock under the registry's lock.
struct RecordingListener final : HeadsetListener {
  // Holds references only, so the registry and the shared log must outlive the listener.
  RecordingListener(std::string name, HeadsetManager& registry, std::vector<std::string>& log)
      : name(std::move(name)), registry(registry), log(log) {}

  // The results of status and label are discarded; only the fact that the calls return matters.
  void note(const std::string& event, const std::string& headset_id) {
    registry.status(headset_id);
    registry.label(headset_id);
    log.push_back(name + " " + event + " " + headset_id);
  }
  void on_seek_reply(const std::string& id, const json&) override { note("seek_reply", id); }
  void on_sync_report(const std::string& id, const json& payload) override {
    note("sync_report", id);
    // Stores the payload back from inside the callback; the test checks afterwards that the
    // record's sync equals it.
    registry.store_sync_report(id, payload);
  }
  void on_report(const std::string& id, const json&, double) override { note("report", id); }
  void on_disconnected(const std::string& id) override {
    note("disconnected", id);
    // By the time this runs the headset is already gone, so the command reaches nobody; the
    // listener test checks that no identify frame arrives.
    registry.send_command(id, {{"command", "identify"}});
  }
  void on_headset_id_migrated(const std::string& old_id, const std::string& new_id) override {
    note("migrated", old_id + "->" + new_id);
  }

  std::string name;
  HeadsetManager& registry;
  std::vector<std::string>& log;
};

// Wires the registry to a real configuration file and event log in a temporary folder, a fake
// loop, and a clock that reads `now`. Tests move time by changing `now` between messages.
class RegistryTest : public ::testing::Test {
 protected:
  // Registering the page with the dashboard routes the registry's dashboard events into the page's
  // frames, which events() reads.
  void SetUp() override { dashboard.on_open(page); }

  WsP connect(const std::string& headset_id) {
    // Connection ids count up from 1 and never reach the page's 999.
    return olv::test::open_headset(registry, next_id++, headset_id);
  }
  void report(const WsP& ws, const json& message) { olv::test::send_report(registry, ws, message); }
  std::vector<json> events(const std::string& name) { return page->named("event", name); }
  std::vector<json> seeks(const WsP& ws) { return ws->named("command", "seek"); }
  void seed_config(const std::string& text) {
    fs::create_directories(config_path.parent_path());
    std::ofstream(config_path) << text;
  }
  std::vector<json> event_log(const std::string& name) {
    return olv::test::read_events(tmp.path() / "logs", name);
  }
  test::TempDir tmp;
  fs::path config_path = tmp.path() / "config" / "headset_config.json";
  content::DocumentLocks locks;
  HeadsetConfigFile config{config_path, locks};
  test::FakeLoop loop;
  pages::DashboardManager dashboard{loop};
  core::EventLog event_records{tmp.path() / "logs", "0badcafe"};
  double now = 1'800'000'000.0;
  // The clock lambda reads `now` on every call, so a change to it takes effect at once.
  HeadsetManager registry{config, dashboard, event_records, [this] { return now; }};
  std::shared_ptr<FakeWs> page = std::make_shared<FakeWs>(999);
  std::uint64_t next_id = 1;
};

// old-1 and old-3 hold #1 and #3, so the new headsets get #2, #4 and #5. With no default_language,
// new headsets get EN.
TEST_F(RegistryTest, RegistrationNamesNewHeadsetsAndSendsConfig) {
  seed_config(R"({"headsets": {"old-1": {"label": "Headset #1", "language": "FR"},
                               "old-3": {"label": "Headset #3", "language": "EN"}}, "profiles": {}})");
  auto a = connect("new-a");
  auto b = connect("new-b");
  auto c = connect("new-c");
  auto known = connect("old-1");
  // The config frame must match byte for byte, key order included.
  EXPECT_EQ(*a->frames().at(0), R"({"command":"config","language":"EN","name":"Headset #2"})");
  EXPECT_EQ(b->json_frames().at(0)["name"], "Headset #4");
  EXPECT_EQ(c->json_frames().at(0)["name"], "Headset #5");
  EXPECT_EQ(*known->frames().at(0), R"({"command":"config","language":"FR","name":"Headset #1"})");

  // One connected event per registration, in order; the fourth belongs to old-1, which keeps its
  // saved label and language.
  auto connected = events("headset_connected");
  ASSERT_EQ(connected.size(), 4u);
  EXPECT_EQ(connected[3], (json{{"event", "headset_connected"},
                                {"headset", "old-1"},
                                {"label", "Headset #1"},
                                {"language", "FR"}}));
  EXPECT_EQ(registry.connected_ids(),
            (std::vector<std::string>{"new-a", "new-b", "new-c", "old-1"}));

  // The event log records the same four connections and marks only the ones newly saved as
  // new_device.
  auto records = event_log("headset_connected");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["device_id"], "new-a");
  EXPECT_EQ(records[0]["friendly_name"], "Headset #2");
  EXPECT_EQ(records[0]["new_device"], true);
  EXPECT_EQ(records[3]["new_device"], false);

  // A fresh record has connected_at and last_seen equal to the registration time, status idle, and
  // every unreported value null or empty.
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
                                 {"sync", nullptr},
                                 {"sync_error_ms", nullptr},
                                 {"show_part", nullptr},
                                 {"can_join", false}}));
}

// A close keeps the record with connected false and its last report. A new registration resets the
// reported values: caps disappears and battery goes back to null.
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

// Keys are matched regardless of case (Status, BATTERY, Caps), but the status text is kept as
// sent.
TEST_F(RegistryTest, StatusMessagesUpdateTheRecord) {
  auto ws = connect("q1");
  // Advancing 2 s shows last_seen following the message time.
  now += 2;
  // A headset time 1500 ms behind `now` gives a clock offset of 1500 ms. "Charging" maps to
  // charging true.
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

  // The status event carries caps and the seek fields. seek_latency_ms is null because it has not
  // been reported yet.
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
                          {"seek_latency_ms", nullptr},
                          {"sync_error_ms", nullptr},
                          {"show_part", nullptr},
                          {"can_join", false}}));

  // Seek telemetry without a status stays; a status without it clears it.
  report(ws, {{"seek_latency_ms", 12}});
  // The message just above had seek_latency_ms but no status, so seek_id s1 is kept.
  EXPECT_EQ(registry.status("q1")->reported["seek_id"], "s1");
  // A message with a status resets the seek telemetry to what that message carries: seek_id s2,
  // and no seek_phase.
  report(ws, {{"status", "idle"}, {"seek_id", "s2"}});
  rec = registry.status("q1").value();
  EXPECT_EQ(rec.reported["seek_id"], "s2");
  EXPECT_FALSE(rec.reported.contains("seek_phase"));

  // Values of the wrong type are ignored; the rest of the message applies.  The clock offset
  // stays as the last accepted reading left it, however much later the message arrives.
  now += 3.5;
  // caps as a string, the clock reading as text and status as a number are each dropped, while
  // battery 79 still applies.
  report(ws,
         {{"caps", "seek_v2"}, {"quest_system_time_ms", "soon"}, {"battery", 79}, {"status", 3}});
  rec = registry.status("q1").value();
  EXPECT_EQ(rec.reported["caps"], json({"seek_v2"}));
  EXPECT_EQ(rec.reported["status"], "idle");
  EXPECT_EQ(rec.reported["battery"], 79);
  EXPECT_NEAR(registry.clock_offset("q1").value(), 1500.0, 1e-3);
  // One headset_status event per message, none for unknown headsets.
  EXPECT_EQ(events("headset_status").size(), 4u);
  // Four events so far, one each for the four messages sent on q1. An unknown id gets neither an
  // event nor a record.
  registry.update_status("nobody", {{"battery", 1}});
  EXPECT_EQ(events("headset_status").size(), 4u);
  EXPECT_FALSE(registry.status("nobody"));
}

TEST_F(RegistryTest, InventoryEventsOnlyWhenSomethingChanged) {
  auto ws = connect("q1");
  const std::string clip = "0b9e3c9a-1111-4222-8333-444455556666";
  // One asset with an updated_at stamp; identical assets and stamp are what the next report
  // repeats.
  json inventory = {{"assets", {{{"clip_id", clip}, {"language", "en"}, {"size_bytes", 10}}}},
                    {"updated_at", "t1"}};
  report(ws, {{"inventory", inventory}});
  auto first = events("headset_inventory");
  ASSERT_EQ(first.size(), 1u);
  // The event gives the asset count and the report time. storage is null because no storage has
  // been reported.
  EXPECT_EQ(first[0], (json{{"event", "headset_inventory"},
                            {"headset", "q1"},
                            {"label", "Headset #1"},
                            {"asset_count", 1},
                            {"reported_at", now},
                            {"storage", nullptr}}));

  now += 1;
  report(ws, {{"inventory", inventory}});  // same assets and stamp
  EXPECT_EQ(events("headset_inventory").size(), 1u);
  // No event for identical content, yet the stored inventory takes the new report time.
  EXPECT_EQ(registry.status("q1")->inventory->reported_at, now);  // replaced all the same

  // A storage change alone produces an inventory event; repeating the same storage does not.
  report(ws, {{"storage", {{"total_bytes", 100}, {"free_bytes", 50}}}});
  ASSERT_EQ(events("headset_inventory").size(), 2u);
  EXPECT_EQ(events("headset_inventory")[1]["storage"]["free_bytes"], 50);
  report(ws, {{"storage", {{"total_bytes", 100}, {"free_bytes", 50}}}});
  EXPECT_EQ(events("headset_inventory").size(), 2u);

  // A new stamp on otherwise identical assets counts as a change.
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
  // Malformed parts of a report never end the connection.
  EXPECT_FALSE(ws->closed());
}

// The status answer is written as text with each inventory's text kept between reads; after
// every kind of change it must still be, byte for byte, the tree the records make.
TEST_F(RegistryTest, StatusTextIsTheTreeAfterEveryKindOfChange) {
  // The reference answer: the records' tree serialised fresh. status_text, built from kept texts,
  // must equal it after every step.
  const auto tree_text = [&] { return http::to_wire_json({{"headsets", registry.status_json()}}); };
  const std::string clip = "0b9e3c9a-1111-4222-8333-444455556666";
  // Builds an inventory with one asset whose stamp and size vary, so steps can repeat or change
  // it.
  const auto inventory = [&](const std::string& stamp, std::uint64_t size) {
    return json{{"assets", {{{"clip_id", clip}, {"language", "en"}, {"size_bytes", size}}}},
                {"updated_at", stamp}};
  };
  WsP q1, q2;
  struct Step {
    const char* change;
    std::function<void()> apply;
  };
  // The steps run in order and build on each other's state. Each one touches a different part of
  // the records.
  const std::vector<Step> steps = {
      {"no headset", [] {}},
      {"registration", [&] { q1 = connect("q1"); }},
      {"inventory report",
       [&] {
         report(q1, {{"inventory", inventory("t1", 10)}});
       }},
      {"same inventory again, later",
       [&] {
         now += 1;
         report(q1, {{"inventory", inventory("t1", 10)}});
       }},
      {"another inventory",
       [&] {
         report(q1, {{"inventory", inventory("t2", 20)}});
       }},
      {"storage report",
       [&] {
         report(q1, {{"storage", {{"total_bytes", 100}, {"free_bytes", 5}}}});
       }},
      {"status without reports",
       [&] {
         now += 1;
         report(q1, {{"battery", 12.5}, {"status", "playing"}});
       }},
      {"clock reading",
       [&] {
         report(q1, {{"quest_system_time_ms", now * 1000 - 40}});
       }},
      {"label and language",
       [&] { registry.set_label_and_language("q1", "Front \"row\" \xff", "FR"); }},
      {"second headset",
       [&] {
         q2 = connect("q2");
         report(q2, {{"inventory", inventory("t1", 10)}});
       }},
      {"disconnection", [&] { registry.on_close(q1); }},
      {"registration again drops the reports", [&] { q1 = connect("q1"); }},
      {"announced id",
       [&] {
         report(q2, {{"hostname", "quest-07"}, {"status", "idle"}});
       }},
      {"inventory under the new id",
       [&] {
         report(q2, {{"inventory", inventory("t3", 30)}});
       }},
  };
  // The text of the empty registry, so that every later step must produce different text.
  std::string before = registry.status_text();
  for (const auto& step : steps) {
    step.apply();
    const std::string text = registry.status_text();
    EXPECT_EQ(text, tree_text()) << step.change;
    // Only the first step changes nothing; every other step must change the answer.
    if (std::string_view(step.change) != "no headset") {
      EXPECT_NE(text, before) << step.change;
    }
    // Read again with nothing changed: the kept texts give the same answer.
    EXPECT_EQ(registry.status_text(), text) << step.change;
    before = text;
  }
}

// With no snapshot every connected headset is eligible. With a snapshot, only its members that are
// still connected are eligible, in registration order.
TEST_F(RegistryTest, ParticipantSnapshotDecidesWhoIsReached) {
  auto a = connect("a");
  auto b = connect("b");
  auto c = connect("c");
  const Command stop = {{"command", "stop"}};
  // Keeps the ids whose send succeeded, in the order the results list them.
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
  // b only got the first broadcast, a got both, and d got neither.
  EXPECT_EQ(b->named("command", "stop").size(), 1u);
  EXPECT_EQ(a->named("command", "stop").size(), 2u);
  EXPECT_TRUE(d->named("command", "stop").empty());
  // A plain broadcast ignores the snapshot.
  EXPECT_EQ(reached(registry.broadcast(stop)), (std::vector<std::string>{"a", "b", "c", "d"}));
  // One serialised frame is shared by every connection.
  EXPECT_EQ(a->frames().back().get(), d->frames().back().get());
  // Clearing the snapshot makes all four connected headsets eligible again.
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
  // Keys go out in the order given, and 0.0 and 1.0 keep their decimal point.
  EXPECT_TRUE(registry.send_command("a", identify));
  EXPECT_EQ(
      *a->frames().back(),
      R"({"command":"identify","filename":"","timecode":0.0,"projection":"180sbs","volume":1.0})");
  // An id that never connected fails, and so does one that has closed.
  EXPECT_FALSE(registry.send_command("b", identify));
  registry.on_close(a);
  EXPECT_FALSE(registry.send_command("a", identify));
  // The disconnected event carries the label the headset was known by.
  EXPECT_EQ(events("headset_disconnected").back(),
            (json{{"event", "headset_disconnected"}, {"headset", "a"}, {"label", "Headset #1"}}));
}

TEST_F(RegistryTest, ASecondConnectionReplacesTheFirst) {
  auto first = connect("dup");
  auto other = connect("other");
  // Same id again: the new connection takes over the existing entry without moving it in the
  // order.
  auto second = connect("dup");
  // The replaced entry keeps its place.
  EXPECT_EQ(registry.connected_ids(), (std::vector<std::string>{"dup", "other"}));
  EXPECT_FALSE(first->closed());  // not closed by the registry
  // Closing the replaced connection does not disconnect the id, since the second connection still
  // holds it.
  registry.on_close(first);
  EXPECT_TRUE(registry.is_connected("dup"));
  EXPECT_TRUE(registry.status("dup")->connected);
  EXPECT_TRUE(events("headset_disconnected").empty());
  // Cleared so that any frame seen afterwards must have come from the send below.
  first->clear();
  EXPECT_TRUE(registry.send_command("dup", {{"command", "identify"}}));
  EXPECT_TRUE(first->frames().empty());
  EXPECT_EQ(second->named("command", "identify").size(), 1u);
  // Messages of the stale connection no longer reach anything.
  report(first, {{"battery", 1}});
  // Closing the current connection removes the id and leaves the other headset in place.
  registry.on_close(second);
  EXPECT_FALSE(registry.is_connected("dup"));
  EXPECT_EQ(registry.connected_ids(), std::vector<std::string>{"other"});
}

TEST_F(RegistryTest, MalformedFramesEndOnlyThatConnection) {
  auto good = connect("good");
  // Unparsable text, a cut-off object and every non-object JSON root each close the connection.
  const std::vector<std::string> frames = {"not json", "[1,2]", "\"text\"",
                                           "17",       "null",  "{\"a\":"};
  for (const auto& frame : frames) {
    auto bad = connect("bad");
    registry.on_message(bad, std::string(frame));
    EXPECT_TRUE(bad->closed()) << frame;
    // Later frames of the failed connection are ignored until it has closed.
    registry.on_message(bad, json{{"battery", 5}}.dump());
    // The battery stays null, so the frame after the failure was ignored.
    EXPECT_EQ(registry.status("bad")->reported["battery"], nullptr) << frame;
    // The registry drops the id only once the transport reports the close.
    registry.on_close(bad);
    EXPECT_FALSE(registry.is_connected("bad")) << frame;
  }
  auto binary = connect("bin");
  // Any binary frame closes the connection.
  registry.on_binary(binary);
  EXPECT_TRUE(binary->closed());
  // A frame the transport refused (over the size limit) ends the connection the same way.
  auto huge = connect("huge");
  huge->set_close_error("message too big");
  registry.on_close(huge);
  EXPECT_FALSE(registry.is_connected("huge"));

  // The other connection is untouched and still accepted.
  EXPECT_FALSE(good->closed());
  report(good, {{"battery", 50}});
  EXPECT_EQ(registry.status("good")->reported["battery"], 50);
}

TEST_F(RegistryTest, AnnouncedIdMovesTheHeadset) {
  seed_config(R"({"headsets": {"quest-07": {"label": "Bar", "language": "DE"}}, "profiles": {}})");
  auto ws = connect("quest-tmp");
  // The temporary id first registers as a new headset and gets #1.
  ASSERT_EQ(ws->named("command", "config").at(0)["name"], "Headset #1");
  // The announced id takes over the saved entry for quest-07 (Bar, DE), and battery 61 from the
  // same message lands under the new id.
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
  // The saved file no longer has the temporary id's entry.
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
  // The configuration cannot be read, so the registration fails.
  seed_config("{broken");
  auto ws = connect("q1");
  // The connection is closed with no frame sent and no record made; the later close must still be
  // harmless.
  EXPECT_TRUE(ws->closed());
  EXPECT_TRUE(ws->frames().empty());
  EXPECT_FALSE(registry.status("q1"));
  registry.on_close(ws);
  EXPECT_FALSE(registry.is_connected("q1"));
}

TEST_F(RegistryTest, ReadersNeverSeeAHalfAppliedMessage) {
  auto ws = connect("q1");
  // Each message sets battery and current_time to the same value, so any reader that sees them
  // differ caught a message half-applied.
  report(ws, {{"battery", -1}, {"current_time", -1}});
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Checks both the single-record read and the full tree while the main thread keeps writing.
  std::thread reader([&] {
    while (!done) {
      auto rec = registry.status("q1");
      if (rec && rec->reported["battery"] != rec->reported["current_time"]) ++torn;
      auto all = registry.status_json();
      if (all["q1"]["battery"] != all["q1"]["current_time"]) ++torn;
    }
  });
  // 3000 messages give the reader many chances to catch a half-applied one.
  for (int i = 0; i < 3000; ++i) report(ws, {{"battery", i}, {"current_time", i}});
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(RegistryTest, ListenersAreToldInOrderWithoutTheLock) {
  // Two listeners share one log, so it shows the order across both.
  std::vector<std::string> told;
  RecordingListener first{"first", registry, told};
  RecordingListener second{"second", registry, told};
  registry.add_listener(first);
  registry.add_listener(second);
  auto ws = connect("tmp-id");

  // One message carrying an announced id, a seek reply and a sync report. The migration is told
  // first, then the seek reply, the sync report and finally the report as a whole, each to the
  // listeners in the order they were added.
  report(ws, {{"hostname", "q1"},
              {"status", "idle"},
              {"seek_ready", {{"seek_id", "s1"}}},
              {"sync", {{"state", "idle"}}}});
  EXPECT_EQ(told, (std::vector<std::string>{
                      "first migrated tmp-id->q1", "second migrated tmp-id->q1",
                      "first seek_reply q1", "second seek_reply q1", "first sync_report q1",
                      "second sync_report q1", "first report q1", "second report q1"}));
  // The sync report stored by the listener from inside its callback is kept.
  EXPECT_EQ(registry.status("q1")->sync, (json{{"state", "idle"}}));
  // The registry's own events follow: the status event after every listener has been told.
  EXPECT_EQ(events("headset_status").size(), 1u);

  // A message without a seek reply or sync report: only the report as a whole.
  told.clear();
  // seek_failed that is not an object produces no seek reply callback.
  report(ws, {{"seek_failed", "not an object"}, {"battery", 5}});
  EXPECT_EQ(told, (std::vector<std::string>{"first report q1", "second report q1"}));

  // A close is told before the registry's own event; the headset is gone by then.
  told.clear();
  // Both listeners are told, and the identify sent from inside on_disconnected reaches nothing.
  registry.on_close(ws);
  EXPECT_EQ(told, (std::vector<std::string>{"first disconnected q1", "second disconnected q1"}));
  EXPECT_TRUE(ws->named("command", "identify").empty());
  EXPECT_EQ(events("headset_disconnected").size(), 1u);
  // A stale connection's close tells nobody.
  told.clear();
  // The second connect("a") replaces a, so closing a is a stale close.
  auto a = connect("a");
  connect("a");
  registry.on_close(a);
  EXPECT_TRUE(told.empty());
}

}  // namespace
}  // namespace olv::headsets
