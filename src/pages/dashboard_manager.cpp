#include "pages/dashboard_manager.hpp"

#include <algorithm>

namespace olv::pages {

DashboardManager::DashboardManager(http::Loop& loop, std::size_t max_queued_frames)
    : loop_(loop), max_queued_frames_(max_queued_frames) {}

http::WsHandlers DashboardManager::handlers() {
  http::WsHandlers h;
  h.on_open = [this](const http::WsPtr& ws) { on_open(ws); };
  h.on_message = [](const http::WsPtr&, std::string&&) {};  // pages only listen
  h.on_binary = [](const http::WsPtr&) {};
  h.on_close = [this](const http::WsPtr& ws) { on_close(ws); };
  h.max_frame_bytes = 64u << 10;
  h.max_queued_frames = max_queued_frames_;
  h.max_queued_bytes = MAX_QUEUED_BYTES;
  return h;
}

void DashboardManager::on_open(const http::WsPtr& ws) {
  clients_.push_back(ws);
  client_count_.store(clients_.size());
  log_.info("Dashboard client connected");
}

void DashboardManager::on_close(const http::WsPtr& ws) {
  auto it = std::find(clients_.begin(), clients_.end(), ws);
  if (it == clients_.end()) return;
  clients_.erase(it);
  client_count_.store(clients_.size());
  log_.info("Dashboard client disconnected");
}

void DashboardManager::send_frame(const std::shared_ptr<const std::string>& frame) {
  // Each connection queues the shared frame; a send never blocks, and a page whose queue is full
  // is closed by its connection, which then reports the close here.
  for (const auto& client : clients_) client->send(frame);
}

void DashboardManager::push(const nlohmann::json& event) {
  if (!loop_.in_loop_thread()) return push_sync(event);
  if (clients_.empty()) return;
  send_frame(std::make_shared<const std::string>(http::to_wire_json(event)));
}

void DashboardManager::push_sync(const nlohmann::json& event) {
  // No page to tell; a page that connects later fetches the current state afresh.
  if (client_count_.load() == 0) return;
  // Serialised here, so the loop only queues the frame.
  auto frame = std::make_shared<const std::string>(http::to_wire_json(event));
  loop_.post([this, frame] {
    if (!clients_.empty()) send_frame(frame);
  });
}

}  // namespace olv::pages
