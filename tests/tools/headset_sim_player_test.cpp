// The simulated headset's player on a hand-moved clock: starts on its own clock, buffering,
// drift and its correction, transport commands, coordinated seek in every outcome, clip end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "headset-sim/player.hpp"

namespace olv::sim {
namespace {

using nlohmann::json;

// Fixed base for the true wall clock; every time in these tests is an offset from it, and the
// player's own clock reads true time plus its configured clock offset.
constexpr double T0 = 1'765'000'000'000.0;  // true wall clock, ms

// Builds a Player lazily with default settings; make replaces it, so one test can run several
// scenarios in turn, each on a fresh player.
class PlayerTest : public ::testing::Test {
 protected:
  void make(PlayerSettings s) { player = std::make_unique<Player>(s); }
  Player& p() {
    if (!player) make({});
    return *player;
  }
  void command(json c, double now) { p().on_command(c, now); }
  // Runs every deadline the player asks for up to `until`, as the fleet's timers would.
  void run_until(double until) {
    for (;;) {
      std::optional<double> next = p().next_moment_ms();
      // The player has two kinds of deadline, scheduled moments and internal checks such as
      // buffering, seek latency and clip end; taking the earlier one makes them fire in time
      // order.
      if (auto check = p().next_check_ms(); check && (!next || *check < *next)) next = check;
      // Stops when neither deadline exists or the next one lies beyond until; a deadline exactly
      // at until still runs.
      if (!next || *next > until) break;
      p().on_time(*next);
    }
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (auto& e : p().take_events()) names.push_back(e.name);
    return names;
  }
  std::optional<PlayerEvent> take_event(const std::string& name) {
    for (auto& e : p().take_events())
      if (e.name == name) return e;
    return std::nullopt;
  }
  // Prepared, then started at T0 + 1000 true wall time.
  void start_at_1s() {
    command({{"command", "prepare"}, {"clip_id", "c1"}, {"filename", "a.mp4"}}, T0);
    // own_ms converts a true wall time to the player's clock, so the timestamp means T0 + 1000
    // whatever the clock offset is.
    command({{"command", "play_at"}, {"timestamp", p().own_ms(T0 + 1000)}}, T0 + 10);
    run_until(T0 + 1000);
    ASSERT_EQ(p().state(), PlayerState::playing);
    // Drains the prepare and start events and the pending report request, so later checks see only
    // what the test itself causes.
    p().take_events();
    p().take_report_request();
  }

  std::unique_ptr<Player> player;
};

TEST_F(PlayerTest, StartsAtTheTimestampOfItsOwnClock) {
  for (double offset : {200.0, -150.0, 3000.0}) {
    SCOPED_TRACE(offset);
    make({.clock_offset_ms = offset, .buffer_ms = 300});
    command({{"command", "prepare"}, {"clip_id", "c1"}, {"filename", "a.mp4"}}, T0);
    EXPECT_EQ(p().state(), PlayerState::buffering);
    // Buffering ends buffer_ms after the prepare on the true clock: 300 ms gives a check at T0 +
    // 300.
    EXPECT_EQ(p().next_check_ms(), T0 + 300);
    p().on_time(T0 + 299);
    EXPECT_EQ(p().state(), PlayerState::buffering);
    p().on_time(T0 + 300);
    EXPECT_EQ(event_names(), std::vector<std::string>{"prepared"});

    // The Studio's common moment T0 + 3500 expressed on this headset's clock.
    const double timestamp = T0 + 3500 + offset;
    command({{"command", "play_at"}, {"timestamp", timestamp}}, T0 + 3000);
    // The schedule is converted back to the true clock: for offset 200 the timestamp T0 + 3700 on
    // the headset clock is the wall moment T0 + 3500.
    ASSERT_EQ(p().next_moment_ms(), T0 + 3500);
    EXPECT_EQ(p().take_report(T0 + 3200)["player_state"], "scheduled");
    p().on_time(T0 + 3499.9);
    EXPECT_EQ(p().state(), PlayerState::prepared);
    p().take_report_request();
    // The start event records the actual call time T0 + 3500.004 rather than the scheduled moment,
    // so a late timer shows in wall_ms.
    p().on_time(T0 + 3500.004);
    auto started = take_event("started");
    ASSERT_TRUE(started);
    EXPECT_DOUBLE_EQ(started->wall_ms, T0 + 3500.004);
    EXPECT_NEAR(started->fields["own_ms"].get<double>(), timestamp, 0.01);
    EXPECT_EQ(started->fields["timestamp"], timestamp);
    EXPECT_TRUE(p().take_report_request());

    const json report = p().take_report(T0 + 5500);
    EXPECT_EQ(report["status"], "playing");
    EXPECT_EQ(report["player_state"], "playing");
    // Two seconds of true time after the start at T0 + 3500, with no drift, give about 2000 ms of
    // video.
    EXPECT_NEAR(report["video_time_ms"].get<double>(), 2000, 1);
    EXPECT_NEAR(report["quest_system_time_ms"].get<double>(), T0 + 5500 + offset, 0.001);
    EXPECT_EQ(report["caps"], json({"seek_v2"}));
  }
}

TEST_F(PlayerTest, LateOrMissingPreparationStillStarts) {
  // Still buffering at the start moment: starts once buffered, late.
  make({.buffer_ms = 800});
  command({{"command", "prepare"}, {"filename", "a.mp4"}}, T0);
  // The start moment T0 + 500 falls while buffering runs until T0 + 800, so no moment is scheduled
  // and the start comes at T0 + 800 with late_ms 800 - 500 = 300.
  command({{"command", "play_at"}, {"timestamp", T0 + 500}}, T0 + 100);
  EXPECT_FALSE(p().next_moment_ms());
  run_until(T0 + 800);
  auto started = take_event("started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->wall_ms, T0 + 800);
  EXPECT_EQ(started->fields["late_ms"], 300);

  // No "prepare" at all: obeyed at its moment, and said so.
  make({});
  command({{"command", "play_at"}, {"timestamp", T0 + 500}}, T0);
  EXPECT_EQ(event_names(), std::vector<std::string>{"play_at_unprepared"});
  run_until(T0 + 500);
  EXPECT_EQ(event_names(), std::vector<std::string>{"started"});

  // A moment already past starts at once.
  make({});
  // A timestamp 40 ms in the past plays straight from on_command, with no on_time call.
  command({{"command", "play_at"}, {"timestamp", T0 - 40}}, T0);
  EXPECT_EQ(p().state(), PlayerState::playing);

  // A play_at without a timestamp changes nothing.
  make({});
  command({{"command", "play_at"}}, T0);
  EXPECT_EQ(event_names(), std::vector<std::string>{"command_ignored"});
  EXPECT_FALSE(p().next_moment_ms());
}

TEST_F(PlayerTest, DriftGrowsUntilTheStudioSeeksItBack) {
  make({.drift_rate = 0.1});
  start_at_1s();
  // Drift rate 0.1 makes video run 10% fast: 5000 ms of wall time after the start gives 5500 ms of
  // video.
  EXPECT_NEAR(p().take_report(T0 + 1000 + 5000)["video_time_ms"].get<double>(), 5500, 1);

  command({{"command", "seek"}, {"timecode", 5.0}}, T0 + 6000);
  auto seek = take_event("drift_seek");
  ASSERT_TRUE(seek);
  EXPECT_NEAR(seek->fields["from_ms"].get<double>(), 5500, 1);
  EXPECT_EQ(seek->fields["to_ms"], 5000);
  EXPECT_EQ(p().state(), PlayerState::playing);
  // After the seek to 5000 at T0 + 6000, another 1000 ms of wall time at rate 1.1 gives 6100.
  EXPECT_NEAR(p().position_ms(T0 + 7000), 6100, 0.01);  // drifting again from there
}

TEST_F(PlayerTest, TransportKeepsStatusPlayingUntilStopOrEnd) {
  struct Step {
    json command;
    double at;  // ms after the start
    std::string player_state;
    double position_ms;  // at the step
    std::string event;
  };
  // Each step runs at its own offset from the start at T0 + 1000 and the positions chain: the
  // pause at 2000 holds 2000, the seek sets 7500 while paused, the resume keeps 7500, and the
  // waiting-room hold jumps to its timecode of 1250.
  const std::vector<Step> steps = {
      {{{"command", "pause"}}, 2000, "paused", 2000, "paused"},
      {{{"command", "seek"}, {"timecode", 7.5}, {"seek_id", "s1"}}, 2500, "paused", 7500, "seeked"},
      {{{"command", "resume"}}, 3000, "playing", 7500, "resumed"},
      {{{"command", "waiting_room_hold"}, {"timecode", 1.25}},
       4000,
       "waiting_room",
       1250,
       "waiting_room_hold"},
      {{{"command", "waiting_room_resume"}, {"timecode", 1.25}},
       9000,
       "playing",
       1250,
       "waiting_room_resume"},
  };
  start_at_1s();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command.dump());
    const double now = T0 + 1000 + step.at;
    command(step.command, now);
    EXPECT_EQ(event_names(), std::vector<std::string>{step.event});
    EXPECT_TRUE(p().take_report_request());
    const json report = p().take_report(now);
    // status stays "playing" through pause, seek and waiting room; only player_state shows the
    // transport state.
    EXPECT_EQ(report["status"], "playing");
    EXPECT_EQ(report["player_state"], step.player_state);
    EXPECT_EQ(report["video_time_ms"], step.position_ms);
  }
  // The waiting-room resume at 9000 restarted from 1250, so 500 ms later the position is 1750.
  EXPECT_NEAR(p().position_ms(T0 + 1000 + 9500), 1750, 0.01);

  command({{"command", "stop"}}, T0 + 11000);
  EXPECT_EQ(event_names(), std::vector<std::string>{"stopped"});
  const json report = p().take_report(T0 + 11000);
  EXPECT_EQ(report["status"], "idle");
  // Once stopped, the report carries no position at all and no check is pending.
  EXPECT_FALSE(report.contains("video_time_ms"));
  EXPECT_FALSE(p().next_check_ms());

  // Transport commands with nothing playing change nothing.
  for (const char* name : {"pause", "resume", "stop"}) {
    command({{"command", name}}, T0 + 12000);
    EXPECT_EQ(p().state(), PlayerState::idle) << name;
  }
  // A waiting-room hold with a timecode is also ignored when idle, and none of these commands
  // produce an event.
  command({{"command", "waiting_room_hold"}, {"timecode", 3}}, T0 + 12000);
  EXPECT_EQ(p().state(), PlayerState::idle);
  EXPECT_TRUE(event_names().empty());
}

TEST_F(PlayerTest, FinishesAtTheEndOfTheClip) {
  for (double drift : {0.0, 1.0}) {
    SCOPED_TRACE(drift);
    make({.drift_rate = drift, .clip_s = 2});
    start_at_1s();
    // With drift 1.0 video runs at twice wall speed, so the 2000 ms clip ends after 1000 ms of
    // wall time, at T0 + 2000.
    const double end = T0 + 1000 + 2000 / (1 + drift);
    ASSERT_EQ(p().next_check_ms(), end);
    p().on_time(end - 1);
    EXPECT_EQ(p().take_report(end - 1)["status"], "playing");
    p().on_time(end);
    EXPECT_EQ(event_names(), std::vector<std::string>{"finished"});
    EXPECT_TRUE(p().take_report_request());
    EXPECT_EQ(p().take_report(end)["status"], "idle");
    EXPECT_FALSE(p().next_check_ms());
  }
  // A pause holds the end off.
  make({.clip_s = 2});
  start_at_1s();
  command({{"command", "pause"}}, T0 + 2500);
  // While paused the position does not advance, so there is no clip end to schedule.
  EXPECT_FALSE(p().next_check_ms());
}

TEST_F(PlayerTest, CoordinatedSeekReadyThenResumesAtTheEpoch) {
  make({.clock_offset_ms = -150, .seek_delay_ms = 200});
  start_at_1s();
  // A coordinated seek has two phases: seek_prepare moves to the target and answers seek_ready
  // after seek_delay_ms, then seek_resume starts playback at a common moment.
  command({{"command", "seek_prepare"}, {"seek_id", "s1"}, {"timecode", 12.5}}, T0 + 3000);
  EXPECT_EQ(event_names(), std::vector<std::string>{"seeking"});
  EXPECT_TRUE(p().take_report_request());
  json report = p().take_report(T0 + 3000);
  EXPECT_EQ(report["status"], "playing");
  EXPECT_EQ(report["player_state"], "seeking");
  EXPECT_EQ(report["seeking"], true);
  EXPECT_EQ(report["seek_id"], "s1");
  EXPECT_FALSE(report.contains("seek_ready"));

  EXPECT_EQ(p().next_check_ms(), T0 + 3200);
  p().on_time(T0 + 3200);
  EXPECT_TRUE(p().take_report_request());
  report = p().take_report(T0 + 3200);
  // latency_ms is the configured 200 ms between the prepare at T0 + 3000 and the ready at T0 +
  // 3200.
  EXPECT_EQ(report["seek_ready"],
            json({{"seek_id", "s1"}, {"position_ms", 12500}, {"latency_ms", 200}}));
  EXPECT_EQ(report["seek_phase"], "ready");
  EXPECT_EQ(report["video_time_ms"], 12500);
  EXPECT_FALSE(p().take_report(T0 + 3300).contains("seek_ready")) << "reported once";

  // An older seek's resume is not this one's.
  command({{"command", "seek_resume"}, {"seek_id", "s0"}, {"timestamp", p().own_ms(T0 + 3700)}},
          T0 + 3210);
  // The resume above names seek s0, which does not match the pending s1, so nothing was scheduled.
  EXPECT_FALSE(p().next_moment_ms());
  command({{"command", "seek_resume"},
           {"seek_id", "s1"},
           {"timestamp", p().own_ms(T0 + 3700)},
           {"offset_ms", 0}},
          T0 + 3210);
  ASSERT_EQ(p().next_moment_ms(), T0 + 3700);
  p().take_events();
  p().on_time(T0 + 3700);
  auto resumed = take_event("seek_resumed");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->wall_ms, T0 + 3700);
  EXPECT_EQ(p().state(), PlayerState::playing);
  report = p().take_report(T0 + 4700);
  // Resumed at T0 + 3700 from 12500, one second later the position is 13500.
  EXPECT_EQ(report["video_time_ms"], 13500);
  EXPECT_EQ(report["seeking"], false);
  EXPECT_FALSE(report.contains("seek_phase"));
}

TEST_F(PlayerTest, SeekAnswersAsConfigured) {
  struct Case {
    const char* what;
    const char* fail_reason;  // configured; empty: none
    bool silent;
    bool playing;
    std::optional<std::string> failure;  // reason of seek_failed; nothing: no answer at all
  };
  const std::vector<Case> cases = {
      {"configured to fail", "media_error", false, true, "media_error"},
      {"silent", "", true, true, std::nullopt},
      {"nothing playing", "", false, false, "no_active_clip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlayerSettings settings;
    // An empty fail_reason leaves the setting at its default rather than setting an empty reason.
    if (*c.fail_reason) settings.seek_fail_reason = c.fail_reason;
    settings.seek_silent = c.silent;
    make(settings);
    if (c.playing) start_at_1s();
    command({{"command", "seek_prepare"}, {"seek_id", "s1"}, {"timecode", 4.0}}, T0 + 2000);
    // Runs every deadline so that a configured failure, or the seek latency, has time to answer
    // before the report is read.
    run_until(T0 + 10000);
    const json report = p().take_report(T0 + 10000);
    EXPECT_FALSE(report.contains("seek_ready"));
    if (c.failure) {
      ASSERT_TRUE(report.contains("seek_failed")) << report.dump();
      EXPECT_EQ(report["seek_failed"]["seek_id"], "s1");
      EXPECT_EQ(report["seek_failed"]["reason"], *c.failure);
      EXPECT_TRUE(report["seek_failed"]["detail"].is_string());
    } else {
      EXPECT_FALSE(report.contains("seek_failed"));
    }
    // Told to pause after the failed seek: paused at its target.
    command({{"command", "pause"}}, T0 + 10000);
    EXPECT_EQ(p().state(), c.playing ? PlayerState::paused : PlayerState::idle);
    if (c.playing) {
      // The failed seek still moved the player to its 4.0 s target, and the pause holds 4000 ms
      // however late it is read.
      EXPECT_EQ(p().position_ms(T0 + 20000), 4000);
    }
  }
}

TEST_F(PlayerTest, ResumeMomentPassedIsMissedOnlyBeyondItsTolerance) {
  // The resume moment lies 50 or 150 ms in the past; the test branches on EPOCH_MISSED_MS, so
  // within it playback starts at once and beyond it the seek fails with epoch_missed and stays
  // seeking.
  for (double late : {50.0, 150.0}) {
    SCOPED_TRACE(late);
    make({.clock_offset_ms = 3000});
    start_at_1s();
    command({{"command", "seek_prepare"}, {"seek_id", "s1"}, {"timecode", 4.0}}, T0 + 2000);
    run_until(T0 + 2200);
    p().take_report(T0 + 2200);
    p().take_events();
    command({{"command", "seek_resume"},
             {"seek_id", "s1"},
             {"timestamp", p().own_ms(T0 + 3000 - late)}},
            T0 + 3000);
    const json report = p().take_report(T0 + 3000);
    if (late <= Player::EPOCH_MISSED_MS) {
      EXPECT_EQ(p().state(), PlayerState::playing);
      EXPECT_FALSE(report.contains("seek_failed"));
      EXPECT_EQ(event_names(), std::vector<std::string>{"seek_resumed"});
    } else {
      EXPECT_EQ(p().state(), PlayerState::seeking);
      EXPECT_EQ(report["seek_failed"]["reason"], "epoch_missed");
      EXPECT_FALSE(p().next_moment_ms());
    }
  }
}

TEST_F(PlayerTest, SeekCancelLeavesItPausedAtTheTarget) {
  start_at_1s();
  command({{"command", "seek_prepare"}, {"seek_id", "s1"}, {"timecode", 9.0}}, T0 + 2000);
  // A cancel for another seek id is ignored; only the matching id ends the seek.
  command({{"command", "seek_cancel"}, {"seek_id", "other"}}, T0 + 2100);
  EXPECT_EQ(p().state(), PlayerState::seeking);
  command({{"command", "seek_cancel"}, {"seek_id", "s1"}}, T0 + 2100);
  EXPECT_EQ(p().state(), PlayerState::paused);
  EXPECT_FALSE(p().next_check_ms()) << "the cancelled seek answers nothing";
  const json report = p().take_report(T0 + 5000);
  EXPECT_EQ(report["video_time_ms"], 9000);
  EXPECT_EQ(report["status"], "playing");
  EXPECT_FALSE(report.contains("seek_id"));
}

TEST_F(PlayerTest, WithoutSeekV2ItAdvertisesNoCapability) {
  make({.seek_v2 = false});
  // Without seek_v2 the caps field is an empty array rather than missing.
  EXPECT_EQ(p().take_report(T0)["caps"], json::array());
}

// A player that cannot open the file reports idle through the start; one that crashes goes back
// to idle mid-clip, once, and plays again when told to.
TEST_F(PlayerTest, FailingPlayersReportIdle) {
  make({.cannot_open = true});
  command({{"command", "prepare"}, {"clip_id", "c1"}, {"filename", "a.mp4"}}, T0);
  command({{"command", "play_at"}, {"timestamp", p().own_ms(T0 + 1000)}}, T0 + 10);
  run_until(T0 + 5000);
  EXPECT_EQ(p().state(), PlayerState::idle);
  EXPECT_EQ(p().take_report(T0 + 5000)["status"], "idle");
  EXPECT_TRUE(take_event("open_failed"));

  make({.crash_after_s = 2.0});
  start_at_1s();
  run_until(T0 + 2900);
  EXPECT_EQ(p().take_report(T0 + 2900)["status"], "playing");
  // crash_after_s 2.0 counts from the start at T0 + 1000, so the player still plays at T0 + 2900
  // and is idle by T0 + 3100.
  run_until(T0 + 3100);
  EXPECT_EQ(p().take_report(T0 + 3100)["status"], "idle");
  EXPECT_TRUE(take_event("crashed"));
  command({{"command", "prepare"}, {"clip_id", "c1"}, {"filename", "a.mp4"}}, T0 + 4000);
  command({{"command", "play_at"}, {"timestamp", p().own_ms(T0 + 5000)}}, T0 + 4010);
  run_until(T0 + 20000);
  EXPECT_EQ(p().take_report(T0 + 20000)["status"], "playing") << "crashes once";
}

}  // namespace
}  // namespace olv::sim
