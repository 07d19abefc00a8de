// A playing headset's sync error: how far its video is from the program, in ms, at the moment it
// made its report.  The report's clock reading, corrected by the headset's clock offset, says
// when on the Studio's clock that was; the program position then is the scheduler's position now
// less the time since.  Positive when the headset is ahead of the program.
#pragma once

#include <optional>

namespace olv::playback {

struct SyncErrorInput {
  bool program_running = false;           // the scheduler runs
  double program_position_s = 0;          // the scheduler's position at `now`
  bool playing_program = false;           // reports "playing" and takes part in the play session
  bool seeking = false;                   // the report says the headset is seeking
  std::optional<double> video_time_ms;    // the report's position
  std::optional<double> headset_time_ms;  // the report's clock reading (quest_system_time_ms)
  std::optional<double> clock_offset_ms;  // Studio clock minus the headset's; 0 when unknown
};

// The error in ms (one decimal), or nullopt when the headset is not playing the program: the
// program is not running, the headset is not a playing participant, it is seeking, or the
// report carries no position.  Without a clock reading the report counts as made at `now_s`.
std::optional<double> sync_error_ms(const SyncErrorInput& input, double now_s);

}  // namespace olv::playback
