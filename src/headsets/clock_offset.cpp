/*
 * Reads the window-length setting and maintains a headset's clock-offset window. add_offset_sample
 * drops aged samples, restarts the window on a clock jump, appends the new sample, trims to
 * max_samples and returns the minimum that offset_estimate computes.
 */
#include "headsets/clock_offset.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "text/whole_number.hpp"

namespace olv::headsets {

ClockOffsetSettings clock_offset_settings_from_env(const char* samples_value) {
  ClockOffsetSettings settings;
  const auto n = samples_value ? text::parse_whole_number(samples_value) : std::nullopt;
  // A null pointer, unparsable text or a value outside 1..100000 keeps the default of 128.
  if (n && *n >= 1 && *n <= 100000) settings.max_samples = static_cast<std::size_t>(*n);
  return settings;
}

std::optional<double> offset_estimate(const ClockOffsetWindow& window) {
  if (window.samples.empty()) return std::nullopt;
  return std::min_element(
             window.samples.begin(), window.samples.end(),
             [](const OffsetSample& a, const OffsetSample& b) { return a.offset_ms < b.offset_ms; })
      ->offset_ms;
}

double add_offset_sample(ClockOffsetWindow& window, double offset_ms, double now_s,
                         const ClockOffsetSettings& settings) {
  auto& samples = window.samples;
  // Samples from too long ago, or from the future of a Studio clock that was set back.
  std::erase_if(samples, [&](const OffsetSample& s) {
    // fabs removes samples older than max_age_s and also those stamped more than max_age_s ahead
    // of now.
    return std::fabs(now_s - s.received_at_s) > settings.max_age_s;
  });
  if (samples.empty()) window.high_run = 0;

  if (auto estimate = offset_estimate(window)) {
    if (offset_ms < *estimate - settings.clock_jump_ms) {
      samples.clear();
      window.high_run = 0;
    } else if (offset_ms > *estimate + settings.clock_jump_ms) {
      ++window.high_run;
      if (window.high_run >= settings.jump_back_reports) {
        // Keep only the run that showed the new clock (this sample joins it below).
        const std::size_t keep = std::min(window.high_run - 1, samples.size());
        samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(keep));
        window.high_run = 0;
      }
    } else {
      window.high_run = 0;
    }
  }

  samples.push_back({now_s, offset_ms});
  while (samples.size() > std::max<std::size_t>(settings.max_samples, 1)) samples.pop_front();
  return *offset_estimate(window);
}

}  // namespace olv::headsets
