// A headset's sync error against the program, taken at the moment it made its report.
#include "playback/sync_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olv::playback {
namespace {

constexpr double NOW_S = 1'700'000'000.0;  // receipt, Studio clock
constexpr double NOW_MS = NOW_S * 1000.0;
constexpr double OFFSET_MS = 2500.0;  // the headset's clock runs this far behind the Studio's

// A participant playing while the program stands at 10.000 s now; its report was made
// `made_ms_ago` before receipt (none: no clock reading).
SyncErrorInput playing(std::optional<double> video_ms, std::optional<double> made_ms_ago) {
  SyncErrorInput in;
  in.program_running = true;
  in.program_position_s = 10.0;
  in.playing_program = true;
  in.clock_offset_ms = OFFSET_MS;
  in.video_time_ms = video_ms;
  if (made_ms_ago) in.headset_time_ms = NOW_MS - *made_ms_ago - OFFSET_MS;
  return in;
}

TEST(SyncError, VideoPositionAgainstTheProgramWhenTheReportWasMade) {
  struct Case {
    std::string name;
    SyncErrorInput input;
    std::optional<double> expected;
  };
  std::vector<Case> cases = {
      {"in step, report 40 ms in transit", playing(9960, 40), 0.0},
      {"ahead by 200 ms", playing(10160, 40), 200.0},
      {"behind by 350.5 ms", playing(9609.5, 40), -350.5},
      {"no clock reading: taken as made on receipt", playing(9960, std::nullopt), -40.0},
      {"a reading that would put the report after its receipt counts as on receipt",
       playing(10000, -500), 0.0},
      {"report without a position", playing(std::nullopt, 40), std::nullopt},
  };
  SyncErrorInput no_offset = playing(9900, std::nullopt);
  no_offset.clock_offset_ms.reset();
  no_offset.headset_time_ms = NOW_MS - 100;  // the clocks are taken as equal
  cases.push_back({"no offset measured", no_offset, 0.0});
  SyncErrorInput stopped = playing(9960, 40);
  stopped.program_running = false;
  cases.push_back({"program not running", stopped, std::nullopt});
  SyncErrorInput outsider = playing(9960, 40);
  outsider.playing_program = false;
  cases.push_back({"headset not playing the program", outsider, std::nullopt});
  SyncErrorInput seeking = playing(9960, 40);
  seeking.seeking = true;
  cases.push_back({"seeking", seeking, std::nullopt});

  for (const auto& c : cases) {
    auto got = sync_error_ms(c.input, NOW_S);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 0.05) << c.name;
    }
  }
}

}  // namespace
}  // namespace olv::playback
