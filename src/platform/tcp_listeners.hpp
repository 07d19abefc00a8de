// Who listens on a TCP port: the kernel's socket tables, so that the Studio can tell that the
// port it listens on is answered by it alone.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>

namespace olv::platform {

// Pure: the inodes of the listening sockets on `port` (any address) in the text of a kernel
// TCP table (/proc/net/tcp or tcp6: a header line, then the local address and port in
// hexadecimal as the second field, the state as the fourth, "0A" for listening, the inode as
// the tenth).  Lines it cannot read are skipped.
std::set<std::uint64_t> listening_socket_inodes(std::string_view table, std::uint16_t port);

// Whether a socket of another process (any address, IPv4 or IPv6) listens on the port too; a
// client of 127.0.0.1 would then reach that program rather than this one.  False when the
// tables cannot be read.
bool others_listen_on_tcp_port(std::uint16_t port);

}  // namespace olv::platform
