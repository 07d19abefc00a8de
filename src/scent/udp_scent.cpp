/*
 * Formats scent commands as fixed-layout ASCII text and sends each one as a single UDP datagram
 * over its own socket. A bridge counts as ready after the open-then-call sequence, and
 * play_channel sends that sequence first when needed. stop clears readiness.
 * ensure_ready_for_current_bridge repeats the sequence when a different socket, found by inode
 * through the platform's UDP listener lookup, now serves the bridge's port.
 */
#include "scent/udp_scent.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <thread>

#include "platform/udp.hpp"

namespace olv::scent {

namespace {

// Zero-pads to four digits, so 5 gives "0005". Values above 9999 come out longer and negatives
// keep their sign, so callers bound the value first.
std::string four_digits(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d", value);
  return text;
}

// Only ASCII decimal digits count: "09" passes, while "9" or "9a" fail.
bool is_two_digit_channel(std::string_view channel) {
  return channel.size() == 2 && channel[0] >= '0' && channel[0] <= '9' && channel[1] >= '0' &&
         channel[1] <= '9';
}

}  // namespace

std::string format_scent_command(std::string_view verb, std::string_view site,
                                 std::string_view device, std::string_view channel,
                                 int duration_s) {
  std::string text;
  // 17 bytes fits the default layout: a four-letter verb, a blank, two-character site, device and
  // channel, four digits and CR LF. Longer parts simply grow the string.
  text.reserve(17);
  text.append(verb).append(" ").append(site).append(device).append(channel);
  text.append(four_digits(duration_s)).append("\r\n");
  return text;
}

ScentBridge::ScentBridge(std::string host, int port, std::string site, std::string device,
                         bool debug, std::chrono::milliseconds ready_step_wait)
    : host_(std::move(host)),
      port_(port),
      site_(std::move(site)),
      device_(std::move(device)),
      debug_(debug),
      ready_step_wait_(ready_step_wait) {}

void ScentBridge::open() {
  send(format_scent_command("open", site_, device_));
}

void ScentBridge::wake() {
  send(format_scent_command("call", site_, device_));
}

void ScentBridge::init() {
  open();
  // The waits give the bridge time to act on each command before the next one. ready_ is set only
  // after both sends succeed, so a throw from send leaves it false.
  std::this_thread::sleep_for(ready_step_wait_);
  wake();
  std::this_thread::sleep_for(ready_step_wait_);
  ready_.store(true);
}

void ScentBridge::ensure_ready() {
  if (!ready_.load()) init();
}

// The owner lookup runs before the mutex is taken, so its milliseconds of work do not hold the
// lock. If no listener is visible on both occasions, nullopt equals nullopt and a ready bridge is
// not sent the sequence again.
void ScentBridge::ensure_ready_for_current_bridge() {
  const std::optional<std::uint64_t> owner = bridge_socket_owner(host_, port_);
  std::lock_guard lock(owner_mutex_);
  if (ready_.load() && owner == ready_owner_) return;
  init();
  // The owner is recorded only after init succeeds; a throw keeps the previous owner.
  ready_owner_ = owner;
}

std::optional<std::uint64_t> bridge_socket_owner(const std::string& host, int port) {
  try {
    const auto listeners = platform::find_udp_listeners(host, port);
    // The first listener found is taken as the owner, and any lookup failure is treated like no
    // listener at all.
    if (listeners.empty()) return std::nullopt;
    return listeners.front().inode;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ScentBridge::stop() {
  send(format_scent_command("stop", site_, device_));
  // The flag is cleared even though ready_owner_ is kept, so the next ensure_ready or
  // ensure_ready_for_current_bridge call repeats open and call.
  ready_.store(false);
}

void ScentBridge::play_channel(std::string_view channel, int duration_s) {
  ensure_ready();
  if (!is_two_digit_channel(channel)) {
    throw ScentCommandError("channel must be 2-digit string, e.g. '09'");
  }
  if (duration_s < 0 || duration_s > 9999) throw ScentCommandError("duration_s must be 0..9999");
  send(format_scent_command("play", site_, device_, channel, duration_s));
}

void ScentBridge::send(const std::string& text) {
  // Bytes are read as unsigned char, so any byte of 0x80 or above is refused before a socket is
  // created.
  for (unsigned char c : text) {
    if (c >= 0x80) throw ScentCommandError("scent command is not ASCII text");
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  // The port is converted before its range is checked, but nothing is sent unless the check below
  // passes.
  peer.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (port_ < 0 || port_ > 65535 || inet_pton(AF_INET, host_.c_str(), &peer.sin_addr) != 1) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "scent bridge address " + host_ + ":" + std::to_string(port_));
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "scent bridge socket");
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE, and the socket is closed whether or not
  // the send worked.
  const ssize_t sent = sendto(fd, text.data(), text.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  // errno is saved here because close could overwrite it before the error is reported.
  const int send_error = errno;
  close(fd);
  if (sent < 0) throw std::system_error(send_error, std::generic_category(), "scent bridge send");
  // Debug output drops the last two characters, the CR LF that every command built by
  // format_scent_command ends with.
  if (debug_) std::cout << "UDP > " << text.substr(0, text.size() - 2) << std::endl;
}

}  // namespace olv::scent
