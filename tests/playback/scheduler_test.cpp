// The scheduler on a clock the test moves: which cues fire when, and what pause, hold, seek, stop
// and a new load or start do to the timeline.
#include "playback/scheduler.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <future>

#include "scheduler_fixture.hpp"

namespace olv::playback {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ManualClock;
using test::RecordingSender;
using test::scent_cue;
using test::wait_for;
using Release = RecordingSender::Release;

constexpr double T0 = 1000.0;  // the manual clock's reading when a test begins

class SchedulerTest : public test::ScheduleFixture {
 protected:
  ProgramScheduler& make(SchedulerOptions options = {}) {
    scheduler_ = std::make_unique<ProgramScheduler>(sender_, config_path_, clock_, options);
    record_events(*scheduler_);
    return *scheduler_;
  }
  // The clock at `t` seconds after the test began.
  void at(double t) { clock_.set(T0 + t); }
  std::size_t released() { return sender_.releases().size(); }

  ManualClock clock_{T0};
  RecordingSender sender_;
  std::unique_ptr<ProgramScheduler> scheduler_;  // last: ends before what it uses
};

TEST_F(SchedulerTest, LoadMapsScentCuesThroughTheCartridgeInTimeOrder) {
  // Key order of the file, not sorted order, decides between two channels holding one scent.
  write_config(R"({"05": "Forest", "01": "Forest", "02": "Rose", "04": 7})");
  content::Cue haptic;
  haptic.time_s = 3.0;
  haptic.type = "haptic";
  content::Cue capitalised = scent_cue(4.0, "Rose");
  capitalised.type = "Scent";  // not a scent cue
  const auto clip = write_clip({scent_cue(10.0, "Forest", 5), haptic, scent_cue(5.0, "Rose", 3),
                                scent_cue(7.0, "Lavender", 2), capitalised,
                                scent_cue(5.0, "Rose", 4), scent_cue(6.0, "rose", 1)});
  auto& scheduler = make();
  scheduler.load(clip, 60.0);

  EXPECT_EQ(scheduler.cues(), (std::vector<ScheduledCue>{{5.0, "Rose", "02", 3, false},
                                                         {5.0, "Rose", "02", 4, false},
                                                         {10.0, "Forest", "05", 5, false}}));
  EXPECT_EQ(events(), (std::vector<json>{
                          {{"event", "skipped"}, {"scent", "Lavender"}, {"time_s", 7.0}},
                          {{"event", "skipped"}, {"scent", "rose"}, {"time_s", 6.0}},
                      }));
  EXPECT_EQ(scheduler.loaded_clip(), "Forest walk");
  EXPECT_EQ(scheduler.loaded_clip_id(), last_clip_id_);
  EXPECT_EQ(scheduler.duration_s(), 60.0);
  EXPECT_EQ(scheduler.state(), SchedulerState::idle);
}

TEST_F(SchedulerTest, FailedLoadStopsTheRunAndKeepsThePreviousClip) {
  const auto good = write_clip({scent_cue(5.0, "Rose")}, "Good clip");
  const auto corrupt = dir_.path() / "corrupt.ovm";
  std::ofstream(corrupt) << R"({"schema_version": 1, "clip_id": "not-a-uuid"})";
  struct Case {
    std::string name;
    std::function<std::filesystem::path()> prepare;  // returns the clip path to load
  };
  const std::vector<Case> cases = {
      {"missing clip", [&] { return dir_.path() / "missing.ovm"; }},
      {"corrupt clip", [&] { return corrupt; }},
      {"corrupt configuration",
       [&] {
         std::ofstream(config_path_) << "{ not json";
         return write_clip({scent_cue(1.0, "Mint")}, "Other clip");
       }},
      {"cartridge not an object",
       [&] {
         write_config(R"(["01", "Forest"])");
         return write_clip({scent_cue(1.0, "Mint")}, "Other clip");
       }},
  };
  for (const auto& c : cases) {
    write_config(R"({"02": "Rose"})");
    auto& scheduler = make();
    scheduler.load(good, 30.0);
    scheduler.start();
    EXPECT_THROW(scheduler.load(c.prepare(), 99.0), content::CmsSchemaError) << c.name;
    EXPECT_EQ(scheduler.state(), SchedulerState::idle) << c.name;
    EXPECT_EQ(scheduler.loaded_clip(), "Good clip") << c.name;
    EXPECT_EQ(scheduler.duration_s(), 30.0) << c.name;
    EXPECT_EQ(scheduler.cues().size(), 1u) << c.name;
  }
}

TEST_F(SchedulerTest, CuesFireAtTheirTimeInOrderAndTheRunCompletes) {
  auto& scheduler = make();
  scheduler.load(write_clip({scent_cue(10.0, "Forest", 5), scent_cue(5.0, "Rose", 3),
                             scent_cue(10.0, "Mint", 7)}),
                 120.0);
  scheduler.start();

  at(4.999);
  ASSERT_TRUE(clock_.settle());
  EXPECT_EQ(released(), 0u);

  at(5.0);
  ASSERT_TRUE(wait_for([&] { return events("scent").size() == 1; }));
  EXPECT_EQ(events("scent"), (std::vector<json>{{{"event", "scent"},
                                                 {"scent", "Rose"},
                                                 {"channel", "02"},
                                                 {"duration", 3},
                                                 {"time_s", 5.0},
                                                 {"ok", true}}}));
  EXPECT_EQ(scheduler.state(), SchedulerState::running);

  // Two cues at one time go out in document order in one pass; the film plays on after the last
  // cue and the run completes with it.
  at(10.0);
  ASSERT_TRUE(wait_for([&] { return events("scent").size() == 3; }));
  EXPECT_EQ(sender_.releases(), (std::vector<Release>{{"02", 3}, {"01", 5}, {"03", 7}}));
  at(119.9);
  ASSERT_TRUE(clock_.settle());
  EXPECT_TRUE(events("complete").empty());
  EXPECT_EQ(scheduler.state(), SchedulerState::running);
  at(120.0);
  ASSERT_TRUE(wait_for([&] { return !events("complete").empty(); }));
  EXPECT_EQ(events("complete"),
            (std::vector<json>{{{"event", "complete"}, {"clip", "Forest walk"}}}));
  EXPECT_EQ(scheduler.state(), SchedulerState::idle);
  // Each release asks for readiness first, which costs nothing once the bridge is ready.
  EXPECT_EQ(sender_.ready_calls(), 3);
}

TEST_F(SchedulerTest, ALatePassFiresEveryOverdueCueInTimeOrder) {
  auto& scheduler = make();
  scheduler.load(write_clip({scent_cue(3.0, "Mint"), scent_cue(1.0, "Rose"),
                             scent_cue(2.0, "Forest"), scent_cue(9.0, "Rose")}),
                 std::nullopt);
  scheduler.start();
  at(8.0);  // the thread was held up: three cues are overdue at once
  ASSERT_TRUE(wait_for([&] { return released() == 3; }));
  ASSERT_TRUE(clock_.settle());
  EXPECT_EQ(sender_.channels(), (std::vector<std::string>{"02", "01", "03"}));
  EXPECT_EQ(scheduler.state(), SchedulerState::running);
}

TEST_F(SchedulerTest, TheThreadWakesAtTheNextCueOrAfterOneTick) {
  struct Case {
    std::string name;
    SchedulerOptions options;
    double cue_s;
    double expected_wake_s;  // after the start
  };
  SchedulerOptions fixed;
  fixed.fixed_tick = true;
  const std::vector<Case> cases = {
      {"cue before the tick", {}, 0.03, 0.03},
      {"cue after the tick", {}, 10.0, 0.05},
      {"plain tick", fixed, 0.03, 0.05},
  };
  for (const auto& c : cases) {
    at(0.0);
    auto& scheduler = make(c.options);
    scheduler.load(write_clip({scent_cue(c.cue_s, "Rose")}), std::nullopt);
    scheduler.start();
    ASSERT_TRUE(clock_.settle()) << c.name;
    EXPECT_DOUBLE_EQ(clock_.parked_deadline().value_or(0.0), T0 + c.expected_wake_s) << c.name;
    scheduler.stop();
    scheduler_.reset();
  }
}

TEST_F(SchedulerTest, SeekMarksCuesAtOrBeforeTheTargetFiredAndRearmsLaterOnes) {
  auto& scheduler = make();
  scheduler.load(write_clip({scent_cue(5.0, "Rose"), scent_cue(10.0, "Forest")}), std::nullopt);
  scheduler.start();
  EXPECT_EQ(scheduler.toggle_pause(), SchedulerState::paused);

  scheduler.seek(10.0);
  for (const auto& cue : scheduler.cues()) EXPECT_TRUE(cue.fired) << cue.time_s;
  EXPECT_EQ(scheduler.next_cue_info(), json(nullptr));

  scheduler.seek(4.0);
  for (const auto& cue : scheduler.cues()) EXPECT_FALSE(cue.fired) << cue.time_s;
  EXPECT_EQ(scheduler.next_cue_info(), (json{{"scent", "Rose"}, {"time_s", 5.0}, {"in_s", 1.0}}));
  EXPECT_EQ(scheduler.state(), SchedulerState::paused);

  // Running again from 4 s: the re-armed cues fire at 5 and 10 s of the timeline.
  at(20.0);
  EXPECT_EQ(scheduler.toggle_pause(), SchedulerState::running);
  at(21.0);
  ASSERT_TRUE(wait_for([&] { return released() == 1; }));
  at(26.0);
  ASSERT_TRUE(wait_for([&] { return released() == 2; }));
  EXPECT_EQ(sender_.channels(), (std::vector<std::string>{"02", "01"}));
}

TEST_F(SchedulerTest, SeekWhilePausedStaysPausedAndResumesFromTheTarget) {
  auto& scheduler = make();
  scheduler.load(write_clip({scent_cue(5.0, "Rose"), scent_cue(10.0, "Forest")}), std::nullopt);
  scheduler.start();
  at(1.0);
  scheduler.toggle_pause();
  scheduler.seek(7.0);
  EXPECT_EQ(scheduler.state(), SchedulerState::paused);
  EXPECT_DOUBLE_EQ(scheduler.elapsed_s(), 7.0);
  at(50.0);  // time passing while paused does not move the position
  EXPECT_DOUBLE_EQ(scheduler.elapsed_s(), 7.0);

  EXPECT_EQ(scheduler.toggle_pause(), SchedulerState::running);
  at(52.9);
  ASSERT_TRUE(clock_.settle());
  EXPECT_EQ(released(), 0u);  // the 5 s cue was passed over, the 10 s cue is 0.1 s away
  at(53.0);
  ASSERT_TRUE(wait_for([&] { return released() == 1; }));
  EXPECT_EQ(sender_.channels(), std::vector<std::string>{"01"});
}

TEST_F(SchedulerTest, SeekOntoTheLastCueCompletesWithoutFiringIt) {
  auto& scheduler = make();
  scheduler.load(write_clip({scent_cue(5.0, "Rose"), scent_cue(10.0, "Forest")}), std::nullopt);
  scheduler.start();
  scheduler.seek(10.0);
  ASSERT_TRUE(wait_for([&] { return !events("complete").empty(); }));
  EXPECT_EQ(released(), 0u);
  EXPECT_EQ(scheduler.state(), SchedulerState::idle);
}

// The program ends with the film when its duration is known and later than the last cue, and at
// the last cue otherwise.
TEST_F(SchedulerTest, CompletionByKnownDurationOrByLastCue) {
  struct Case {
    std::string name;
    std::vector<content::Cue> cues;
    std::optional<double> duration_s;
    std::optional<double> completes_at;  // none: runs until stopped
  };
  const std::vector<Case> cases = {
      {"last cue before the end of the video", {scent_cue(2.0, "Rose")}, 60.0, 60.0},
      {"last cue at the end of the video", {scent_cue(60.0, "Rose")}, 60.0, 60.0},
      {"cues without a known duration", {scent_cue(2.0, "Rose")}, std::nullopt, 2.0},
      {"no cues, known duration", {}, 60.0, 60.0},
      {"only unplayable cues, known duration", {scent_cue(1.0, "Lavender")}, 30.0, 30.0},
      {"no cues, no duration", {}, std::nullopt, std::nullopt},
      {"cue after the end of the video", {scent_cue(90.0, "Rose")}, 60.0, 60.0},
  };
  for (const auto& c : cases) {
    at(0.0);
    auto& scheduler = make();
    clear_events();
    scheduler.load(write_clip(c.cues), c.duration_s);
    scheduler.start();
    const double before = c.completes_at.value_or(10000.0) - 0.001;
    at(before);
    ASSERT_TRUE(clock_.settle()) << c.name;
    EXPECT_EQ(scheduler.state(), SchedulerState::running) << c.name;
    if (c.completes_at) {
      at(*c.completes_at);
      ASSERT_TRUE(wait_for([&] { return !events("complete").empty(); })) << c.name;
      EXPECT_EQ(scheduler.state(), SchedulerState::idle) << c.name;
    } else {
      EXPECT_TRUE(events("complete").empty()) << c.name;
    }
    scheduler_.reset();
  }
}

TEST_F(SchedulerTest, PauseFreezesThePositionAndResumeRunsOnWithoutDrift) {
  auto& scheduler = make();
  scheduler.load(write_clip({scent_cue(5.0, "Rose")}), std::nullopt);
  EXPECT_EQ(scheduler.toggle_pause(), SchedulerState::idle);  // nothing to pause
  EXPECT_EQ(scheduler.state(), SchedulerState::idle);

  scheduler.start();
  at(2.0);
  EXPECT_EQ(scheduler.toggle_pause(), SchedulerState::paused);
  at(100.0);
  EXPECT_DOUBLE_EQ(scheduler.elapsed_s(), 2.0);
  EXPECT_EQ(scheduler.toggle_pause(), SchedulerState::running);
  at(101.5);
  EXPECT_DOUBLE_EQ(scheduler.elapsed_s(), 3.5);
  at(102.999);
  ASSERT_TRUE(clock_.settle());
  EXPECT_EQ(released(), 0u);
  at(103.0);
  ASSERT_TRUE(wait_for([&] { return released() == 1; }));
}

TEST_F(SchedulerTest, WaitingRoomHoldAndRelease) {
  auto& scheduler = make();
  scheduler.load(write_clip({scent_cue(50.0, "Rose")}), std::nullopt);
  EXPECT_FALSE(scheduler.hold_waiting_room());  // idle
  EXPECT_FALSE(scheduler.release_waiting_room());

  scheduler.start();
  at(3.0);
  EXPECT_TRUE(scheduler.hold_waiting_room());
  EXPECT_FALSE(scheduler.hold_waiting_room());  // already held
  EXPECT_TRUE(scheduler.waiting_room_held());
  EXPECT_EQ(scheduler.state(), SchedulerState::paused);
  at(40.0);
  EXPECT_DOUBLE_EQ(scheduler.elapsed_s(), 3.0);
  EXPECT_TRUE(scheduler.release_waiting_room());
  EXPECT_FALSE(scheduler.release_waiting_room());
  EXPECT_EQ(scheduler.state(), SchedulerState::running);
  at(41.0);
  EXPECT_DOUBLE_EQ(scheduler.elapsed_s(), 4.0);

  // A hold taken during an ordinary pause only marks; its release leaves the program running.
  EXPECT_EQ(scheduler.toggle_pause(), SchedulerState::paused);
  EXPECT_TRUE(scheduler.hold_waiting_room());
  EXPECT_TRUE(scheduler.release_waiting_room());
  EXPECT_EQ(scheduler.state(), SchedulerState::running);

  // Stop clears the hold.
  EXPECT_TRUE(scheduler.hold_waiting_room());
  scheduler.stop();
  EXPECT_FALSE(scheduler.waiting_room_held());
}

TEST_F(SchedulerTest, NextCueIsTheFirstUnfiredCueStrictlyAfterThePosition) {
  auto& scheduler = make();
  scheduler.load(write_clip({scent_cue(5.0, "Rose"), scent_cue(10.0, "Forest")}), std::nullopt);
  EXPECT_EQ(scheduler.next_cue_info(), (json{{"scent", "Rose"}, {"time_s", 5.0}, {"in_s", 5.0}}));
  scheduler.start();
  scheduler.toggle_pause();
  struct Case {
    double position;
    json expected;
  };
  const std::vector<Case> cases = {
      {0.0, {{"scent", "Rose"}, {"time_s", 5.0}, {"in_s", 5.0}}},
      {4.96, {{"scent", "Rose"}, {"time_s", 5.0}, {"in_s", 0.0}}},
      {5.0, {{"scent", "Forest"}, {"time_s", 10.0}, {"in_s", 5.0}}},
      {7.25, {{"scent", "Forest"}, {"time_s", 10.0}, {"in_s", 2.8}}},
      {10.0, nullptr},
      {12.0, nullptr},
  };
  for (const auto& c : cases) {
    scheduler.seek(c.position);
    EXPECT_EQ(scheduler.next_cue_info(), c.expected) << c.position;
  }
}

TEST_F(SchedulerTest, StopEndsTheRunKeepsTheClipAndAStartReplaysFromZero) {
  auto& scheduler = make();
  scheduler.load(write_clip({scent_cue(5.0, "Rose"), scent_cue(10.0, "Forest")}), 60.0);
  scheduler.start();
  at(5.0);
  ASSERT_TRUE(wait_for([&] { return released() == 1; }));
  scheduler.stop();
  EXPECT_EQ(scheduler.state(), SchedulerState::idle);
  EXPECT_DOUBLE_EQ(scheduler.elapsed_s(), 0.0);
  EXPECT_EQ(scheduler.loaded_clip(), "Forest walk");
  EXPECT_EQ(scheduler.duration_s(), 60.0);
  at(30.0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(released(), 1u);

  scheduler.start();
  at(35.0);
  ASSERT_TRUE(wait_for([&] { return released() == 2; }));
  EXPECT_EQ(sender_.channels(), (std::vector<std::string>{"02", "02"}));
}

// A run thread held up past the stop's wait is left behind; whatever replaced its run, it must
// not release another scent, report completion or touch the state.
TEST_F(SchedulerTest, ARunLeftBehindFiresNothingMore) {
  struct Case {
    std::string name;
    std::function<void(ProgramScheduler&)> replace;
    std::string state_after;
  };
  const std::vector<Case> cases = {
      {"new start", [](ProgramScheduler& s) { s.start(); }, "running"},
      {"stop", [](ProgramScheduler& s) { s.stop(); }, "idle"},
      {"clip replaced",
       [this](ProgramScheduler& s) { s.load(write_clip({scent_cue(100.0, "Mint")}), 10.0); },
       "idle"},
  };
  for (const auto& c : cases) {
    at(0.0);
    SchedulerOptions options;
    options.stop_wait_s = 0.2;
    auto& scheduler = make(options);
    scheduler.load(write_clip({scent_cue(1.0, "Rose"), scent_cue(1.0, "Forest")}), std::nullopt);

    // The hook of the first release blocks until the test lets it go.
    std::promise<void> release_hook;
    std::shared_future<void> hook_released = release_hook.get_future().share();
    std::atomic<bool> hook_entered{false};
    set_on_event([&, first = std::make_shared<std::atomic<bool>>(true)](const json& event) {
      if (event["event"] == "scent" && first->exchange(false)) {
        hook_entered = true;
        hook_released.wait();
      }
    });
    clear_events();
    const std::size_t before = released();
    scheduler.start();
    at(1.0);
    ASSERT_TRUE(wait_for([&] { return hook_entered.load(); })) << c.name;

    c.replace(scheduler);  // gives up on the held thread after 0.2 s
    release_hook.set_value();
    std::this_thread::sleep_for(200ms);  // the old thread runs on as far as it can

    EXPECT_EQ(released(), before + 1) << c.name;  // only the release that was under way
    EXPECT_TRUE(events("complete").empty()) << c.name;
    EXPECT_EQ(to_string(scheduler.state()), c.state_after) << c.name;
    scheduler_.reset();  // joins the thread left behind
    set_on_event(nullptr);
  }
}

// A stop runs on the event loop: it must not wait for a readiness sequence under way, and the
// cue that was waiting for it must not leave once the stop has returned.
TEST_F(SchedulerTest, AStopDoesNotWaitForTheReadinessSequenceAndNothingLeavesAfterIt) {
  at(0.0);
  auto& scheduler = make();
  scheduler.load(write_clip({scent_cue(1.0, "Rose")}), std::nullopt);
  std::promise<void> finish_readiness;
  std::shared_future<void> readiness_done = finish_readiness.get_future().share();
  std::atomic<bool> in_readiness{false};
  sender_.on_ensure_ready = [&] {
    in_readiness = true;
    readiness_done.wait();
  };
  clear_events();
  scheduler.start();
  at(1.0);
  ASSERT_TRUE(wait_for([&] { return in_readiness.load(); }));

  auto stopped = std::async(std::launch::async, [&] { scheduler.stop(); });
  EXPECT_EQ(stopped.wait_for(2s), std::future_status::ready)
      << "the stop waited for the readiness sequence";
  finish_readiness.set_value();
  stopped.wait();
  std::this_thread::sleep_for(100ms);  // the old run thread finishes its step
  EXPECT_TRUE(sender_.releases().empty());
  EXPECT_TRUE(events("scent").empty());
  scheduler_.reset();
  sender_.on_ensure_ready = nullptr;
}

TEST_F(SchedulerTest, FailedReleasesAreReportedAsFailedAndDoNotStopTheTimeline) {
  write_config(R"({"1": "Rose", "02": "Forest"})");  // a channel key the bridge refuses
  auto& scheduler = make();
  std::mutex timed_mutex;
  std::vector<std::optional<std::string>> timed;  // what the timing hook was told
  scheduler.set_on_cue_timing(
      [&](const ScheduledCue&, double, const std::optional<std::string>& error) {
        std::lock_guard lock(timed_mutex);
        timed.push_back(error);
      });
  scheduler.load(write_clip({scent_cue(1.0, "Rose", 2), scent_cue(2.0, "Forest", 3),
                             scent_cue(3.0, "Rose", 4294967301)}),
                 std::nullopt);
  set_on_event([](const json&) { throw std::runtime_error("dashboard gone"); });
  scheduler.start();
  at(1.0);
  ASSERT_TRUE(wait_for([&] { return events("scent").size() == 1; }));
  // Reported with its fields, and that nothing was released, and why.
  EXPECT_EQ(events("scent")[0], (json{{"event", "scent"},
                                      {"scent", "Rose"},
                                      {"channel", "1"},
                                      {"duration", 2},
                                      {"time_s", 1.0},
                                      {"ok", false},
                                      {"error", "channel must be 2-digit string, e.g. '09'"}}));
  at(3.0);
  ASSERT_TRUE(wait_for([&] { return !events("complete").empty(); }));
  // A duration beyond int is passed on beyond the bridge's bound, never wrapped into a valid one.
  EXPECT_EQ(sender_.releases(), (std::vector<Release>{{"1", 2}, {"02", 3}, {"1", INT_MAX}}));
  const auto scents = events("scent");
  ASSERT_EQ(scents.size(), 3u);
  EXPECT_EQ(scents[1]["ok"], true);
  EXPECT_FALSE(scents[1].contains("error"));
  EXPECT_EQ(scents[2]["ok"], false);
  EXPECT_EQ(scents[2]["error"], "channel must be 2-digit string, e.g. '09'");
  {
    std::lock_guard lock(timed_mutex);
    EXPECT_EQ(timed, (std::vector<std::optional<std::string>>{
                         "channel must be 2-digit string, e.g. '09'", std::nullopt,
                         "channel must be 2-digit string, e.g. '09'"}));
  }
  scheduler_.reset();
  set_on_event(nullptr);
}

// The real sender: a datagram to a port nobody listens on leaves without an error, yet nothing
// was released.
TEST(ScentBridgeSenderTest, AReleaseWithNoBridgeListeningFails) {
  ::olv::test::UdpSocket bridge("127.0.0.1");
  scent::ScentBridge listened("127.0.0.1", bridge.port(), "01", "FF", false, 1ms);
  ScentBridgeSender to_bridge(listened);
  EXPECT_NO_THROW(to_bridge.play_channel("09", 5));
  std::vector<std::string> got;
  while (auto text = bridge.receive(150ms)) got.push_back(*text);
  EXPECT_EQ(got.back(), "play 01FF090005\r\n");

  const int port = ::olv::test::free_udp_port();
  scent::ScentBridge gone("127.0.0.1", port, "01", "FF", false, 1ms);
  ScentBridgeSender to_nobody(gone);
  try {
    to_nobody.play_channel("09", 5);
    ADD_FAILURE() << "a release that nobody received counted as released";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "the scent bridge is not running (nothing listens on "
                                     "udp://127.0.0.1:" + std::to_string(port) + ")");
  }
}

TEST_F(SchedulerTest, PrepareBridgeSendsTheReadinessSequenceThroughTheSender) {
  auto& scheduler = make();
  scheduler.prepare_bridge();
  EXPECT_EQ(sender_.ready_calls(), 1);
}

}  // namespace
}  // namespace olv::playback
