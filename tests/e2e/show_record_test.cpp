// The record of a show end to end: six simulated headsets (one drifting, one dropped and
// reconnected), a waiting-room hold, a chapter seek and two scent cues, and the record compared
// with what the simulators' event files and the bridge simulator say happened; then a Studio
// killed mid-show, whose record is whole and closed as interrupted after the restart.
//
// Tolerances: a start error within 20 ms of the simulator's own start instant (offset estimate,
// report timing and whole-millisecond positions), plus what a drifting clock adds by its first
// report; a cue's measured lateness between 0 and 50 ms (the scheduler's promise).
#include "build_dirs.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "support/show_rig.hpp"
#include "support/sim_fleet.hpp"
#include "support/studio_process.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

json content_of(const fs::path& path) {
  return json::parse(read_file(path));
}

class ShowRecordE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    rig = std::make_unique<ShowRig>(tmp.path());
    options.env = rig->studio_env();
    options.env["SCENT_BRIDGE_SIM_RECORD"] = (tmp.path() / "datagrams.jsonl").string();
    studio = std::make_unique<StudioProcess>(tmp.path(), options);
  }

  void TearDown() override {
    fleets.clear();
    studio.reset();
    rig.reset();
  }

  std::int64_t create_clip() {
    EXPECT_EQ(http_post(studio->url("/config/cartridge"),
                        json{{"scent_cartridge", {{"01", "Rose"}, {"02", "Pine"}}}}.dump())
                  .status,
              200);
    json body = {{"display_name", "Harbour"},
                 {"projection", "equirect180"},
                 {"stereo", "sbs"},
                 {"languages",
                  {{{"language", "EN"},
                    {"source_path", rig->media().string()},
                    {"filename", "EN_Show.mp4"}}}},
                 {"cues",
                  {{{"time_s", 1.0}, {"type", "scent"}, {"scent", "Rose"}, {"duration_s", 2}},
                   {{"time_s", 3.0}, {"type", "scent"}, {"scent", "Pine"}, {"duration_s", 2}},
                   {{"time_s", 4.0}, {"type", "scent"}, {"scent", "Smoke"}, {"duration_s", 2}},
                   // Keeps the program running to the end of the show: without a reference
                   // video the program is complete once its last cue has fired.
                   {{"time_s", 16.0}, {"type", "scent"}, {"scent", "Rose"}, {"duration_s", 1}}}},
                 {"chapters", {{{"name", "Pier"}, {"time_s", 10.0}}}}};
    auto r = http_post(studio->url("/clips"), body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["clip_number"].get<std::int64_t>();
  }

  SimFleet& fleet(std::vector<std::string> args) {
    args.insert(args.begin(), {"--report-ms", "200", "--buffer-ms", "300"});
    fleets.push_back(std::make_unique<SimFleet>(tmp.path(), studio->url(""), std::move(args)));
    return *fleets.back();
  }

  json headsets() { return json::parse(http_get(studio->url("/headsets/status")).body)["headsets"]; }

  bool connected(const std::string& id) {
    const json all = headsets();
    return all.contains(id) && all[id]["connected"] == true &&
           all[id].contains("quest_system_time_ms");
  }

  json post(const std::string& path, const json& body = nullptr) {
    auto r = http_call({"POST", studio->url(path), body.is_null() ? "" : body.dump(),
                        {"Content-Type: application/json"}, 15000});
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  json get(const std::string& path, long expect = 200) {
    auto r = http_get(studio->url(path));
    EXPECT_EQ(r.status, expect) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  json program() { return get("/program/status"); }

  TempDir tmp;
  std::unique_ptr<ShowRig> rig;
  StudioProcess::Options options;
  std::unique_ptr<StudioProcess> studio;
  std::vector<std::unique_ptr<SimFleet>> fleets;
};

TEST_F(ShowRecordE2E, TheRecordMatchesWhatTheHeadsetsDid) {
  const auto number = create_clip();
  const std::vector<double> drift = {0, 0.3, 0, 0, 0};
  SimFleet& main = fleet({"--count", "5", "--clip-s", "18", "--clock-offset-ms",
                          "0,150,-300,40,900", "--drift-rate", "0,0.3,0,0,0"});
  fleet({"--count", "1", "--id-prefix", "drop", "--clip-s", "18"});
  const std::vector<std::string> ids = {"sim-01", "sim-02", "sim-03", "sim-04", "sim-05", "drop-01"};
  ASSERT_TRUE(eventually([&] {
    return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return connected(id); });
  })) << studio->server_log();
  std::this_thread::sleep_for(1500ms);  // offsets from several reports

  ASSERT_EQ(post("/program/play", {{"clip_number", number}})["ok"], true);
  const json list = get("/shows?limit=1");
  ASSERT_EQ(list["shows"].size(), 1u);
  const std::string id = list["shows"][0]["show_id"];
  EXPECT_EQ(list["shows"][0]["state"], "open");

  // The drifting headset is corrected once its grace after the start is over.
  ASSERT_TRUE(eventually([&] { return !main.commands("seek", "sim-02").empty(); }, 15s));
  post("/program/waiting-room/hold");
  std::this_thread::sleep_for(800ms);
  post("/program/waiting-room/resume");
  std::this_thread::sleep_for(500ms);
  const json seek = post("/program/seek", {{"time_s", 10.0}});
  ASSERT_TRUE(seek["seek"].is_object()) << seek.dump();
  ASSERT_TRUE(eventually([&] { return program()["seek"].is_null(); }, 15s));
  // One headset drops and comes back.
  const fs::path dropped_events = fleets[1]->events_path();
  fleets[1].reset();
  ASSERT_TRUE(eventually([&] { return headsets()["drop-01"]["connected"] == false; }));
  fleet({"--count", "1", "--id-prefix", "drop", "--clip-s", "18"});
  ASSERT_TRUE(eventually([&] { return connected("drop-01"); }));
  ASSERT_TRUE(eventually([&] { return program()["state"] == "idle"; }, 30s)) << program().dump();

  json record;
  ASSERT_TRUE(eventually([&] {
    record = get("/shows/" + id);
    return record["state"] == "closed";
  }));
  EXPECT_EQ(record["ended"], "completed");
  EXPECT_EQ(record["participants"].get<std::set<std::string>>(),
            std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(record["clip"]["name"], "Harbour");

  // Each headset's start against its own account of it.
  const double moment_ms = record["start_moment_ms"].get<double>();
  std::map<std::string, json> rows;
  for (const auto& h : record["headsets"]) rows[h["headset_id"]] = h;
  auto sim_events = [&](const std::string& hid, const std::string& name) {
    std::vector<json> out;
    for (const auto& f : fleets)
      if (f)
        for (auto& e : f->events(name, hid)) out.push_back(e);
    for (auto& e : json_lines(dropped_events))  // the run that was dropped
      if (e["headset"] == hid && e["event"] == name) out.push_back(e);
    return out;
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const json& h = rows[ids[i]];
    const auto started = sim_events(ids[i], "started");
    ASSERT_FALSE(started.empty());
    const double truth_ms = started.front()["ts"].get<double>() * 1000.0 - moment_ms;
    ASSERT_TRUE(h["start_error_ms"].is_number()) << h.dump();
    const double rate = i < drift.size() ? drift[i] : 0.0;
    const double tolerance = 20.0 + rate * h["first_position_s"].get<double>() * 1000.0;
    EXPECT_NEAR(h["start_error_ms"].get<double>(), truth_ms, tolerance) << h.dump();
    // Drift corrections: as many as the headset received seeks without a seek id.
    std::size_t corrections = 0;
    for (const auto& c : sim_events(ids[i], "command"))
      if (c["command"]["command"] == "seek" && !c["command"].contains("seek_id")) ++corrections;
    EXPECT_EQ(h["drift_corrections"], corrections);
    EXPECT_TRUE(h["sync_error_ms"]["worst"].is_number());
  }
  EXPECT_GE(rows["sim-02"]["drift_corrections"].get<int>(), 1);
  EXPECT_GT(std::fabs(rows["sim-02"]["sync_error_ms"]["worst"].get<double>()), 500.0);
  EXPECT_LT(std::fabs(rows["sim-01"]["sync_error_ms"]["median"].get<double>()), 50.0);
  EXPECT_EQ(rows["drop-01"]["disconnects"], 1);
  EXPECT_EQ(rows["drop-01"]["reconnects"], 1);
  EXPECT_EQ(rows["sim-01"]["disconnects"], 0);

  // The seek: its id and target as the headsets were told, and who failed it.
  ASSERT_EQ(record["seeks"].size(), 1u);
  const json& s = record["seeks"][0];
  EXPECT_EQ(s["target_s"], 10.0);
  const auto prepares = main.commands("seek_prepare", "sim-01");
  ASSERT_EQ(prepares.size(), 1u);
  EXPECT_EQ(s["seek_id"], prepares[0]["command"]["seek_id"]);
  std::set<std::string> failed;
  for (const auto& f : s["failed"]) failed.insert(f["headset"].get<std::string>());
  for (const auto& hid : s["participants"]) {
    bool ready = false;
    for (const auto& e : sim_events(hid, "seek_ready")) ready |= e["seek_id"] == s["seek_id"];
    EXPECT_EQ(ready, !failed.contains(hid)) << hid;
  }
  EXPECT_EQ(s["phase"], failed.empty() ? "started" : "failed");

  // The waiting room: one hold, heard by every participant.
  ASSERT_EQ(record["waiting_room_holds"].size(), 1u);
  EXPECT_TRUE(record["waiting_room_holds"][0]["released_at"].is_number());
  for (const auto& hid : {"sim-01", "sim-05"})
    EXPECT_EQ(main.commands("waiting_room_hold", hid).size(), 1u);

  // Cues: the three in the cartridge fired, each datagram at the bridge; Smoke was skipped.
  EXPECT_EQ(record["cues"]["planned"], 4);
  EXPECT_EQ(record["cues"]["fired"], 3);
  EXPECT_EQ(record["cues"]["skipped"], (json::array({{{"time_s", 4.0}, {"scent", "Smoke"}}})));
  for (const auto& c : record["cues"]["entries"]) {
    EXPECT_EQ(c["sent"], true);
    EXPECT_GE(c["late_ms"].get<double>(), 0.0);
    EXPECT_LE(c["late_ms"].get<double>(), 50.0);
  }
  std::size_t plays = 0;
  for (const auto& d : json_lines(tmp.path() / "datagrams.jsonl"))
    plays += d["text"].get<std::string>().starts_with("play");
  EXPECT_EQ(plays, 3u);

  // The stored document is the one answered, and the CSV has a row per headset.
  EXPECT_EQ(content_of(studio->data_dir() / "shows" / (id + ".json")), record);
  const auto csv = http_get(studio->url("/shows/" + id + "/export?format=csv"));
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 7);
  EXPECT_EQ(http_get(studio->url("/shows/" + id + "/export?format=xml")).status, 400);
  EXPECT_EQ(http_get(studio->url("/shows/..%2F..%2Fconfig%2Fprogram_config")).status, 400);
  EXPECT_EQ(http_get(studio->url("/shows/20000101T000000Z-00000000")).status, 404);
  EXPECT_EQ(http_get(studio->url("/shows?limit=x")).status, 400);
}

TEST_F(ShowRecordE2E, AStudioKilledMidShowLeavesAnInterruptedRecord) {
  const auto number = create_clip();
  fleet({"--count", "2", "--clip-s", "120"});
  ASSERT_TRUE(eventually([&] { return connected("sim-01") && connected("sim-02"); }));
  ASSERT_EQ(post("/program/play", {{"clip_number", number}})["ok"], true);
  const std::string id = get("/shows?limit=1")["shows"][0]["show_id"];
  const fs::path file = studio->data_dir() / "shows" / (id + ".json");
  // Cues fire and positions come in while the Studio is killed.
  ASSERT_TRUE(eventually([&] { return get("/shows/" + id)["cues"]["fired"] == 2; }));
  std::this_thread::sleep_for(300ms);
  studio->process().kill_now();

  const json left = content_of(file);  // whole, parseable
  EXPECT_EQ(left["state"], "open");
  EXPECT_EQ(left["cues"]["fired"], 2);

  fleets.clear();
  studio = std::make_unique<StudioProcess>(tmp.path(), options);
  const json record = get("/shows/" + id);
  EXPECT_EQ(record["state"], "closed");
  EXPECT_EQ(record["ended"], "interrupted");
  EXPECT_EQ(record["ended_at"], left["updated_at"]);
  EXPECT_EQ(record["participants"], (json{"sim-01", "sim-02"}));
  EXPECT_EQ(get("/shows")["shows"][0]["ended"], "interrupted");
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
}

}  // namespace
}  // namespace olv::test
