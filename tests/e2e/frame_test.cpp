// The real Studio binary on a temporary data folder: first start, frame endpoints, request
// logging, cross-site refusal, single instance, shutdown and restart.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/studio_process.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// No build record is compiled into test builds; hide source control as well so the program has
// no way to learn its commit.
const std::map<std::string, std::string> NO_SOURCE_CONTROL = {{"GIT_DIR", "/nonexistent"},
                                                              {"GIT_CEILING_DIRECTORIES", "/"}};

// Fixture giving every test its own TempDir as the Studio's data root, so configuration, logs and
// the single-instance lock never carry over from one test to the next.
class FrameTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(FrameTest, FirstStartCreatesLayoutAndDefaultConfiguration) {
  // NO_SOURCE_CONTROL leaves the binary no way to learn its commit, which the /config/mode checks
  // below rely on: git_sha "unknown" and a null source_commit.
  StudioProcess studio(tmp.path(), {.env = NO_SOURCE_CONTROL});
  auto data = studio.data_dir();
  // The streamed name becomes the failure message, so a missing folder is reported by its relative
  // path.
  for (auto sub : {"config", "clips", "static/thumbs", "reference_clips", "logs"})
    EXPECT_TRUE(fs::is_directory(data / sub)) << sub;
  // Logs go into a folder per day, named as today_text() formats the date.
  EXPECT_TRUE(fs::is_directory(data / "logs" / today_text()));

  // The default configuration is compared as parsed JSON, so key order and whitespace in the file
  // do not matter, only the values.
  auto config = json::parse(read_file(data / "config" / "program_config.ovc"));
  // reference_clips_path is written as an absolute path, hence fs::absolute on the expected side;
  // every other value is a fixed first-start default.
  json expected = {
      {"schema_version", 1},
      {"transport", "companion"},
      {"reference_clips_path", fs::absolute(data / "reference_clips").string()},
      {"scent_cartridge", json::object()},
      {"scent_bridge",
       {{"udp_host", "127.0.0.1"}, {"udp_port", 5000}, {"site", "01"}, {"device", "FF"}}},
      {"http", {{"port", 8765}}}};
  EXPECT_EQ(config, expected);

  auto health = http_get(studio.url("/health"));
  // ASSERT rather than EXPECT, because parsing the body of a failed answer would throw.
  ASSERT_EQ(health.status, 200);
  auto h = json::parse(health.body);
  // Only the presence of each key is checked; most values depend on hardware the test machine may
  // not have, except the two checked next.
  for (auto key : {"bridge_udp_port_in_use", "hardware_dongle", "hardware_port", "bridge_reset",
                   "bridge_reset_detail", "scent_hardware", "scent_hardware_message",
                   "scheduler_state", "loaded_clip", "elapsed_s", "headsets_connected"})
    EXPECT_TRUE(h.contains(key)) << key;
  EXPECT_EQ(h["scheduler_state"], "idle");
  EXPECT_EQ(h["headsets_connected"], 0);

  // The probe route must answer 204 and send no body at all.
  auto probe = http_get(studio.url("/generate_204"));
  EXPECT_EQ(probe.status, 204);
  EXPECT_TRUE(probe.body.empty());

  // With no build record and no source control, the build fields fall back to "unknown", "source"
  // and null, while the prerelease flag comes from the version string.
  auto mode = json::parse(http_get(studio.url("/config/mode")).body);
  EXPECT_EQ(mode["version"], "1.0.0-rc.5");
  EXPECT_EQ(mode["git_sha"], "unknown");
  EXPECT_EQ(mode["build_id"], "source");
  EXPECT_TRUE(mode["source_commit"].is_null());
  EXPECT_TRUE(mode["build_time_utc"].is_null());
  EXPECT_EQ(mode["prerelease"], true);
  EXPECT_FALSE(mode["release_notes"].get<std::string>().empty());

  auto log = studio.server_log();
  // Pins the log line format: a millisecond timestamp, level and logger name, and a session id of
  // exactly eight lowercase hex digits.
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] \[olvanta\] - === Session [0-9a-f]{8} started ===)")));
  EXPECT_NE(log.find("[INFO] [olvanta] - Olvanta Studio/Server 1.0.0-rc.5 starting sha=unknown"),
            std::string::npos);
  // The start line names the logs folder inside this data folder, tying the log to the layout
  // checked above.
  EXPECT_NE(log.find("Olvanta server starting — log dir: " + (data / "logs").string()),
            std::string::npos);
  EXPECT_NE(log.find("[INFO] [olvanta] - Olvanta ready"), std::string::npos);
}

TEST_F(FrameTest, SecondStartKeepsEditedConfigurationAndAppendsToTheSameLog) {
  fs::path config;
  std::string edited;
  {
    // The first instance lives in this block, so its StudioProcess is destroyed only after it has
    // exited by itself.
    StudioProcess first(tmp.path());
    config = first.data_dir() / "config" / "program_config.ovc";
    edited = read_file(config);
    // The edit depends on the default file containing this exact text; the 21 on the next line is
    // its length (quote, 15 letters, quote, colon, space, two braces).
    auto pos = edited.find("\"scent_cartridge\": {}");
    ASSERT_NE(pos, std::string::npos);
    edited.replace(pos, 21, "\"scent_cartridge\": {\n    \"01\": \"Forest\"\n  }");
    std::ofstream(config) << edited;
    // An orderly shutdown releases the lock and ends the first session before the second start.
    ASSERT_EQ(http_post(first.url("/shutdown")).status, 200);
    ASSERT_TRUE(first.process().wait_exit(10s).has_value());
  }
  StudioProcess second(tmp.path());
  // Byte-for-byte equality: a start that rewrote or normalised the file would fail here.
  EXPECT_EQ(read_file(config), edited);
  std::regex session(R"(=== Session ([0-9a-f]{8}) started ===)");
  auto log = second.server_log();
  std::vector<std::string> ids;
  // The second start appends to the same server.log, so both session lines are in one file; two
  // different ids show two real sessions rather than one line counted twice.
  for (std::sregex_iterator it(log.begin(), log.end(), session), end; it != end; ++it)
    ids.push_back((*it)[1]);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(FrameTest, RequestLoggingCoversClipsAndProgramPrefixesOnly) {
  StudioProcess studio(tmp.path());
  EXPECT_EQ(http_get(studio.url("/clips/abc")).status, 404);
  // "/config/clips" contains "clips" but does not begin with the prefix, so it must not appear in
  // the log at all.
  http_get(studio.url("/config/clips"));
  // "/programme-guide" begins with the same letters as the program prefix with no slash after
  // them, and it is logged, so the prefix test runs on the raw path string.
  EXPECT_EQ(http_get(studio.url("/programme-guide")).status, 404);  // a plain prefix test
  // Gives the logger time to write the lines before the file is read.
  std::this_thread::sleep_for(200ms);
  auto log = studio.server_log();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\[WARNING\] \[olvanta\] - GET /clips/abc -> 404 \(\d+ ms\)\n)")))
      << log;
  EXPECT_EQ(log.find("/config/clips"), std::string::npos);
  EXPECT_NE(log.find("GET /programme-guide -> 404"), std::string::npos);
}

TEST_F(FrameTest, BadRequestsGetClearAnswers) {
  StudioProcess studio(tmp.path());
  struct Case {
    const char* what;
    HttpCall call;
    long status;
  };
  // 2 << 20 is 2,097,152 bytes, large enough to get 413; both Origin cases are refused with 403
  // whatever the route.
  std::vector<Case> cases = {
      {"unknown route", {"GET", studio.url("/no/such/route")}, 404},
      {"wrong method", {"DELETE", studio.url("/health")}, 405},
      {"oversized body", {"POST", studio.url("/shutdown"), std::string(2 << 20, 'x')}, 413},
      {"cross-site post",
       {"POST", studio.url("/shutdown"), "", {"Origin: http://evil.example"}},
       403},
      {"null origin", {"POST", studio.url("/api/app/restart"), "", {"Origin: null"}}, 403},
  };
  for (const auto& c : cases) {
    auto r = http_call(c.call);
    EXPECT_EQ(r.status, c.status) << c.what;
    // Parsing without exceptions turns a non-JSON body into a discarded value, so the check fails
    // and prints the body instead of throwing.
    auto body = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("detail")) << c.what << ": " << r.body;
  }
  // Every refusal above answered normally, and the process must still be alive afterwards.
  EXPECT_TRUE(studio.process().running()) << "a refused request must not stop the Studio";

  // Pages of other sites read nothing either, and get no allowance.
  auto read = http_call({"GET", studio.url("/health"), "", {"Origin: http://other.example"}});
  // A read from another site's page is refused too, and no allow-origin header is sent, so a
  // browser would not expose the answer either.
  EXPECT_EQ(read.status, 403);
  EXPECT_EQ(read.header("access-control-allow-origin"), "");
}

// Every launch that would share the data folder or the port meets the guard, whatever its
// environment; a guard that cannot be taken says so instead of claiming another instance.
TEST_F(FrameTest, SecondInstanceExitsWithOneAndLeavesTheFirstServing) {
  StudioProcess first(tmp.path());
  // "elsewhere" is an empty folder that gives a different runtime or data folder.
  fs::create_directories(tmp.path() / "elsewhere");
  // A regular file used as PROGRAMDATA, so no lock file can be opened beneath it.
  std::ofstream(tmp.path() / "plain-file") << "x";
  const std::string running = "Olvanta is already running — refusing to start a second instance.";
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;  // over the first instance's environment
    std::string says;
  };
  const std::vector<Case> cases = {
      {"the same environment", {}, running},
      {"another runtime folder",
       {{"XDG_RUNTIME_DIR", (tmp.path() / "elsewhere").string()}},
       running},
      {"another data folder, the same port",
       {{"PROGRAMDATA", (tmp.path() / "elsewhere").string()}},
       running},
      {"a data folder that cannot hold the lock",
       {{"PROGRAMDATA", (tmp.path() / "plain-file").string()}},
       "Could not take the single-instance lock — refusing to start: could not open lock file "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the first instance's exact environment and overrides only its listed
    // keys.
    auto env = first.env();
    for (const auto& [k, v] : c.env) env[k] = v;
    // Each child writes to its own numbered output file, so one case's message cannot satisfy the
    // next case's check.
    const fs::path out = tmp.path() / ("second-" + std::to_string(++n) + ".out");
    ChildProcess second({studio_binary().string()}, env, out);
    auto code = second.wait_exit(10s);
    ASSERT_TRUE(code.has_value());
    // Exit code 1 in every case, including the one where the lock could not be taken; only the
    // message tells them apart.
    EXPECT_EQ(*code, 1);
    EXPECT_NE(read_file(out).find(c.says), std::string::npos) << read_file(out);
  }
  // The refused launches must leave the first instance still answering.
  EXPECT_EQ(http_get(first.url("/health")).status, 200);
}

TEST_F(FrameTest, ShutdownAnswersAtOnceAndEndsTheProcessAboutFiveSecondsLater) {
  StudioProcess studio(tmp.path());
  // The clock starts before the request, so the elapsed time covers the whole grace period.
  auto t0 = std::chrono::steady_clock::now();
  auto r = http_post(studio.url("/shutdown"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(
      json::parse(r.body),
      (json{{"ok", true}, {"message", "Requesting logs from headsets, then shutting down..."}}));
  // The server keeps answering during the grace period after it has acknowledged the shutdown.
  EXPECT_EQ(http_get(studio.url("/health")).status, 200) << "still serving during the grace period";
  auto code = studio.process().wait_exit(15s);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(code.has_value());
  // An orderly shutdown ends with exit code 9.
  EXPECT_EQ(*code, 9);
  // The window from 4.5 s to 8 s brackets the five-second grace period, with some slack for a
  // loaded machine.
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_LE(elapsed, 8000ms);
  EXPECT_NE(studio.server_log().find("Requesting logs from all headsets before stopping."),
            std::string::npos);
}

TEST_F(FrameTest, RestartStartsAReplacementThatWaitsForTheLock) {
  StudioProcess studio(tmp.path());
  auto r = http_post(studio.url("/api/app/restart"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["message"], "Restarting Olvanta Studio...");
  // Only the original child exits; the replacement it started keeps running and is not tracked as
  // a process.
  ASSERT_TRUE(studio.process().wait_exit(15s).has_value());
  // The replacement takes over the same port once the old process has gone.
  bool up = false;
  // Polls up to 100 times at 100 ms, about ten seconds plus request time, for the replacement to
  // bind the same port.
  for (int i = 0; i < 100 && !up; ++i) {
    up = http_get(studio.url("/health")).status == 200;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << studio.server_log();
  std::regex session(R"(=== Session ([0-9a-f]{8}) started ===)");
  auto log = studio.server_log();
  // Exactly two session lines: the original's and the replacement's, appended to the same log.
  EXPECT_EQ(
      std::distance(std::sregex_iterator(log.begin(), log.end(), session), std::sregex_iterator()),
      2);
  // End the replacement the orderly way; it is not our child, so it is never signalled.
  ASSERT_EQ(http_post(studio.url("/shutdown")).status, 200);
  bool gone = false;
  for (int i = 0; i < 150 && !gone; ++i) {
    // An http_get status of 0 is taken as nothing answering on the port; the loop polls for about
    // fifteen seconds.
    gone = http_get(studio.url("/health")).status == 0;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(FrameTest, ReleaseSelftestWritesASortedReport) {
  ChildProcess no_path({studio_binary().string(), "--release-selftest"}, {}, tmp.path() / "a.out");
  // Without a report path the self-test exits with 2.
  EXPECT_EQ(no_path.wait_exit(10s), 2);

  auto report = tmp.path() / "report.json";
  ChildProcess run({studio_binary().string(), "--release-selftest", report.string()}, {},
                   tmp.path() / "b.out");
  EXPECT_EQ(run.wait_exit(10s), 0);
  auto text = read_file(report);
  auto doc = json::parse(text);
  EXPECT_EQ(doc["version"], "1.0.0-rc.5");
  EXPECT_TRUE(doc["all_assets_present"].get<bool>());
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  // Parsed json objects list their keys in sorted order whatever the file held; the raw-text
  // comparison on the next line is what checks the file's own order.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_LT(text.find("\"all_assets_present\""), text.find("\"version\""));
}

}  // namespace
}  // namespace olv::test
