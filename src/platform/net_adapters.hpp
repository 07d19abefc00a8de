// The machine's network adapters as the advertisement sees them: their IPv4 addresses, whether
// an adapter is Wi-Fi and the name of the Wi-Fi network it has joined, and the local address
// that routes towards the outside.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace olv::platform {

struct NetAdapter {
  std::string name;               // the system's adapter name ("eth0", "wlp2s0")
  std::vector<std::string> ipv4;  // dotted addresses, in the order the system lists them
  bool wireless = false;          // a Wi-Fi adapter
};

// Every adapter that holds at least one IPv4 address, in the order the system lists them.
// Throws PlatformError when the adapters cannot be enumerated.
std::vector<NetAdapter> list_net_adapters();

// Every address (IPv4 and IPv6, loopback included) of every adapter now, as text.  Throws
// PlatformError when the adapters cannot be enumerated.
std::vector<std::string> list_local_addresses();

// The machine's host name ("" when the system has none).
std::string machine_host_name();

// The value of the first line of a Wi-Fi status report that reads, apart from blanks,
// "SSID : name" (a "BSSID" line does not count), trimmed; nullopt when there is none.
std::optional<std::string> ssid_from_report(std::string_view report);

// The name of the Wi-Fi network the adapter has joined, asked of the system with a time-out;
// nullopt when the system does not say (no helper, not connected, time-out).
std::optional<std::string> current_wifi_name(
    const std::string& adapter, std::chrono::milliseconds timeout = std::chrono::seconds(2));

// The local IPv4 address from which this machine reaches the outside: the source address the
// system picks for a UDP socket connected (nothing is sent) to 192.168.8.1:80, else to
// 8.8.8.8:80; else the address of the machine's own host name; else "127.0.0.1".
std::string best_guess_local_address();

}  // namespace olv::platform
