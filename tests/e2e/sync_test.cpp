// A whole content sync with the real Studio and simulated headsets: five headsets, at most two
// transferring at once, one headset whose network drops mid-transfer and resumes from its partial
// file, one run cancelled while its headset transfers, and every job proven only by the fresh
// inventory its headset reports.
#include <gtest/gtest.h>
#include "build_dirs.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "catalogues/cms_catalogues.hpp"
#include "content/media.hpp"
#include "library/demo_seed.hpp"
#include "library/media_hashing.hpp"
#include "support/sim_fleet.hpp"
#include "support/studio_process.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

struct Media {
  std::string clip_id;
  fs::path file;
  library::FileFingerprint fingerprint;
};

// Fills `size` bytes from an mt19937 seeded with `seed`, so a given seed always yields the same
// file. The fingerprint is taken from the file on disk, so the size and SHA-256 the catalogue
// advertises match the bytes the headsets will receive.
Media make_media(const fs::path& dir, const std::string& clip_id, std::size_t size, unsigned seed) {
  Media m{clip_id, dir / (clip_id + ".mp4"), {}};
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  // The cast keeps only the low byte of each 32-bit generator output.
  for (auto& c : bytes) c = static_cast<char>(rng());
  std::ofstream(m.file, std::ios::binary) << bytes;
  // The temporary ofstream on the line above is destroyed, and the file closed, at the end of that
  // statement, so the hash reads the complete file.
  m.fingerprint = library::hash_file_streaming(m.file);
  return m;
}

class SyncE2E : public ::testing::Test {
 protected:
  // Builds everything the server reads at start-up before it is launched: two clip files, a
  // demo-seed marker, one catalogue holding both clips in EN, and that catalogue assigned to all
  // five headset ids. Only then is the server process started, so it loads this state.
  void SetUp() override {
    fs::create_directories(media_dir());
    // The sizes add up to 5,000,000 bytes, the plan total checked in the test. Both files are
    // larger than 1,000,000 bytes, so sim-02's drop at 1,000,000 bytes always falls inside
    // whichever file it fetches first.
    media = {make_media(media_dir(), "11111111-1111-4111-8111-111111111111", 3'000'000, 1),
             make_media(media_dir(), "22222222-2222-4222-8222-222222222222", 2'000'000, 2)};
    fs::create_directories(data() / "clips");
    fs::create_directories(data() / "config");
    std::ofstream(data() / "config" / std::string(library::DEMO_SEED_MARKER_FILE))
        << json{{"clip_id", std::string(library::DEMO_CLIP_ID)}}.dump();
    catalogues::CatalogueStore store;
    catalogues::Catalogue catalogue{"33333333-3333-4333-8333-333333333333", "Venue", {}};
    for (const auto& m : media) {
      content::MediaClip clip;
      clip.clip_id = m.clip_id;
      clip.display_name = "Clip " + m.clip_id.substr(0, 1);
      // The EN entry carries the source path, file name, size and SHA-256 taken from the
      // fingerprint of the file just written. The plan and the headsets' checks therefore work
      // from exactly these values.
      clip.languages = {{"EN", m.file.string(), m.file.filename().string(),
                         m.fingerprint.size_bytes, m.fingerprint.sha256}};
      content::save_media(data() / "clips" / (m.clip_id + ".ovm"), clip);
      // The catalogue requires each clip in EN only, so each headset's plan has one asset per
      // clip: two in all.
      catalogue.clips[m.clip_id] = {"EN"};
    }
    store.catalogues[catalogue.catalogue_id] = catalogue;
    // Every id, slow-01 included, gets the catalogue, so every headset starts with the same two
    // assets to add.
    for (const auto& id : all_headsets()) store.assignments[id] = {catalogue.catalogue_id};
    catalogues::save_catalogue_store(data() / "config" / "catalogues.json", store);

    StudioProcess::Options options;
    // Caps transfers at two at once; readiness reports this back as config.max_concurrent.
    options.env["OLVANTA_SYNC_MAX_CONCURRENT"] = "2";
    studio = std::make_unique<StudioProcess>(tmp.path(), options);
  }

  fs::path data() const { return tmp.path() / "programdata" / "Olvanta"; }
  fs::path media_dir() const { return tmp.path() / "media"; }
  fs::path storage() const { return tmp.path() / "headsets"; }
  // These are the ids expected from a simulator started with prefix "sim" and count 4;
  // all_headsets adds the one from prefix "slow" with count 1.
  static std::vector<std::string> fleet() { return {"sim-01", "sim-02", "sim-03", "sim-04"}; }
  static std::vector<std::string> all_headsets() {
    auto ids = fleet();
    ids.push_back("slow-01");
    return ids;
  }

  // Launches the headset-sim binary from the build directory and points it at the server. Every
  // simulated headset keeps its files under storage()/<id>. Each one reports its inventory every
  // 300 ms and appends to a per-prefix JSON-lines event log, which the test reads at the end. Any
  // extra flags go after the common ones, and output is captured in <prefix>.out.
  std::unique_ptr<ChildProcess> start_sims(const std::string& prefix, int count,
                                           std::vector<std::string> extra) {
    std::vector<std::string> argv = {(fs::path(OLVANTA_BUILD_DIR) / "headset-sim").string(),
                                     "--studio",
                                     studio->url(""),
                                     "--count",
                                     std::to_string(count),
                                     "--id-prefix",
                                     prefix,
                                     "--storage",
                                     storage().string(),
                                     "--report-ms",
                                     "300",
                                     "--events",
                                     events(prefix).string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{},
                                          tmp.path() / (prefix + ".out"));
  }
  fs::path events(const std::string& prefix) const {
    return tmp.path() / (prefix + "-events.jsonl");
  }

  // Checks the status with EXPECT, so the test goes on after a mismatch. Parsing with exceptions
  // off returns a discarded value for a non-JSON body instead of throwing.
  json post(const std::string& path, const json& body, long expect = 200) {
    auto r = http_post(studio->url(path), body.dump());
    EXPECT_EQ(r.status, expect) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json get(const std::string& path) {
    return json::parse(http_get(studio->url(path)).body, nullptr, false);
  }

  // True only when every headset in the readiness answer reports inventory_known; an answer with
  // no headsets counts as true. Callers poll this to wait for each simulator's first inventory
  // report.
  bool inventories_known(const std::vector<std::string>& ids) {
    const json ready = post("/sync/readiness", {{"headset_ids", ids}});
    for (const auto& h : ready["headsets"])
      if (!h["reconciliation"]["inventory_known"].get<bool>()) return false;
    return true;
  }

  TempDir tmp;
  std::vector<Media> media;
  std::unique_ptr<StudioProcess> studio;
};

TEST_F(SyncE2E, FiveHeadsetsTwoAtATimeWithADropAndACancel) {
  // Four headsets on a quick link, sim-02 losing its network after 1 MB; one on a slow link.
  auto quick = start_sims("sim", 4, {"--rate-kbps", "16000", "--sync-drop", "sim-02:1000000"});
  auto slow = start_sims("slow", 1, {"--rate-kbps", "800"});
  // The plans are only meaningful once each headset's current inventory is known, so the test
  // waits for that first.
  ASSERT_TRUE(eventually([&] { return inventories_known(all_headsets()); }))
      << studio->server_log();

  // Readiness: everything to add, nothing verified before anything happened.
  const json ready = post("/sync/readiness", {{"headset_ids", all_headsets()}});
  EXPECT_EQ(ready["config"]["max_concurrent"], 2);
  // Nothing is installed yet, so the plan holds both clips: 3,000,000 + 2,000,000 = 5,000,000
  // bytes.
  EXPECT_EQ(ready["headsets"][0]["plan"]["assets"].size(), 2u);
  EXPECT_EQ(ready["headsets"][0]["plan"]["bytes_to_transfer"], 5'000'000);

  // Refusals: nobody selected, nobody ready, an unknown run.
  EXPECT_EQ(post("/sync/start", {{"headset_ids", json::array()}}, 400)["detail"],
            "headset_ids must not be empty");
  // "ghost" never connected, so the start is refused as a whole and lists not_connected as the
  // reason for that id.
  const json nobody = post("/sync/start", {{"headset_ids", {"ghost"}}}, 400);
  EXPECT_EQ(nobody["detail"]["message"], "No headset is ready to sync");
  EXPECT_EQ(nobody["detail"]["blocked"]["ghost"][0]["code"], "not_connected");
  EXPECT_EQ(http_get(studio->url("/sync/runs/nope")).status, 404);
  EXPECT_EQ(get("/sync/runs/active")["active"], false);

  // The slow headset's run first, then the fleet's: one slot is left for the fleet.
  const json slow_run =
      post("/sync/start", {{"headset_ids", {"slow-01"}}, {"acknowledge_warnings", true}});
  EXPECT_EQ(slow_run["headsets"]["slow-01"]["state"], "sent");
  const std::string slow_id = slow_run["run_id"];
  ASSERT_TRUE(eventually([&] {
    return get("/sync/runs/" + slow_id)["headsets"]["slow-01"]["state"] == "transferring";
  }));
  // With one slot already taken, only one of the four fleet headsets can be sent at once and the
  // other three queue: queued 3, sent 1.
  const json run = post("/sync/start", {{"headset_ids", fleet()}, {"acknowledge_warnings", true}});
  const std::string run_id = run["run_id"];
  EXPECT_EQ(run["started"], json(fleet()));
  EXPECT_EQ(run["aggregate"]["states"], (json{{"queued", 3}, {"sent", 1}}));
  EXPECT_EQ(get("/sync/runs/active")["run_id"], run_id);
  // A headset with a job in progress cannot be started again.
  const json again = post("/sync/start", {{"headset_ids", {"sim-04"}}}, 400);
  EXPECT_EQ(again["detail"]["blocked"]["sim-04"][0]["code"], "sync_in_progress");

  // Cancelling the slow run signals its transferring headset, which stops and says so.
  const json cancelled = post("/sync/runs/" + slow_id + "/cancel", json::object());
  EXPECT_EQ(cancelled["cancel"]["signalled"], json({"slow-01"}));
  EXPECT_EQ(cancelled["headsets"]["slow-01"]["cancel_requested"], true);
  // "cancelling" until the headset's answer arrives, which may already have happened.
  EXPECT_TRUE(cancelled["headsets"]["slow-01"]["state"] == "cancelling" ||
              cancelled["headsets"]["slow-01"]["state"] == "cancelled");
  // The cancel answer may come before or after the headset confirms, so the test waits for the
  // final "cancelled" state.
  ASSERT_TRUE(eventually(
      [&] { return get("/sync/runs/" + slow_id)["headsets"]["slow-01"]["state"] == "cancelled"; }));

  // The fleet run ends only once all four jobs end, including sim-02's resumed one, hence the
  // longer 60 s limit.
  ASSERT_TRUE(eventually([&] { return get("/sync/runs/" + run_id)["active"] == false; }, 60s))
      << get("/sync/runs/" + run_id).dump(1);
  // A job counts as verified only from a fresh inventory report, so the count of four is awaited
  // on its own rather than taken as given when the run ends.
  ASSERT_TRUE(eventually([&] { return get("/sync/runs/" + run_id)["aggregate"]["verified"] == 4; }))
      << get("/sync/runs/" + run_id).dump(1);
  const json done = get("/sync/runs/" + run_id);
  for (const auto& id : fleet()) {
    SCOPED_TRACE(id);
    const json& h = done["headsets"][id];
    EXPECT_EQ(h["state"], "complete");
    EXPECT_EQ(h["verified"], true);
    EXPECT_EQ(h["status"], "up_to_date");
    EXPECT_EQ(h["bytes_done"], 5'000'000);
    for (const auto& m : media) {
      // Each headset stores a clip at storage/<id>/<clip_id>/EN.mp4. Hashing that copy again
      // proves the bytes match the source and not just what the server reports.
      const fs::path file = storage() / id / m.clip_id / "EN.mp4";
      ASSERT_TRUE(fs::exists(file));
      EXPECT_EQ(library::hash_file_streaming(file).sha256, m.fingerprint.sha256);
    }
  }
  // The drop at 1,000,000 bytes forces sim-02 to retry at least once.
  EXPECT_GE(done["headsets"]["sim-02"]["retries"].get<int>(), 1);
  EXPECT_FALSE(get("/sync/runs/active")["active"].get<bool>());

  // The slow headset kept what it had not finished as a partial file, never as media.
  const json slow_done = get("/sync/runs/" + slow_id);
  // The cancelled job never gets a fresh inventory listing both clips, so slow-01 stays unverified
  // and needs_sync.
  EXPECT_EQ(slow_done["headsets"]["slow-01"]["verified"], false);
  EXPECT_EQ(slow_done["headsets"]["slow-01"]["status"], "needs_sync");

  // The overview and the detail tell the same story from the fresh inventories.
  const json overview = get("/headsets/overview")["headsets"];
  for (const auto& id : fleet()) {
    SCOPED_TRACE(id);
    EXPECT_EQ(overview[id]["reconciliation"]["status"], "up_to_date");
    EXPECT_EQ(overview[id]["sync"]["verified"], true);
    // The matching sync_id shows the overview is reporting this run's job and not an older one.
    EXPECT_EQ(overview[id]["sync"]["sync_id"], done["headsets"][id]["sync_id"]);
  }
  EXPECT_EQ(overview["slow-01"]["reconciliation"]["status"], "needs_sync");
  EXPECT_EQ(overview["slow-01"]["sync"]["verified"], false);
  const json detail = get("/headsets/sim-02/detail");
  std::set<std::string> installed;
  for (const auto& row : detail["installed"])
    if (row["required"] == true) installed.insert(row["clip_id"].get<std::string>());
  for (const auto& m : media) EXPECT_TRUE(installed.count(m.clip_id)) << m.clip_id;

  // What the headsets saw: sim-02 resumed after its drop, and no more than two downloads ran at
  // once while their jobs held a slot (a dropped headset gives its slot up at once).
  const auto sim_events = json_lines(events("sim"));
  const auto slow_events = json_lines(events("slow"));
  // Each event becomes an edge (timestamp, +1 for a start or -1 for an end, headset); sorting the
  // edges and replaying them gives how many downloads overlapped.
  std::vector<std::tuple<double, int, std::string>> edges;
  bool dropped = false, reconnected_after_drop = false;
  int starts = 0;
  for (const auto* list : {&sim_events, &slow_events}) {
    for (const auto& e : *list) {
      const std::string name = e["event"], headset = e["headset"];
      if (name == "sync_started") edges.emplace_back(e["ts"].get<double>(), +1, headset);
      // A network drop counts as an end, because a dropped headset gives its slot up at once;
      // without it, sim-02's resume would count as a third holder.
      if (name == "sync_done" || name == "sync_cancelled" || name == "sync_failed" ||
          name == "sync_network_drop")
        edges.emplace_back(e["ts"].get<double>(), -1, headset);
      if (headset == "sim-02" && name == "sync_network_drop") dropped = true;
      // A "connected" event only counts once a drop has been seen earlier in sim-02's log, so the
      // first connection at start-up does not satisfy it.
      if (headset == "sim-02" && name == "connected" && dropped) reconnected_after_drop = true;
    }
  }
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(reconnected_after_drop);
  // Tuples sort by timestamp, then by delta, so at the same instant -1 comes before +1. A slot
  // freed and taken at once is therefore never counted as three holders.
  std::sort(edges.begin(), edges.end());
  // A set means a repeated start for a headset already holding a slot adds nothing, and an end for
  // one not holding is ignored.
  std::set<std::string> holding;
  std::size_t most = 0;
  for (const auto& [ts, delta, headset] : edges) {
    if (delta > 0) {
      ++starts;
      holding.insert(headset);
    } else {
      holding.erase(headset);
    }
    most = std::max(most, holding.size());
  }
  // Exactly two: the cap was reached and never exceeded.
  EXPECT_EQ(most, 2u);
  EXPECT_EQ(starts, 5);

  // The Studio's own record of the runs.
  const std::string log = read_file(data() / "logs" / today_text() / "events.jsonl");
  EXPECT_NE(log.find("\"sync_run_started\""), std::string::npos);
  EXPECT_NE(log.find("\"sync_cancel_sent\""), std::string::npos);
  EXPECT_NE(log.find("\"sync_complete\""), std::string::npos);
}

TEST_F(SyncE2E, AFileThatFailsItsChecksumFailsTheJobAndIsNeverInstalled) {
  // The simulator is told to make sim-01's download fail its checksum.
  auto sims = start_sims("sim", 1, {"--sync-fail", "sim-01:checksum"});
  ASSERT_TRUE(eventually([&] { return inventories_known({"sim-01"}); })) << studio->server_log();
  const json run =
      post("/sync/start", {{"headset_ids", {"sim-01"}}, {"acknowledge_warnings", true}});
  const std::string run_id = run["run_id"];
  // The run ends as soon as its only job fails.
  ASSERT_TRUE(eventually([&] { return get("/sync/runs/" + run_id)["active"] == false; }));
  const json h = get("/sync/runs/" + run_id)["headsets"]["sim-01"];
  EXPECT_EQ(h["state"], "failed");
  EXPECT_EQ(h["verified"], false);
  EXPECT_EQ(h["status"], "needs_sync");
  EXPECT_NE(h["error"].get<std::string>().find("sha256 mismatch"), std::string::npos);
  // A file that failed its check is never placed at the clip's installed path.
  EXPECT_FALSE(fs::exists(storage() / "sim-01" / media[0].clip_id / "EN.mp4"));
  // The headset is free for another run once its job has ended.
  const json ready = post("/sync/readiness", {{"headset_ids", {"sim-01"}}});
  // Once the failed job ends, sim-01 is no longer blocked by sync_in_progress.
  EXPECT_EQ(ready["headsets"][0]["readiness"]["ready"], true);
}

}  // namespace
}  // namespace olv::test
