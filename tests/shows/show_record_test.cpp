// The record of a show: ids that can only name a file in the shows folder, a small show applied
// step by step into its document, an interrupted record, the CSV table, and the show log's
// storing, recovery after a kill, retention and reading.
#include "shows/show_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "content/common.hpp"
#include "core/errors.hpp"
#include "shows/show_log.hpp"
#include "support/temp_folder.hpp"

namespace olv::shows {
namespace {

namespace fs = std::filesystem;
constexpr double T0 = 1'800'000'000.0;  // 2027-01-15T08:00:00Z

TEST(ShowId, OnlyTheStudiosOwnIdsAreAccepted) {
  const std::string id = make_show_id(T0 + 0.9, 0x3fa9c2d1u);
  EXPECT_EQ(id, "20270115T080000Z-3fa9c2d1");
  EXPECT_TRUE(is_show_id(id));
  EXPECT_EQ(show_id_time(id), T0);
  for (const char* bad : {"", "20270115T080000Z-3fa9c2d", "20270115T080000Z-3FA9C2D1",
                          "20271315T080000Z-3fa9c2d1", "20270115T250000Z-3fa9c2d1",
                          "../../../etc/passwd", "20270115T080000Z-3fa9c2d1/..",
                          "20270115T080000Z/3fa9c2d1", "20270115T080000Z-3fa9c2d1.json",
                          "2027011xT080000Z-3fa9c2d1"})
    EXPECT_FALSE(is_show_id(bad)) << bad;
}

playback::ShowStart start_fixture() {
  playback::ShowStart start;
  start.clip_id = "clip-1";
  start.clip_name = "Reef";
  start.clip_number = 3;
  start.moment_ms = static_cast<std::int64_t>(T0 * 1000);
  start.participants = {{"sim-01", "Front", "EN", -250.0}, {"sim-02", "Back", "EN", 40.0}};
  start.skipped = nlohmann::json::array({{{"headset_id", "sim-03"}, {"reason", "missing_language"}}});
  start.cues = {{8.0, "Pine", "02", 3, false}, {2.0, "Rose", "01", 2, false}};
  start.skipped_cues = {{5.0, "Smoke"}};
  return start;
}

playback::ShowReportFacts playing(double video_ms, double headset_ms, double offset_ms,
                                  std::optional<double> sync = std::nullopt) {
  playback::ShowReportFacts f;
  f.playing = true;
  f.video_time_ms = video_ms;
  f.headset_time_ms = headset_ms;
  f.clock_offset_ms = offset_ms;
  f.sync_error_ms = sync;
  return f;
}

TEST(ShowRecord, AShowAppliedStepByStep) {
  ShowRecord show = open_show(start_fixture(), "20270115T080000Z-00000001", T0 - 0.5);
  // sim-01's clock runs 250 ms ahead; its report made 1.0 s after the moment (on the Studio's
  // clock) says 970 ms were played: it began 30 ms late.
  const double made_on_headset = T0 * 1000 + 1000 + 250;
  EXPECT_TRUE(apply_report(show, "sim-01", playing(970, made_on_headset, -250, 12), T0 + 1));
  // Later reports change only the sync errors: nothing to store at once.
  EXPECT_FALSE(apply_report(show, "sim-01", playing(1990, made_on_headset + 1000, -250, -40), T0 + 2));
  EXPECT_FALSE(apply_report(show, "sim-01", playing(2995, made_on_headset + 2000, -250, 5), T0 + 3));
  EXPECT_FALSE(apply_report(show, "sim-09", playing(1000, 0, 0, 1), T0 + 1));  // not a participant
  // sim-02 drops, comes back, and is corrected once.
  EXPECT_TRUE(apply_disconnect(show, "sim-02", T0 + 4));
  EXPECT_FALSE(apply_disconnect(show, "sim-02", T0 + 4.1));
  playback::ShowReportFacts idle;
  EXPECT_TRUE(apply_report(show, "sim-02", idle, T0 + 6));
  EXPECT_TRUE(apply_drift_correction(show, "sim-02", T0 + 7));
  // A seek that sim-02 fails, the waiting room, the cues.
  EXPECT_TRUE(apply_seek(show, {{"seek_id", "s1"}, {"position", 12.0}, {"phase", "preparing"},
                                {"participants", {"sim-01", "sim-02"}}}, T0 + 8));
  EXPECT_TRUE(apply_seek(show, {{"seek_id", "s1"}, {"position", 12.0}, {"phase", "failed"},
                                {"failed", {{{"headset", "sim-02"}, {"reason", "decoder"}}}}}, T0 + 9));
  EXPECT_TRUE(apply_waiting_room(show, true, 13.0, T0 + 10));
  EXPECT_FALSE(apply_waiting_room(show, true, 13.0, T0 + 10.5));
  EXPECT_TRUE(apply_waiting_room(show, false, 13.0, T0 + 12));
  EXPECT_TRUE(apply_waiting_room(show, true, 14.0, T0 + 13));  // still held at the end
  EXPECT_TRUE(apply_cue(show, {2.0, "Rose", "01", 2, true}, 0.4, true, T0 + 2));
  close_show(show, "stopped", T0 + 20);

  const nlohmann::json d = show_document(show);
  EXPECT_EQ(d["state"], "closed");
  EXPECT_EQ(d["ended"], "stopped");
  EXPECT_EQ(d["started_at"], T0);
  EXPECT_EQ(d["participants"], (nlohmann::json{"sim-01", "sim-02"}));
  EXPECT_EQ(d["skipped_headsets"][0]["headset_id"], "sim-03");
  const auto& h1 = d["headsets"][0];
  EXPECT_NEAR(h1["start_error_ms"].get<double>(), 30.0, 1e-6);
  EXPECT_EQ(h1["first_position_s"], 0.97);
  EXPECT_EQ(h1["sync_error_ms"], (nlohmann::json{{"median", 5.0}, {"worst", -40.0}, {"reports", 3}}));
  const auto& h2 = d["headsets"][1];
  EXPECT_EQ(h2["start_error_ms"], nullptr);
  EXPECT_EQ(h2["disconnects"], 1);
  EXPECT_EQ(h2["reconnects"], 1);
  EXPECT_EQ(h2["drift_corrections"], 1);
  EXPECT_EQ(h2["seeks_failed"], 1);
  EXPECT_EQ(d["seeks"][0]["phase"], "failed");
  EXPECT_EQ(d["seeks"][0]["target_s"], 12.0);
  EXPECT_EQ(d["seeks"][0]["ended_at"], T0 + 9);
  EXPECT_EQ(d["waiting_room_holds"].size(), 2u);
  EXPECT_EQ(d["waiting_room_holds"][1]["released_at"], T0 + 20);
  EXPECT_EQ(d["cues"]["planned"], 3);
  EXPECT_EQ(d["cues"]["fired"], 1);
  EXPECT_EQ(d["cues"]["entries"][0]["scent"], "Rose");  // time order
  EXPECT_EQ(d["cues"]["entries"][0]["late_ms"], 0.4);
  EXPECT_EQ(d["cues"]["entries"][1]["fired"], false);
  EXPECT_EQ(d["cues"]["skipped"], (nlohmann::json::array({{{"time_s", 5.0}, {"scent", "Smoke"}}})));
  // The document is canonical text.
  EXPECT_NO_THROW(content::dumps_canonical(d));
}

// Returns and joins counted per headset, and a participant marked while its reports say it is not
// playing; cancelled returns are not counted, and a headset outside the show changes nothing.
TEST(ShowRecord, ReturnsJoinsAndNotPlaying) {
  ShowRecord show = open_show(start_fixture(), "20270115T080000Z-00000001", T0);
  EXPECT_TRUE(apply_part(show, "sim-02", "not_playing", T0 + 2));
  EXPECT_FALSE(apply_part(show, "sim-02", "not_playing", T0 + 3));
  EXPECT_FALSE(apply_part(show, "sim-01", "returning", T0 + 2));  // not marked as not playing
  EXPECT_TRUE(apply_return(show, "sim-01", "back", T0 + 6));
  EXPECT_TRUE(apply_return(show, "sim-01", "failed", T0 + 20));
  EXPECT_FALSE(apply_return(show, "sim-01", "cancelled", T0 + 30));
  EXPECT_FALSE(apply_return(show, "sim-09", "back", T0 + 30));
  EXPECT_TRUE(apply_joined(show, {"late-01", "Door", "EN", 12.0}, T0 + 8));
  EXPECT_TRUE(apply_return(show, "late-01", "joined", T0 + 12));

  const nlohmann::json d = show_document(show);
  EXPECT_EQ(d["participants"], (nlohmann::json{"sim-01", "sim-02", "late-01"}));
  struct Row {
    const char* id;
    bool joined, not_playing;
    int returns, failed;
  };
  const Row rows[] = {{"sim-01", false, false, 1, 1}, {"sim-02", false, true, 0, 0},
                      {"late-01", true, false, 0, 0}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& h = d["headsets"][i];
    EXPECT_EQ(h["headset_id"], rows[i].id);
    EXPECT_EQ(h["joined"], rows[i].joined) << rows[i].id;
    EXPECT_EQ(h["not_playing"], rows[i].not_playing) << rows[i].id;
    EXPECT_EQ(h["returns"], rows[i].returns) << rows[i].id;
    EXPECT_EQ(h["returns_failed"], rows[i].failed) << rows[i].id;
  }
  const auto summary = show_summary(d);
  EXPECT_EQ(summary["returns"], 1);
  EXPECT_EQ(summary["not_playing"], 1);
}

TEST(ShowRecord, MedianAndWorst) {
  EXPECT_EQ(median_of({}), std::nullopt);
  EXPECT_EQ(median_of({3.0}), 3.0);
  EXPECT_EQ(median_of({4.0, -2.0, 10.0, 1.0}), 2.5);
  EXPECT_EQ(worst_of({3.0, -7.5, 7.0}), -7.5);
}

TEST(ShowRecord, AnInterruptedRecordIsClosedAtItsLastStore) {
  ShowRecord show = open_show(start_fixture(), "20270115T080000Z-00000001", T0);
  apply_waiting_room(show, true, 4.0, T0 + 5);
  const auto d = interrupted_document(show_document(show));
  EXPECT_EQ(d["state"], "closed");
  EXPECT_EQ(d["ended"], "interrupted");
  EXPECT_EQ(d["ended_at"], T0 + 5);
  EXPECT_EQ(d["waiting_room_holds"][0]["released_at"], T0 + 5);
  // A closed record stays as it is.
  close_show(show, "completed", T0 + 9);
  EXPECT_EQ(interrupted_document(show_document(show))["ended"], "completed");
}

TEST(ShowRecord, CsvIsWorstFirstAndSafeForSpreadsheets) {
  ShowRecord show = open_show(start_fixture(), "20270115T080000Z-00000001", T0);
  show.headsets[0].label = "=HYPERLINK(\"x\")";
  show.headsets[1].label = "Back, \"left\"";
  apply_report(show, "sim-01", playing(1, T0 * 1000, 0, 3), T0 + 1);
  apply_report(show, "sim-02", playing(1, T0 * 1000, 0, -90), T0 + 1);
  const std::string csv = show_csv(show_document(show));
  EXPECT_EQ(csv,
            "headset_id,label,language,start_error_ms,sync_error_median_ms,sync_error_worst_ms,"
            "sync_reports,drift_corrections,disconnects,reconnects,seeks_failed,returns,not_playing\r\n"
            "sim-02,\"Back, \"\"left\"\"\",EN,-1.0,-90.0,-90.0,1,0,0,0,0,0,no\r\n"
            "sim-01,\"'=HYPERLINK(\"\"x\"\")\",EN,-1.0,3.0,3.0,1,0,0,0,0,0,no\r\n");
}

class ShowLogTest : public ::testing::Test {
 protected:
  test::TempFolder tmp;
  fs::path folder = tmp.path() / "shows";
  double now = T0;
  ShowLog log{folder, {}, [this] { return now; }};

  nlohmann::json stored(const std::string& id) {
    return content::load_json_document(folder / (id + ".json"));
  }
};

TEST_F(ShowLogTest, EveryChangeIsStoredWholeAndAKilledShowRecoversAsInterrupted) {
  log.show_started(start_fixture(), T0);
  const std::string id = *log.open_show_id();
  EXPECT_EQ(stored(id)["state"], "open");
  log.cue_fired({2.0, "Rose", "01", 2, true}, 0.7, true, T0 + 2);
  EXPECT_EQ(stored(id)["cues"]["fired"], 1);
  log.headset_report("sim-01", playing(1000, T0 * 1000 + 1000, 0, 4), T0 + 3);  // first position
  EXPECT_EQ(stored(id)["headsets"][0]["start_error_ms"], 0.0);
  // A change within a second of the last store goes out with the next report after it.
  log.drift_correction("sim-01", 1.7, 1.0, T0 + 3.5);
  EXPECT_EQ(stored(id)["headsets"][0]["drift_corrections"], 0);
  log.headset_report("sim-01", playing(2000, T0 * 1000 + 2000, 0, 9), T0 + 4);
  EXPECT_EQ(stored(id)["headsets"][0]["drift_corrections"], 1);
  // Sync errors alone wait for the store interval.
  log.headset_report("sim-01", playing(2000, T0 * 1000 + 2000, 0, 9), T0 + 5);
  EXPECT_EQ(stored(id)["headsets"][0]["sync_error_ms"]["reports"], 2);
  log.headset_report("sim-01", playing(2000, T0 * 1000 + 2000, 0, 9), T0 + 4 + STORE_INTERVAL_S);
  EXPECT_EQ(stored(id)["headsets"][0]["sync_error_ms"]["reports"], 4);

  // The process goes away here; a leftover of a write cut short lies beside the record.
  std::ofstream(folder / (id + ".json.ab12cd.tmp")) << "{\"state\": \"op";
  ShowLog after_restart{folder};
  EXPECT_EQ(after_restart.recover(T0 + 60), std::vector<std::string>{id});
  const auto d = after_restart.record(id);
  EXPECT_EQ(d["state"], "closed");
  EXPECT_EQ(d["ended"], "interrupted");
  EXPECT_EQ(d["ended_at"], T0 + 4 + STORE_INTERVAL_S);
  EXPECT_FALSE(fs::exists(folder / (id + ".json.ab12cd.tmp")));
  EXPECT_TRUE(after_restart.recover(T0 + 61).empty());
}

TEST_F(ShowLogTest, ListsNewestFirstReadsSafelyAndForgetsAfterTheRetention) {
  for (int i = 0; i < 3; ++i) {
    log.show_started(start_fixture(), T0 + 100 * i);
    log.show_ended("completed", T0 + 100 * i + 50);
  }
  // A second start while one runs closes the first as replaced.
  log.show_started(start_fixture(), T0 + 400);
  const std::string replaced = *log.open_show_id();
  log.show_started(start_fixture(), T0 + 401);
  EXPECT_EQ(log.record(replaced)["ended"], "replaced");
  EXPECT_EQ(log.record(*log.open_show_id())["state"], "open");  // the live record

  const auto page = log.list(1, 2);
  EXPECT_EQ(page["total"], 5);
  ASSERT_EQ(page["shows"].size(), 2u);
  EXPECT_EQ(page["shows"][0]["show_id"], replaced);
  EXPECT_GT(page["shows"][0]["show_id"].get<std::string>(), page["shows"][1]["show_id"].get<std::string>());
  EXPECT_EQ(page["shows"][1]["ended"], "completed");

  EXPECT_THROW(log.record("../../config/program_config"), core::InvalidError);
  EXPECT_THROW(log.record("20200101T000000Z-00000000"), core::NotFoundError);
  std::ofstream(folder / "20200101T000000Z-00000000.json") << "{torn";
  EXPECT_THROW(log.record("20200101T000000Z-00000000"), core::UnavailableError);
  EXPECT_EQ(log.list(0, 10)["shows"][5]["state"], "unreadable");

  // 91 days on, the start of the next show prunes the old records.
  log.show_ended("stopped", T0 + 500);
  log.show_started(start_fixture(), T0 + 91 * 86400.0);
  EXPECT_EQ(log.list(0, 10)["total"], 1);
}

}  // namespace
}  // namespace olv::shows
