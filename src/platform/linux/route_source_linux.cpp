/*
 * Finds the local address the kernel would use as the source toward a given peer, for IPv4 and for
 * IPv6. Connecting a datagram socket makes the kernel choose a route and source without sending
 * anything, and getsockname then reads that choice. The peer text is parsed first, and IPv4-mapped
 * IPv6 addresses are sent down the IPv4 path.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/route_source.hpp"
#include "platform/unique_fd.hpp"

namespace olv::platform {

namespace {

std::optional<std::string> connected_source_v4(const in_addr& peer, int port) {
  // UniqueFd closes the socket on every return path.
  UniqueFd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.get() < 0) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  target.sin_addr = peer;
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
    return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  // An unspecified source means the kernel chose no address, which is treated as "none".
  if (local.sin_addr.s_addr == htonl(INADDR_ANY)) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> connected_source_v6(const in6_addr& peer, int port) {
  UniqueFd s{::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.get() < 0) return std::nullopt;
  sockaddr_in6 target{};
  target.sin6_family = AF_INET6;
  target.sin6_port = htons(static_cast<std::uint16_t>(port));
  target.sin6_addr = peer;
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
    return std::nullopt;
  sockaddr_in6 local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  if (IN6_IS_ADDR_UNSPECIFIED(&local.sin6_addr)) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET6, &local.sin6_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::optional<std::string> local_address_towards(const std::string& peer, int port) {
  in_addr v4{};
  if (::inet_pton(AF_INET, peer.c_str(), &v4) == 1) return connected_source_v4(v4, port);
  in6_addr v6{};
  // Text that is neither an IPv4 nor an IPv6 address yields nullopt; no name resolution is done.
  if (::inet_pton(AF_INET6, peer.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return connected_source_v4(v4, port);
  }
  return connected_source_v6(v6, port);
}

}  // namespace olv::platform
