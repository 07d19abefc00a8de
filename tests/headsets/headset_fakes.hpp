// Connections and an event loop without sockets, so the registries can be driven frame by frame.
#pragma once

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/http.hpp"

namespace olv::test {

// The records named `name` of every events.jsonl under the logs folder, in file order.
inline std::vector<nlohmann::json> read_events(const std::filesystem::path& logs_dir,
                                               const std::string& name) {
  std::vector<nlohmann::json> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(logs_dir)) {
    if (e.path().filename() != "events.jsonl") continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      auto record = nlohmann::json::parse(line);
      if (record["event"] == name) out.push_back(std::move(record));
    }
  }
  return out;
}

// A connection that records what is sent to it.
class FakeWs final : public http::WsConnection {
 public:
  explicit FakeWs(std::uint64_t id, std::string headset_id = {}) : id_(id) {
    if (!headset_id.empty()) request_.params["headset_id"] = std::move(headset_id);
    request_.remote_address = "10.0.0." + std::to_string(id % 250 + 1);
  }

  void send(std::shared_ptr<const std::string> text) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(text));
  }
  void close() override { closed_ = true; }
  std::uint64_t id() const override { return id_; }
  const http::Request& request() const override { return request_; }
  const std::string& close_error() const override { return close_error_; }

  void set_close_error(std::string e) { close_error_ = std::move(e); }
  bool closed() const { return closed_; }
  std::vector<std::shared_ptr<const std::string>> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<nlohmann::json> json_frames() const {
    std::vector<nlohmann::json> out;
    for (const auto& f : frames()) out.push_back(nlohmann::json::parse(*f));
    return out;
  }
  // Frames whose "command" (or "event") field equals the name.
  std::vector<nlohmann::json> named(const std::string& field, const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (auto& j : json_frames())
      if (j.contains(field) && j[field] == name) out.push_back(j);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    frames_.clear();
  }

 private:
  std::uint64_t id_;
  http::Request request_;
  std::string close_error_;
  bool closed_ = false;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const std::string>> frames_;
};

// A loop whose posted tasks run when the test says so; "the loop thread" is whichever thread the
// test declares.
// A headset connection opened on a registry under test, and a report sent over it as text.
template <class Registry>
std::shared_ptr<FakeWs> open_headset(Registry& registry, std::uint64_t connection_id,
                                     const std::string& headset_id) {
  auto ws = std::make_shared<FakeWs>(connection_id, headset_id);
  registry.on_open(ws);
  return ws;
}

template <class Registry>
void send_report(Registry& registry, const std::shared_ptr<FakeWs>& ws,
                 const nlohmann::json& message) {
  registry.on_message(ws, message.dump());
}

class FakeLoop final : public http::Loop {
 public:
  void post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(fn));
  }
  std::shared_ptr<http::Timer> call_later(std::chrono::nanoseconds,
                                          std::function<void()> fn) override {
    post(std::move(fn));
    return nullptr;
  }
  bool in_loop_thread() const override { return on_loop; }
  std::size_t run_pending() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(tasks_);
    }
    bool was = on_loop;
    on_loop = true;
    for (auto& t : batch) t();
    on_loop = was;
    return batch.size();
  }

  bool on_loop = true;

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace olv::test
