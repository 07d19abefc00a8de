// A WebSocket client for tests: connects to the Studio on loopback, reads on its own thread into
// a queue, and can misbehave on purpose (binary frames, oversized frames, a dropped connection,
// never reading).  Beast stays in the .cpp file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace olv::test {

// The status of a WebSocket handshake to 127.0.0.1:<port><path> that names `host` in its Host
// header (and carries `origin`, when not empty): 101 when the socket opened (it is closed again
// at once), else the refusal's status; 0 when nothing came back.
int websocket_handshake_status(std::uint16_t port, const std::string& path,
                               const std::string& host, const std::string& origin = {});

class WsClient {
 public:
  // Connects to ws://127.0.0.1:<port><path>; throws std::runtime_error when the handshake fails.
  // With read = false the client never reads (a page that stopped taking frames).
  WsClient(std::uint16_t port, const std::string& path, bool read = true);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send_text(const std::string& text);
  void send_json(const nlohmann::json& value) { send_text(value.dump()); }
  void send_binary(const std::string& bytes);

  // The next text frame, or nullopt when none came in time or the connection has ended.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads frames until one parses to JSON that matches; frames before it are consumed.
  std::optional<nlohmann::json> next_matching(
      const std::function<bool(const nlohmann::json&)>& match,
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether the peer ended the connection (close frame or error), waiting up to the timeout.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  void close();  // close handshake
  void drop();   // reset the TCP connection without a close frame

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace olv::test
