// The real Studio binary with the simulated headset fleet and test WebSocket clients: naming and
// listing, id migration with catalogue assignments, malformed frames, a second connection under
// one id, broadcast to a hundred headsets, dashboard pages that die or stop reading, the log
// request at shutdown and reconnection after a restart.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "support/sim_fleet.hpp"
#include "support/studio_process.hpp"
#include "support/ws_client.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

class HeadsetsE2E : public ::testing::Test {
 protected:
  json headsets(const StudioProcess& studio) {
    auto r = http_get(studio.url("/headsets/status"));
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body)["headsets"];
  }
  int connected(const StudioProcess& studio) {
    auto r = http_get(studio.url("/health"));
    return r.status == 200 ? json::parse(r.body)["headsets_connected"].get<int>() : -1;
  }
  std::string base_url(const StudioProcess& studio) { return studio.url(""); }
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  TempDir tmp;
};

TEST_F(HeadsetsE2E, FleetIsNamedListedAndReportsItsClockAndStorage) {
  StudioProcess studio(tmp.path());
  write(studio.data_dir() / "config" / "headset_config.json",
        R"({"headsets": {"x1": {"label": "Headset #1", "language": "FR"},
                         "x3": {"label": "Headset #3", "language": "EN"}}, "profiles": {}})");
  const std::string clip = "0b9e3c9a-1111-4222-8333-444455556666";
  write(tmp.path() / "storage" / "sim-02" / clip / "DE.mp4", "media bytes");

  SimFleet fleet(tmp.path(), base_url(studio),
                 {"--count", "3", "--report-ms", "200", "--clock-offset-ms", "1500,-2500",
                  "--storage", (tmp.path() / "storage").string()});
  ASSERT_TRUE(eventually([&] { return connected(studio) == 3; })) << studio.server_log();

  std::set<std::string> labels;
  json all;
  ASSERT_TRUE(eventually([&] {
    all = headsets(studio);
    return all.size() == 3 && all["sim-02"]["inventory"].is_object() &&
           all["sim-03"].contains("quest_system_time_ms");
  }));
  for (auto& [id, rec] : all.items()) {
    labels.insert(rec["label"].get<std::string>());
    EXPECT_EQ(rec["connected"], true);
    EXPECT_EQ(rec["caps"], json({"seek_v2"}));
    // Each simulated headset was configured with the name the Studio gave it.
    ASSERT_TRUE(eventually([&] {
      for (auto& c : fleet.commands("config"))
        if (c["headset"] == id && c["command"]["name"] == rec["label"] &&
            c["command"]["language"] == "EN")
          return true;
      return false;
    })) << id;
  }
  EXPECT_EQ(labels, (std::set<std::string>{"Headset #2", "Headset #4", "Headset #5"}));

  // Studio clock minus headset clock, as measured from the reports.
  auto offset = [&](const std::string& id) {
    return all[id]["last_seen"].get<double>() * 1000 -
           all[id]["quest_system_time_ms"].get<double>();
  };
  EXPECT_NEAR(offset("sim-01"), -1500, 250);
  EXPECT_NEAR(offset("sim-02"), 2500, 250);
  EXPECT_NEAR(offset("sim-03"), -1500, 250);

  auto assets = all["sim-02"]["inventory"]["assets"];
  ASSERT_TRUE(assets.contains(clip + "/DE")) << assets.dump();
  EXPECT_EQ(assets[clip + "/DE"]["size_bytes"], 11);
  EXPECT_EQ(assets[clip + "/DE"]["sha256"].get<std::string>().size(), 64u);
  EXPECT_TRUE(all["sim-02"]["storage"]["free_bytes"].is_number());
  EXPECT_EQ(all["sim-01"]["inventory"]["assets"], json::object());

  auto log = studio.server_log();
  EXPECT_EQ(count_of(log, "| NEW device"), 3u);
  EXPECT_NE(log.find("New headset registered: sim-0"), std::string::npos);
}

TEST_F(HeadsetsE2E, AnnouncedIdTakesOverNameConfigurationAndAssignments) {
  StudioProcess studio(tmp.path());
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  write(studio.data_dir() / "config" / "catalogues.json",
        json{{"schema_version", 1},
             {"catalogues",
              {{a, {{"name", "Alpha"}, {"clips", json::object()}}},
               {b, {{"name", "Beta"}, {"clips", json::object()}}}}},
             {"assignments", {{"tmp-01", {b}}, {"quest-07", {a}}}},
             {"cleanup_intents", {{"tmp-01", {{{"clip_id", "c1"}, {"language", "EN"}}}}}}}
            .dump());
  WsClient page(studio.port(), "/ws/dashboard");

  SimFleet fleet(tmp.path(), base_url(studio),
                 {"--id-prefix", "tmp", "--count", "1", "--hostname", "quest-07"});
  auto moved = page.next_matching(
      [](const json& e) { return e["event"] == "headset_connected" && e["headset"] == "quest-07"; },
      15s);
  ASSERT_TRUE(moved) << studio.server_log();
  EXPECT_EQ((*moved)["label"], "Headset #1");

  ASSERT_TRUE(eventually([&] { return headsets(studio).contains("quest-07"); }));
  auto all = headsets(studio);
  EXPECT_FALSE(all.contains("tmp-01"));
  EXPECT_EQ(all["quest-07"]["connected"], true);
  EXPECT_EQ(all["quest-07"]["label"], "Headset #1");

  auto config = json::parse(read_file(studio.data_dir() / "config" / "headset_config.json"));
  EXPECT_EQ(config["headsets"],
            (json{{"quest-07", {{"label", "Headset #1"}, {"language", "EN"}}}}));
  auto store = json::parse(read_file(studio.data_dir() / "config" / "catalogues.json"));
  EXPECT_EQ(store["assignments"], (json{{"quest-07", {a, b}}}));
  EXPECT_EQ(store["cleanup_intents"],
            (json{{"quest-07", {{{"clip_id", "c1"}, {"language", "EN"}}}}}));
  EXPECT_NE(studio.server_log().find("Catalogue assignments migrated: tmp-01 → quest-07"),
            std::string::npos);

  // Commands now reach it under its own id.
  auto r = http_post(studio.url("/headset/command"),
                     R"({"command": "identify", "headset_id": "quest-07"})");
  EXPECT_EQ(json::parse(r.body), (json{{"ok", true}}));
  EXPECT_TRUE(eventually([&] { return !fleet.commands("identify").empty(); }));
  EXPECT_EQ(fleet.commands("identify").at(0)["headset"], "quest-07");
}

TEST_F(HeadsetsE2E, MalformedFramesEndOnlyTheirConnection) {
  StudioProcess studio(tmp.path());
  WsClient good(studio.port(), "/ws/headset/good-01");
  ASSERT_TRUE(good.next());  // config

  struct Case {
    const char* what;
    std::function<void(WsClient&)> send;
  };
  const std::vector<Case> cases = {
      {"binary frame", [](WsClient& c) { c.send_binary(R"({"status":"idle"})"); }},
      {"not JSON", [](WsClient& c) { c.send_text("status: idle"); }},
      {"JSON array", [](WsClient& c) { c.send_text("[1, 2]"); }},
      {"JSON text of no object", [](WsClient& c) { c.send_text(R"("hello")"); }},
      {"over the frame limit",
       [](WsClient& c) { c.send_text(R"({"pad":")" + std::string(5u << 20, 'x') + R"("})"); }},
  };
  for (const auto& c : cases) {
    WsClient bad(studio.port(), "/ws/headset/bad-01");
    ASSERT_TRUE(bad.next()) << c.what;
    c.send(bad);
    EXPECT_TRUE(bad.wait_closed(5s)) << c.what;
  }
  EXPECT_TRUE(eventually([&] {
    return count_of(studio.server_log(), "Headset bad-01 error: ") == cases.size();
  })) << studio.server_log();

  // A known field of the wrong type is ignored; the connection stays.
  WsClient odd(studio.port(), "/ws/headset/odd-01");
  ASSERT_TRUE(odd.next());
  odd.send_json({{"inventory", "everything"}, {"battery", 7}});
  EXPECT_FALSE(odd.wait_closed(1s));
  EXPECT_EQ(headsets(studio)["odd-01"]["battery"], 7);
  EXPECT_NE(
      studio.server_log().find(
          "Ignoring malformed inventory report from odd-01: inventory report must be an object"),
      std::string::npos);

  // The good headset was never disturbed.
  good.send_json({{"battery", 42}});
  EXPECT_TRUE(eventually([&] { return headsets(studio)["good-01"]["battery"] == 42; }));
  auto r = http_post(studio.url("/headset/command"),
                     R"({"command": "identify", "headset_id": "good-01"})");
  EXPECT_EQ(json::parse(r.body)["ok"], true);
  EXPECT_TRUE(good.next_matching([](const json& c) { return c["command"] == "identify"; }));
  EXPECT_EQ(headsets(studio)["bad-01"]["connected"], false);
  EXPECT_EQ(connected(studio), 2);
}

TEST_F(HeadsetsE2E, SecondConnectionUnderOneIdReplacesTheFirst) {
  StudioProcess studio(tmp.path());
  WsClient first(studio.port(), "/ws/headset/dup-01");
  ASSERT_TRUE(first.next());
  WsClient second(studio.port(), "/ws/headset/dup-01");
  ASSERT_TRUE(second.next());
  first.close();
  EXPECT_TRUE(first.wait_closed());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(headsets(studio)["dup-01"]["connected"], true);
  EXPECT_EQ(connected(studio), 1);
  auto r = http_post(studio.url("/headset/command"),
                     R"({"command": "identify", "headset_id": "dup-01"})");
  EXPECT_EQ(json::parse(r.body)["ok"], true);
  EXPECT_TRUE(second.next_matching([](const json& c) { return c["command"] == "identify"; }));
  EXPECT_EQ(studio.server_log().find("Headset disconnected"), std::string::npos);
}

TEST_F(HeadsetsE2E, CommandEndpointAnswersPerHeadsetAndRefusesBadBodies) {
  StudioProcess studio(tmp.path());
  auto r = http_post(studio.url("/headset/command"),
                     R"({"command": "identify", "headset_id": "nobody"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), (json{{"ok", false}}));
  r = http_post(studio.url("/headset/command"), R"({"command": "identify"})");
  EXPECT_EQ(json::parse(r.body), (json{{"ok", true}, {"results", json::object()}}));
  for (std::string body :
       {R"({})", R"({"command": 5})", R"({"command": "x", "volume": "loud"})", "not json"}) {
    r = http_post(studio.url("/headset/command"), body);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_TRUE(json::parse(r.body)["detail"].is_array()) << body;
  }
}

TEST_F(HeadsetsE2E, BroadcastReachesAHundredSimulatedHeadsets) {
  StudioProcess studio(tmp.path());
  SimFleet fleet(tmp.path(), base_url(studio), {"--count", "100", "--report-ms", "1000"});
  ASSERT_TRUE(eventually([&] { return connected(studio) == 100; }, 60s)) << connected(studio);

  auto r = http_post(studio.url("/headset/command"), R"({"command": "identify", "timecode": 2.5})");
  ASSERT_EQ(r.status, 200);
  auto answer = json::parse(r.body);
  EXPECT_EQ(answer["ok"], true);
  ASSERT_EQ(answer["results"].size(), 100u);
  for (auto& [id, ok] : answer["results"].items()) EXPECT_EQ(ok, true) << id;

  ASSERT_TRUE(eventually([&] { return fleet.commands("identify").size() == 100; }, 20s))
      << fleet.commands("identify").size();
  std::set<std::string> reached;
  for (auto& e : fleet.commands("identify")) {
    reached.insert(e["headset"].get<std::string>());
    EXPECT_EQ(e["command"], (json{{"command", "identify"},
                                  {"filename", ""},
                                  {"timecode", 2.5},
                                  {"projection", "180sbs"},
                                  {"volume", 1.0}}));
  }
  EXPECT_EQ(reached.size(), 100u);
}

TEST_F(HeadsetsE2E, DeadAndStalledPagesDoNotHoldUpTheOthers) {
  StudioProcess studio(tmp.path());
  WsClient live(studio.port(), "/ws/dashboard");
  WsClient dead(studio.port(), "/ws/dashboard");
  WsClient stalled(studio.port(), "/ws/dashboard", /*read=*/false);
  dead.drop();

  // Pages that talk are ignored, not disconnected.
  live.send_text("hello");
  SimFleet fleet(tmp.path(), base_url(studio), {"--count", "40", "--report-ms", "100"});
  EXPECT_TRUE(
      live.next_matching([](const json& e) { return e["event"] == "headset_connected"; }, 15s));
  // One headset's large reports, paced as a page can take them, pass the stalled page's cap: it
  // is dropped; the dead one went at once.
  WsClient chatty(studio.port(), "/ws/headset/chatty-01");
  const std::string pad(12 << 10, 's');
  const auto pages_dropped = [&] {
    return count_of(studio.server_log(), "Dashboard client disconnected");
  };
  for (int burst = 0; burst < 400 && pages_dropped() < 2; ++burst) {
    for (int i = 0; i < 10; ++i) chatty.send_json({{"status", pad + std::to_string(i)}});
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(eventually(
      [&] { return count_of(studio.server_log(), "Dashboard client disconnected") == 2; }, 30s))
      << studio.server_log();
  // The live page still receives the reports as they come.
  std::set<std::string> reporting;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (reporting.size() < 41 && std::chrono::steady_clock::now() < deadline) {
    auto e = live.next_matching([](const json& e) { return e["event"] == "headset_status"; }, 2s);
    if (e) reporting.insert((*e)["headset"].get<std::string>());
  }
  EXPECT_EQ(reporting.size(), 41u);
  EXPECT_EQ(connected(studio), 41);
  EXPECT_EQ(count_of(studio.server_log(), "Dashboard client connected"), 3u);
}

// Frames are capped in bytes as well as in number: a page that stopped reading cannot make the
// Studio hold a headset's large reports without bound.
TEST_F(HeadsetsE2E, AStalledPageIsDroppedByTheBytesItHoldsUp) {
  StudioProcess studio(tmp.path());
  WsClient stalled(studio.port(), "/ws/dashboard", /*read=*/false);
  WsClient headset(studio.port(), "/ws/headset/big-01");
  const std::string big(12 << 10, 's');
  for (int i = 0; i < 1500; ++i) headset.send_json({{"status", big + std::to_string(i)}});
  EXPECT_TRUE(eventually(
      [&] { return count_of(studio.server_log(), "Dashboard client disconnected") == 1; }, 20s))
      << "1500 frames stay under the frame cap, 18 MB do not stay under the byte cap";
  // A field larger than a page should ever be sent is not relayed at all.
  headset.send_json({{"status", std::string(64 << 10, 'x')}, {"battery", 55}});
  EXPECT_TRUE(eventually([&] {
    const json s = json::parse(http_get(studio.url("/headsets/status")).body);
    return s["headsets"]["big-01"]["battery"] == 55;
  }));
  const json s = json::parse(http_get(studio.url("/headsets/status")).body);
  EXPECT_EQ(s["headsets"]["big-01"]["status"], big + "1499");
}

// A headset that drops off the network keeps its socket open as far as the Studio can tell; the
// keep-alive finds it.  The healthy headset reports less often than the keep-alive window, so
// only its pongs keep it connected.
TEST_F(HeadsetsE2E, SilentHeadsetIsDisconnectedByTheKeepAliveAndAHealthyOneStays) {
  StudioProcess studio(tmp.path(), {.env = {{"OLVANTA_WS_KEEPALIVE_MS", "1000"}}});
  WsClient page(studio.port(), "/ws/dashboard");
  SimFleet healthy(tmp.path(), base_url(studio),
                   {"--id-prefix", "ok", "--count", "1", "--report-ms", "5000"});
  SimFleet silent(tmp.path(), base_url(studio),
                  {"--id-prefix", "mute", "--count", "1", "--unresponsive-after-ms", "2000"});
  ASSERT_TRUE(eventually([&] { return connected(studio) == 2; })) << studio.server_log();

  ASSERT_TRUE(eventually([&] { return !silent.events("unresponsive").empty(); }, 15s));
  const auto fell_silent = std::chrono::steady_clock::now();
  auto gone =
      page.next_matching([](const json& e) { return e["event"] == "headset_disconnected"; }, 30s);
  ASSERT_TRUE(gone) << studio.server_log();
  // Two keep-alive intervals, with room for a loaded machine; without the keep-alive the socket
  // would stay "connected" for minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - fell_silent, 15s);
  EXPECT_EQ((*gone)["headset"], "mute-01");

  const json all = headsets(studio);
  EXPECT_EQ(all["mute-01"]["connected"], false);
  EXPECT_EQ(all["ok-01"]["connected"], true);
  const std::string log = studio.server_log();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(Headset disconnected: '[^']*' \(mute-01\))")))
      << log;
  EXPECT_NE(log.find("Headset mute-01 error: no answer to the keep-alive ping"), std::string::npos);

  // The healthy headset outlives several more windows without a report in each.
  EXPECT_FALSE(
      page.next_matching([](const json& e) { return e["event"] == "headset_disconnected"; }, 4s));
  EXPECT_EQ(headsets(studio)["ok-01"]["connected"], true);
  EXPECT_TRUE(healthy.events("disconnected").empty());
}

// Reports held up at random on a busy network: the offset the Studio starts the headsets with is
// taken from the least delayed of the recent reports, so it stays within a few ms of the truth
// where the latest report alone would be off by up to the whole delay.
TEST_F(HeadsetsE2E, ClockOffsetStaysTrueWhenReportsAreHeldUp) {
  StudioProcess studio(tmp.path());
  SimFleet fleet(tmp.path(), base_url(studio),
                 {"--count", "2", "--report-ms", "100", "--report-jitter-ms", "0-40",
                  "--clock-offset-ms", "1500,-2500"});
  ASSERT_TRUE(eventually([&] { return connected(studio) == 2; })) << studio.server_log();
  // Time for a full window of reports.
  std::this_thread::sleep_for(4s);
  const std::map<std::string, double> truth = {{"sim-01", -1500.0}, {"sim-02", 2500.0}};
  for (int poll = 0; poll < 5; ++poll) {
    const json all = headsets(studio);
    for (const auto& [id, offset] : truth) {
      ASSERT_TRUE(all[id]["clock_offset_ms"].is_number()) << all[id].dump();
      const double measured = all[id]["clock_offset_ms"].get<double>();
      // A report can arrive late, never early: the estimate is never below the truth.
      EXPECT_GE(measured, offset - 1.0) << id;
      EXPECT_LE(measured, offset + 12.0) << id;
    }
    std::this_thread::sleep_for(300ms);
  }
}

TEST_F(HeadsetsE2E, ShutdownAsksEveryHeadsetForItsLog) {
  StudioProcess studio(tmp.path());
  SimFleet fleet(tmp.path(), base_url(studio), {"--count", "3"});
  ASSERT_TRUE(eventually([&] { return connected(studio) == 3; }));
  auto r = http_post(studio.url("/shutdown"));
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(eventually([&] { return fleet.commands("send_log").size() == 3; }, 5s));
  for (auto& e : fleet.commands("send_log"))
    EXPECT_EQ(e["command"], (json{{"command", "send_log"},
                                  {"filename", nullptr},
                                  {"timecode", nullptr},
                                  {"projection", "180sbs"},
                                  {"volume", nullptr}}));
  // Each headset posted its log (what the Studio answers is the upload endpoint's business).
  EXPECT_TRUE(eventually([&] { return fleet.events("log_upload").size() == 3; }, 5s));
  for (auto& e : fleet.events("log_upload")) EXPECT_TRUE(e["status"].is_number()) << e.dump();
  EXPECT_TRUE(studio.process().wait_exit(10s).has_value());
}

TEST_F(HeadsetsE2E, SimulatorReconnectsWhenTheStudioComesBack) {
  auto first = std::make_unique<StudioProcess>(tmp.path());
  const std::string port = std::to_string(first->port());
  const std::string url = "http://127.0.0.1:" + port;
  SimFleet fleet(tmp.path(), url, {"--count", "2", "--report-ms", "200"});
  ASSERT_TRUE(eventually([&] { return connected(*first) == 2; }));
  first->process().kill_now();
  ASSERT_TRUE(eventually([&] { return fleet.events("disconnected").size() == 2; }, 5s));

  StudioProcess second(tmp.path(), {.env = {{"OLVANTA_HTTP_PORT", port}}, .wait_ready = false});
  auto health = [&] {
    auto r = http_get(url + "/health");
    return r.status == 200 ? json::parse(r.body)["headsets_connected"].get<int>() : -1;
  };
  ASSERT_TRUE(eventually([&] { return health() == 2; }, 30s)) << second.output();
  EXPECT_EQ(fleet.events("connected").size(), 4u);
  // Known devices keep their names across the restart.
  auto log = read_file(second.data_dir() / "logs" / today_text() / "server.log");
  EXPECT_EQ(count_of(log, "| known device"), 2u);
}

}  // namespace
}  // namespace olv::test
