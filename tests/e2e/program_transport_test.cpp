// The program transport over HTTP against the real Studio, with hand-driven headset connections:
// what each headset is told during a coordinated start, a start abandoned by a stop or a newer
// start, the refusals, and bad input that must change nothing.
#include <gtest/gtest.h>
#include "build_dirs.hpp"
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp.hpp"
#include "support/studio_process.hpp"
#include "support/ws_client.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Milliseconds since the epoch on the system clock. This is the same base the Studio's play_at
// timestamps use, so the test can compare them with the local time directly.
std::int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// An empty body becomes JSON null rather than a parse exception, so status-only answers can still
// be compared.
json body_of(const HttpResult& r) { return r.body.empty() ? json(nullptr) : json::parse(r.body); }

// One headset on its WebSocket whose clock runs `clock_ahead_ms` ahead of the Studio's.
class Headset {
 public:
  // Opens /ws/headset/<id> and waits for the Studio's "config" command before sending the first
  // idle report with its caps and language. The report is what makes the headset known and gives
  // its clock offset.
  Headset(std::uint16_t port, const std::string& id, std::int64_t clock_ahead_ms,
          json caps = json::array({"seek_v2"}), std::string language = "EN")
      : ws_(port, "/ws/headset/" + id), ahead_(clock_ahead_ms) {
    EXPECT_TRUE(next_command("config"));
    report(json{{"status", "idle"}, {"caps", std::move(caps)}, {"language", std::move(language)}});
  }
  // Stamps every report with this machine's wall time shifted by `ahead_`. The Studio therefore
  // sees a headset clock that is `clock_ahead_ms` ahead, or behind when the value is negative.
  void report(json status) {
    status["quest_system_time_ms"] = wall_ms() + ahead_;
    ws_.send_json(status);
  }
  std::optional<json> next_command(const std::string& command,
                                   std::chrono::milliseconds timeout = 6s) {
    // Waits for a frame whose "command" equals `command` and returns nullopt if none arrives
    // within the timeout.
    return ws_.next_matching([&](const json& j) { return j.value("command", "") == command; },
                             timeout);
  }
  // Every command that arrives within the time.
  std::vector<std::string> commands_within(std::chrono::milliseconds timeout) {
    std::vector<std::string> out;
    // A fixed deadline is used, and each wait gets only the time left. A frame without "command"
    // is recorded as an empty string. The loop ends at the deadline or when a wait times out.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto frame = ws_.next(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (!frame) break;
      out.push_back(json::parse(*frame).value("command", ""));
    }
    return out;
  }

 private:
  WsClient ws_;
  std::int64_t ahead_;
};

// True when none of the commands reaches the headset within a second.
bool headset_commands_exclude(Headset& headset, const std::vector<std::string>& commands) {
  for (const auto& got : headset.commands_within(1s))
    for (const auto& unwanted : commands)
      if (got == unwanted) return false;
  return true;
}

// Each test gets its own data folder, a free UDP port for the scent-bridge simulator and a Studio
// started on them, with the cartridge already holding Rose and Pine.
class ProgramTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same port goes to the Studio and to the simulator, so the bridge the Studio launches
    // listens where TearDown later looks for it.
    udp_port = free_udp_port();
    StudioProcess::Options options;
    // The serial port points at a path inside the temp folder that is never created, so these
    // Studios run without a dongle.
    options.env = {{"OLVANTA_SCENT_BRIDGE_EXE", (fs::path(OLVANTA_BUILD_DIR) / "scent-bridge-sim").string()},
                   {"OLVANTA_SCENT_UDP_PORT", std::to_string(udp_port)},
                   {"OLVANTA_SCENT_SERIAL_PORT", (tmp.path() / "no-dongle").string()},
                   {"SCENT_BRIDGE_SIM_PORT", std::to_string(udp_port)}};
    // Runs before the Studio starts, so seeded clip files are on disk when it loads its library.
    seed_documents();
    studio = std::make_unique<StudioProcess>(tmp.path(), options);
    // Slots 01 and 02 hold the two scents create_clip uses, so none of its cues is skipped.
    ASSERT_EQ(http_post(url("/config/cartridge"),
                        json{{"scent_cartridge", {{"01", "Rose"}, {"02", "Pine"}}}}.dump())
                  .status,
              200);
  }
  void TearDown() override {
    studio.reset();
    // The bridge outlives the Studio by design; end the one this test's Studio started.
    for (const auto& l : platform::find_udp_listeners("127.0.0.1", udp_port)) ::kill(l.pid, SIGTERM);
  }

  // Documents written before start: two clips that claim one number.
  virtual void seed_documents() {}

  std::string url(const std::string& path) const { return studio->url(path); }

  // Creates a clip with one media language and scent cues at 30 s (Rose) and 60 s (Pine). The
  // answer carries the assigned clip_id and clip_number.
  json create_clip(const std::string& name, const std::string& language = "EN") {
    json body = {{"display_name", name},
                 {"projection", "equirect360"},
                 {"stereo", "tb"},
                 {"languages",
                  json::array({{{"language", language},
                                {"source_path", "/media/" + language + "_" + name + ".mp4"},
                                {"filename", language + "_" + name + ".mp4"}}})},
                 {"cues", json::array({{{"time_s", 30.0}, {"type", "scent"}, {"scent", "Rose"}, {"duration_s", 2}},
                                       {{"time_s", 60.0}, {"type", "scent"}, {"scent", "Pine"}, {"duration_s", 2}}})}};
    auto r = http_post(url("/clips"), body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
  }

  // The play request does not answer until the headsets have buffered and play_at has gone out.
  // Running it on another thread lets the test read the headset's commands meanwhile, and the 15 s
  // timeout covers the buffering wait.
  std::future<HttpResult> play_async(std::int64_t clip_number) {
    return std::async(std::launch::async, [this, clip_number] {
      return http_call({"POST", url("/program/play"), json{{"clip_number", clip_number}}.dump(),
                        {"Content-Type: application/json"}, 15000});
    });
  }

  json status() { return body_of(http_get(url("/program/status"))); }

  TempDir tmp;
  int udp_port = 0;
  std::unique_ptr<StudioProcess> studio;
};

// The two headsets report clocks 200 ms ahead and 150 ms behind. Each play_at must name the same
// Studio moment in its own headset's time.
TEST_F(ProgramTransportTest, StartGivesEveryHeadsetOneMomentOnItsOwnClock) {
  const json clip = create_clip("Forest");
  Headset ahead(studio->port(), "quest-a", 200);
  Headset behind(studio->port(), "quest-b", -150);
  std::this_thread::sleep_for(200ms);  // both reports applied: clock offsets known

  auto play = play_async(clip["clip_number"]);
  auto prepare = ahead.next_command("prepare");
  ASSERT_TRUE(prepare);
  const auto prepared_at = std::chrono::steady_clock::now();
  EXPECT_EQ((*prepare)["clip_id"], clip["clip_id"]);
  EXPECT_EQ((*prepare)["filename"], "Forest.mp4");  // the headset's own prefix is not sent
  EXPECT_EQ((*prepare)["language"], "EN");
  EXPECT_EQ((*prepare)["geometry"], "equirect360");
  EXPECT_EQ((*prepare)["stereo"], "tb");
  // The projection combines geometry and stereo: equirect360 and tb give "360tb".
  EXPECT_EQ((*prepare)["projection"], "360tb");
  ASSERT_TRUE(behind.next_command("prepare"));

  auto at_a = ahead.next_command("play_at");
  auto at_b = behind.next_command("play_at");
  ASSERT_TRUE(at_a && at_b);
  // The time from prepare to play_at must stay between 2.8 s and 4.5 s.
  const auto buffering = std::chrono::steady_clock::now() - prepared_at;
  EXPECT_GT(buffering, 2800ms);
  EXPECT_LT(buffering, 4500ms);
  // One common moment, 500 ms ahead, expressed on each clock: 350 ms apart, give or take the
  // transit of the reports the offsets were read from, which a loaded machine can stretch.
  const auto ts_a = (*at_a)["timestamp"].get<std::int64_t>();
  const auto ts_b = (*at_b)["timestamp"].get<std::int64_t>();
  // The gap follows from the offsets: 200 - (-150) = 350 ms.
  EXPECT_NEAR(static_cast<double>(ts_a - ts_b), 350.0, 25.0);
  // The moment lies about 500 ms ahead of the send (less whatever delivery took on a busy box).
  const auto lead_ms = ts_b + 150 - wall_ms();
  EXPECT_GT(lead_ms, 150);
  EXPECT_LE(lead_ms, 505);

  const auto answer = play.get();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(body_of(answer), (json{{"ok", true}, {"state", "running"}, {"clip", "Forest"},
                                   {"cues", 2}, {"skipped", json::array()}}));
  const json s = status();
  EXPECT_EQ(s["state"], "running");
  EXPECT_EQ(s["clip_id"], clip["clip_id"]);
  // Rose at 30 s is the earliest cue, so it is next right after the start.
  EXPECT_EQ(s["next_cue"]["scent"], "Rose");
}

// A start waits while the headsets buffer. A stop or a newer start during that wait makes the
// earlier start's request answer 409 and withholds its play_at.
TEST_F(ProgramTransportTest, StopOrNewStartDuringBufferingAbandonsTheEarlierStart) {
  const json first = create_clip("First");
  const json second = create_clip("Second");
  Headset headset(studio->port(), "quest-a", 0);

  // A stop while the headsets buffer: no play_at, no scheduler start.
  auto abandoned = play_async(first["clip_number"]);
  ASSERT_TRUE(headset.next_command("prepare"));
  EXPECT_EQ(body_of(http_post(url("/program/stop"))), (json{{"ok", true}}));
  // The 4.5 s window is longer than buffering. Only the stop command may arrive, which shows no
  // play_at was sent for the abandoned start.
  EXPECT_EQ(headset.commands_within(4500ms), std::vector<std::string>{"stop"});
  EXPECT_EQ(abandoned.get().status, 409);
  EXPECT_EQ(status()["state"], "idle");

  // A newer start while the first buffers: only the newer one plays.
  auto older = play_async(first["clip_number"]);
  auto older_prepare = headset.next_command("prepare");
  ASSERT_TRUE(older_prepare);
  EXPECT_EQ((*older_prepare)["clip_id"], first["clip_id"]);
  // Sent while the first start is still buffering, so the headset gets a second prepare for the
  // other clip.
  auto newer = play_async(second["clip_number"]);
  auto newer_prepare = headset.next_command("prepare");
  ASSERT_TRUE(newer_prepare);
  EXPECT_EQ((*newer_prepare)["clip_id"], second["clip_id"]);
  // Exactly one play_at arrives in the window, and it belongs to the newer start.
  EXPECT_EQ(headset.commands_within(4500ms), std::vector<std::string>{"play_at"});
  EXPECT_EQ(older.get().status, 409);
  const auto answer = newer.get();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(status()["clip"], "Second");
  EXPECT_EQ(status()["state"], "running");
}

TEST_F(ProgramTransportTest, HeadsetsWithoutMediaForTheirLanguageAreSkippedOrRefused) {
  const json clip = create_clip("Hebrew", "HE");
  Headset english(studio->port(), "quest-en", 0, json::array({"seek_v2"}), "EN");
  std::this_thread::sleep_for(200ms);
  // No headset can play a clip that has only HE media. The request still answers 200, with ok
  // false and the skipped headset listed.
  const auto r = http_post(url("/program/play"), json{{"clip_number", clip["clip_number"]}}.dump());
  ASSERT_EQ(r.status, 200);
  const json answer = body_of(r);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["reason"], "no_playable_headsets");
  // The label is copied from the answer itself, so the comparison ignores its value.
  EXPECT_EQ(answer["skipped"], json::array({{{"headset_id", "quest-en"},
                                             {"label", answer["skipped"][0]["label"]},
                                             {"language", "EN"},
                                             {"reason", "missing_language"}}}));
  EXPECT_TRUE(headset_commands_exclude(english, {"prepare", "play_at"}));
  EXPECT_EQ(status()["state"], "idle");
  EXPECT_EQ(status()["clip"], "Hebrew");  // loaded, not running
}

// A headset that connects after the start is not a participant, so hold, resume and stop reach
// only quest-a.
TEST_F(ProgramTransportTest, TransportCommandsGoToParticipantsOnly) {
  const json clip = create_clip("Session");
  Headset participant(studio->port(), "quest-a", 0);
  auto play = play_async(clip["clip_number"]);
  ASSERT_TRUE(participant.next_command("play_at"));
  ASSERT_EQ(play.get().status, 200);
  Headset late(studio->port(), "quest-late", 0);

  struct Step {
    const char* path;
    const char* command;
    const char* state;
  };
  // Order matters. Hold needs a running session, resume needs a held one, and stop returns to
  // idle.
  for (const Step& step : {Step{"/program/waiting-room/hold", "waiting_room_hold", "paused"},
                           Step{"/program/waiting-room/resume", "waiting_room_resume", "running"},
                           Step{"/program/stop", "stop", "idle"}}) {
    SCOPED_TRACE(step.path);
    const auto r = http_post(url(step.path));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(participant.next_command(step.command, 2s));
    EXPECT_EQ(status()["state"], step.state);
  }
  EXPECT_TRUE(headset_commands_exclude(late, {"waiting_room_hold", "waiting_room_resume", "stop"}));
}

// Empty caps mean the headset lacks seek_v2. A seek is then refused as a whole, naming that
// headset.
TEST_F(ProgramTransportTest, ChapterSeekIsRefusedForAPlayerWithoutSeekV2) {
  const json clip = create_clip("Chapters");
  Headset old_player(studio->port(), "quest-old", 0, json::array());
  auto play = play_async(clip["clip_number"]);
  ASSERT_EQ(play.get().status, 200);
  const auto r = http_post(url("/program/seek"), R"({"time_s": 45})");
  ASSERT_EQ(r.status, 409);
  const json body = body_of(r);
  EXPECT_EQ(body["reason"], "incompatible_player");
  EXPECT_EQ(body["headsets"], json::array({"quest-old"}));
  // The seek target was 45 s. An elapsed time below 10 shows that playback stayed where it was.
  EXPECT_LT(status()["elapsed_s"].get<double>(), 10.0);  // the position did not move
  EXPECT_EQ(status()["state"], "running");
}

class ProgramRefusalTest : public ProgramTransportTest {
 protected:
  // Two valid clips share number 77, and a third file is not valid JSON. These are the cases
  // behind the 409 and 500 refusals below.
  void seed_documents() override {
    const fs::path clips = tmp.path() / "programdata" / "Olvanta" / "clips";
    fs::create_directories(clips);
    auto doc = [](const std::string& id, int number) {
      return json{{"schema_version", 1}, {"clip_id", id}, {"clip_number", number},
                  {"display_name", "Twin"}, {"projection", "equirect180"}, {"stereo", "sbs"},
                  {"reference_media", nullptr}, {"thumbnail", nullptr},
                  {"languages", json::array()}, {"cues", json::array()}, {"chapters", json::array()}}
                 .dump(2);
    };
    write_file(clips / "11111111-1111-4111-8111-111111111111.ovm",
               doc("11111111-1111-4111-8111-111111111111", 77));
    write_file(clips / "22222222-2222-4222-8222-222222222222.ovm",
               doc("22222222-2222-4222-8222-222222222222", 77));
    write_file(clips / "33333333-3333-4333-8333-333333333333.ovm", "{ not json");
  }
  static void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
  }
};

// After every refused request the program must still be idle with no clip loaded. The load paths
// that try to leave the clips folder must answer 404 like any unknown clip.
TEST_F(ProgramRefusalTest, BadRequestsAreRefusedAndChangeNothing) {
  struct Case {
    const char* path;
    std::string body;
    long status;
    std::string detail_contains;
  };
  const std::vector<Case> cases = {
      {"/program/play", R"({"clip_number": 999})", 404, "no clip is assigned clip_number 999"},
      {"/program/play", R"({"clip_number": 77})", 409, "clip_number 77 is claimed by more than one clip"},
      {"/program/play", R"({"clip_number": "7"})", 422, ""},
      {"/program/play", R"({})", 422, ""},
      {"/program/toggle", R"([1])", 422, ""},
      {"/program/load", R"({"clip": "../config/program_config"})", 404, "not found"},
      {"/program/load", R"({"clip": "..\\..\\x"})", 404, "not found"},
      {"/program/load", R"({"clip": "c:evil"})", 404, "not found"},
      {"/program/load", R"({"clip": ".."})", 404, "not found"},
      {"/program/load", R"({"clip": "33333333-3333-4333-8333-333333333333"})", 500, "is corrupted"},
      {"/program/start", "", 400, "No program loaded"},
      {"/program/seek", R"({"time_s": -0.5})", 422, ""},
      {"/program/seek", R"({"time_s": "ten"})", 422, ""},
      {"/program/seek", R"({"time_s": 10})", 400, "No active program to seek"},
      {"/program/waiting-room/hold", "", 409, "No active playback session"},
      {"/program/waiting-room/resume", "", 409, "Program is not held in the Waiting Room"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    const auto r = http_post(url(c.path), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail_contains.empty())
      EXPECT_NE(body_of(r)["detail"].dump().find(c.detail_contains), std::string::npos) << r.body;
    const json s = status();
    EXPECT_EQ(s["state"], "idle");
    EXPECT_EQ(s["clip"], "");
  }
}

}  // namespace
}  // namespace olv::test
