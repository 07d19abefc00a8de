// Headset names, languages, profiles and uploaded logs over HTTP on the real binary: what the
// document holds afterwards, what a connected headset is told, and uploads with hostile device ids
// and file names that must stay inside today's day folder.
#include <gtest/gtest.h>

#include <fstream>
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
using ojson = nlohmann::ordered_json;

// studio is declared after tmp, so it is constructed once the folder exists and destroyed before
// the folder goes.
class HeadsetConfigEndToEnd : public ::testing::Test {
 protected:
  TempDir tmp;
  StudioProcess studio{tmp.path()};

  HttpResult post(const std::string& path, const json& body) {
    return http_post(studio.url(path), body.dump());
  }
  fs::path config_file() const { return studio.data_dir() / "config" / "headset_config.json"; }
  fs::path day_dir() const { return studio.data_dir() / "logs" / today_text(); }
  // A snapshot of every regular file under the data folder, used to tell which files an upload
  // created.
  std::set<fs::path> files_under_data() const {
    std::set<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(studio.data_dir()))
      if (e.is_regular_file()) out.insert(e.path());
    return out;
  }
};

TEST_F(HeadsetConfigEndToEnd, RenamesAndProfilesReachTheDocumentAndTheHeadset) {
  auto fresh = http_get(studio.url("/headset-config"));
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(json::parse(fresh.body), json::parse(R"({"headsets": {}, "profiles": {}})"));

  // A connected headset hears about its rename: set_language first, then config.
  WsClient headset(studio.port(), "/ws/headset/quest-07");
  // Drains the config message a headset receives on connect, so the next commands read belong to
  // the rename.
  ASSERT_TRUE(
      headset.next_matching([](const json& j) { return j.value("command", "") == "config"; }));
  ASSERT_EQ(post("/headset-config/headset",
                 {{"hostname", "quest-07"}, {"label", "Bar"}, {"language", "FR"}})
                .status,
            200);
  // The first two command messages, in arrival order: set_language must come before config.
  auto first = headset.next_matching([](const json& j) { return j.contains("command"); });
  auto second = headset.next_matching([](const json& j) { return j.contains("command"); });
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, (json{{"command", "set_language"}, {"language", "FR"}}));
  EXPECT_EQ(*second, (json{{"command", "config"}, {"language", "FR"}, {"name", "Bar"}}));
  auto status = json::parse(http_get(studio.url("/headsets/status")).body);
  EXPECT_EQ(status["headsets"]["quest-07"]["label"], "Bar");
  EXPECT_EQ(status["headsets"]["quest-07"]["language"], "FR");

  // An empty label names the headset after its id; "language" defaults to EN.
  ASSERT_EQ(post("/headset-config/headset", {{"hostname", "quest-09"}}).status, 200);
  // ordered_json keeps the file's key order, so label must come before language.
  auto doc = ojson::parse(read_file(config_file()));
  EXPECT_EQ(doc["headsets"]["quest-09"], ojson({{"label", "quest-09"}, {"language", "EN"}}));

  // A profile is stored as sent and applied in one step, to the live headset too.
  ojson assignments = ojson::parse(
      R"({"quest-07": {"label": "", "language": "DE"}, "quest-09": {"label": ""}, "quest-11": {"language": "IT"}})");
  auto saved =
      post("/headset-config/profiles", {{"name", "Matinée"}, {"assignments", assignments}});
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(json::parse(saved.body), (json{{"ok", true}, {"name", "Matinée"}}));
  // Compares dumped text, so the profile is stored with its keys, their order, its empty labels
  // and its missing fields exactly as sent.
  EXPECT_EQ(ojson::parse(read_file(config_file()))["profiles"]["Matinée"].dump(),
            assignments.dump());

  // The profile name is sent percent-encoded as UTF-8.
  auto loaded = http_post(studio.url("/headset-config/profiles/Matin%C3%A9e/load"));
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  // applied is 3, one for each headset listed in the profile, including quest-11, which had no
  // entry before.
  EXPECT_EQ(json::parse(loaded.body), (json{{"ok", true}, {"name", "Matinée"}, {"applied", 3}}));
  doc = ojson::parse(read_file(config_file()));
  // Loading a profile keeps an empty label empty, unlike the direct rename above. quest-09's
  // missing language falls back to EN, and quest-11's missing label becomes its id.
  EXPECT_EQ(doc["headsets"]["quest-07"], ojson({{"label", ""}, {"language", "DE"}}));
  EXPECT_EQ(doc["headsets"]["quest-09"], ojson({{"label", ""}, {"language", "EN"}}));
  EXPECT_EQ(doc["headsets"]["quest-11"], ojson({{"label", "quest-11"}, {"language", "IT"}}));
  auto again =
      headset.next_matching([](const json& j) { return j.value("command", "") == "config"; });
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (json{{"command", "config"}, {"language", "DE"}, {"name", ""}}));
  EXPECT_NE(studio.server_log().find("Headset profile loaded: 'Matinée'"), std::string::npos);
  // The log line from the earlier direct rename names the id and the new language.
  EXPECT_NE(studio.server_log().find("Headset config updated: quest-07 → FR"), std::string::npos);

  // Missing and empty profiles, and deletion.
  ASSERT_EQ(
      post("/headset-config/profiles", {{"name", "Empty"}, {"assignments", json::object()}}).status,
      200);
  // A profile saved with no assignments answers 404 on load, just as one that was never saved.
  for (const std::string name : {"Empty", "Nope"}) {
    auto r = http_post(studio.url("/headset-config/profiles/" + name + "/load"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json::parse(r.body)["detail"], "Profile '" + name + "' not found");
  }
  // A second delete of the same profile answers 404 with the same detail as a load.
  EXPECT_EQ(http_call({"DELETE", studio.url("/headset-config/profiles/Empty")}).status, 200);
  auto gone = http_call({"DELETE", studio.url("/headset-config/profiles/Empty")});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(json::parse(gone.body)["detail"], "Profile 'Empty' not found");

  // Bodies that do not match their models answer 422 and change nothing.
  std::string before = read_file(config_file());
  // The cases: a missing hostname, a hostname that is not a string, assignments that are an array,
  // and a missing profile name.
  for (auto [path, body] : std::vector<std::pair<std::string, json>>{
           {"/headset-config/headset", {{"label", "x"}}},
           {"/headset-config/headset", {{"hostname", 7}}},
           {"/headset-config/profiles", {{"name", "p"}, {"assignments", json::array()}}},
           {"/headset-config/profiles", {{"assignments", json::object()}}}}) {
    EXPECT_EQ(post(path, body).status, 422) << path << " " << body;
  }
  EXPECT_EQ(read_file(config_file()), before);
}

TEST_F(HeadsetConfigEndToEnd, ABrokenDocumentFailsItsReadersAndIsKept) {
  fs::create_directories(config_file().parent_path());
  // The broken text is written after start-up, so it is what the next reads find.
  std::ofstream(config_file()) << "{broken";
  EXPECT_EQ(http_get(studio.url("/headset-config")).status, 500);
  EXPECT_EQ(post("/headset-config/headset", {{"hostname", "a"}}).status, 500);
  EXPECT_EQ(post("/api/headset/log-upload", {{"device_id", "a"}, {"log_content", "x"}}).status,
            500);
  // The broken file is not replaced with defaults by any of the failed requests.
  EXPECT_EQ(read_file(config_file()), "{broken");
}

TEST_F(HeadsetConfigEndToEnd, UploadsWithHostileNamesStayInTodaysFolder) {
  // The label contains a slash and a space, which must come out as underscores in file names and
  // never create a subfolder.
  ASSERT_EQ(
      post("/headset-config/headset", {{"hostname", "quest-0007-xyz"}, {"label", "Lobby 1/A"}})
          .status,
      200);
  struct Case {
    std::string device_id, source_filename, expected_name;
  };
  const std::string long_id(4000, 'q');
  // From the first case: label "Lobby 1/A" becomes Lobby_1_A, the id becomes quest-00 (its first
  // eight characters), and tablet.log.txt becomes tablet_log with .log appended.
  const std::vector<Case> cases = {
      {"quest-0007-xyz", "tablet.log.txt", "headset_Lobby_1_A_quest-00_tablet_log.log"},
      {"../../../../tmp/x", "../../config/headset_config.json",
       "headset_____________tmp_x__________headset_config.log"},
      {"/etc/cron.d/evil", "/etc/passwd", "headset__etc_cron_d_evil__etc_cro_passwd.log"},
      {std::string("nul\0id", 6), std::string("a\0b.log", 7), "headset_nul_id_nul_id_a_b.log"},
      {"..\\..\\win", "..\\..\\boot.ini", "headset_______win_______wi_boot.log"},
      {long_id, std::string(3000, 'f') + ".log", ""},  // checked by length below
  };
  // Demo seeding runs on its own after start-up and writes outside the day folder.
  ASSERT_TRUE(eventually([&] {
    // The before snapshot must be taken after demo seeding has finished, or seeded files would
    // count as uploads.
    return studio.server_log().find("Demo seed status: ") != std::string::npos;
  })) << studio.server_log();
  const auto before = files_under_data();
  for (const auto& c : cases) {
    auto r = post("/api/headset/log-upload", {{"device_id", c.device_id},
                                              {"log_content", "line 1\nline 2\n"},
                                              {"source_filename", c.source_filename}});
    ASSERT_EQ(r.status, 200) << c.device_id.substr(0, 40) << " " << r.body;
    EXPECT_EQ(json::parse(r.body), (json{{"ok", true}}));
  }
  std::set<std::string> new_names;
  for (const auto& p : files_under_data()) {
    // server.log and events.jsonl change during the test whatever happens, so they are not counted
    // as uploads.
    if (before.contains(p) || p.filename() == "server.log" || p.filename() == "events.jsonl")
      continue;
    // Every new file sits directly in today's folder, never above it or below it.
    EXPECT_EQ(p.parent_path(), day_dir()) << p;
    new_names.insert(p.filename().string());
  }
  // One new file per case, so no two uploads overwrote each other.
  EXPECT_EQ(new_names.size(), cases.size());
  for (const auto& c : cases)
    if (!c.expected_name.empty())
      EXPECT_TRUE(new_names.contains(c.expected_name)) << c.expected_name;
  // 255 bytes is the usual limit for one file name; the 4000-character id must be cut down to fit.
  for (const auto& name : new_names) EXPECT_LE(name.size(), 255u) << name;

  // The upload carries its header, then the content as sent.
  std::string text = read_file(day_dir() / "headset_Lobby_1_A_quest-00_tablet_log.log");
  // No headset reported a clock in this test, so the offset in the header is "unknown"; the
  // content follows the header unchanged.
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(R"(# Uploaded \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6} \| session_id=[0-9a-f]{8} )"
                 R"(\| device=quest-0007-xyz \| friendly_name=Lobby 1/A \| )"
                 R"(source_filename=tablet\.log\.txt \| server_clock_offset_ms=unknown\n)"
                 R"(line 1\nline 2\n)")))
      << text;
  // 14 bytes is the content sent: two lines of seven bytes, newlines included.
  EXPECT_NE(studio.server_log().find("Headset log uploaded: 'Lobby 1/A' (quest-00) — 14 bytes → "
                                     "headset_Lobby_1_A_quest-00_tablet_log.log"),
            std::string::npos);

  // Reading back by device id: hostile ids in the path find nothing outside the folder.
  auto got = http_get(studio.url("/api/headset/log/quest-0007-xyz"));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, text);
  EXPECT_EQ(got.header("content-type"), "text/plain; charset=utf-8");
  // Lookup is by the whole device id, so "quest" does not find quest-0007-xyz.
  EXPECT_EQ(http_get(studio.url("/api/headset/log/quest")).status, 404);  // not a prefix match
  // Ids made of separators and dots may share their sanitised short id with some upload of today,
  // but whatever comes back is one of today's uploads, never another file.
  for (const std::string path :
       {"..%2F..%2Fconfig%2Fheadset_config.json", "%2E%2E", "%2E%2E%2F%2E%2E%2Fserver", "*",
        "..%5C..%5Cwin%5Cx", "%2Fetc%2Fpasswd", "server.log", "%00"}) {
    auto r = http_get(studio.url("/api/headset/log/" + path));
    // A 200 is allowed only when the body is one of today's uploads, recognised by its header.
    if (r.status == 200)
      EXPECT_TRUE(r.body.starts_with("# Uploaded ")) << path;
    else {
      // Otherwise the answer must be this exact 404, never a file's contents.
      EXPECT_EQ(r.status, 404) << path;
      EXPECT_EQ(json::parse(r.body)["detail"], "No log uploaded for this device today") << path;
    }
  }
}

TEST_F(HeadsetConfigEndToEnd, NewestLogAfterARenameAndUploadsWithoutAName) {
  // Uploads for quest-07 with no label configured; the returned value is only the status.
  auto upload = [&](const std::string& content, const std::string& source) {
    return post("/api/headset/log-upload",
                {{"device_id", "quest-07"}, {"log_content", content}, {"source_filename", source}})
        .status;
  };
  ASSERT_EQ(upload("first", ""), 200);
  // Two uploads in the same second still get separate files.
  ASSERT_EQ(upload("second", ""), 200);  // same second, other microseconds: its own file
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(day_dir()))
    if (e.path().filename().string().starts_with("headset_"))
      names.insert(e.path().filename().string());
  ASSERT_EQ(names.size(), 2u);
  // With no label and no source file name, the id stands in both name slots, followed by "recv"
  // and two six-digit groups.
  for (const auto& n : names)
    EXPECT_TRUE(
        std::regex_match(n, std::regex(R"(headset_quest-07_quest-07_recv_\d{6}_\d{6}\.log)")))
        << n;

  // Renamed during the day: the newest upload is still found, old name or new.
  ASSERT_EQ(post("/headset-config/headset", {{"hostname", "quest-07"}, {"label", "Stage"}}).status,
            200);
  // The pause makes the third upload clearly the newest.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(upload("third", "a.log"), 200);
  auto got = http_get(studio.url("/api/headset/log/quest-07"));
  ASSERT_EQ(got.status, 200);
  // The content "third" was sent without a trailing newline and is stored that way after the
  // header.
  EXPECT_TRUE(got.body.ends_with("\nthird")) << got.body;
  EXPECT_NE(got.body.find("friendly_name=Stage"), std::string::npos);

  // A missing log_content, and one that is not a string, both answer 422.
  EXPECT_EQ(post("/api/headset/log-upload", {{"device_id", "x"}}).status, 422);
  EXPECT_EQ(post("/api/headset/log-upload", {{"device_id", "x"}, {"log_content", 5}}).status, 422);
}

}  // namespace
}  // namespace olv::test
