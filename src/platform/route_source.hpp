// The local address from which this machine reaches a given peer.
#pragma once

#include <optional>
#include <string>

namespace olv::platform {

// The source address the system picks for a datagram socket connected to peer:port (connecting
// a datagram socket only chooses the route; nothing is sent).  The peer may be IPv4 text, IPv6
// text or an IPv4-mapped IPv6 address ("::ffff:10.0.0.7", answered in dotted IPv4 form).
// nullopt when the peer is not an address or no route leads to it.
std::optional<std::string> local_address_towards(const std::string& peer, int port = 9);

}  // namespace olv::platform
