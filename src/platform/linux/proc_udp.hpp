// Reading the kernel's IPv4 UDP socket table and the socket descriptors of processes from a proc
// file system. Split out of udp_linux.cpp so tests can feed it their own tables and roots.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/udp.hpp"

namespace olv::platform::procfs {

struct UdpSocketRow {
  std::string address;  // local address, dotted text
  int port = 0;         // local port
  std::uint64_t inode = 0;

  bool operator==(const UdpSocketRow&) const = default;
};

// Parses the text of <proc>/net/udp: a header line, then one line per socket whose local address
// is the 32-bit value in network byte order printed as hexadecimal in host order, a colon and the
// port in hexadecimal; the inode is the tenth column. Throws PlatformError on an unexpected line.
std::vector<UdpSocketRow> parse_udp_table(std::string_view text);

// find_udp_listeners over the proc file system mounted at `proc_root`.
std::vector<UdpListener> find_udp_listeners_in(const std::filesystem::path& proc_root,
                                               const std::string& host, int port);

}  // namespace olv::platform::procfs
