// Uploaded headset logs: the sanitised file name (hostile device ids and file names included), the
// header line, and the newest-log lookup by short id.
#include "headsets/headset_logs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "support/studio_process.hpp"

namespace olv::headsets {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point NOON = Clock::from_time_t(1790000000) + 83112us;

TEST(UploadedLogName, SanitisedPartsStayInsideOneFileName) {
  struct Case {
    std::string friendly_name, device_id, source_filename, expected;
  };
  const std::string long_label(1000, 'L');
  const std::vector<Case> cases = {
      {"Lobby 1/A", "quest-0007-xyz", "tablet.log.txt",
       "headset_Lobby_1_A_quest-00_tablet_log.log"},
      // Separators of both kinds and "..": folders go, what is left is reduced to one name.
      {"../../etc", "../../etc/passwd", "../../../root/.ssh/id.txt",
       "headset_______etc_______et_id.log"},
      {"a\\b", "C:\\x\\y", "C:\\logs\\crash.dump.txt", "headset_a_b_C__x_y_crash_dump.log"},
      // A NUL and wildcard characters become "_" too.
      {std::string("nul\0x", 5), std::string("*?[\0]/ab", 8), std::string("f\0.txt", 6),
       "headset_nul_x_______ab_f_.log"},
      // Letters and digits of any script are kept.
      {"Équipe 北 ٣", "кв-01", "журнал.log", "headset_Équipe_北_٣_кв-01_журнал.log"},
      // A name that is only an extension keeps it; a bare folder counts as none reported.
      {"x", "dev", ".log", "headset_x_dev__log.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uploaded_log_file_name(c.friendly_name, c.device_id, c.source_filename, NOON),
              c.expected)
        << c.device_id;
  }

  // However long the label and the file name, the result fits the file system's limit.
  std::string name = uploaded_log_file_name(long_label, std::string(300, 'd'),
                                            std::string(2000, 's') + ".txt", NOON);
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.starts_with("headset_LLL"));
  EXPECT_NE(name.find("_dddddddd_sss"), std::string::npos);
  // Cutting never splits a character.
  std::string wide = uploaded_log_file_name(std::string(79, 'x') + "北北", "d", "f", NOON);
  EXPECT_EQ(wide, "headset_" + std::string(79, 'x') + "_d_f.log");
  // An invalid UTF-8 byte is not a letter.
  EXPECT_EQ(sanitize_log_name_part("a\xff"
                                   "b\xc3"),
            "a_b_");
}

TEST(UploadedLogName, WithoutAFileNameTheStemIsTheLocalTimeToTheMicrosecond) {
  std::regex shape(R"(recv_\d{6}_083112)");
  for (std::string reported : {"", "logs/", "C:\\logs\\"})
    EXPECT_TRUE(std::regex_match(uploaded_log_stem(reported, NOON), shape)) << reported;
  // Two uploads within the same second get different names.
  EXPECT_NE(uploaded_log_stem("", NOON), uploaded_log_stem("", NOON + 1us));
}

TEST(UploadedLogHeader, NamesSessionDeviceFileAndClockOffset) {
  std::string header = uploaded_log_header(NOON, "ab12cd34", "quest-07", "Lobby 1", "", -12.5);
  EXPECT_TRUE(std::regex_match(
      header,
      std::regex(R"(# Uploaded \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.083112 \| session_id=ab12cd34 )"
                 R"(\| device=quest-07 \| friendly_name=Lobby 1 \| source_filename=unknown )"
                 R"(\| server_clock_offset_ms=-12\.5\n)")))
      << header;
  EXPECT_NE(uploaded_log_header(NOON, "s", "d", "f", "a.log", std::nullopt)
                .find("| source_filename=a.log | server_clock_offset_ms=unknown\n"),
            std::string::npos);
  EXPECT_EQ(clock_offset_text(1234.0), "1234.0");
  EXPECT_EQ(clock_offset_text(0.25), "0.25");
}

class NewestLogTest : public ::testing::Test {
 protected:
  fs::path put(const std::string& name, int age_s) {
    fs::path p = day / name;
    std::ofstream(p) << name;
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
    return p;
  }
  std::optional<std::string> newest(const std::string& device_id) {
    auto p = newest_uploaded_log(day, device_id);
    return p ? std::optional(p->filename().string()) : std::nullopt;
  }

  test::TempDir tmp;
  fs::path day = tmp.path() / "logs" / "2026-09-13";
  void SetUp() override { fs::create_directories(day); }
};

TEST_F(NewestLogTest, FindsTheNewestUploadOfTheShortIdOnly) {
  put("headset_Old_name_quest-07_a.log", 30);
  put("headset_New_name_quest-07_b.log", 10);  // renamed during the day: still found
  put("headset_Other_quest-08_c.log", 1);
  put("headset_Long_quest-07-extra_d.log", 20);
  put("headset_x_quest-07_e.txt", 0);  // not a log
  fs::create_directory(day / "headset_dir_quest-07_f.log");
  fs::create_symlink("/etc/hostname", day / "headset_link_quest-07_g.log");
  put("headset_A____quest-09_h.log", 40);  // a friendly name that ended in blanks

  EXPECT_EQ(newest("quest-07"), "headset_New_name_quest-07_b.log");
  // Ids sharing their first 8 characters share their uploads.
  EXPECT_EQ(newest("quest-07-xyz"), "headset_New_name_quest-07_b.log");
  EXPECT_EQ(newest("quest-08"), "headset_Other_quest-08_c.log");
  // A shorter id is not a prefix match for longer ones, and wildcards match nothing.
  EXPECT_EQ(newest("quest"), std::nullopt);
  EXPECT_EQ(newest("*"), std::nullopt);
  EXPECT_EQ(newest("quest-0?"), std::nullopt);
  EXPECT_EQ(newest("../../et"), std::nullopt);
  // Ids with no letter or digit left after cleaning name no device at all.
  for (const char* id : {"..", "%", "**", "_", "-"}) EXPECT_EQ(newest(id), std::nullopt) << id;
  EXPECT_EQ(newest_uploaded_log(tmp.path() / "missing", "quest-07"), std::nullopt);
}

TEST_F(NewestLogTest, HostileUploadsLandInTheDayFolderOnly) {
  const std::vector<UploadedLog> uploads = {
      {"../../../x", "../../../x", "content 1", "../../config/headset_config.json", 3.0},
      {"/abs/path", std::string("\0\0", 2), "content 2", "/etc/passwd", std::nullopt},
      {std::string(5000, '.'), std::string(5000, '/'), "content 3", std::string(5000, '.'), {}},
  };
  for (const auto& u : uploads) {
    std::string name = write_uploaded_log(day, u, "ab12cd34", NOON);
    EXPECT_EQ(name.find('/'), std::string::npos);
    std::string text = test::read_file(day / name);
    EXPECT_TRUE(text.starts_with("# Uploaded ")) << name;
    EXPECT_TRUE(text.ends_with("\n" + u.log_content)) << name;
  }
  std::set<fs::path> everything;
  for (auto& e : fs::recursive_directory_iterator(tmp.path())) everything.insert(e.path());
  EXPECT_EQ(everything.size(), 2u + uploads.size());  // logs/, the day folder and the uploads
  for (auto& p : everything)
    if (fs::is_regular_file(p)) EXPECT_EQ(p.parent_path(), day);
}

TEST_F(NewestLogTest, AnUploadUnderAnExistingNameReplacesIt) {
  UploadedLog u{"quest-07", "Lobby", "first", "a.log", std::nullopt};
  std::string name = write_uploaded_log(day, u, "s", NOON);
  u.log_content = "second";
  EXPECT_EQ(write_uploaded_log(day, u, "s", NOON), name);
  EXPECT_TRUE(test::read_file(day / name).ends_with("\nsecond"));
  EXPECT_EQ(std::distance(fs::directory_iterator(day), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace olv::headsets
