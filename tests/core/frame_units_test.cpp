// Day folders, log lines, structured events and build identity.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/day_folders.hpp"
#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/version.hpp"
#include "support/studio_process.hpp"

namespace olv::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::system_clock;

// Builds a moment from local wall-clock fields. tm_isdst of -1 lets mktime decide daylight saving,
// so the result lands on the date that local_date_text later reads. Milliseconds are added
// afterwards because tm has no field for them.
system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

// Makes 40 daily folders counting back from noon. With 30 kept, indices 0 to 29 must remain. Names
// that are not real dates, such as month 13 or February 30, and a plain file named like a date are
// never removed.
TEST(DayFolders, PruningKeepsTodayAndTheTwentyNineDaysBefore) {
  test::TempDir tmp;
  auto now = local_time(2026, 3, 15, 12, 0, 0);
  for (int i = 0; i < 40; ++i)
    fs::create_directories(tmp.path() / local_date_text(now - std::chrono::hours(24 * i)));
  for (auto other : {"archive", "2026-13-40", "2026-02-30"}) fs::create_directories(tmp.path() / other);
  std::ofstream(tmp.path() / "2025-01-01") << "a file, not a folder";

  prune_day_folders(tmp.path(), 30, now);

  for (int i = 0; i < 40; ++i) {
    auto name = local_date_text(now - std::chrono::hours(24 * i));
    EXPECT_EQ(fs::exists(tmp.path() / name), i < 30) << name;
  }
  for (auto other : {"archive", "2026-13-40", "2026-02-30", "2025-01-01"})
    EXPECT_TRUE(fs::exists(tmp.path() / other)) << other;
}

// A day name must be a real calendar date in zero-padded year-month-day form with nothing after
// it. February 29 passes only in a leap year, and year 0000 is refused.
TEST(DayFolders, DayNamesParseOnlyAsRealDates) {
  struct Case {
    const char* name;
    bool valid;
  };
  for (auto [name, valid] : std::vector<Case>{{"2026-09-13", true}, {"2024-02-29", true},
                                              {"2026-02-29", false}, {"2026-13-01", false},
                                              {"2026-9-13", false}, {"archive", false},
                                              {"2026-09-13x", false}, {"0000-01-01", false}})
    EXPECT_EQ(parse_day_name(name).has_value(), valid) << name;
}

// Milliseconds are padded to three digits. Adding 488 to 512 gives 1000 ms, which carries into the
// next second and prints as .000.
TEST(Logging, LineFormatHasMillisecondsLevelAndLogger) {
  auto when = local_time(2026, 9, 13, 20, 6, 4, 512);
  EXPECT_EQ(format_log_line(when, LogLevel::Info, "olvanta", "Olvanta ready"),
            "2026-09-13 20:06:04.512 [INFO] [olvanta] - Olvanta ready");
  EXPECT_EQ(format_log_line(when + std::chrono::milliseconds(488), LogLevel::Warning, "olvanta.bridge", "x"),
            "2026-09-13 20:06:05.000 [WARNING] [olvanta.bridge] - x");
}

// The clock is injected, so changing now between calls moves each record. The record at
// 23:59:59.900 goes into the 09-13 folder and the one at 00:00:00.100 into the 09-14 folder.
// Records start with ts, session_id and event, followed by the caller's fields in the order they
// were inserted.
TEST(EventLog, RecordsKeepCallerOrderAndLandInTheDayOfTheirMoment) {
  test::TempDir tmp;
  system_clock::time_point now = local_time(2026, 9, 13, 23, 59, 59, 900);
  // The lambda captures now by reference, so later assignments to now change what the next
  // log_event reads.
  EventLog events(tmp.path(), "abcd1234", [&] { return now; });
  nlohmann::ordered_json fields;
  fields["device_id"] = "quest-7";
  fields["friendly_name"] = "Headset #1 — Zoë";
  fields["new_device"] = true;
  events.log_event("headset_connected", fields);
  now = local_time(2026, 9, 14, 0, 0, 0, 100);
  events.log_event("clip_stopped", {{"clip", "#3 Intro (12345678)"}});

  auto first = test::read_file(tmp.path() / "2026-09-13" / "events.jsonl");
  auto second = test::read_file(tmp.path() / "2026-09-14" / "events.jsonl");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(first.back(), '\n');
  auto record = nlohmann::ordered_json::parse(first);
  std::vector<std::string> keys;
  for (auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "session_id", "event", "device_id", "friendly_name", "new_device"}));
  EXPECT_EQ(record["session_id"], "abcd1234");
  EXPECT_NE(first.find("Zoë"), std::string::npos) << "non-ASCII written as is";
  // ts holds seconds since the epoch as a double and must match the injected moment to within one
  // millisecond.
  EXPECT_NEAR(record["ts"].get<double>(),
              std::chrono::duration<double>(local_time(2026, 9, 13, 23, 59, 59, 900).time_since_epoch()).count(), 0.001);
}

// Four threads each write 200 records padded to about 500 characters, so a write that interleaved
// would leave a line that fails to parse. All 800 lines must parse on their own.
TEST(EventLog, ConcurrentWritersNeverInterleave) {
  test::TempDir tmp;
  EventLog events(tmp.path(), "s");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) events.log_event("e", {{"t", t}, {"i", i}, {"pad", std::string(500, 'x')}});
    });
  for (auto& th : threads) th.join();
  std::ifstream in(tmp.path() / local_date_text(system_clock::now()) / "events.jsonl");
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    EXPECT_NO_THROW(json::parse(line));
    ++count;
  }
  EXPECT_EQ(count, 800);
}

TEST(EventLog, AFailedWriteIsSwallowed) {
  test::TempDir tmp;
  // A file takes the place of the logs folder, so no day folder can be made under it, and
  // log_event must swallow that failure instead of throwing.
  std::ofstream(tmp.path() / "logs") << "a file where the folder should be";
  EventLog events(tmp.path() / "logs", "s");
  EXPECT_NO_THROW(events.log_event("x"));
}

// Without a record, build_id is "source" and the pre-release flag comes from the "-rc" suffix. A
// full record builds the id from the version, "+" and a seven-character short commit. A partial
// record keeps its own version and falls back to the source rules for everything else.
TEST(BuildIdentity, FromRecordOrSource) {
  auto source = build_identity_from(std::nullopt, "1.0.0-rc.5");
  EXPECT_EQ(source.build_id, "source");
  EXPECT_TRUE(source.is_prerelease);
  EXPECT_FALSE(source.from_build);
  EXPECT_FALSE(source.source_commit.has_value());
  EXPECT_FALSE(build_identity_from(std::nullopt, "1.0.0").is_prerelease);

  BuildRecord full;
  full.source_commit = "59346a2aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  full.source_branch = "main";
  full.source_dirty = true;
  full.build_number = 123;
  full.build_time_utc = "2026-09-13T20:06:04Z";
  full.numeric_version = "1.0.0.123";
  auto built = build_identity_from(full, "1.0.0-rc.5");
  EXPECT_EQ(built.build_id, "1.0.0-rc.5+59346a2");
  EXPECT_EQ(built.source_commit_short, "59346a2");
  EXPECT_TRUE(built.from_build);
  EXPECT_TRUE(built.source_dirty);
  EXPECT_EQ(built.to_json()["build_number"], 123);

  BuildRecord partial;  // missing members take the source rules
  partial.version = "2.0.0";
  auto p = build_identity_from(partial, "1.0.0-rc.5");
  EXPECT_EQ(p.version, "2.0.0");
  EXPECT_FALSE(p.is_prerelease);
  EXPECT_FALSE(p.build_number.has_value());
  EXPECT_FALSE(p.source_dirty);
}

TEST(BuildIdentity, ShortCommitFallsBackToGitShaFileThenUnknown) {
  test::TempDir tmp;
  // GIT_DIR points at a folder that does not exist, so no repository lookup can succeed. That
  // leaves only the git_sha.txt file, and then "unknown".
  setenv("GIT_DIR", "/nonexistent", 1);
  auto none = resolve_version_info(build_identity_from(std::nullopt, "1.0.0-rc.5"), tmp.path());
  EXPECT_EQ(none.git_sha, "unknown");
  EXPECT_FALSE(none.identity.source_commit_short.has_value());

  // The file content has surrounding whitespace and a newline, and the expected "abc1234" shows
  // that it is trimmed before use.
  std::ofstream(tmp.path() / "git_sha.txt") << "  abc1234\n";
  auto from_file = resolve_version_info(build_identity_from(std::nullopt, "1.0.0-rc.5"), tmp.path());
  EXPECT_EQ(from_file.git_sha, "abc1234");
  EXPECT_EQ(from_file.identity.source_commit_short, "abc1234");
  // The environment variable is reset so that later tests in the same process see git settings
  // unchanged.
  unsetenv("GIT_DIR");
}

}  // namespace
}  // namespace olv::core
