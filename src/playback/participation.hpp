// A participant's part in the running show, and when it is brought back into it.  Plain records
// and pure functions over them, given the time `now`; the show attendance (show_attendance.hpp)
// keeps the records and acts on the decisions.
//
// A participant takes part in seeks unless its reports since it was told to start say that it is
// not playing (its player could not open the file, or went back to its menu): a seek that waited
// for it would fail for everyone.  One that has not reported since then still takes part.
//
// A participant that dropped out (reconnected after it was told to start, or stopped playing long
// before the film's end) is brought back: it is prepared again and started at the program's
// position.  A return that does not reach "playing" within the give-up time is given up; a new
// one begins at most once per retry time.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace olv::playback {

// Reports within this long after the moment a headset was told to start do not yet count: a
// player that starts a little late may still say "idle" just after the moment.
inline constexpr double NOT_PLAYING_GRACE_S = 1.0;
// A headset that stops playing at least this long before the film's end dropped out; nearer the
// end it is finishing.
inline constexpr double RETURN_END_MARGIN_S = 10.0;
// The buffering a returning headset gets between "prepare" and "play_at", as at a start.
inline constexpr double RETURN_BUFFERING_S = 3.0;

struct ReturnLimits {
  double give_up_s = 10.0;  // a return not playing after this long is given up
  double retry_s = 10.0;    // at most one return of a headset begins within this long
};
// The limits as the values of OLVANTA_RETURN_GIVE_UP_MS and OLVANTA_RETURN_RETRY_MS set them
// (tests shorten them): whole milliseconds, the give-up time at least 4000 (a return needs the
// buffering and the start's lead), the retry time at least 1000.  A value that is absent or out
// of bounds keeps its default.
ReturnLimits return_limits_from(const char* give_up_ms, const char* retry_ms);

// The part a headset has in the show, as pages and the show record read it.
enum class ShowPart { outside, taking_part, not_playing, returning };
std::string_view to_string(ShowPart part);

enum class ReturnPhase {
  none,
  preparing,  // "prepare" sent, buffering
  starting,   // "play_at" sent, waiting for the headset to report playing
  aligning,   // brought to the program's position or state, waiting for it to report so
};

// What the show knows about one of its participants.
struct Participant {
  double play_from = 0;                    // when it was last told to start playing, wall s
  double connected_at = 0;                 // its current connection
  bool connected = true;
  std::optional<double> last_report_at;    // its latest report
  bool playing = false;                    // the latest report says "playing"
  bool seen_playing = false;               // a report since play_from said "playing"
  bool joined = false;                     // brought in by the operator, not at the start
  bool started = true;                     // has played in the show (a joined one once it has)
  ReturnPhase phase = ReturnPhase::none;   // a return in progress
  double attempt_began = 0;
  std::optional<double> last_attempt_at;   // when the latest return began
  // The connection (its connected_at) on which a return was refused for good (no media in its
  // language): not tried again until the headset connects anew.
  std::optional<double> refused_connection;
  // A return was cancelled before the headset was told to start: one is still owed.
  bool owed = false;
  std::size_t returns = 0;
  std::size_t returns_failed = 0;
};

// The program as the decisions need it.
struct ProgramFacts {
  bool session = false;       // a play session is active
  bool running = false;       // the scheduler runs
  bool paused = false;        // the scheduler is paused (a waiting-room hold included)
  bool seek_pending = false;  // a coordinated seek is under way
  double position_s = 0;
  std::optional<double> duration_s;  // the reference video's length, when known
};

// Its part: returning while a return is under way; not playing when a report at least
// NOT_PLAYING_GRACE_S after play_from says so; otherwise taking part.
ShowPart show_part(const Participant& p, double now);

// Whether a seek takes it as a participant.
inline bool takes_part_in_seeks(const Participant& p, double now) {
  return show_part(p, now) == ShowPart::taking_part;
}

// The program is this far from the film's known end that a headset that stops playing now has
// dropped out rather than finished.  False while the length is unknown.
bool long_before_end(double position_s, std::optional<double> duration_s);

// It played since it was told to start, now says it is not playing, and the film is far from its
// end.
bool dropped_out(const Participant& p, const ProgramFacts& program);

struct ReturnDecision {
  enum class Action {
    none,
    begin,    // bring it back now
    wait,     // bring it back at `at` (the retry limit holds it until then)
    give_up,  // the return in progress ran out of time
  };
  Action action = Action::none;
  double at = 0;
};

// What to do about a participant now.  A return begins for a connected participant that has
// reported on its connection, does not say it is playing, and is owed one (it reconnected since it
// was told to start, dropped out, or had its return cancelled before it was started), while the
// program runs or is paused, no coordinated seek is under way, and no return of it began within
// the retry time.
ReturnDecision decide_return(const Participant& p, const ProgramFacts& program,
                             const ReturnLimits& limits, double now);

}  // namespace olv::playback
