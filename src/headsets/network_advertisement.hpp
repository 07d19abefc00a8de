// Advertisement of the Studio to the headsets by DNS-SD over multicast DNS, kept in step with the
// machine's network adapters by the address watcher, and the "network_connected" announcement to
// the operator pages when the Studio joins a network.
//
// The watcher runs on its own thread and is the only one that builds the advertisement; the stop
// at shutdown runs on the event loop.  The responder and its registration sit behind one mutex,
// so a stop and a rebuild never overlap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/page_events.hpp"
#include "platform/dns_sd.hpp"
#include "platform/net_adapters.hpp"
#include "core/logging.hpp"

namespace olv::headsets {


inline constexpr char SERVICE_TYPE[] = "_olvanta._tcp";
inline constexpr char SERVICE_INSTANCE_NAME[] = "Olvanta Server";
// The advertisement's host name, published as olvanta-studio.local.
inline constexpr char ADVERTISED_HOST_NAME[] = "olvanta-studio";
inline constexpr auto WATCH_POLL_INTERVAL = std::chrono::seconds(5);
// A missing address is withdrawn only after this many consecutive polls without it.
inline constexpr int ABSENT_POLLS_BEFORE_REMOVAL = 3;
inline constexpr auto WIFI_NAME_TIMEOUT = std::chrono::seconds(2);

// An IPv4 address that may be advertised: neither loopback (127.) nor link-local (169.254.).
bool is_usable_address(std::string_view ip);

// The adapters to advertise on, from OLVANTA_MDNS_INTERFACES: unset or empty means every
// adapter; "none" turns advertisement off; otherwise comma-separated adapter names.
struct InterfaceSelection {
  bool disabled = false;
  std::vector<std::string> adapters;  // empty: every adapter

  bool allows(const std::string& adapter) const;
};
InterfaceSelection parse_interface_selection(const char* value);

// The usable addresses of the selected adapters (an address held by several adapters counts
// once, with the first of them), sorted as text.
std::vector<platform::AdvertisedAddress> usable_addresses(
    const std::vector<platform::NetAdapter>& adapters, const InterfaceSelection& selection);

// The watcher's own state: the advertised addresses (with the adapter that last held each) and,
// for an advertised address that has gone missing, how many polls in a row it has been missing.
struct WatcherState {
  std::map<std::string, std::string> active;
  std::map<std::string, int> missing;
};

struct PollOutcome {
  std::vector<std::string> added;
  std::vector<std::pair<std::string, int>> pending;  // address, polls missing so far
  std::vector<std::string> removed;
  bool changed = false;
};

// One poll: a new address becomes active at once; an active address that is missing is dropped at
// its third consecutive missing poll; an address seen again has its count cleared.
PollOutcome apply_poll(WatcherState& state, const std::vector<platform::AdvertisedAddress>& usable);

// The operator message for a new address: "Connected via Ethernet ({ip})" unless the adapter that
// holds it is Wi-Fi; then "Connected to {ssid}", or "Connected to Wi-Fi ({ip})" without a name.
// adapters is nullopt when they could not be enumerated.
std::string connection_message(
    const std::string& ip, const std::optional<std::vector<platform::NetAdapter>>& adapters,
    const std::function<std::optional<std::string>(const std::string& adapter)>& wifi_name);

// "{kind}: {message}" for the log, kind being the error's own type name.
std::string error_kind_and_text(const std::exception& e);

class NetworkAdvertisement {
 public:
  // The system facilities the watcher uses; tests put fakes in their place.
  struct Facilities {
    std::function<std::vector<platform::NetAdapter>()> list_adapters;
    // Creates a responder bound to the adapters that exist now; unset: no responder available.
    std::function<std::unique_ptr<platform::Advertiser>()> create_advertiser;
    std::function<std::optional<std::string>(const std::string& adapter)> wifi_name;
    // Hands a dashboard event to the pages (from the watcher thread).
    std::function<void(const nlohmann::json& event)> announce;
  };

  NetworkAdvertisement(InterfaceSelection selection, std::uint16_t port, Facilities facilities);
  ~NetworkAdvertisement();  // ends the watcher thread
  NetworkAdvertisement(const NetworkAdvertisement&) = delete;
  NetworkAdvertisement& operator=(const NetworkAdvertisement&) = delete;

  // Whether a responder can be used at all (advertisement not turned off).
  bool available() const;
  // Starts the watcher thread once; the first poll runs at once.  Does nothing when unavailable.
  void start();
  // Withdraws the registration and closes the responder; logs "[mDNS] Broadcast stopped".  Errors
  // are ignored.  The Studio is on its way out: the watcher keeps running but advertises no more.
  void stop();

  // One poll of the watcher, run by the watcher thread (and by tests directly).
  void poll_once();
  // The advertised addresses (tests, diagnostics).
  std::vector<std::string> active_addresses() const;

 private:
  void watch_loop();
  void rebuild(const std::map<std::string, std::string>& active);
  void announce(const std::string& ip);
  void drop_responder_locked();

  InterfaceSelection selection_;
  std::uint16_t port_;
  Facilities facilities_;
  core::Logger log_{"olvanta.mdns"};

  mutable std::mutex state_mutex_;  // the watcher's state, read by active_addresses()
  WatcherState state_;

  std::mutex responder_mutex_;  // the responder and its registration
  std::unique_ptr<platform::Advertiser> responder_;
  bool stopped_ = false;

  std::mutex thread_mutex_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::thread watcher_;
};

// The advertisement of this process: adapters from OLVANTA_MDNS_INTERFACES, the real responder,
// announcements through the dashboard channel.  Logs a warning when advertisement is turned off.
std::unique_ptr<NetworkAdvertisement> make_network_advertisement(core::PageEvents& dashboard,
                                                                 std::uint16_t port);

// The port the service listens on: OLVANTA_HTTP_PORT when set (tests), else 8765.
std::uint16_t advertised_service_port();

}  // namespace olv::headsets
