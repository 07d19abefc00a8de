/*
 * Exercises ScentBridge against a real loopback UDP socket: each bridge operation is run and the
 * datagrams that reach the receiver are compared, in order, with the expected command texts. The
 * fixture's received() drains the socket until 150 ms pass with nothing new, so each check sees
 * what the preceding calls sent. A play_channel on a bridge that is not ready first sends open and
 * call, then the play; stop clears readiness, so the next play repeats them. Bridges get a 5 ms
 * step delay so sequences run fast; one test uses the default delay to measure the spacing.
 */
#include "scent/udp_scent.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/platform_test_helpers.hpp"

namespace olv::scent {
namespace {

using namespace std::chrono_literals;

// A real UDP receiver on loopback standing in for the bridge.
class ScentBridgeTest : public ::testing::Test {
 protected:
  // Every datagram that arrives within a short quiet period.
  std::vector<std::string> received() {
    // Loops until a receive times out, so it returns only after 150 ms of silence; datagrams left
    // from an earlier step would show up in the next call, which is why tests drain before a
    // check.
    std::vector<std::string> texts;
    while (auto text = receiver_.receive(150ms)) texts.push_back(*text);
    return texts;
  }

  // Its port is read back with port(), so every bridge here targets whatever port this socket got.
  test::UdpSocket receiver_{"127.0.0.1"};
  // Site "01" and device "FF" become the first four characters of each command's field, e.g.
  // "01FF000000"; the 5 ms value keeps the readiness steps short.
  ScentBridge bridge_{"127.0.0.1", receiver_.port(), "01", "FF", false, 5ms};
};

// Commands without a channel carry zeros in the channel and duration fields; each command ends
// with CR LF.
const std::string OPEN = "open 01FF000000\r\n";
const std::string CALL = "call 01FF000000\r\n";
const std::string STOP = "stop 01FF000000\r\n";

TEST_F(ScentBridgeTest, EachOperationSendsItsDatagrams) {
  struct Case {
    std::string name;
    std::function<void(ScentBridge&)> run;
    std::vector<std::string> datagrams;
    bool ready_after;
  };
  // Worked example: play_channel("09", 5) gives "play 01FF090005", where 09 is the channel and 5
  // is padded to 0005; the 00/0 and 99/9999 cases check padding and the widest accepted values.
  // Only init, ensure_ready and play leave the bridge ready.
  const std::vector<Case> cases = {
      {"open", [](ScentBridge& b) { b.open(); }, {OPEN}, false},
      {"wake", [](ScentBridge& b) { b.wake(); }, {CALL}, false},
      {"stop", [](ScentBridge& b) { b.stop(); }, {STOP}, false},
      {"init", [](ScentBridge& b) { b.init(); }, {OPEN, CALL}, true},
      {"ensure_ready", [](ScentBridge& b) { b.ensure_ready(); }, {OPEN, CALL}, true},
      {"play 09 5 s",
       [](ScentBridge& b) { b.play_channel("09", 5); },
       {OPEN, CALL, "play 01FF090005\r\n"},
       true},
      {"play 00 0 s",
       [](ScentBridge& b) { b.play_channel("00", 0); },
       {OPEN, CALL, "play 01FF000000\r\n"},
       true},
      {"play 99 9999 s",
       [](ScentBridge& b) { b.play_channel("99", 9999); },
       {OPEN, CALL, "play 01FF999999\r\n"},
       true},
  };
  // Each case uses a fresh bridge so readiness from one case cannot hide the open/call prefix of
  // the next.
  for (const auto& c : cases) {
    ScentBridge fresh("127.0.0.1", receiver_.port(), "01", "FF", false, 5ms);
    c.run(fresh);
    // The whole ordered list is compared, so an extra or reordered datagram fails the case.
    EXPECT_EQ(received(), c.datagrams) << c.name;
    EXPECT_EQ(fresh.ready(), c.ready_after) << c.name;
  }
}

TEST_F(ScentBridgeTest, SiteAndDeviceComeFromConstruction) {
  ScentBridge other("127.0.0.1", receiver_.port(), "02", "AB", false, 5ms);
  other.play_channel("12", 30);
  EXPECT_EQ(received(), (std::vector<std::string>{"open 02AB000000\r\n", "call 02AB000000\r\n",
                                                  "play 02AB120030\r\n"}));
}

TEST_F(ScentBridgeTest, ReadinessIsSentOnceUntilStop) {
  bridge_.play_channel("09", 5);
  // Discards the first play's open, call and play so the next expectation sees only the second
  // play.
  received();
  bridge_.play_channel("03", 10);
  EXPECT_EQ(received(), std::vector<std::string>{"play 01FF030010\r\n"});
  bridge_.stop();
  EXPECT_FALSE(bridge_.ready());
  bridge_.play_channel("03", 10);
  // stop is sent itself and clears readiness, so the following play is again preceded by open and
  // call.
  EXPECT_EQ(received(), (std::vector<std::string>{STOP, OPEN, CALL, "play 01FF030010\r\n"}));
}

TEST_F(ScentBridgeTest, OpenWakeAndStopLeaveReadinessAlone) {
  // init sets readiness first, so the later check shows that open and wake do not clear it.
  bridge_.init();
  received();
  bridge_.open();
  bridge_.wake();
  EXPECT_TRUE(bridge_.ready());
  EXPECT_EQ(received(), (std::vector<std::string>{OPEN, CALL}));
}

// Validation happens after the readiness sequence: each rejected call still leaves open and call
// on the wire, but never a play.
TEST_F(ScentBridgeTest, BadArgumentsFailAfterReadinessAndSendNoPlay) {
  struct Case {
    std::string channel;
    int duration_s;
    std::string message;
  };
  // The exception texts are matched exactly.
  const std::string channel_message = "channel must be 2-digit string, e.g. '09'";
  const std::string duration_message = "duration_s must be 0..9999";
  // Channels of one digit, three digits, a letter, empty and non-ASCII bytes; durations 10000 and
  // -1 sit just outside 0..9999.
  for (const Case& c : {
           Case{"9", 5, channel_message},
           Case{"123", 5, channel_message},
           Case{"0a", 5, channel_message},
           Case{"", 5, channel_message},
           Case{"\xd9\xa1\xd9\xa2", 5, channel_message},  // Arabic-Indic digits are not 0-9
           Case{"09", 10000, duration_message},
           Case{"09", -1, duration_message},
       }) {
    ScentBridge fresh("127.0.0.1", receiver_.port(), "01", "FF", false, 5ms);
    try {
      fresh.play_channel(c.channel, c.duration_s);
      // Reached only when nothing is thrown; the case is then reported as accepted.
      ADD_FAILURE() << "accepted " << c.channel << " " << c.duration_s;
    } catch (const ScentCommandError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(received(), (std::vector<std::string>{OPEN, CALL})) << c.channel;
  }
}

TEST_F(ScentBridgeTest, NonAsciiCommandLeavesNothing) {
  // A site string outside ASCII makes open throw before anything is sent, so the receiver gets
  // nothing.
  ScentBridge bad_site("127.0.0.1", receiver_.port(), "\xc3\xa9", "FF", false, 5ms);
  EXPECT_THROW(bad_site.open(), ScentCommandError);
  EXPECT_TRUE(received().empty());
}

TEST_F(ScentBridgeTest, NobodyListeningIsNotAnError) {
  // Sends to a port with no listener; neither play_channel nor stop may throw for that.
  ScentBridge nowhere("127.0.0.1", test::free_udp_port(), "01", "FF", false, 5ms);
  EXPECT_NO_THROW(nowhere.play_channel("01", 1));
  EXPECT_NO_THROW(nowhere.stop());
}

TEST_F(ScentBridgeTest, ReadinessStepsAreHalfASecondApart) {
  ScentBridge standard("127.0.0.1", receiver_.port());
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  // play_channel blocks through its step delays, so it runs on its own thread while this thread
  // timestamps each arrival.
  std::thread sender([&] { standard.play_channel("09", 5); });
  // The 2 s timeout is longer than one step, so the loop ends on the play or on a missing
  // datagram, which then fails the size check.
  while (auto text = receiver_.receive(2s)) {
    arrivals.push_back(std::chrono::steady_clock::now());
    if (text->starts_with("play")) break;
  }
  sender.join();
  // Exactly open, call and play must have arrived, each gap at least 450 ms.
  ASSERT_EQ(arrivals.size(), 3u);
  EXPECT_GE(arrivals[1] - arrivals[0], 450ms);
  EXPECT_GE(arrivals[2] - arrivals[1], 450ms);
}

// The readiness sequence belongs to one bridge process: a bridge relaunched on the same port
// (a new socket) is opened again before the next show; the same bridge is not.
TEST(ScentBridgeOwner, ARelaunchedBridgeIsOpenedAgainBeforeTheNextShow) {
  // Held by pointer so the socket can be destroyed and a new one bound to the same port mid-test.
  auto bridge_socket = std::make_unique<test::UdpSocket>("127.0.0.1");
  const int port = bridge_socket->port();
  ScentBridge bridge{"127.0.0.1", port, "01", "FF", false, 5ms};
  // Same draining rule as the fixture's received(), but reading whichever socket bridge_socket
  // holds at the time.
  auto received = [&] {
    std::vector<std::string> texts;
    while (auto text = bridge_socket->receive(150ms)) texts.push_back(*text);
    return texts;
  };
  // The first call sends the readiness sequence; the repeat below must send nothing while the same
  // socket stays bound.
  bridge.ensure_ready_for_current_bridge();
  EXPECT_EQ(received(), (std::vector<std::string>{OPEN, CALL}));
  bridge.ensure_ready_for_current_bridge();
  EXPECT_TRUE(received().empty()) << "the same bridge keeps its readiness";

  // The bridge died and a new one bound the port: nothing tells the sender by itself.
  bridge_socket.reset();
  // A new socket on the same port: the sender's ready flag stays set, and only
  // ensure_ready_for_current_bridge sends open and call again.
  bridge_socket = std::make_unique<test::UdpSocket>("127.0.0.1", port);
  EXPECT_TRUE(bridge.ready());
  bridge.ensure_ready_for_current_bridge();
  EXPECT_EQ(received(), (std::vector<std::string>{OPEN, CALL}));
  // Once ready again, a play sends only the play datagram.
  bridge.play_channel("09", 5);
  EXPECT_EQ(received(), (std::vector<std::string>{"play 01FF090005\r\n"}));
}

}  // namespace
}  // namespace olv::scent
