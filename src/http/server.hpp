// The HTTP/WebSocket server: one event-loop thread plus a worker pool.  Beast stays behind the
// pimpl, so including this header costs nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/http.hpp"

namespace olv::http {

struct ServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 8765;  // 0 picks a free port (tests)
  std::size_t worker_threads = 8;
  std::chrono::milliseconds read_timeout{30000};  // header and body of one request
  std::chrono::milliseconds idle_timeout{75000};  // between requests of a kept-alive connection
  std::size_t max_header_bytes = 16u << 10;
  // WebSocket keep-alive: every interval the server pings each WebSocket peer, and closes one
  // from which nothing at all (not even the pong) has arrived within the interval after a ping.
  // A peer that vanished without closing (a headset off the Wi-Fi) is thus gone within two
  // intervals instead of lingering until the operating system gives up on the socket.
  std::chrono::milliseconds ws_keepalive_interval{20000};
  // The WebSocket routes (patterns as registered) that agree to permessage-deflate when the peer
  // offers it: a channel whose frames repeat much of the ones before (a headset's status, a second
  // later) then costs a few bytes a frame on the wire.
  std::vector<std::string> ws_deflate_routes;
  // Whether a request with this Host header value (possibly empty) is for this server; answered
  // 421 before routing when not.  Unset: every host (tests of this layer, tools).
  std::function<bool(std::string_view host)> host_allowed;
  // Observers: called on the loop when an answer has been produced (status, handler time), and
  // when a handler raised (the request is then answered 500).
  std::function<void(const Request&, int status, double elapsed_ms)> on_request_done;
  std::function<void(const Request&, std::string_view what)> on_handler_error;
  // Called on the loop for loop-level errors (accept failures and the like).
  std::function<void(std::string_view where, std::string_view what)> on_loop_error;
};

class Server {
 public:
  Server(Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; throws std::system_error when the address cannot be bound.
  void listen();
  std::uint16_t port() const;
  // Runs the event loop on the calling thread until stop().
  void run();
  void stop();
  // Stops the loop where it is and waits for the workers to finish what they run; the loop's
  // queue and connections stay until the server is destroyed, so late posts are harmless.
  void halt();
  Loop& loop();

  struct Impl;  // defined with the sessions; incomplete everywhere else

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace olv::http
