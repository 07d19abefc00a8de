/*
 * Tests the UDP port checks, both on live loopback sockets and on hand-written tables:
 * udp_port_in_use, find_udp_listeners, which maps an address and port to the processes and socket
 * inodes bound there, and the procfs layer under it, where find_udp_listeners_in reads net/udp
 * below a given root and parse_udp_table decodes its rows. Real sockets come from test::UdpSocket,
 * whose inode is the identity the search must report. Listeners are expected with the exact
 * address before the wildcard, and in ascending pid order when one socket is shared. An unreadable
 * or malformed table must raise PlatformError, never give an empty result.
 */
#include "platform/udp.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/linux/proc_udp.hpp"
#include "platform/platform_test_helpers.hpp"

namespace olv::platform {
namespace {

using test::UdpSocket;

TEST(UdpPortInUse, FollowsTheBindOfARealSocket) {
  UdpSocket socket("127.0.0.1");
  const int port = socket.port();
  EXPECT_TRUE(udp_port_in_use("127.0.0.1", port));
  // Closing the socket frees the port, so the same question must now answer false.
  socket.close_now();
  EXPECT_FALSE(udp_port_in_use("127.0.0.1", port));
}

TEST(UdpPortInUse, WildcardListenerBlocksLoopback) {
  UdpSocket wildcard("0.0.0.0");
  EXPECT_TRUE(udp_port_in_use("127.0.0.1", wildcard.port()));
}

TEST(UdpPortInUse, UnusableHostCountsAsInUse) {
  // A host that cannot be read as an address counts as in use, never as free.
  EXPECT_TRUE(udp_port_in_use("not-an-address", 5000));
}

TEST(FindUdpListeners, FindsThisProcessOnLoopback) {
  UdpSocket socket("127.0.0.1");
  const auto listeners = find_udp_listeners("127.0.0.1", socket.port());
  ASSERT_EQ(listeners.size(), 1u);
  // The match is on pid, bound address and socket inode together.
  EXPECT_EQ(listeners[0], (UdpListener{getpid(), "127.0.0.1", socket.inode()}));
}

TEST(FindUdpListeners, FreePortHasNoListener) {
  const int port = test::free_udp_port();
  EXPECT_TRUE(find_udp_listeners("127.0.0.1", port).empty());
}

TEST(FindUdpListeners, ExactAddressComesBeforeWildcard) {
  // Both sockets may share the port only when both ask for address reuse.
  UdpSocket wildcard("0.0.0.0", 0, true);
  UdpSocket exact("127.0.0.1", wildcard.port(), true);
  const auto listeners = find_udp_listeners("127.0.0.1", wildcard.port());
  ASSERT_EQ(listeners.size(), 2u);
  EXPECT_EQ(listeners[0].address, "127.0.0.1");
  EXPECT_EQ(listeners[0].inode, exact.inode());
  EXPECT_EQ(listeners[1].address, "0.0.0.0");
  EXPECT_EQ(listeners[1].inode, wildcard.inode());

  // Asked for the wildcard address, every socket on the port blocks it.
  EXPECT_EQ(find_udp_listeners("0.0.0.0", wildcard.port()).size(), 2u);
  // Another loopback address is blocked by the wildcard socket only.
  const auto other = find_udp_listeners("127.0.0.2", wildcard.port());
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].address, "0.0.0.0");
}

// A forked child inherits the descriptor, so one socket inode is open in two processes.
TEST(FindUdpListeners, SocketSharedWithAChildNamesBothProcesses) {
  UdpSocket socket("127.0.0.1");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    (void)!write(ready[1], "x", 1);
    // The child writes one byte to show it is running, then waits in pause until it is killed; the
    // (void)! discards write's result without a warning.
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte;
  // Blocks until the child has started, so it already holds the descriptor when the search runs.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  const auto listeners = find_udp_listeners("127.0.0.1", socket.port());
  // Killed and reaped before the assertions, so a failed ASSERT cannot leave the child behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(listeners.size(), 2u);
  // The two entries come sorted by pid.
  EXPECT_EQ(listeners[0].pid, std::min<int>(getpid(), child));
  EXPECT_EQ(listeners[1].pid, std::max<int>(getpid(), child));
}

TEST(FindUdpListeners, UnreadableTableIsAClearError) {
  test::TempDir empty_root;
  try {
    // The empty root has no net/udp, and the error message must say the table cannot be read.
    procfs::find_udp_listeners_in(empty_root.path(), "127.0.0.1", 5000);
    FAIL() << "expected PlatformError";
  } catch (const PlatformError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot read"), std::string::npos) << e.what();
  }
  // A host name, as opposed to a numeric address, also throws.
  EXPECT_THROW(find_udp_listeners("localhost", 5000), PlatformError);
}

TEST(FindUdpListeners, RowWithoutVisibleOwnerIsAnError) {
  test::TempDir root;
  std::filesystem::create_directories(root.path() / "net");
  std::ofstream(root.path() / "net" / "udp")
      << "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
         "timeout inode ref pointer drops\n"
         "  1: 0100007F:1388 00000000:0000 07 00000000:00000000 00:00000000 00000000     0    "
         "    0 4242 2 0000000000000000 0\n";
  EXPECT_THROW(procfs::find_udp_listeners_in(root.path(), "127.0.0.1", 5000), PlatformError);
  // On port 5001 the row does not match, so its missing owner does not matter.
  EXPECT_TRUE(procfs::find_udp_listeners_in(root.path(), "127.0.0.1", 5001).empty());
}

TEST(ParseUdpTable, DecodesAddressesPortsAndInodes) {
  const std::string header =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode ref pointer drops\n";
  const std::string text =
      header +
      "  277: 0100007F:1388 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000     "
      "   0 31337 2 0000000000000000 0\n"
      "  278: 00000000:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000     0     "
      "   0 12 2 0000000000000000 0\n"
      " 1024: 6401A8C0:FFFF 0101A8C0:0035 01 00000000:00000000 00:00000000 00000000     0     "
      "   0 0 2 0000000000000000 0\n";
  const auto rows = procfs::parse_udp_table(text);
  const std::vector<procfs::UdpSocketRow> expected = {
      {"127.0.0.1", 5000, 31337}, {"0.0.0.0", 5353, 12}, {"192.168.1.100", 65535, 0}};
  EXPECT_EQ(rows, expected);
  // A header alone is an empty table, while the empty string below is refused.
  EXPECT_TRUE(procfs::parse_udp_table(header).empty());
}

TEST(ParseUdpTable, RefusesWhatItCannotRead) {
  const std::string header =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode ref pointer drops\n";
  // Cases: no header at all, a header-less line, an address without a port, non-hex digits, and a
  // row cut short after the state field.
  for (const std::string& text : {
           std::string(),
           std::string("garbage\n"),
           header + "  1: 0100007F 00000000:0000 07 0:0 0:0 0 0 0 7 2 0 0\n",
           header + "  1: ZZ00007F:1388 00000000:0000 07 0:0 0:0 0 0 0 7 2 0 0\n",
           header + "  1: 0100007F:1388 00000000:0000 07\n",
       }) {
    EXPECT_THROW(procfs::parse_udp_table(text), PlatformError) << text;
  }
}

}  // namespace
}  // namespace olv::platform
