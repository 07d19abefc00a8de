/*
 * Keeps a DNS-SD advertisement of the service in step with the machine's IPv4 addresses. A watcher
 * thread calls poll_once every WATCH_POLL_INTERVAL: it lists the adapters, filters them through
 * the InterfaceSelection and is_usable_address, and passes the sorted result to apply_poll, which
 * holds removals back across polls in WatcherState. When the active set changes, rebuild drops the
 * old responder and registers a new one on every active address under responder_mutex_. stop sets
 * stopped_ under that same mutex, so no later rebuild publishes again. The destructor ends the
 * watcher thread before it closes the responder.
 */
#include "headsets/network_advertisement.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <typeinfo>

#include "core/page_events.hpp"

namespace olv::headsets {

bool is_usable_address(std::string_view ip) {
  return !ip.empty() && !ip.starts_with("127.") && !ip.starts_with("169.254.");
}

// disabled wins over any list; an empty list admits every adapter, otherwise the name must match
// one entry exactly.
bool InterfaceSelection::allows(const std::string& adapter) const {
  if (disabled) return false;
  return adapters.empty() || std::find(adapters.begin(), adapters.end(), adapter) != adapters.end();
}

// A null value gives the default selection: not disabled, every adapter. Trace of " eth0 ,
// ,wlan0": the items are " eth0 ", " " and "wlan0"; after trimming, the blank one is dropped,
// which leaves {eth0, wlan0}.
InterfaceSelection parse_interface_selection(const char* value) {
  InterfaceSelection selection;
  if (!value) return selection;
  std::string_view rest(value);
  std::vector<std::string> names;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // With no comma left, the whole remainder is the last item and rest becomes empty, which ends
    // the loop; "a," yields only "a".
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) names.emplace_back(item);
  }
  // "none" disables advertising only when it is the sole name, so "none,eth0" is read as two
  // adapter names; a value of only blanks and commas yields no names and so means every adapter.
  if (names.size() == 1 && names.front() == "none") {
    selection.disabled = true;
    return selection;
  }
  selection.adapters = std::move(names);
  return selection;
}

std::vector<platform::AdvertisedAddress> usable_addresses(
    const std::vector<platform::NetAdapter>& adapters, const InterfaceSelection& selection) {
  std::map<std::string, std::string> found;  // sorted as text
  for (const auto& adapter : adapters) {
    if (!selection.allows(adapter.name)) continue;
    for (const auto& ip : adapter.ipv4)
      if (is_usable_address(ip)) found.emplace(ip, adapter.name);
  }
  std::vector<platform::AdvertisedAddress> out;
  for (auto& [ip, adapter] : found) out.push_back({ip, adapter});
  return out;
}

PollOutcome apply_poll(WatcherState& state,
                       const std::vector<platform::AdvertisedAddress>& usable) {
  PollOutcome out;
  std::set<std::string> usable_now;
  for (const auto& a : usable) {
    usable_now.insert(a.ip);
    // For an address that is already active this only updates its adapter and does not set
    // changed, so a move to another adapter alone causes no rebuild.
    auto [it, inserted] = state.active.insert_or_assign(a.ip, a.adapter);
    if (inserted) {
      out.added.push_back(a.ip);
      out.changed = true;
    }
    // Seen now: an earlier partial absence never counts towards a later one.
    state.missing.erase(a.ip);
  }
  for (auto it = state.active.begin(); it != state.active.end();) {
    if (usable_now.contains(it->first)) {
      ++it;
      continue;
    }
    // Trace for an address missing three polls in a row: counts 1 and 2 only go to pending; at 3
    // it is in both pending and removed, its counter is erased and changed is set.
    int count = ++state.missing[it->first];
    out.pending.emplace_back(it->first, count);
    if (count >= ABSENT_POLLS_BEFORE_REMOVAL) {
      out.removed.push_back(it->first);
      state.missing.erase(it->first);
      it = state.active.erase(it);
      out.changed = true;
    } else {
      ++it;
    }
  }
  return out;
}

std::string connection_message(
    const std::string& ip, const std::optional<std::vector<platform::NetAdapter>>& adapters,
    const std::function<std::optional<std::string>(const std::string& adapter)>& wifi_name) {
  // The holder is found by exact text match. When adapters is nullopt or no adapter holds ip, the
  // Ethernet wording is used; wifi_name is called only for a wireless holder, and an empty name
  // counts as no name.
  const platform::NetAdapter* holder = nullptr;
  if (adapters)
    for (const auto& adapter : *adapters)
      if (std::find(adapter.ipv4.begin(), adapter.ipv4.end(), ip) != adapter.ipv4.end()) {
        holder = &adapter;
        break;
      }
  if (!holder || !holder->wireless) return "Connected via Ethernet (" + ip + ")";
  std::optional<std::string> ssid = wifi_name ? wifi_name(holder->name) : std::nullopt;
  if (ssid && !ssid->empty()) return "Connected to " + *ssid;
  return "Connected to Wi-Fi (" + ip + ")";
}

std::string error_kind_and_text(const std::exception& e) {
  // The demangled buffer comes from malloc, hence free; if demangling fails the raw name is kept.
  // Only the part after the last "::" stays, so a std::runtime_error gives "runtime_error:
  // <what>".
  std::string kind = typeid(e).name();
  int status = 0;
  if (char* demangled = abi::__cxa_demangle(kind.c_str(), nullptr, nullptr, &status)) {
    kind = demangled;
    std::free(demangled);
  }
  if (auto colon = kind.rfind("::"); colon != std::string::npos) kind = kind.substr(colon + 2);
  return kind + ": " + e.what();
}

// ---------------------------------------------------------------------------------------------

NetworkAdvertisement::NetworkAdvertisement(InterfaceSelection selection, std::uint16_t port,
                                           Facilities facilities)
    : selection_(std::move(selection)), port_(port), facilities_(std::move(facilities)) {}

NetworkAdvertisement::~NetworkAdvertisement() {
  {
    // ending_ is set under thread_mutex_ so the wait predicate in watch_loop sees it. The join
    // comes before the responder is touched, so no rebuild can run during the final close, and
    // close errors are swallowed because a destructor must not throw.
    std::lock_guard lock(thread_mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  std::lock_guard lock(responder_mutex_);
  if (responder_) {
    try {
      responder_->close();
    } catch (const std::exception&) {
    }
  }
}

bool NetworkAdvertisement::available() const {
  // The advertisement is available only when the selection is not "none" and a responder factory
  // is set.
  return !selection_.disabled && static_cast<bool>(facilities_.create_advertiser);
}

void NetworkAdvertisement::start() {
  if (!available()) return;
  std::lock_guard lock(thread_mutex_);
  // The ending_ check refuses a start once destruction has begun; the joinable check makes a
  // repeated start do nothing.
  if (watcher_.joinable() || ending_) return;
  watcher_ = std::thread([this] { watch_loop(); });
}

void NetworkAdvertisement::watch_loop() {
  for (;;) {
    try {
      poll_once();
    } catch (const std::exception& e) {
      log_.warning("[mDNS watcher] Transient error, will retry next poll: " +
                   error_kind_and_text(e));
    }
    std::unique_lock lock(thread_mutex_);
    // The wait returns early once ending_ is true, so the destructor does not sit out a full
    // interval; it returns false on timeout, and the loop polls again.
    if (wake_.wait_for(lock, WATCH_POLL_INTERVAL, [this] { return ending_; })) return;
  }
}

void NetworkAdvertisement::poll_once() {
  std::optional<std::vector<platform::NetAdapter>> adapters;
  std::vector<platform::AdvertisedAddress> usable;
  // If listing or filtering throws, usable stays empty, so apply_poll counts every active address
  // as missing this time. adapters is cleared so that connection_message falls back to the
  // Ethernet wording.
  try {
    adapters = facilities_.list_adapters();
    usable = usable_addresses(*adapters, selection_);
  } catch (const std::exception& e) {
    // Nothing seen this time: after three such polls the advertisement is withdrawn.
    log_.warning("[mDNS watcher] Transient error, will retry next poll: " + error_kind_and_text(e));
    adapters.reset();
  }
  PollOutcome outcome;
  // The active set is copied under state_mutex_, so rebuild works on a snapshot and
  // active_addresses callers are not blocked while the responder is being rebuilt.
  std::map<std::string, std::string> active;
  {
    std::lock_guard lock(state_mutex_);
    outcome = apply_poll(state_, usable);
    active = state_.active;
  }
  for (const auto& ip : outcome.added) {
    log_.info("[mDNS] Added: " + ip);
    // A failure while announcing one address is logged at debug level and stops neither the other
    // announcements nor the rebuild.
    try {
      std::string message = connection_message(ip, adapters, facilities_.wifi_name);
      log_.info("[network] " + message);
      if (facilities_.announce)
        facilities_.announce({{"event", "network_connected"}, {"message", message}});
    } catch (const std::exception& e) {
      log_.debug(std::string("[mDNS] Failed to emit network-connected dashboard event: ") +
                 e.what());
    }
  }
  for (const auto& [ip, count] : outcome.pending) {
    log_.info("[mDNS] Pending removal: " + ip + " (" + std::to_string(count) + "/" +
              std::to_string(ABSENT_POLLS_BEFORE_REMOVAL) + ")");
  }
  for (const auto& ip : outcome.removed) log_.info("[mDNS] Removed: " + ip);
  // Only a change in the set of addresses leads to a rebuild; a poll with pending counts alone
  // does not.
  if (outcome.changed) rebuild(active);
}

// The caller must hold responder_mutex_. Unregister and close are tried separately, so a failed
// unregister still lets close run, and the pointer is cleared either way.
void NetworkAdvertisement::drop_responder_locked() {
  if (!responder_) return;
  try {
    responder_->unregister_service();
  } catch (const std::exception& e) {
    log_.debug(std::string("[mDNS] Best-effort unregister failed (expected on a vanished "
                           "adapter): ") +
               e.what());
  }
  try {
    responder_->close();
  } catch (const std::exception& e) {
    log_.debug(std::string("[mDNS] Best-effort close failed: ") + e.what());
  }
  responder_.reset();
}

void NetworkAdvertisement::rebuild(const std::map<std::string, std::string>& active) {
  std::lock_guard lock(responder_mutex_);
  // After the stop at shutdown the process is about to end (or its replacement is taking over):
  // publishing again would only announce a Studio that is going away.
  if (stopped_) return;
  // The old responder is always dropped and a new one created, because create_advertiser binds to
  // the adapters that exist at that moment. With no addresses, responder_ stays null until a later
  // change.
  drop_responder_locked();
  if (active.empty()) {
    log_.info("[mDNS] No eligible network interfaces — advertisement paused, still watching");
    return;
  }
  platform::ServiceAdvertisement service;
  service.instance_name = SERVICE_INSTANCE_NAME;
  service.service_type = SERVICE_TYPE;
  service.host_name = ADVERTISED_HOST_NAME;
  service.port = port_;
  std::string ips;
  for (const auto& [ip, adapter] : active) {
    service.addresses.push_back({ip, adapter});
    ips += (ips.empty() ? "" : ", ") + ip;
  }
  try {
    responder_ = facilities_.create_advertiser();
    // An unset factory throws (std::bad_function_call) and a null result throws here; both land in
    // the catch below.
    if (!responder_) throw platform::DnsSdError("no DNS-SD responder available");
    responder_->register_service(service);
    log_.info("[mDNS] Rebuilt advertisement on: " + ips + " (port " + std::to_string(port_) +
              ") as " + ADVERTISED_HOST_NAME + ".local");
    log_.debug("[mDNS] Responder: " + responder_->kind());
  } catch (const std::exception& e) {
    log_.warning("[mDNS] Failed to (re)register: " + error_kind_and_text(e));
    // After a failure responder_ is left null, and nothing retries until the active set changes
    // again.
    if (responder_) {
      try {
        responder_->close();
      } catch (const std::exception&) {
      }
      responder_.reset();
    }
  }
}

void NetworkAdvertisement::stop() {
  if (!available()) return;
  std::lock_guard lock(responder_mutex_);
  // stopped_ never goes back to false: the watcher keeps polling, but every later rebuild returns
  // at once.
  stopped_ = true;
  drop_responder_locked();
  log_.info("[mDNS] Broadcast stopped");
}

std::vector<std::string> NetworkAdvertisement::active_addresses() const {
  std::lock_guard lock(state_mutex_);
  std::vector<std::string> out;
  // The map order makes the result sorted as text.
  for (const auto& [ip, adapter] : state_.active) out.push_back(ip);
  return out;
}

std::uint16_t advertised_service_port() {
  if (const char* p = std::getenv("OLVANTA_HTTP_PORT"); p && *p) {
    // atoi gives 0 for text that is not a number, which is outside 1..65535 and so falls back to
    // 8765; "80abc" reads as 80.
    int v = std::atoi(p);
    if (v > 0 && v < 65536) return static_cast<std::uint16_t>(v);
  }
  return 8765;
}

std::unique_ptr<NetworkAdvertisement> make_network_advertisement(core::PageEvents& dashboard,
                                                                 std::uint16_t port) {
  InterfaceSelection selection = parse_interface_selection(std::getenv("OLVANTA_MDNS_INTERFACES"));
  core::Logger log("olvanta.mdns");
  NetworkAdvertisement::Facilities f;
  f.list_adapters = [] { return platform::list_net_adapters(); };
  f.wifi_name = [](const std::string& adapter) {
    return platform::current_wifi_name(adapter, WIFI_NAME_TIMEOUT);
  };
  // dashboard is captured by reference, so it must outlive the returned object and its watcher
  // thread.
  f.announce = [&dashboard](const nlohmann::json& event) { dashboard.push(event); };
  // When disabled, create_advertiser stays unset, so available() is false and start and stop do
  // nothing.
  if (selection.disabled) {
    log.warning(
        "[mDNS] Advertisement disabled (OLVANTA_MDNS_INTERFACES=none): headsets must be pointed "
        "at the Studio by other means");
  } else {
    platform::ResponderOptions options;
    options.adapters = selection.adapters;
    options.report = [log](bool warning, const std::string& message) {
      if (warning)
        log.warning("[mDNS] " + message);
      else
        log.debug("[mDNS] " + message);
    };
    f.create_advertiser = [options] { return platform::create_advertiser(options); };
  }
  return std::make_unique<NetworkAdvertisement>(std::move(selection), port, std::move(f));
}

}  // namespace olv::headsets
