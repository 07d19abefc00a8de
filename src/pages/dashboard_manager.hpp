// The dashboard event channel: every open operator page keeps a WebSocket at /ws/dashboard and
// receives each event as one JSON text frame.  The channel is one-way; what a page sends is read
// and ignored.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "core/page_events.hpp"
#include "http/http.hpp"

namespace olv::pages {

class DashboardManager final : public core::PageEvents {
 public:
  // A page whose queue holds this many undelivered frames is dropped; it reconnects and fetches
  // the current state afresh.  At a hundred headsets reporting ten times a second this is about
  // two seconds of backlog.
  static constexpr std::size_t MAX_QUEUED_FRAMES = 2048;
  // A page that stopped reading is closed once its unsent frames hold this much.
  static constexpr std::size_t MAX_QUEUED_BYTES = 4u << 20;

  explicit DashboardManager(http::Loop& loop, std::size_t max_queued_frames = MAX_QUEUED_FRAMES);
  DashboardManager(const DashboardManager&) = delete;
  DashboardManager& operator=(const DashboardManager&) = delete;

  // Handlers for router.websocket("/ws/dashboard", ...).
  http::WsHandlers handlers();

  // On the event loop: sends the event, serialised once, to every page in connection order.  A
  // page that cannot take it is closed and removed when its connection ends; the others are not
  // affected.  Called off the loop, it behaves as push_sync.
  void push(const nlohmann::json& event) override;
  // From any thread: hands the event to the event loop and returns at once.
  void push_sync(const nlohmann::json& event);

  // Pages connected now (any thread).
  std::size_t client_count() const { return client_count_.load(); }

  // Connection handlers, public for tests that drive the registry without sockets.
  void on_open(const http::WsPtr& ws);
  void on_close(const http::WsPtr& ws);

 private:
  void send_frame(const std::shared_ptr<const std::string>& frame);

  http::Loop& loop_;
  std::size_t max_queued_frames_;
  // Changed and read only on the event loop.
  std::vector<http::WsPtr> clients_;
  std::atomic<std::size_t> client_count_{0};
  core::Logger log_{"olvanta.dashboard"};
};

}  // namespace olv::pages
