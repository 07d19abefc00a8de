// The clock offset estimate over a window of report samples: the least-delayed sample wins, old
// samples leave the window, and a headset clock that is set moves the estimate with it.
#include "headsets/clock_offset.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olv::headsets {
namespace {

struct Sample {
  double at_s;
  double offset_ms;
};

struct Case {
  std::string name;
  std::vector<Sample> samples;
  double expected_ms;  // the estimate after the last sample
  ClockOffsetSettings settings = {};
};

// The stored estimate after each case must equal the value add_offset_sample returned for the last
// sample.
TEST(ClockOffsetWindow, EstimateIsTheLeastDelayedRecentSample) {
  // The first sample (offset 100) is the least delayed. The 128 later ones at 0.5 s steps span
  // only 64 s, well inside two minutes, so only the 128-sample limit can push it out. That leaves
  // a minimum of 110, reached at i = 3, 6, and so on.
  std::vector<Sample> overfull;  // the least delayed first, then a whole window of later ones
  overfull.push_back({0, 100});
  for (int i = 1; i <= 128; ++i) overfull.push_back({i * 0.5, 110.0 + i % 3});
  const std::vector<Case> cases = {
      {"steady reports", {{0, 250}, {1, 250}, {2, 250}}, 250},
      {"jittered reports: the smallest transit",
       {{0, 130}, {1, 105}, {2, 141}, {3, 101.5}, {4, 120}, {5, 139}},
       101.5},
      {"a negative offset", {{0, -2490}, {1, -2460}, {2, -2475}}, -2490},
      {"a sample older than two minutes has left", {{0, 100}, {60, 120}, {121, 125}}, 120},
      {"128 samples at most", overfull, 110},
      {"a Studio clock set back drops samples from its future", {{200, 100}, {20, 180}}, 180},
      {"headset clock set forward 5 s: followed at once", {{0, 100}, {1, 103}, {2, -4895}}, -4895},
      {"headset clock set forward 1.5 s", {{0, 100}, {1, 103}, {2, -1398}, {3, -1390}}, -1398},
      {"one very late report is only a late report", {{0, 100}, {1, 1600}, {2, 104}}, 100},
      {"two late reports in a row are still late reports",
       {{0, 100}, {1, 1600}, {2, 1700}, {3, 104}},
       100},
      {"headset clock set back 5 s: followed after three reports",
       {{0, 100}, {1, 104}, {2, 5120}, {3, 5101}, {4, 5110}},
       5101},
      {"after the restart the window fills again",
       {{0, 100}, {1, 5120}, {2, 5101}, {3, 5110}, {4, 5130}, {5, 5099}},
       5099},
      {"a window of one sample is the latest report",
       {{0, 100}, {1, 140}, {2, 120}},
       120,
       {.max_samples = 1}},
  };
  for (const auto& c : cases) {
    // A fresh window for each case, so no sample carries over from the case before.
    ClockOffsetWindow window;
    double estimate = 0;
    for (const auto& s : c.samples)
      estimate = add_offset_sample(window, s.offset_ms, s.at_s, c.settings);
    EXPECT_DOUBLE_EQ(estimate, c.expected_ms) << c.name;
    EXPECT_DOUBLE_EQ(offset_estimate(window).value(), c.expected_ms) << c.name;
  }
  // An empty window yields no estimate at all, not zero.
  EXPECT_FALSE(offset_estimate(ClockOffsetWindow{}));
}

// Only a positive whole number is taken. Unset, empty, zero, negative and trailing-text values all
// fall back to 128.
TEST(ClockOffsetWindow, WindowLengthFromTheEnvironment) {
  const struct {
    const char* value;
    std::size_t samples;
  } cases[] = {{nullptr, 128}, {"", 128}, {"1", 1}, {"50", 50}, {"0", 128}, {"-3", 128}, {"7x", 128}};
  for (const auto& c : cases)
    EXPECT_EQ(clock_offset_settings_from_env(c.value).max_samples, c.samples)
        << (c.value ? c.value : "(unset)");
}

}  // namespace
}  // namespace olv::headsets
