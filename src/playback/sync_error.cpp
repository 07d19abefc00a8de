/*
 * Computes a headset's sync error from one report by placing the report on the Studio clock and
 * rewinding the program position to that moment.
 */
#include "playback/sync_error.hpp"

#include <algorithm>
#include <cmath>

namespace olv::playback {

std::optional<double> sync_error_ms(const SyncErrorInput& in, double now_s) {
  if (!in.program_running || !in.playing_program || in.seeking || !in.video_time_ms)
    return std::nullopt;
  const double now_ms = now_s * 1000.0;
  double made_at_ms = now_ms;
  if (in.headset_time_ms)
    // Never after its receipt, whatever an offset measured earlier says.
    made_at_ms = std::min(now_ms, *in.headset_time_ms + in.clock_offset_ms.value_or(0.0));
  // For example, at position 10 s with the report made 200 ms ago and video at 9850 ms, the
  // program is at 9800 and the error is +50.0.
  const double program_ms = in.program_position_s * 1000.0 - (now_ms - made_at_ms);
  return std::round((*in.video_time_ms - program_ms) * 10.0) / 10.0;
}

}  // namespace olv::playback
