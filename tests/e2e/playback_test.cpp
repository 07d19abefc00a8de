// Playback end to end: the real Studio, the simulated headset fleet with offset and drifting
// clocks, and the scent-bridge simulator standing in for the bridge.  A common start on every
// headset's own clock with the scent cues on the Studio's, transport and waiting room reaching
// only the participants, drift correction, completion when every headset has finished, and the
// coordinated seek in each of its outcomes.
#include <arpa/inet.h>
#include "build_dirs.hpp"
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/udp.hpp"
#include "support/show_rig.hpp"
#include "support/sim_fleet.hpp"
#include "support/studio_process.hpp"
#include "support/ws_client.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

struct Cue {
  double time_s;
  std::string scent;
  int duration_s;
};

class PlaybackE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Studio starts its scent bridge for every play; the simulator stands in for it.
    rig = std::make_unique<ShowRig>(tmp.path());
    udp_port = rig->udp_port();
    auto env = rig->studio_env();
    env["SCENT_BRIDGE_SIM_RECORD"] = (tmp.path() / "datagrams.jsonl").string();
    studio = std::make_unique<StudioProcess>(tmp.path(), StudioProcess::Options{.env = env, .args = {}});
    rig->remember_bridges();
  }

  void TearDown() override {
    fleets.clear();
    studio.reset();
    rig.reset();
  }

  // ---- set-up over HTTP

  void set_cartridge(const json& channels) {
    auto r =
        http_post(studio->url("/config/cartridge"), json{{"scent_cartridge", channels}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // A clip with EN media and these cues (and this reference video); answers its clip number.
  std::int64_t create_clip(const std::string& name, const std::vector<Cue>& cues = {},
                           const std::optional<fs::path>& reference = std::nullopt) {
    json body = {{"display_name", name},
                 {"projection", "equirect180"},
                 {"stereo", "sbs"},
                 {"languages",
                  {{{"language", "EN"},
                    {"source_path", rig->media().string()},
                    {"filename", "EN_Show.mp4"}}}}};
    body["cues"] = json::array();
    for (const auto& c : cues)
      body["cues"].push_back({{"time_s", c.time_s},
                              {"type", "scent"},
                              {"scent", c.scent},
                              {"duration_s", c.duration_s}});
    if (reference) body["reference_media"] = {{"filename", reference->string()}};
    auto r = http_post(studio->url("/clips"), body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto clip = json::parse(r.body);
    clip_ids[name] = clip["clip_id"];
    return clip["clip_number"].get<std::int64_t>();
  }

  // Reports every 200 ms and buffers for 300 ms unless the arguments say otherwise.
  SimFleet& fleet(std::vector<std::string> args) {
    args.insert(args.begin(), {"--report-ms", "200", "--buffer-ms", "300"});
    fleets.push_back(std::make_unique<SimFleet>(tmp.path(), studio->url(""), std::move(args)));
    return *fleets.back();
  }

  json headsets() {
    return json::parse(http_get(studio->url("/headsets/status")).body)["headsets"];
  }

  // Every named headset connected with its clock offset measured.
  void wait_connected(const std::vector<std::string>& ids) {
    ASSERT_TRUE(eventually([&] {
      auto all = headsets();
      return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
        return all.contains(id) && all[id]["connected"] == true &&
               all[id].contains("quest_system_time_ms");
      });
    })) << studio->server_log();
  }

  json post(const std::string& path, const json& body = nullptr, long expect = 200) {
    auto r = http_call({"POST",
                        studio->url(path),
                        body.is_null() ? "" : body.dump(),
                        {"Content-Type: application/json"},
                        15000});
    EXPECT_EQ(r.status, expect) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // A coordinated start; returns when the Studio's scheduler runs.
  json play(std::int64_t clip_number) {
    json answer = post("/program/play", {{"clip_number", clip_number}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer;
  }

  json status() { return json::parse(http_get(studio->url("/program/status")).body); }

  std::vector<json> studio_events(const std::string& name) {
    std::vector<json> out;
    for (auto& entry : fs::recursive_directory_iterator(studio->data_dir() / "logs"))
      if (entry.path().filename() == "events.jsonl")
        for (auto& e : json_lines(entry.path()))
          if (e["event"] == name) out.push_back(e);
    return out;
  }

  // Scent "play" datagrams that reached the bridge: {"wall_ms", "text"}.
  std::vector<json> scent_plays() {
    std::vector<json> out;
    for (auto& d : json_lines(tmp.path() / "datagrams.jsonl"))
      if (d["text"].get<std::string>().starts_with("play")) out.push_back(d);
    return out;
  }

  TempDir tmp;
  std::unique_ptr<ShowRig> rig;
  std::uint16_t udp_port = 0;
  std::unique_ptr<StudioProcess> studio;
  std::vector<std::unique_ptr<SimFleet>> fleets;
  std::map<std::string, std::string> clip_ids;
};

double ts_ms(const json& event) {
  return event["ts"].get<double>() * 1000.0;
}

double wall_ms_now() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double spread_ms(const std::vector<json>& events) {
  auto [lo, hi] = std::minmax_element(
      events.begin(), events.end(),
      [](const json& a, const json& b) { return a["ts"].get<double>() < b["ts"].get<double>(); });
  return ts_ms(*hi) - ts_ms(*lo);
}

TEST_F(PlaybackE2E, HeadsetsStartTogetherOnTheirOwnClocksWithTheScentTimeline) {
  set_cartridge({{"03", "Forest"}, {"05", "Sea"}});
  const auto number = create_clip("Cued", {{1.0, "Forest", 1}, {1.5, "Sea", 2}});
  const std::map<std::string, double> offsets = {
      {"sim-01", 200}, {"sim-02", -150}, {"sim-03", 3000}};
  auto& sims = fleet({"--count", "3", "--clock-offset-ms", "200,-150,3000"});
  wait_connected({"sim-01", "sim-02", "sim-03"});

  const json answer = play(number);
  EXPECT_EQ(answer["state"], "running");
  EXPECT_EQ(answer["cues"], 2);
  ASSERT_TRUE(eventually([&] { return sims.events("started").size() == 3; }))
      << studio->server_log();
  const auto started = sims.events("started");

  // Everyone started at the common moment: the play_at timestamp on each headset's own clock.
  std::vector<double> moments;
  for (const auto& s : started) {
    const std::string id = s["headset"];
    ASSERT_EQ(sims.commands("prepare", id).size(), 1u) << id;
    const auto play_at = sims.commands("play_at", id);
    ASSERT_EQ(play_at.size(), 1u) << id;
    const double moment = play_at[0]["command"]["timestamp"].get<double>() - offsets.at(id);
    moments.push_back(moment);
    EXPECT_NEAR(ts_ms(s), moment, 15) << id;
    EXPECT_NEAR(s["own_ms"].get<double>(), play_at[0]["command"]["timestamp"].get<double>(), 15);
  }
  EXPECT_LE(spread_ms(started), 15) << "the benchmark measures the real figure";
  const double start = ts_ms(started[0]);

  // The Studio's scheduler started then too: its cues reach the bridge at their times.
  ASSERT_TRUE(eventually([&] { return scent_plays().size() == 2; }, 5s))
      << read_file(tmp.path() / "datagrams.jsonl");
  const auto plays = scent_plays();
  EXPECT_EQ(plays[0]["text"], "play 01FF030001\r\n");
  EXPECT_EQ(plays[1]["text"], "play 01FF050002\r\n");
  // Within 100 ms of their times (the record keeps whole milliseconds).
  for (auto [i, time_ms] : {std::pair{0, 1000.0}, std::pair{1, 1500.0}}) {
    const double after_start = plays[i]["wall_ms"].get<double>() - start;
    EXPECT_GE(after_start, time_ms - 5) << plays[i].dump();
    EXPECT_LE(after_start, time_ms + 100) << plays[i].dump();
  }
  const auto played = studio_events("clip_played");
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0]["device_count"], 3);
  EXPECT_GE(ts_ms(played[0]) - start, -5) << "logged once the scheduler runs";
  EXPECT_LE(ts_ms(played[0]) - start, 150);
}

TEST_F(PlaybackE2E, TransportAndWaitingRoomReachOnlyTheParticipants) {
  const auto number = create_clip("Long");
  auto& sims = fleet({"--count", "2"});
  wait_connected({"sim-01", "sim-02"});
  play(number);
  // Connected after the start: no participant of this play session.
  auto& late = fleet({"--id-prefix", "late", "--count", "1"});
  wait_connected({"late-01"});
  ASSERT_TRUE(eventually([&] { return sims.events("started").size() == 2; }));

  struct Step {
    std::string path;
    std::string command;       // what the participants receive
    std::string player_event;  // what they do with it
    std::string state;         // the program after it
    bool held;
  };
  const std::vector<Step> steps = {
      {"/program/toggle", "pause", "paused", "paused", false},
      {"/program/toggle", "resume", "resumed", "running", false},
      {"/program/waiting-room/hold", "waiting_room_hold", "waiting_room_hold", "running", true},
      {"/program/waiting-room/resume", "waiting_room_resume", "waiting_room_resume", "running",
       false},
      {"/program/stop", "stop", "stopped", "idle", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.path + " " + step.command);
    std::this_thread::sleep_for(300ms);
    const json answer = post(step.path, {{"clip_number", number}});
    for (const std::string id : {"sim-01", "sim-02"}) {
      ASSERT_TRUE(eventually([&] { return sims.events(step.player_event, id).size() == 1; }, 5s))
          << id;
      EXPECT_EQ(sims.commands(step.command, id).size(), 1u) << id;
    }
    const json now = status();
    EXPECT_EQ(now["waiting_room_held"], step.held) << now.dump();
    if (!step.held) {
      EXPECT_EQ(now["state"], step.state) << now.dump();
    }
    if (step.command.starts_with("waiting_room")) {
      // The players jump to the position the Studio sends.
      const double timecode = sims.commands(step.command, "sim-01")[0]["command"]["timecode"];
      if (step.held) {
        // The hold freezes the clock: the answer gives the very position that was sent.
        EXPECT_NEAR(timecode, answer["elapsed_s"].get<double>(), 0.02);
      } else {
        // The return restarts the clock before the players are told; the answer reads it after,
        // so it has run on by the time the commands took (timecodes carry 2 decimals).
        EXPECT_GE(answer["elapsed_s"].get<double>(), timecode - 0.01);
        EXPECT_LT(answer["elapsed_s"].get<double>(), timecode + 0.5);
      }
      EXPECT_NEAR(sims.events(step.player_event, "sim-02")[0]["position_ms"].get<double>(),
                  timecode * 1000, 0.01);
    }
  }
  std::this_thread::sleep_for(300ms);
  for (const char* name : {"prepare", "play_at", "pause", "resume", "waiting_room_hold",
                           "waiting_room_resume", "stop"})
    EXPECT_TRUE(late.commands(name).empty()) << name;
  EXPECT_TRUE(late.events("started").empty());
}

TEST_F(PlaybackE2E, DriftingHeadsetIsSeekedBackAfterTheGrace) {
  const auto number = create_clip("Long");
  auto& sims = fleet({"--count", "2", "--drift-rate", "0,0.2"});
  wait_connected({"sim-01", "sim-02"});
  play(number);
  ASSERT_TRUE(eventually([&] { return !sims.events("drift_seek", "sim-02").empty(); }, 10s))
      << studio->server_log();
  const json started = sims.events("started", "sim-02").at(0);
  const json seek = sims.events("drift_seek", "sim-02").at(0);
  const double after_start = ts_ms(seek) - ts_ms(started);
  // Its error passed 0.5 s after 2.5 s, but the first 4 s after play_at (sent 0.5 s before the
  // start) are left alone.
  EXPECT_GE(after_start, 3500 - 50);
  EXPECT_LE(after_start, 3500 + 1000);
  EXPECT_GT(seek["from_ms"].get<double>() - seek["to_ms"].get<double>(), 500) << seek.dump();
  EXPECT_NEAR(seek["to_ms"].get<double>(), after_start, 100) << "back to the Studio's position";
  EXPECT_TRUE(sims.events("drift_seek", "sim-01").empty());
  EXPECT_TRUE(sims.commands("seek", "sim-01").empty());
  post("/program/stop");
}

// The sync error each headset reports through the Studio: about nothing for the one in step, and
// growing with the video of the one that runs 5 % fast (its offset clock corrected for).
TEST_F(PlaybackE2E, SyncErrorGrowsWithAHeadsetsDrift) {
  const auto number = create_clip("Long");
  fleet({"--count", "2", "--drift-rate", "0,0.05", "--clock-offset-ms", "1500,-2500"});
  wait_connected({"sim-01", "sim-02"});
  EXPECT_TRUE(headsets()["sim-02"]["sync_error_ms"].is_null()) << "not playing yet";
  play(number);

  // Errors read together with the position they were taken at, once the fast headset's video
  // has passed `video_ms`.
  auto errors_past = [&](double video_ms) {
    json all;
    EXPECT_TRUE(eventually(
        [&] {
          all = headsets();
          return all["sim-02"]["sync_error_ms"].is_number() &&
                 all["sim-01"]["sync_error_ms"].is_number() &&
                 all["sim-02"]["video_time_ms"].get<double>() >= video_ms;
        },
        15s))
        << all.dump();
    return all;
  };
  const json early = errors_past(1000);
  const json later = errors_past(3500);  // before the drift passes the 0.5 s that brings a seek
  for (const json* all : {&early, &later}) {
    EXPECT_NEAR((*all)["sim-01"]["sync_error_ms"].get<double>(), 0.0, 40.0);
    // Video at 1.05 times the program's pace: 5 % of the program position ahead.
    const double video = (*all)["sim-02"]["video_time_ms"].get<double>();
    EXPECT_NEAR((*all)["sim-02"]["sync_error_ms"].get<double>(), 0.05 * video / 1.05, 40.0)
        << all->dump();
  }
  EXPECT_GT(later["sim-02"]["sync_error_ms"].get<double>(),
            early["sim-02"]["sync_error_ms"].get<double>() + 60.0);

  post("/program/stop");
  EXPECT_TRUE(eventually([&] {
    auto all = headsets();
    return all["sim-01"]["sync_error_ms"].is_null() && all["sim-02"]["sync_error_ms"].is_null();
  })) << "no error once the program has stopped";
}

TEST_F(PlaybackE2E, ProgramEndsWhenEveryParticipantHasFinished) {
  const auto number = create_clip("Short");  // no cues and no reference video: runs until ended
  auto& sims = fleet({"--count", "2", "--clip-s", "2"});
  wait_connected({"sim-01", "sim-02"});
  play(number);
  EXPECT_EQ(status()["state"], "running");
  ASSERT_TRUE(eventually([&] { return sims.events("finished").size() == 2; }, 6s));
  ASSERT_TRUE(eventually([&] { return status()["state"] == "idle"; }, 3s))
      << status().dump() << studio->server_log();
  EXPECT_EQ(studio_events("clip_stopped").size(), 1u);
  EXPECT_TRUE(sims.commands("stop").empty()) << "they had finished already";
}

// A live recorder's file: an empty movie box, whose movie header says 0, and the media in
// fragments after it.  Its length is unknown, so the program runs on the cue timeline.
TEST_F(PlaybackE2E, AFragmentedReferenceVideoLeavesTheProgramToItsCues) {
  set_cartridge({{"03", "Forest"}, {"05", "Sea"}});
  const fs::path video =
      fs::path(OLVANTA_SOURCE_DIR) / "tests" / "library" / "fixtures" / "fragmented-empty-moov.mp4";
  const auto number = create_clip("Live", {{1.0, "Forest", 1}, {2.0, "Sea", 1}}, video);
  fleet({"--count", "1"});
  wait_connected({"sim-01"});
  play(number);
  ASSERT_TRUE(eventually([&] { return scent_plays().size() == 1; }, 5s))
      << status().dump() << studio->server_log();
  EXPECT_EQ(status()["state"], "running") << "the program ended before its last cue";
  ASSERT_TRUE(eventually([&] { return scent_plays().size() == 2; }, 5s)) << studio->server_log();
  ASSERT_TRUE(eventually([&] { return status()["state"] == "idle"; }, 3s));
  EXPECT_NE(studio->server_log().find("Program complete — all cues fired"), std::string::npos);
}

// The bridge goes away during a show and nothing brings it back before the cue: the pages are
// told that the scent was not released and why, and the show's record counts the cue as failed.
TEST_F(PlaybackE2E, ACueWithTheBridgeGoneIsReportedAsNotReleased) {
  set_cartridge({{"03", "Forest"}});
  const auto number = create_clip("Gone", {{2.0, "Forest", 1}});
  fleet({"--count", "1"});
  wait_connected({"sim-01"});
  WsClient page(studio->port(), "/ws/dashboard");
  play(number);
  for (const auto& l : platform::find_udp_listeners("127.0.0.1", udp_port)) ::kill(l.pid, SIGTERM);
  ASSERT_TRUE(eventually([&] { return !platform::udp_port_in_use("127.0.0.1", udp_port); }, 2s));
  ASSERT_LT(status()["elapsed_s"].get<double>(), 2.0) << "the bridge went too late for the test";

  const auto scent = page.next_matching([](const json& e) { return e["event"] == "scent"; }, 8s);
  ASSERT_TRUE(scent) << studio->server_log();
  EXPECT_EQ((*scent)["scent"], "Forest");
  EXPECT_EQ((*scent)["channel"], "03");
  EXPECT_EQ((*scent)["duration"], 1);
  EXPECT_EQ((*scent)["time_s"], 2.0);
  EXPECT_EQ((*scent)["ok"], false);
  EXPECT_EQ((*scent)["error"], "the scent bridge is not running (nothing listens on udp://127.0.0.1:" +
                                   std::to_string(udp_port) + ")");

  ASSERT_TRUE(eventually([&] { return status()["state"] == "idle"; }, 3s));
  const auto shows = json::parse(http_get(studio->url("/shows?limit=1")).body)["shows"];
  ASSERT_EQ(shows.size(), 1u);
  json record;
  ASSERT_TRUE(eventually([&] {
    record = json::parse(http_get(studio->url("/shows/" + shows[0]["show_id"].get<std::string>())).body);
    return record["state"] == "closed";
  }));
  EXPECT_EQ(record["cues"]["fired"], 0);
  EXPECT_EQ(record["cues"]["failed"], 1);
  EXPECT_EQ(record["cues"]["entries"][0]["error"], (*scent)["error"]);
}

// ---- coordinated seek

TEST_F(PlaybackE2E, SeekResumesEveryoneTogetherAtTheEpoch) {
  const auto number = create_clip("Long");
  const std::map<std::string, double> offsets = {
      {"sim-01", 200}, {"sim-02", -150}, {"sim-03", 3000}};
  auto& sims = fleet(
      {"--count", "3", "--clock-offset-ms", "200,-150,3000", "--seek-delay-ms", "100,400,250"});
  wait_connected({"sim-01", "sim-02", "sim-03"});
  play(number);
  std::this_thread::sleep_for(500ms);

  const json answer = post("/program/seek", {{"time_s", 20.0}});
  EXPECT_EQ(answer["seek"]["phase"], "preparing") << answer.dump();
  EXPECT_EQ(answer["state"], "paused");
  ASSERT_TRUE(eventually([&] { return sims.events("seek_resumed").size() == 3; }, 5s))
      << studio->server_log();
  const auto resumed = sims.events("seek_resumed");
  EXPECT_LE(spread_ms(resumed), 15);
  for (const auto& r : resumed) {
    const std::string id = r["headset"];
    const auto command = sims.commands("seek_resume", id).at(0)["command"];
    EXPECT_EQ(command["seek_id"], answer["seek"]["seek_id"]);
    EXPECT_NEAR(ts_ms(r), command["timestamp"].get<double>() - offsets.at(id), 15) << id;
    EXPECT_EQ(r["position_ms"], 20000);
  }
  // The slowest answer (400 ms) decided the epoch: 500 ms after everyone was ready.
  const double prepared = ts_ms(sims.commands("seek_prepare", "sim-02").at(0));
  EXPECT_GE(ts_ms(resumed[0]) - prepared, 900 - 20);
  EXPECT_LE(ts_ms(resumed[0]) - prepared, 900 + 250);

  // The Studio's program resumed at the same epoch, from the target.
  ASSERT_TRUE(eventually([&] { return status()["state"] == "running"; }, 2s));
  auto since_resume_s = [&] { return (wall_ms_now() - ts_ms(resumed[0])) / 1000.0; };
  const double before = since_resume_s();
  const double elapsed = status()["elapsed_s"].get<double>();
  const double after = since_resume_s();
  EXPECT_GE(elapsed, 20.0 + before - 0.05);
  EXPECT_LE(elapsed, 20.0 + after + 0.05);
}

// A headset skipped at the start (no media in its language) plays nothing: it takes no part in a
// seek, which resumes the others instead of waiting for it.
TEST_F(PlaybackE2E, AHeadsetSkippedAtTheStartTakesNoPartInASeek) {
  const auto number = create_clip("Long");
  auto& sims = fleet({"--count", "2"});
  auto& german = fleet({"--id-prefix", "de", "--count", "1", "--language", "DE"});
  wait_connected({"sim-01", "sim-02", "de-01"});
  post("/headset-config/headset", {{"hostname", "de-01"}, {"label", "Lobby"}, {"language", "DE"}});
  const json started = play(number);
  EXPECT_EQ(started["skipped"].size(), 1u) << started.dump();
  ASSERT_TRUE(eventually([&] { return sims.events("started").size() == 2; }));

  const json answer = post("/program/seek", {{"time_s", 20.0}});
  ASSERT_EQ(answer["seek"]["phase"], "preparing") << answer.dump();
  EXPECT_EQ(answer["seek"]["participants"], json({"sim-01", "sim-02"}));
  EXPECT_EQ(answer["seek"]["not_participating"], json({"de-01"}));
  ASSERT_TRUE(eventually([&] { return sims.events("seek_resumed").size() == 2; }, 5s))
      << studio->server_log();
  EXPECT_EQ(status()["state"], "running");
  EXPECT_TRUE(german.commands("seek_prepare").empty());
}

TEST_F(PlaybackE2E, FailedSeekLeavesEveryonePausedAtTheTarget) {
  struct Case {
    const char* what;
    std::vector<std::string> odd_args;  // the odd headset, odd-01, in a process of its own
    bool disconnects;
    std::string reason;
    std::chrono::milliseconds within;
  };
  const std::vector<Case> cases = {
      {"a headset fails", {"--seek-fail", "odd-01:media_error"}, false, "media_error", 3s},
      {"a headset never answers", {"--seek-silent", "odd-01"}, false, "ready_timeout", 8s},
      {"a headset disconnects", {"--seek-silent", "odd-01"}, true, "participant_lost", 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (&c != &cases.front()) {  // a fresh Studio, bridge and fleet per case
      TearDown();
      SetUp();
    }
    const auto number = create_clip("Long");
    auto& sims = fleet({"--count", "2"});
    std::vector<std::string> odd_args = {"--id-prefix", "odd", "--count", "1"};
    odd_args.insert(odd_args.end(), c.odd_args.begin(), c.odd_args.end());
    auto& odd = fleet(odd_args);
    wait_connected({"sim-01", "sim-02", "odd-01"});
    play(number);
    std::this_thread::sleep_for(300ms);

    const json answer = post("/program/seek", {{"time_s", 12.5}});
    ASSERT_EQ(answer["seek"]["phase"], "preparing") << answer.dump();
    if (c.disconnects) {
      ASSERT_TRUE(eventually([&] { return !odd.commands("seek_prepare").empty(); }, 3s));
      odd.process().kill_now();
    }
    ASSERT_TRUE(eventually([&] { return status()["seek"]["phase"] == "failed"; }, c.within))
        << status().dump() << studio->server_log();
    const json now = status();
    EXPECT_EQ(now["seek"]["reason"], c.reason);
    EXPECT_EQ(now["seek"]["headsets"], json({"odd-01"}));
    EXPECT_EQ(now["state"], "paused");
    EXPECT_EQ(now["elapsed_s"], 12.5);

    // The others drop the seek and stay paused at the target.
    for (const std::string id : {"sim-01", "sim-02"}) {
      ASSERT_TRUE(eventually([&] { return !sims.commands("pause", id).empty(); }, 3s)) << id;
      EXPECT_EQ(sims.events("seek_cancelled", id).at(0)["position_ms"], 12500) << id;
      EXPECT_TRUE(sims.events("seek_resumed", id).empty()) << id;
    }
    ASSERT_TRUE(eventually(
        [&] {
          auto all = headsets();
          return all["sim-01"]["video_time_ms"] == 12500 && all["sim-02"]["video_time_ms"] == 12500;
        },
        2s))
        << headsets().dump();
    // The odd one failed itself: no seek_cancel; it is told to pause unless it is gone.
    EXPECT_TRUE(odd.commands("seek_cancel").empty());
    if (!c.disconnects) {
      ASSERT_TRUE(eventually([&] { return !odd.events("paused").empty(); }, 3s));
      EXPECT_EQ(odd.events("paused")[0]["position_ms"], 12500);
    }
  }
}

TEST_F(PlaybackE2E, SeekIsRefusedWhileAParticipantLacksSeekV2) {
  create_clip("Long");
  auto& sims = fleet({"--count", "2", "--no-seek-v2", "sim-02"});
  wait_connected({"sim-01", "sim-02"});
  // The plain load and start: a running program without a play session, so every connected
  // headset is a participant.
  ASSERT_EQ(post("/program/load", {{"clip", clip_ids["Long"]}})["ok"], true);
  ASSERT_EQ(post("/program/start")["ok"], true);
  std::this_thread::sleep_for(300ms);

  const json refusal = post("/program/seek", {{"time_s", 30.0}}, 409);
  EXPECT_EQ(refusal["reason"], "incompatible_player");
  EXPECT_EQ(refusal["headsets"], json({"sim-02"}));
  const std::string label = headsets()["sim-02"]["label"];
  EXPECT_NE(refusal["detail"].get<std::string>().find("Player without seek_v2: " + label),
            std::string::npos)
      << refusal.dump();
  const json now = status();
  EXPECT_EQ(now["state"], "running");
  EXPECT_LT(now["elapsed_s"].get<double>(), 5.0) << "the position did not move";
  EXPECT_TRUE(sims.commands("seek_prepare").empty());
}

}  // namespace
}  // namespace olv::test
