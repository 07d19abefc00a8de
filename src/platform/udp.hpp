// UDP port probes: is an IPv4 address bound, and which processes own the sockets bound to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace olv::platform {

// One process holding a socket bound to the wanted port.
struct UdpListener {
  int pid = 0;
  std::string address;  // local address of the socket, dotted text ("127.0.0.1", "0.0.0.0")
  std::uint64_t inode = 0;

  bool operator==(const UdpListener&) const = default;
};

// True when a UDP socket cannot be bound to host:port right now (any error counts as in use).
bool udp_port_in_use(const std::string& host, int port);

// Owners of the IPv4 UDP sockets bound to `port` that block a bind on `host`: sockets on exactly
// that address first, then those on the wildcard address (every socket on the port when host is
// "0.0.0.0"). A socket shared by several processes yields one entry per process, lowest pid first.
// Throws PlatformError when the socket table cannot be read, when host is not a dotted IPv4
// address, or when a matching socket has no owner this process can see.
std::vector<UdpListener> find_udp_listeners(const std::string& host, int port);

}  // namespace olv::platform
