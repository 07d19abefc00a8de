// A headset's clock offset (the Studio's wall clock minus the headset's, in ms) estimated from a
// window of its recent status reports.  Each report that carries the headset's time gives one
// sample: the Studio's time at receipt minus the headset's time at sending, that is the true
// offset plus the report's transit.  Transit is never negative, so the smallest sample of the
// window is the one nearest the truth.  How near depends on how many samples the window holds:
// with transits spread evenly over 0..40 ms, the least of 20 is still 2 ms late on average and
// up to 14 ms late for the worst of 50 headsets; the least of 128 is within 2 ms for all of them.
// Two minutes is short enough for the clocks' drift not to matter (a 10 ppm difference moves
// an offset by 1.2 ms in that time).
//
// A headset whose clock is set (by a time sync or by hand) moves all later samples at once: a
// sample far below the estimate can only mean that, and restarts the window at once; a sample far
// above it may as well be one very late report, so the window restarts only when several in a
// row say so.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

namespace olv::headsets {

struct ClockOffsetSettings {
  std::size_t max_samples = 128;
  double max_age_s = 120.0;
  // A sample this far from the estimate means the headset's clock was set.
  double clock_jump_ms = 1000.0;
  // Samples in a row this far above the estimate that show a clock set back rather than late
  // reports.
  std::size_t jump_back_reports = 3;
};

// The settings with the window length of OLVANTA_CLOCK_OFFSET_SAMPLES's value (a whole number of
// at least 1; 1 uses each report's own sample alone); anything else keeps the defaults.
ClockOffsetSettings clock_offset_settings_from_env(const char* samples_value);

struct OffsetSample {
  double received_at_s = 0;  // Studio wall seconds
  double offset_ms = 0;      // receipt minus the headset's time
};

struct ClockOffsetWindow {
  std::deque<OffsetSample> samples;  // oldest first
  std::size_t high_run = 0;          // latest samples in a row far above the estimate
};

// The smallest sample of the window; nullopt when it is empty.
std::optional<double> offset_estimate(const ClockOffsetWindow& window);

// Adds the sample of a report received at `now_s` (Studio wall seconds) and returns the new
// estimate.
double add_offset_sample(ClockOffsetWindow& window, double offset_ms, double now_s,
                         const ClockOffsetSettings& settings = {});

}  // namespace olv::headsets
