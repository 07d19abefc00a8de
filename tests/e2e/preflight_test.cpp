// The pre-show check end to end: the real Studio, simulated headsets in every state the check
// tells apart, and the scent-bridge simulator on a pseudo-terminal dongle; then a Studio whose
// bridge program is missing.  The check answers from what the Studio already knows, so it never
// sends a headset anything.
#include <fcntl.h>
#include "build_dirs.hpp"
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "library/demo_seed.hpp"
#include "library/media_hashing.hpp"
#include "platform/udp.hpp"
#include "support/sim_fleet.hpp"
#include "support/studio_process.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class PreflightE2E : public ::testing::Test {
 protected:
  // A Studio whose bridge is the simulator (or, with `bridge` false, a program that is not there)
  // and whose dongle is a pseudo-terminal (or a node that does not exist).
  void start_studio(bool bridge) {
    const fs::path bridge_exe = tmp.path() / "bridge" / "scent-bridge";
    fs::create_directories(bridge_exe.parent_path());
    if (bridge) fs::copy_file(fs::path(OLVANTA_BUILD_DIR) / "scent-bridge-sim", bridge_exe);
    udp_port = free_udp_port();
    std::string serial = (tmp.path() / "no-such-tty").string();
    if (bridge) {
      pty_master = ::posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(pty_master, 0);
      ::grantpt(pty_master);
      ::unlockpt(pty_master);
      serial = ::ptsname(pty_master);
    }
    const fs::path config = tmp.path() / "programdata" / "Olvanta" / "config";
    fs::create_directories(config);
    std::ofstream(config / std::string(library::DEMO_SEED_MARKER_FILE))
        << json{{"clip_id", std::string(library::DEMO_CLIP_ID)}}.dump();
    studio = std::make_unique<StudioProcess>(
        tmp.path(), StudioProcess::Options{
                        .env = {{"OLVANTA_SCENT_BRIDGE_EXE", bridge_exe.string()},
                                {"OLVANTA_SCENT_UDP_PORT", std::to_string(udp_port)},
                                {"OLVANTA_SCENT_SERIAL_PORT", serial},
                                {"SCENT_BRIDGE_SIM_PORT", std::to_string(udp_port)}},
                        .args = {}});
  }

  void TearDown() override {
    fleets.clear();
    studio.reset();
    // The bridge outlives the Studio by design; end the one this test's Studio started.
    if (udp_port)
      for (const auto& l : platform::find_udp_listeners("127.0.0.1", udp_port)) ::kill(l.pid, SIGTERM);
    if (pty_master >= 0) ::close(pty_master);
  }

  // A clip with EN media of `content`, the given chapters and scent cues; its number.
  std::int64_t create_clip(const std::string& content, bool chapters,
                           const std::vector<std::pair<double, std::string>>& cues) {
    const fs::path media = tmp.path() / "media" / "EN_Reef.mp4";
    fs::create_directories(media.parent_path());
    std::ofstream(media) << content;
    const auto fp = library::hash_file_streaming(media);
    json body = {{"display_name", "Reef"},
                 {"projection", "equirect180"},
                 {"stereo", "sbs"},
                 {"languages",
                  {{{"language", "EN"},
                    {"source_path", media.string()},
                    {"filename", "EN_Reef.mp4"},
                    {"size_bytes", fp.size_bytes},
                    {"sha256", fp.sha256}}}},
                 {"cues", json::array()},
                 {"chapters", json::array()}};
    if (chapters) body["chapters"].push_back({{"name", "Deep"}, {"time_s", 10.0}});
    for (const auto& [time_s, scent] : cues)
      body["cues"].push_back(
          {{"time_s", time_s}, {"type", "scent"}, {"scent", scent}, {"duration_s", 3}});
    auto r = http_post(studio->url("/clips"), body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    const json clip = json::parse(r.body);
    clip_id = clip["clip_id"];
    return clip["clip_number"].get<std::int64_t>();
  }

  // One headset "<prefix>-01" whose storage holds `media` as the clip's EN file (none: empty).
  void headset(const std::string& prefix, std::optional<std::string> media,
               std::vector<std::string> args) {
    const fs::path storage = tmp.path() / ("storage-" + prefix);
    fs::create_directories(storage / (prefix + "-01") / clip_id);
    if (media) std::ofstream(storage / (prefix + "-01") / clip_id / "EN.mp4") << *media;
    args.insert(args.end(),
                {"--count", "1", "--id-prefix", prefix, "--storage", storage.string()});
    fleets.push_back(std::make_unique<SimFleet>(tmp.path(), studio->url(""), std::move(args)));
  }

  json preflight(std::int64_t clip_number) {
    auto r = http_post(studio->url("/program/preflight"), json{{"clip_number", clip_number}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  TempDir tmp;
  std::uint16_t udp_port = 0;
  int pty_master = -1;
  std::unique_ptr<StudioProcess> studio;
  std::vector<std::unique_ptr<SimFleet>> fleets;
  std::string clip_id;
};

std::vector<std::string> codes(const json& reasons) {
  std::vector<std::string> out;
  for (const auto& r : reasons) out.push_back(r["code"]);
  return out;
}

TEST_F(PreflightE2E, EachHeadsetStateGetsItsVerdict) {
  ASSERT_NO_FATAL_FAILURE(start_studio(true));
  const std::string media(4096, 'm');
  const auto number = create_clip(media, true, {{4.0, "Pine"}, {9.5, "Smoke"}});
  ASSERT_EQ(http_post(studio->url("/config/cartridge"),
                      json{{"scent_cartridge", {{"01", "Pine"}}}}.dump())
                .status,
            200);
  // The bridge runs as it would before a show.
  ASSERT_EQ(http_post(studio->url("/cue/wake")).status, 200);

  struct Case {
    std::string prefix;
    std::optional<std::string> media;
    std::vector<std::string> args;
    std::string verdict;
    std::vector<std::string> codes;
  };
  const std::vector<Case> cases = {
      {"ready", media, {}, "ready", {}},
      {"nomedia", std::nullopt, {}, "blocked", {"media_missing"}},
      {"french", media, {}, "blocked", {"no_media_for_language"}},
      {"stale", std::string(4096, 'x'), {}, "blocked", {"media_stale"}},
      {"battery", media, {"--battery", "10"}, "warning", {"battery_low"}},
      {"noseek", media, {"--no-seek-v2", "noseek-01"}, "warning", {"no_seek_v2"}},
  };
  // The saved language is the one a start plays.
  ASSERT_EQ(http_post(studio->url("/headset-config/headset"),
                      json{{"hostname", "french-01"}, {"label", "French"}, {"language", "FR"}}.dump())
                .status,
            200);
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), {"--report-ms", "200"});
    headset(c.prefix, c.media, args);
  }
  // One headset that has only just connected: a single report so far.
  headset("fresh", media, {"--report-ms", "60000"});

  json answer;
  ASSERT_TRUE(eventually([&] {
    answer = preflight(number);
    if (answer["headsets"].size() != cases.size() + 1) return false;
    for (const auto& h : answer["headsets"])
      if (h["headset_id"] != "fresh-01" && (h["offset_samples"].get<int>() < 8 || h["media"] == "inventory_unknown"))
        return false;
    return true;
  })) << answer.dump(2);

  std::map<std::string, json> by_id;
  for (const auto& h : answer["headsets"]) by_id[h["headset_id"]] = h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const json& h = by_id[c.prefix + "-01"];
    EXPECT_EQ(h["verdict"], c.verdict) << h.dump(2);
    EXPECT_EQ(codes(h["reasons"]), c.codes) << h.dump(2);
  }
  EXPECT_EQ(by_id["fresh-01"]["verdict"], "warning");
  EXPECT_EQ(codes(by_id["fresh-01"]["reasons"]), std::vector<std::string>{"offset_not_settled"});
  EXPECT_EQ(by_id["battery-01"]["battery_pct"], 10);

  EXPECT_EQ(answer["verdict"], "blocked");
  EXPECT_EQ(answer["counts"]["headsets"], 7);
  EXPECT_EQ(answer["counts"]["ready"], 1);
  EXPECT_EQ(answer["counts"]["warning"], 3);
  EXPECT_EQ(answer["counts"]["blocked"], 3);
  // The scent side: bridge and dongle there, the Smoke cue would be skipped.
  const json& scent = answer["scent"];
  EXPECT_EQ(scent["bridge_running"], true);
  EXPECT_EQ(scent["dongle_present"], true);
  EXPECT_EQ(scent["cues_planned"], 2);
  EXPECT_EQ(scent["skipped_cues"], (json::array({{{"time_s", 9.5}, {"scent", "Smoke"}}})));
  EXPECT_EQ(codes(scent["reasons"]), std::vector<std::string>{"cue_skipped"});

  // Nothing was sent to any headset.
  for (const auto& fleet : fleets) EXPECT_TRUE(fleet->commands("prepare").empty());
}

TEST_F(PreflightE2E, AMissingBridgeBlocksAndBadRequestsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(start_studio(false));
  const auto number = create_clip("media", false, {{2.0, "Pine"}});
  const json answer = preflight(number);
  EXPECT_EQ(answer["verdict"], "blocked");
  EXPECT_EQ(answer["scent"]["verdict"], "blocked");
  EXPECT_EQ(codes(answer["scent"]["reasons"]),
            (std::vector<std::string>{"bridge_missing", "dongle_missing", "cue_skipped"}));
  EXPECT_EQ(codes(answer["reasons"]), std::vector<std::string>{"no_headsets"});

  EXPECT_EQ(http_post(studio->url("/program/preflight"), json{{"clip_number", 999}}.dump()).status,
            404);
  EXPECT_EQ(http_post(studio->url("/program/preflight"), R"({"clip_number": "one"})").status, 422);
  EXPECT_EQ(http_post(studio->url("/program/preflight"), "{").status, 422);
}

}  // namespace
}  // namespace olv::test
