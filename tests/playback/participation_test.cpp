// A participant's part in the show and the decision to bring it back, as tables over plain
// records at a given moment.
#include "playback/participation.hpp"

#include <gtest/gtest.h>

namespace olv::playback {
namespace {

// All other times are offsets from this one; START - 60, for example, is one minute before.
constexpr double START = 1000.0;  // the common start moment, wall s

// A participant told to start at START on a connection opened before it.
Participant told_to_start() {
  Participant p;
  p.play_from = START;
  // The connection opened a minute before the start, so it is not a reconnection.
  p.connected_at = START - 60;
  return p;
}

// seen_playing is set only by a playing report at or after play_from, and never cleared here, so
// an earlier play stays remembered through later idle reports.
Participant reporting(Participant p, double at, bool playing) {
  p.last_report_at = at;
  p.playing = playing;
  if (playing && at >= p.play_from) p.seen_playing = true;
  return p;
}

ProgramFacts running_at(double position_s, std::optional<double> duration_s = std::nullopt) {
  ProgramFacts f;
  // Has a session and is running, with no pause and no seek pending, as the cases below expect
  // unless they change it.
  f.session = true;
  f.running = true;
  f.position_s = position_s;
  f.duration_s = duration_s;
  return f;
}

TEST(ShowPartTest, OnlyReportsSinceTheStartSayWhetherItPlays) {
  struct Case {
    const char* name;
    Participant p;
    double now;
    ShowPart expected;
  };
  Participant returning = reporting(told_to_start(), START + 5, false);
  // A return phase other than the default makes show_part answer returning whatever the reports
  // say.
  returning.phase = ReturnPhase::starting;
  // An idle report at START + 0.4 is forgiven as a late start, but one NOT_PLAYING_GRACE_S after
  // START is not; reports from before START are ignored.
  const Case cases[] = {
      {"no report at all", told_to_start(), START + 30, ShowPart::taking_part},
      {"last report before the start", reporting(told_to_start(), START - 2, false), START + 30,
       ShowPart::taking_part},
      {"idle just after the moment (a late start)", reporting(told_to_start(), START + 0.4, false),
       START + 0.5, ShowPart::taking_part},
      {"idle after the grace: cannot open the file",
       reporting(told_to_start(), START + NOT_PLAYING_GRACE_S, false), START + 2,
       ShowPart::not_playing},
      {"playing", reporting(told_to_start(), START + 3, true), START + 3, ShowPart::taking_part},
      {"played, then back at its menu",
       reporting(reporting(told_to_start(), START + 3, true), START + 8, false), START + 8,
       ShowPart::not_playing},
      {"not playing, then playing again",
       reporting(reporting(told_to_start(), START + 3, false), START + 8, true), START + 8,
       ShowPart::taking_part},
      {"a return under way", returning, START + 6, ShowPart::returning},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show_part(c.p, c.now), c.expected) << c.name;
    // Only a participant taking part joins seeks; not_playing and returning ones are left out.
    EXPECT_EQ(takes_part_in_seeks(c.p, c.now), c.expected == ShowPart::taking_part) << c.name;
  }
  EXPECT_EQ(to_string(ShowPart::not_playing), "not_playing");
}

TEST(ReturnDecisionTest, WhenAParticipantIsBroughtBack) {
  using Action = ReturnDecision::Action;
  // Give-up and retry times, in that order, both 10 s.
  const ReturnLimits limits{10.0, 10.0};
  const double now = START + 40;
  // Reconnected 2 s ago and reported idle since.
  Participant reconnected = told_to_start();
  reconnected.seen_playing = true;
  reconnected.connected_at = now - 2;
  // seen_playing is set by hand: the participant played on its old connection and has reported
  // idle since it reconnected 2 s ago.
  reconnected = reporting(reconnected, now - 1.5, false);

  struct Case {
    const char* name;
    Participant p;
    ProgramFacts program;
    Action expected;
    double at = 0;
  };
  // Copies the participant, applies the change, and returns the copy, so each case alters its own
  // copy of a shared base.
  auto with = [](Participant p, auto change) {
    change(p);
    return p;
  };
  ProgramFacts paused = running_at(40);
  paused.running = false;
  paused.paused = true;
  ProgramFacts idle = running_at(0);
  idle.running = false;
  ProgramFacts seeking = running_at(40);
  seeking.seek_pending = true;
  ProgramFacts no_session = running_at(40);
  no_session.session = false;
  // Played at START + 5, then reported idle at now, so it played and later dropped back.
  const Participant crashed = reporting(reporting(told_to_start(), START + 5, true), now, false);

  // Worked numbers: an attempt 4 s ago with a 10 s retry gives wait until now + 6, while one 10 s
  // ago begins at once; a program at 595 of 600 s, or one with no known length, is treated as
  // finishing and left alone.
  const Case cases[] = {
      {"reconnected while running", reconnected, running_at(40), Action::begin},
      {"reconnected while paused or held", reconnected, paused, Action::begin},
      {"program idle", reconnected, idle, Action::none},
      {"no play session", reconnected, no_session, Action::none},
      {"a seek under way waits", reconnected, seeking, Action::none},
      {"not yet reported on its new connection",
       with(reconnected, [&](Participant& p) { p.last_report_at = now - 3; }), running_at(40),
       Action::none},
      {"disconnected", with(reconnected, [](Participant& p) { p.connected = false; }),
       running_at(40), Action::none},
      {"already playing", with(reconnected, [](Participant& p) { p.playing = true; }),
       running_at(40), Action::none},
      {"tried 4 s ago: waits for the retry limit",
       with(reconnected, [&](Participant& p) { p.last_attempt_at = now - 4; }), running_at(40),
       Action::wait, now + 6},
      {"tried 10 s ago", with(reconnected, [&](Participant& p) { p.last_attempt_at = now - 10; }),
       running_at(40), Action::begin},
      {"refused on this connection (no media)",
       with(reconnected, [&](Participant& p) { p.refused_connection = p.connected_at; }),
       running_at(40), Action::none},
      {"refused on an earlier connection",
       with(reconnected, [&](Participant& p) { p.refused_connection = p.connected_at - 30; }),
       running_at(40), Action::begin},
      {"never played and never dropped: stays not playing",
       reporting(told_to_start(), now, false), running_at(40, 600), Action::none},
      {"crashed to its menu long before the end", crashed, running_at(40, 600), Action::begin},
      {"stopped near the end: finishing", crashed, running_at(595, 600), Action::none},
      {"stopped with the length unknown: finishing", crashed, running_at(40), Action::none},
      {"owed after a cancelled return", with(reporting(told_to_start(), now, false),
                                             [](Participant& p) { p.owed = true; }),
       running_at(40), Action::begin},
      {"return under way, in time",
       with(reconnected,
            [&](Participant& p) {
              p.phase = ReturnPhase::starting;
              // 9.9 s into the attempt is still short of the 10 s give-up time.
              p.attempt_began = now - 9.9;
            }),
       running_at(40), Action::none},
      {"return under way for the give-up time",
       with(reconnected,
            [&](Participant& p) {
              p.phase = ReturnPhase::aligning;
              // At exactly 10 s the attempt is given up, even though the program is idle.
              p.attempt_began = now - 10;
            }),
       idle, Action::give_up, now},
  };
  for (const auto& c : cases) {
    const ReturnDecision d = decide_return(c.p, c.program, limits, now);
    EXPECT_EQ(d.action, c.expected) << c.name;
    // The due time is checked only for wait, the one action that carries it.
    if (c.expected == Action::wait) EXPECT_DOUBLE_EQ(d.at, c.at) << c.name;
  }
}

TEST(ReturnLimitsTest, TheEnvironmentShortensThemWithinBounds) {
  struct Case {
    const char* give_up;
    const char* retry;
    double give_up_s, retry_s;
  };
  // Values are in milliseconds, so 5000 gives 5.0 s. A give-up below 4000 or a retry below 1000
  // falls back to 10 s, as do a unit suffix and a negative number; surrounding spaces are
  // accepted.
  const Case cases[] = {
      {nullptr, nullptr, 10.0, 10.0},
      {"5000", "2000", 5.0, 2.0},
      {"3999", "999", 10.0, 10.0},   // too short for a return to succeed / to mean anything
      {"4s", "-1", 10.0, 10.0},
      {" 4000 ", "1000", 4.0, 1.0},
  };
  for (const auto& c : cases) {
    const ReturnLimits l = return_limits_from(c.give_up, c.retry);
    EXPECT_EQ(l.give_up_s, c.give_up_s) << (c.give_up ? c.give_up : "unset");
    EXPECT_EQ(l.retry_s, c.retry_s) << (c.retry ? c.retry : "unset");
  }
}

}  // namespace
}  // namespace olv::playback
