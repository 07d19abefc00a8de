// The address watcher and the advertisement it keeps: which addresses count, how absences are
// counted, when the responder is rebuilt, what the operator is told, and the stop at shutdown.
// The adapters and the responder are fakes here; the real responder is exercised across network
// namespaces by the end-to-end tests.
#include "headsets/network_advertisement.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <utility>

namespace olv::headsets {
namespace {

using platform::AdvertisedAddress;
using platform::NetAdapter;

TEST(UsableAddresses, LoopbackAndLinkLocalAreNeverAdvertised) {
  std::vector<NetAdapter> adapters = {
      {"lo", {"127.0.0.1"}, false},
      {"eth0", {"192.168.8.20", "169.254.3.4"}, false},
      {"wlan0", {"10.0.0.7"}, true},
      {"eth0", {"10.0.0.7"}, false},  // the same address twice counts once
  };
  EXPECT_EQ(usable_addresses(adapters, {}),
            (std::vector<AdvertisedAddress>{{"10.0.0.7", "wlan0"}, {"192.168.8.20", "eth0"}}));
  // Sorted as text, not as numbers.
  EXPECT_EQ(usable_addresses({{"a", {"9.1.1.1", "10.1.1.1"}, false}}, {}),
            (std::vector<AdvertisedAddress>{{"10.1.1.1", "a"}, {"9.1.1.1", "a"}}));
}

TEST(InterfaceSelection, FromTheEnvironment) {
  struct Case {
    const char* value;
    bool disabled;
    std::vector<std::string> adapters;
  };
  const std::vector<Case> cases = {
      {nullptr, false, {}},
      {"", false, {}},
      {"none", true, {}},
      {"veth0", false, {"veth0"}},
      {" eth0 , wlan0,,", false, {"eth0", "wlan0"}},
      {"none,eth0", false, {"none", "eth0"}},  // "none" turns it off only on its own
  };
  for (const auto& c : cases) {
    auto s = parse_interface_selection(c.value);
    EXPECT_EQ(s.disabled, c.disabled) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(s.adapters, c.adapters) << (c.value ? c.value : "(unset)");
  }
  auto only = parse_interface_selection("veth0");
  EXPECT_EQ(
      usable_addresses({{"eth0", {"192.168.1.2"}, false}, {"veth0", {"10.9.0.1"}, false}}, only),
      (std::vector<AdvertisedAddress>{{"10.9.0.1", "veth0"}}));
  EXPECT_TRUE(
      usable_addresses({{"eth0", {"192.168.1.2"}, false}}, parse_interface_selection("none"))
          .empty());
}

// Runs a sequence of polls, each given as the usable addresses of that poll; returns per poll
// (added, removed, changed) as text.
std::vector<std::string> run_polls(const std::vector<std::vector<std::string>>& polls) {
  WatcherState state;
  std::vector<std::string> out;
  for (const auto& ips : polls) {
    std::vector<AdvertisedAddress> usable;
    for (const auto& ip : ips) usable.push_back({ip, "eth0"});
    PollOutcome o = apply_poll(state, usable);
    std::string line;
    for (auto& a : o.added) line += "+" + a + " ";
    for (auto& [ip, n] : o.pending) line += "?" + ip + "(" + std::to_string(n) + ") ";
    for (auto& r : o.removed) line += "-" + r + " ";
    line += o.changed ? "rebuild" : "same";
    out.push_back(line);
  }
  return out;
}

TEST(AddressWatcher, AbsencesCountOnlyWhenConsecutive) {
  const std::string A = "192.168.8.20", B = "10.0.0.5";
  // Away for two polls and back on the third: never withdrawn.
  EXPECT_EQ(run_polls({{A, B}, {A}, {A}, {A, B}, {A, B}}),
            (std::vector<std::string>{"+" + A + " +" + B + " rebuild", "?" + B + "(1) same",
                                      "?" + B + "(2) same", "same", "same"}));
  // Away for three polls: withdrawn at the third; an earlier partial absence does not count.
  EXPECT_EQ(run_polls({{A, B}, {A}, {A, B}, {A}, {A}, {A}}),
            (std::vector<std::string>{"+" + A + " +" + B + " rebuild", "?" + B + "(1) same", "same",
                                      "?" + B + "(1) same", "?" + B + "(2) same",
                                      "?" + B + "(3) -" + B + " rebuild"}));
  // The only network unplugged, then plugged in again: re-advertised at the next poll.
  EXPECT_EQ(
      run_polls({{A}, {}, {}, {}, {A}}),
      (std::vector<std::string>{"+" + A + " rebuild", "?" + A + "(1) same", "?" + A + "(2) same",
                                "?" + A + "(3) -" + A + " rebuild", "+" + A + " rebuild"}));
}

TEST(ConnectionMessage, EthernetOrTheWifiName) {
  std::vector<NetAdapter> adapters = {{"eth0", {"192.168.1.2"}, false},
                                      {"wlan0", {"10.0.0.7"}, true}};
  auto named = [](const std::string& a) { return std::optional<std::string>("Venue " + a); };
  auto unnamed = [](const std::string&) { return std::optional<std::string>(); };
  EXPECT_EQ(connection_message("192.168.1.2", adapters, named),
            "Connected via Ethernet (192.168.1.2)");
  EXPECT_EQ(connection_message("10.0.0.7", adapters, named), "Connected to Venue wlan0");
  EXPECT_EQ(connection_message("10.0.0.7", adapters, unnamed), "Connected to Wi-Fi (10.0.0.7)");
  EXPECT_EQ(connection_message("10.0.0.7", std::nullopt, named),
            "Connected via Ethernet (10.0.0.7)");
}

TEST(WifiName, FromTheStatusReport) {
  const std::string iw =
      "Connected to 3c:84:6a:11:22:33 (on wlan0)\n"
      "\tSSID: Olvanta Venue 5G \n"
      "\tfreq: 5180\n";
  EXPECT_EQ(platform::ssid_from_report(iw), "Olvanta Venue 5G");
  EXPECT_EQ(platform::ssid_from_report("    BSSID                  : 3c:84\r\n"
                                       "    SSID                   : Lobby\r\n"),
            "Lobby");
  EXPECT_EQ(platform::ssid_from_report("BSSID: aa\nNot connected.\n"), std::nullopt);
  EXPECT_EQ(platform::ssid_from_report(""), std::nullopt);
}

// ---------------------------------------------------------------- the watcher with fakes

struct ResponderLog {
  std::vector<std::string> calls;
  int fail_register = 0;  // how many coming registrations fail
};

class FakeResponder final : public platform::Advertiser {
 public:
  explicit FakeResponder(ResponderLog& log) : log_(log) { log_.calls.push_back("create"); }
  void register_service(const platform::ServiceAdvertisement& s) override {
    std::string line = "register " + s.instance_name + " " + s.service_type + " " + s.host_name +
                       ":" + std::to_string(s.port);
    for (auto& a : s.addresses) line += " " + a.ip + "@" + a.adapter;
    log_.calls.push_back(line);
    if (log_.fail_register > 0) {
      --log_.fail_register;
      throw platform::DnsSdError("refused");
    }
  }
  void unregister_service() override { log_.calls.push_back("unregister"); }
  void close() override { log_.calls.push_back("close"); }
  std::string kind() const override { return "fake"; }

 private:
  ResponderLog& log_;
};

class WatcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<NetworkAdvertisement> make(InterfaceSelection selection = {}) {
    NetworkAdvertisement::Facilities f;
    f.list_adapters = [this] {
      if (polls.empty()) throw platform::PlatformError("no adapters");
      auto next = polls.front();
      polls.pop_front();
      return next;
    };
    f.create_advertiser = [this] { return std::make_unique<FakeResponder>(responder); };
    f.wifi_name = [](const std::string&) { return std::optional<std::string>("Venue"); };
    f.announce = [this](const nlohmann::json& e) { events.push_back(e); };
    return std::make_unique<NetworkAdvertisement>(std::move(selection), 8765, std::move(f));
  }
  std::vector<std::string> take_calls() { return std::exchange(responder.calls, {}); }

  std::deque<std::vector<NetAdapter>> polls;
  ResponderLog responder;
  std::vector<nlohmann::json> events;
};

TEST_F(WatcherTest, RebuildsWholeOnEveryChangeAndOnlyThen) {
  auto adv = make();
  const NetAdapter eth{"eth0", {"192.168.8.20", "127.0.0.1"}, false};
  const NetAdapter wlan{"wlan0", {"10.0.0.7"}, true};
  polls = {{eth}, {eth}, {eth, wlan}, {eth}};

  adv->poll_once();
  EXPECT_EQ(take_calls(),
            (std::vector<std::string>{"create",
                                      "register Olvanta Server _olvanta._tcp olvanta-studio:8765 "
                                      "192.168.8.20@eth0"}));
  adv->poll_once();  // nothing changed: the responder is left alone
  EXPECT_TRUE(take_calls().empty());
  adv->poll_once();  // a new adapter: the old responder goes, a new one covers both
  EXPECT_EQ(take_calls(),
            (std::vector<std::string>{"unregister", "close", "create",
                                      "register Olvanta Server _olvanta._tcp olvanta-studio:8765 "
                                      "10.0.0.7@wlan0 192.168.8.20@eth0"}));
  adv->poll_once();  // wlan0 missing once: still advertised
  EXPECT_TRUE(take_calls().empty());
  EXPECT_EQ(adv->active_addresses(), (std::vector<std::string>{"10.0.0.7", "192.168.8.20"}));

  // Each new address was announced once, Wi-Fi by its network name.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (nlohmann::json{{"event", "network_connected"},
                                       {"message", "Connected via Ethernet (192.168.8.20)"}}));
  EXPECT_EQ(events[1]["message"], "Connected to Venue");
}

TEST_F(WatcherTest, FailedEnumerationEmptiesTheSetAfterThreePollsAndPausesTheAdvertisement) {
  auto adv = make();
  polls = {{{"eth0", {"192.168.8.20"}, false}}};
  adv->poll_once();
  take_calls();
  for (int i = 0; i < 3; ++i) adv->poll_once();  // the fake throws: nothing seen
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"unregister", "close"}));
  EXPECT_TRUE(adv->active_addresses().empty());
}

TEST_F(WatcherTest, AFailedRegistrationIsRetriedAtTheNextChangeOnly) {
  auto adv = make();
  const NetAdapter eth{"eth0", {"192.168.8.20"}, false};
  const NetAdapter eth2{"eth1", {"192.168.9.20"}, false};
  polls = {{eth}, {eth}, {eth, eth2}};
  responder.fail_register = 1;
  adv->poll_once();
  auto calls = take_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], "close");  // the failed responder is closed and forgotten
  adv->poll_once();
  EXPECT_TRUE(take_calls().empty());
  adv->poll_once();
  calls = take_calls();
  ASSERT_EQ(calls.size(), 2u);  // nothing to withdraw; a fresh responder registers
  EXPECT_EQ(calls[0], "create");
}

TEST_F(WatcherTest, StopWithdrawsAndNothingIsAdvertisedAfterwards) {
  auto adv = make();
  const NetAdapter eth{"eth0", {"192.168.8.20"}, false};
  const NetAdapter eth2{"eth1", {"192.168.9.20"}, false};
  polls = {{eth}, {eth, eth2}};
  adv->poll_once();
  take_calls();
  adv->stop();
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"unregister", "close"}));
  adv->poll_once();  // an address appears during the last seconds: the watcher notes it only
  EXPECT_TRUE(take_calls().empty());
  EXPECT_EQ(adv->active_addresses().size(), 2u);
  adv->stop();  // a second stop is harmless
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(WatcherTest, TurnedOffMeansNoWatcherAndNoResponder) {
  auto adv = make(parse_interface_selection("none"));
  EXPECT_FALSE(adv->available());
  adv->start();
  adv->stop();
  EXPECT_TRUE(responder.calls.empty());
}

TEST_F(WatcherTest, TheWatcherThreadPollsAtOnceAndEndsWithTheObject) {
  polls = {{{"eth0", {"192.168.8.20"}, false}}};
  {
    auto adv = make();
    adv->start();
    for (int i = 0; i < 200 && adv->active_addresses().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(adv->active_addresses(), std::vector<std::string>{"192.168.8.20"});
  }  // the destructor ends the watcher within its sleep
  EXPECT_EQ(responder.calls.back(), "close");
}

}  // namespace
}  // namespace olv::headsets
