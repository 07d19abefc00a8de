// Reading who listens on a TCP port from the kernel's socket tables.
#include "platform/tcp_listeners.hpp"

#include <gtest/gtest.h>

namespace olv::platform {
namespace {

// Listening on 127.0.0.1:8765 (inode 111) and 0.0.0.0:8765 (222), a connection on 8765 (333),
// listening on another port (444) and on [::]:8765 in the IPv6 table's form (555).
constexpr std::string_view TABLE =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:223D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 0\n"
    "   1: 00000000:223D 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 222 1 0 100 0 0 10 0\n"
    "   2: 0100007F:223D 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 333 1 0 20 4 30 10 -1\n"
    "   3: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 444 1 0 100 0 0 10 0\n"
    "   4: 00000000000000000000000000000000:223D 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 555 1 0 100 0 0 10 0\n"
    "   5: garbage\n";

TEST(TcpListeners, ListeningSocketsOfThePortAreFound) {
  EXPECT_EQ(listening_socket_inodes(TABLE, 8765), (std::set<std::uint64_t>{111, 222, 555}));
  EXPECT_EQ(listening_socket_inodes(TABLE, 8080), (std::set<std::uint64_t>{444}));
  EXPECT_EQ(listening_socket_inodes(TABLE, 1), (std::set<std::uint64_t>{}));
  EXPECT_EQ(listening_socket_inodes("", 8765), (std::set<std::uint64_t>{}));
}

}  // namespace
}  // namespace olv::platform
