// Headsets that leave the running show and come back, end to end with the simulated fleet: a
// player that cannot open its file is left out of seeks; a headset restarted mid-show is brought
// back in sync while the program runs, is paused or is held in the waiting room; the operator
// brings in a newcomer; a headset without media in its language; repeated drop-outs; a return
// that never plays; Stop during a return.  Nobody else is paused or seeked for a returning
// headset.
//
// The give-up and retry times are shortened through the environment (4 s and 1 s) so that the
// limits are exercised in seconds; the figures of a return (time from reconnecting to playing,
// sync error) are printed, not asserted tightly.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "build_dirs.hpp"
#include "support/show_rig.hpp"
#include "support/sim_fleet.hpp"
#include "support/studio_process.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class ShowReturnE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    rig = std::make_unique<ShowRig>(tmp.path());
    StudioProcess::Options options;
    options.env = rig->studio_env();
    options.env.insert({{"OLVANTA_RETURN_GIVE_UP_MS", "4000"}, {"OLVANTA_RETURN_RETRY_MS", "1000"}});
    for (const auto& [k, v] : extra_env) options.env[k] = v;
    studio = std::make_unique<StudioProcess>(tmp.path(), options);
    number = create_clip();
  }

  void TearDown() override {
    fleets.clear();
    studio.reset();
    rig.reset();
  }

  // A clip whose program runs for a minute (its last cue keeps it going) with EN media only.
  std::int64_t create_clip() {
    EXPECT_EQ(http_post(studio->url("/config/cartridge"),
                        json{{"scent_cartridge", {{"01", "Rose"}}}}.dump())
                  .status,
              200);
    json body = {{"display_name", "Harbour"},
                 {"projection", "equirect180"},
                 {"stereo", "sbs"},
                 {"languages",
                  {{{"language", "EN"},
                    {"source_path", rig->media().string()},
                    {"filename", "EN_Show.mp4"}}}},
                 {"cues", {{{"time_s", 60.0}, {"type", "scent"}, {"scent", "Rose"}, {"duration_s", 1}}}}};
    auto r = http_post(studio->url("/clips"), body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["clip_number"].get<std::int64_t>();
  }

  // A fleet of its own, so that it can be killed and started again with the same ids.
  SimFleet& fleet(std::vector<std::string> args) {
    args.insert(args.begin(), {"--report-ms", "200", "--buffer-ms", "300", "--clip-s", "120"});
    fleets.push_back(std::make_unique<SimFleet>(tmp.path(), studio->url(""), std::move(args)));
    return *fleets.back();
  }

  json headsets() { return json::parse(http_get(studio->url("/headsets/status")).body)["headsets"]; }
  json headset(const std::string& id) { return headsets()[id]; }

  bool connected(const std::string& id) {
    const json all = headsets();
    return all.contains(id) && all[id]["connected"] == true &&
           all[id].contains("quest_system_time_ms");
  }
  void wait_connected(const std::vector<std::string>& ids) {
    ASSERT_TRUE(eventually([&] {
      return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return connected(id); });
    }, 15s)) << studio->server_log();
  }

  json call(const std::string& method, const std::string& path, const json& body, long expect) {
    auto r = http_call({method, studio->url(path), body.is_null() ? "" : body.dump(),
                        {"Content-Type: application/json"}, 15000});
    EXPECT_EQ(r.status, expect) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json post(const std::string& path, const json& body = nullptr, long expect = 200) {
    return call("POST", path, body, expect);
  }
  json program() { return call("GET", "/program/status", nullptr, 200); }

  void play() {
    ASSERT_EQ(post("/program/play", {{"clip_number", number}})["ok"], true);
    show_id = call("GET", "/shows?limit=1", nullptr, 200)["shows"][0]["show_id"].get<std::string>();
  }
  json record() { return call("GET", "/shows/" + show_id, nullptr, 200); }
  json record_row(const std::string& id) {
    const json r = record();
    for (const auto& h : r["headsets"])
      if (h["headset_id"] == id) return h;
    return nullptr;
  }

  // The structured events of the day, of one kind (and one headset).
  std::vector<json> logged(const std::string& event, const std::string& device = {}) {
    std::vector<json> out;
    for (auto& e : json_lines(studio->data_dir() / "logs" / today_text() / "events.jsonl"))
      if (e["event"] == event && (device.empty() || e["device_id"] == device)) out.push_back(e);
    return out;
  }
  std::vector<json> returns(const std::string& device, const std::string& phase) {
    std::vector<json> out;
    for (auto& e : logged("headset_return", device))
      if (e["phase"] == phase) out.push_back(e);
    return out;
  }

  // Kills the fleet (as a crashed or powered-off headset) and starts it again with `args`.
  SimFleet& restart(SimFleet& old, std::vector<std::string> args) {
    old.process().kill_now();
    return fleet(std::move(args));
  }

  TempDir tmp;
  std::map<std::string, std::string> extra_env;
  std::unique_ptr<ShowRig> rig;
  std::unique_ptr<StudioProcess> studio;
  std::vector<std::unique_ptr<SimFleet>> fleets;
  std::int64_t number = 0;
  std::string show_id;
};

// A player that cannot open its file is listed as not taking part; the seek goes on without it.
TEST_F(ShowReturnE2E, AHeadsetThatNeverPlaysTakesNoPartInSeeks) {
  SimFleet& main = fleet({"--count", "3", "--cannot-open", "sim-03"});
  wait_connected({"sim-01", "sim-02", "sim-03"});
  play();
  ASSERT_TRUE(eventually([&] { return headset("sim-03")["show_part"] == "not_playing"; }, 10s))
      << headset("sim-03").dump();
  EXPECT_EQ(headset("sim-01")["show_part"], "taking_part");

  const json seek = post("/program/seek", {{"time_s", 20.0}});
  ASSERT_TRUE(seek["seek"].is_object()) << seek.dump();
  EXPECT_EQ(seek["seek"]["participants"], (json{"sim-01", "sim-02"}));
  EXPECT_EQ(seek["seek"]["not_participating"], (json{"sim-03"}));
  ASSERT_TRUE(eventually([&] { return program()["seek"].is_null(); }, 10s)) << program().dump();
  EXPECT_EQ(program()["state"], "running");
  EXPECT_TRUE(main.commands("seek_prepare", "sim-03").empty());
  EXPECT_EQ(main.commands("seek_resume", "sim-01").size(), 1u);
  // Never played, never dropped out: it is not brought back either.
  EXPECT_TRUE(logged("headset_return", "sim-03").empty());

  ASSERT_TRUE(eventually([&] { return record_row("sim-03")["not_playing"] == true; }, 5s));
  EXPECT_EQ(record_row("sim-01")["not_playing"], false);
  ASSERT_EQ(record()["seeks"].size(), 1u);
  EXPECT_EQ(record()["seeks"][0]["phase"], "started");
}

// Killed 4 s into a show of three and started again with the same id: it plays again at the
// program's position, and the two others are neither paused nor seeked for it.
TEST_F(ShowReturnE2E, ARestartedHeadsetComesBackInSyncWhileRunning) {
  SimFleet& others = fleet({"--count", "2", "--clock-offset-ms", "120,-80"});
  SimFleet* back = &fleet({"--count", "1", "--id-prefix", "ret", "--clock-offset-ms", "250"});
  wait_connected({"sim-01", "sim-02", "ret-01"});
  std::this_thread::sleep_for(1s);  // offsets from several reports
  play();
  std::this_thread::sleep_for(4s);
  back = &restart(*back, {"--count", "1", "--id-prefix", "ret", "--clock-offset-ms", "250"});
  ASSERT_TRUE(eventually([&] { return !returns("ret-01", "back").empty(); }, 15s))
      << studio->server_log();

  // Figures: from the new connection to playing at the program's position, and the live sync
  // error of the reports after that.
  const double reconnected = back->events("connected", "ret-01").at(0)["ts"];
  const auto aligned = back->events("drift_seek", "ret-01");
  ASSERT_FALSE(aligned.empty());
  const double playing_after_s = aligned.front()["ts"].get<double>() - reconnected;
  std::vector<double> errors;
  ASSERT_TRUE(eventually([&] {
    const json h = headset("ret-01");
    if (h["sync_error_ms"].is_number()) errors.push_back(h["sync_error_ms"].get<double>());
    return errors.size() >= 5;
  }, 10s, 250ms));
  double worst = 0;
  for (double e : errors) worst = std::max(worst, std::fabs(e));
  std::cout << "[ figures ] return: playing at the program's position " << playing_after_s
            << " s after reconnecting; live sync error worst " << worst << " ms over "
            << errors.size() << " reports\n";
  RecordProperty("return_playing_after_s", std::to_string(playing_after_s));
  RecordProperty("return_sync_error_worst_ms", std::to_string(worst));
  EXPECT_LT(playing_after_s, 8.0);
  EXPECT_LT(worst, 500.0);  // within the drift bound; the target is 50 ms, see the figures

  // What it was told: prepare, play_at, then the seek to the program's position.
  std::vector<std::string> told;
  for (const auto& c : back->events("command", "ret-01")) told.push_back(c["command"]["command"]);
  ASSERT_GE(told.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(told.end() - 3, told.end()),
            (std::vector<std::string>{"prepare", "play_at", "seek"}));
  EXPECT_EQ(back->commands("prepare", "ret-01")[0]["command"]["language"], "EN");
  // Nobody else was paused, seeked or restarted.
  for (const char* id : {"sim-01", "sim-02"}) {
    for (const char* name : {"pause", "seek", "seek_prepare", "prepare"})
      EXPECT_EQ(others.commands(name, id).size(), std::string(name) == "prepare" ? 1u : 0u)
          << id << " " << name;
  }
  EXPECT_EQ(program()["state"], "running");
  json row;
  ASSERT_TRUE(eventually([&] { row = record_row("ret-01"); return row["returns"] == 1; }, 5s))
      << row.dump();
  EXPECT_EQ(row["disconnects"], 1);
  EXPECT_EQ(row["returns_failed"], 0);
  EXPECT_EQ(record_row("sim-01")["drift_corrections"], 0);
  EXPECT_EQ(returns("ret-01", "back").at(0)["friendly_name"], headset("ret-01")["label"]);
}

// Paused: it is brought to the paused position; held in the waiting room: it is held there too,
// and returns with everyone.
TEST_F(ShowReturnE2E, ARestartedHeadsetJoinsAPausedOrHeldProgram) {
  fleet({"--count", "1"});
  SimFleet* back = &fleet({"--count", "1", "--id-prefix", "ret"});
  wait_connected({"sim-01", "ret-01"});
  play();
  std::this_thread::sleep_for(2s);

  struct Step {
    const char* name;
    const char* transport;  // how the program is put in its state
    const char* expected;   // the command that leaves the returning headset in it
    const char* sim_event;  // and the player's account of it
  };
  const Step steps[] = {
      {"paused", "/program/pause", "seek", "drift_seek"},
      {"held", "/program/waiting-room/hold", "waiting_room_hold", "waiting_room_hold"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    post(step.transport);
    const double position = program()["elapsed_s"];
    const std::size_t backs = returns("ret-01", "back").size();
    back = &restart(*back, {"--count", "1", "--id-prefix", "ret"});
    ASSERT_TRUE(eventually([&] { return returns("ret-01", "back").size() > backs; }, 15s))
        << studio->server_log();
    const auto told = back->commands(step.expected, "ret-01");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NEAR(told[0]["command"]["timecode"].get<double>(), position, 0.05);
    const auto events = back->events(step.sim_event, "ret-01");
    ASSERT_FALSE(events.empty());
    const double at = events.back().contains("to_ms") ? events.back()["to_ms"].get<double>()
                                                      : events.back()["position_ms"].get<double>();
    EXPECT_NEAR(at / 1000.0, position, 0.05);
    EXPECT_EQ(program()["elapsed_s"], position) << "the program did not move";
    if (std::string(step.name) == "paused") {
      EXPECT_EQ(back->commands("pause", "ret-01").size(), 1u);
      post("/program/toggle", {{"clip_number", number}});  // resume, then hold from running
      std::this_thread::sleep_for(1s);
    }
  }
  post("/program/waiting-room/resume");
  ASSERT_TRUE(eventually([&] { return !back->events("waiting_room_resume", "ret-01").empty(); }, 5s));
  ASSERT_TRUE(eventually([&] {
    const json h = headset("ret-01");
    return h["sync_error_ms"].is_number() && std::fabs(h["sync_error_ms"].get<double>()) < 100;
  }, 10s)) << headset("ret-01").dump();
  EXPECT_EQ(record_row("ret-01")["returns"], 2);
}

// The operator brings in a headset that connected after the start; one whose language the clip
// has no media for can neither join nor return.
TEST_F(ShowReturnE2E, TheOperatorJoinsANewcomerWhenItHasMediaInItsLanguage) {
  SimFleet& first = fleet({"--count", "2"});
  wait_connected({"sim-01", "sim-02"});
  // A newcomer saved as French, and one in the clip's language.
  ASSERT_EQ(post("/headset-config/headset",
                 {{"hostname", "fr-01"}, {"label", "Balcony"}, {"language", "FR"}})["ok"],
            true);
  EXPECT_EQ(post("/program/join", {{"headset_id", "sim-01"}}, 409)["reason"], "no_show");
  play();
  SimFleet& late = fleet({"--count", "1", "--id-prefix", "late"});
  fleet({"--count", "1", "--id-prefix", "fr"});
  wait_connected({"late-01", "fr-01"});
  ASSERT_TRUE(eventually([&] { return headset("late-01")["can_join"] == true; }, 5s));
  EXPECT_EQ(headset("late-01")["show_part"], "outside");
  EXPECT_EQ(headset("fr-01")["can_join"], false);
  json joinable = program()["show"]["joinable"];
  EXPECT_EQ(joinable, (json{"late-01"}));

  const json refused = post("/program/join", {{"headset_id", "fr-01"}}, 409);
  EXPECT_EQ(refused["reason"], "missing_language");
  EXPECT_EQ(refused["detail"], "No FR media for 'Harbour' — Balcony cannot join the show");
  EXPECT_EQ(post("/program/join", {{"headset_id", "sim-01"}}, 409)["reason"], "already_in_show");
  post("/program/join", {{"headset_id", "nobody"}}, 404);

  const json joined = post("/program/join", {{"headset_id", "late-01"}});
  EXPECT_EQ(joined, (json{{"ok", true}, {"headset_id", "late-01"}, {"label", headset("late-01")["label"]},
                          {"language", "EN"}}));
  ASSERT_TRUE(eventually([&] { return !returns("late-01", "back").empty(); }, 15s))
      << studio->server_log();
  ASSERT_TRUE(eventually([&] {
    const json h = headset("late-01");
    return h["sync_error_ms"].is_number() && std::fabs(h["sync_error_ms"].get<double>()) < 100;
  }, 10s)) << headset("late-01").dump();
  EXPECT_EQ(headset("late-01")["show_part"], "taking_part");
  // A participant now: transport reaches it, and the record lists it as joined.
  post("/program/pause");
  post("/program/toggle", {{"clip_number", number}});
  EXPECT_TRUE(eventually([&] { return late.commands("resume", "late-01").size() == 1; }, 5s));
  json row;
  ASSERT_TRUE(eventually([&] { row = record_row("late-01"); return row.is_object(); }, 5s));
  EXPECT_EQ(row["joined"], true);
  EXPECT_EQ(row["returns"], 0);
  EXPECT_EQ(record()["participants"], (json{"sim-01", "sim-02", "late-01"}));

  // A participant whose language is changed to one the clip lacks cannot come back.
  ASSERT_EQ(post("/headset-config/headset",
                 {{"hostname", "sim-02"}, {"label", "Aisle"}, {"language", "FR"}})["ok"],
            true);
  first.process().kill_now();
  fleet({"--count", "2"});
  ASSERT_TRUE(eventually([&] { return !returns("sim-02", "failed").empty(); }, 10s));
  EXPECT_EQ(returns("sim-02", "failed")[0]["reason"], "missing_language");
  ASSERT_TRUE(eventually([&] { return !returns("sim-01", "back").empty(); }, 10s));
  std::this_thread::sleep_for(1500ms);  // beyond the retry time: it is not tried again
  EXPECT_EQ(returns("sim-02", "returning").size(), 1u);
  EXPECT_EQ(record_row("sim-02")["returns_failed"], 1);
  EXPECT_NE(studio->server_log().find("Aisle — could not return to the show: no FR media for Harbour"),
            std::string::npos);
}

// A headset that keeps dropping out is tried at most once per retry time; a return that never
// plays is given up; Stop cancels a return in progress.
TEST_F(ShowReturnE2E, RepeatedDropOutsAReturnThatNeverPlaysAndStop) {
  fleet({"--count", "1"});
  SimFleet* back = &fleet({"--count", "1", "--id-prefix", "ret"});
  wait_connected({"sim-01", "ret-01"});
  play();
  std::this_thread::sleep_for(1s);

  // Restarted three times in quick succession: the returns begin a retry time (1 s) apart.
  for (int i = 0; i < 3; ++i) {
    back = &restart(*back, {"--count", "1", "--id-prefix", "ret"});
    ASSERT_TRUE(eventually([&] { return connected("ret-01"); }, 10s));
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(eventually([&] { return !returns("ret-01", "back").empty(); }, 15s));
  const auto began = returns("ret-01", "returning");
  ASSERT_GE(began.size(), 2u);
  for (std::size_t i = 1; i < began.size(); ++i)
    EXPECT_GE(began[i]["ts"].get<double>() - began[i - 1]["ts"].get<double>(), 0.95);
  EXPECT_EQ(returns("ret-01", "back").size(), 1u);

  // Comes back with a player that cannot open the file: given up after the give-up time (4 s).
  const std::size_t failed_before = returns("ret-01", "failed").size();
  back = &restart(*back, {"--count", "1", "--id-prefix", "ret", "--cannot-open", "ret-01"});
  ASSERT_TRUE(eventually([&] { return returns("ret-01", "failed").size() > failed_before; }, 10s));
  const json failed = returns("ret-01", "failed").back();
  EXPECT_EQ(failed["reason"], "not_playing");
  EXPECT_GE(failed["ts"].get<double>() - returns("ret-01", "returning").back()["ts"].get<double>(),
            3.9);
  EXPECT_EQ(program()["state"], "running");

  // Stop while the next return buffers: cancelled, and it is never told to play.
  back = &restart(*back, {"--count", "1", "--id-prefix", "ret", "--buffer-ms", "300"});
  const std::size_t began_before = returns("ret-01", "returning").size();
  ASSERT_TRUE(eventually([&] { return returns("ret-01", "returning").size() > began_before; }, 10s));
  post("/program/stop");
  ASSERT_TRUE(eventually([&] { return !returns("ret-01", "cancelled").empty(); }, 5s));
  EXPECT_EQ(returns("ret-01", "cancelled")[0]["reason"], "stop");
  std::this_thread::sleep_for(4s);  // past the buffering a return would have waited
  EXPECT_TRUE(back->commands("play_at", "ret-01").empty());
  EXPECT_EQ(back->commands("stop", "ret-01").size(), 1u);
  EXPECT_EQ(record()["ended"], "stopped");
  EXPECT_EQ(record_row("ret-01")["returns"], 1);
  // The returns cut short by the next restart, and the one that never played.
  EXPECT_EQ(record_row("ret-01")["returns_failed"], returns("ret-01", "failed").size());
}

}  // namespace
}  // namespace olv::test
