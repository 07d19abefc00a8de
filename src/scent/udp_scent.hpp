// The Studio's sender to the scent bridge: every request becomes one short ASCII command sent as
// one UDP datagram; nothing is ever read back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace olv::scent {

// A channel or duration that cannot be put into a command.
class ScentCommandError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The datagram text: verb, blank, site, device, two-digit channel, four-digit duration, CR LF.
// "open 01FF000000\r\n", "play 01FF090005\r\n". Arguments are put in as given.
std::string format_scent_command(std::string_view verb, std::string_view site,
                                 std::string_view device, std::string_view channel = "00",
                                 int duration_s = 0);

// Shared by the scheduler's run thread and the request handlers without a lock: each datagram
// has its own socket, and sending the readiness sequence twice is harmless.
class ScentBridge {
 public:
  static constexpr std::chrono::milliseconds READY_STEP_WAIT{500};

  explicit ScentBridge(std::string host = "127.0.0.1", int port = 5000, std::string site = "01",
                       std::string device = "FF", bool debug = false,
                       std::chrono::milliseconds ready_step_wait = READY_STEP_WAIT);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& site() const { return site_; }
  const std::string& device() const { return device_; }
  bool ready() const { return ready_.load(); }

  void open();  // "open"
  void wake();  // "call"
  // "open", wait, "call", wait; then the bridge counts as ready.
  void init();
  // init() unless ready.
  void ensure_ready();
  // init() unless the bridge process that now serves the port is the one that got the readiness
  // sequence: a relaunched bridge, or another process on the port, starts unopened.  Looks the
  // owner up in the system's socket tables (milliseconds), so it runs before a show, not per cue.
  void ensure_ready_for_current_bridge();
  // "stop"; the next release sends the readiness sequence again.
  void stop();
  // ensure_ready(), then checks the channel (two decimal digits) and the duration (0..9999 s),
  // then "play". Throws ScentCommandError for a bad argument, after the readiness sequence.
  void play_channel(std::string_view channel, int duration_s);

 private:
  // One datagram over a fresh socket. Throws ScentCommandError for non-ASCII text and
  // std::system_error when the socket refuses.
  void send(const std::string& text);

  std::string host_;
  int port_;
  std::string site_;
  std::string device_;
  bool debug_;
  std::chrono::milliseconds ready_step_wait_;
  std::atomic<bool> ready_{false};
  std::mutex owner_mutex_;
  std::optional<std::uint64_t> ready_owner_;  // socket of the bridge that got the sequence
};

// The socket (by inode) that serves host:port, or nullopt when none can be seen.
std::optional<std::uint64_t> bridge_socket_owner(const std::string& host, int port);

}  // namespace olv::scent
