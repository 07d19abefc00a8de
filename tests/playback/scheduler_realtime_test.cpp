// The scheduler on the real clock with the real sender: cues reach a UDP receiver on loopback in
// order and never ahead of their time, and the bridge's readiness sequence stays off the
// timeline when the show prepared the bridge.
#include <gtest/gtest.h>
#include <time.h>

#include "playback/scheduler.hpp"
#include "scent/udp_scent.hpp"
#include "scheduler_fixture.hpp"

namespace olv::playback {
namespace {

using namespace std::chrono_literals;
using test::scent_cue;
using test::wait_for;

double monotonic_s() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Arrival {
  std::string text;
  double mono_s;  // on the clock the scheduler runs on
};

class SchedulerRealtimeTest : public test::ScheduleFixture {
 protected:
  // Every datagram until `count` have come or a quiet second has passed.
  std::vector<Arrival> receive(std::size_t count) {
    std::vector<Arrival> out;
    while (out.size() < count) {
      auto text = receiver_.receive(1000ms);
      if (!text) break;
      out.push_back({*text, monotonic_s()});
    }
    return out;
  }

  ::olv::test::UdpSocket receiver_{"127.0.0.1"};
  scent::ScentBridge bridge_{"127.0.0.1", receiver_.port(), "01", "FF", false, 5ms};
  ScentBridgeSender sender_{bridge_};
};

const std::string OPEN = "open 01FF000000\r\n";
const std::string CALL = "call 01FF000000\r\n";

TEST_F(SchedulerRealtimeTest, CuesReachTheBridgeInOrderAndNeverEarly) {
  struct Case {
    std::string name;
    bool prepared;
    std::vector<std::string> after_start;
  };
  const std::vector<std::string> plays = {"play 01FF020003\r\n", "play 01FF010005\r\n",
                                          "play 01FF030007\r\n", "play 01FF020001\r\n"};
  std::vector<std::string> with_readiness = {OPEN, CALL};
  with_readiness.insert(with_readiness.end(), plays.begin(), plays.end());
  const std::vector<Case> cases = {
      // The show sent the readiness sequence while the headsets buffered: only the releases
      // go out on the timeline.
      {"prepared", true, plays},
      // Nobody prepared the bridge: the first release brings its own sequence.
      {"not prepared", false, with_readiness},
  };
  const auto clip = write_clip({scent_cue(0.05, "Rose", 3), scent_cue(0.10, "Forest", 5),
                                scent_cue(0.10, "Mint", 7), scent_cue(0.20, "Rose", 1)});
  const std::vector<double> due = {0.05, 0.10, 0.10, 0.20};
  for (const auto& c : cases) {
    bridge_.stop();  // the bridge as after a manual stop: not ready
    receive(1);
    ProgramScheduler scheduler(sender_, config_path_);
    record_events(scheduler);
    scheduler.load(clip, std::nullopt);
    if (c.prepared) {
      scheduler.prepare_bridge();
      EXPECT_EQ(receive(2).size(), 2u) << c.name;
      EXPECT_TRUE(bridge_.ready()) << c.name;
    }
    const double started = monotonic_s();
    scheduler.start();
    const auto arrivals = receive(c.after_start.size());
    std::vector<std::string> texts;
    for (const auto& a : arrivals) texts.push_back(a.text);
    EXPECT_EQ(texts, c.after_start) << c.name;
    if (c.prepared) {
      ASSERT_EQ(arrivals.size(), due.size());
      for (std::size_t i = 0; i < due.size(); ++i) {
        EXPECT_GE(arrivals[i].mono_s, started + due[i]) << c.name << " cue " << i;
      }
    }
    ASSERT_TRUE(wait_for([&] { return scheduler.state() == SchedulerState::idle; })) << c.name;
  }
}

TEST_F(SchedulerRealtimeTest, APauseHoldsBackTheCueUntilResumed) {
  bridge_.init();
  receive(2);
  ProgramScheduler scheduler(sender_, config_path_);
  scheduler.load(write_clip({scent_cue(0.15, "Rose", 3)}), std::nullopt);
  scheduler.start();
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(scheduler.toggle_pause(), SchedulerState::paused);
  const double paused_at = scheduler.elapsed_s();
  EXPECT_FALSE(receiver_.receive(300ms).has_value());
  EXPECT_DOUBLE_EQ(scheduler.elapsed_s(), paused_at);

  const double resumed = monotonic_s();
  ASSERT_EQ(scheduler.toggle_pause(), SchedulerState::running);
  const auto arrivals = receive(1);
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].text, "play 01FF020003\r\n");
  EXPECT_GE(arrivals[0].mono_s, resumed + (0.15 - paused_at));
}

}  // namespace
}  // namespace olv::playback
