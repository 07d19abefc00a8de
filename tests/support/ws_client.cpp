/*
 * Wraps a Boost.Beast WebSocket stream that one background thread drives through an io_context.
 * The constructor connects and handshakes on the calling thread, then starts the read chain and
 * the thread. Each received frame is queued under the mutex, and waiters are woken through the
 * condition variable. Sends, drop and the destructor's close run on the io thread through
 * run_on_thread, while next, next_matching and wait_closed consume the queue from the test's
 * thread.
 */
#include "support/ws_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace olv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool ended = false;

  void read_loop() {
    // Each completed read queues its frame and issues the next read; an error, the peer's close
    // included, sets ended and stops the chain.
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mutex);
      if (ec) {
        ended = true;
        cv.notify_all();
        return;
      }
      frames.push_back(beast::buffers_to_string(buffer.data()));
      // Emptying the buffer after each frame keeps the next frame from being appended to this one.
      buffer.consume(buffer.size());
      cv.notify_all();
      read_loop();
    });
  }

  // Runs fn on the client's own thread and waits for it.
  void run_on_thread(std::function<void()> fn) {
    std::promise<void> done;
    asio::post(ioc, [&] {
      try {
        // Exceptions from fn are swallowed so that done is still set and the caller is released.
        fn();
      } catch (...) {
      }
      done.set_value();
    });
    // Calling this from the io thread itself would block for good, since the posted task could not
    // run.
    done.get_future().wait();
  }
};

int websocket_handshake_status(std::uint16_t port, const std::string& path,
                               const std::string& host, const std::string& origin) {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  beast::error_code ec;
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return 0;
  if (!origin.empty())
    ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set("Origin", origin); }));
  websocket::response_type res;
  ws.handshake(res, host, path, ec);
  ws.next_layer().close(ec);
  return static_cast<int>(res.result_int());
}

WsClient::WsClient(std::uint16_t port, const std::string& path, bool read)
    : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  // The socket is opened before connecting so that the receive buffer size is already set when the
  // connection is made.
  impl_->ws.next_layer().open(tcp::v4());
  // A client that never reads also offers the smallest window, so its backlog builds up on the
  // server side quickly.
  if (!read) impl_->ws.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
  impl_->ws.next_layer().connect(ep);
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), path);
  // Writes larger than the frame limit must still go out as one message.
  impl_->ws.auto_fragment(false);
  if (read) impl_->read_loop();
  // The work guard keeps ioc.run() from returning while no read is pending, as with read = false.
  auto guard = asio::make_work_guard(impl_->ioc);
  impl_->thread = std::thread([this, g = std::move(guard)]() mutable { impl_->ioc.run(); });
}

WsClient::~WsClient() {
  impl_->run_on_thread([this] {
    beast::error_code ec;
    impl_->ws.next_layer().close(ec);
  });
  // Stopping the context ends run() even with a read outstanding, so the join can finish.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void WsClient::send_text(const std::string& text) {
  impl_->run_on_thread([&] {
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text));
  });
}

void WsClient::send_binary(const std::string& bytes) {
  impl_->run_on_thread([&] {
    impl_->ws.binary(true);
    impl_->ws.write(asio::buffer(bytes));
  });
}

std::optional<std::string> WsClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Frames already queued are still returned after the connection ended; nullopt comes only when
  // the queue is empty.
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->frames.empty() || impl_->ended; });
  if (impl_->frames.empty()) return std::nullopt;
  std::string f = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return f;
}

std::optional<nlohmann::json> WsClient::next_matching(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is recomputed each round, so the frames that are skipped share one overall
    // timeout.
    if (left.count() <= 0) return std::nullopt;
    auto frame = next(left);
    if (!frame) return std::nullopt;
    auto value = nlohmann::json::parse(*frame, nullptr, false);
    if (!value.is_discarded() && match(value)) return value;
  }
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended; });
}

void WsClient::close() {
  auto done = std::make_shared<std::promise<void>>();
  asio::post(impl_->ioc, [this, done] {
    // The pending read (if any) receives the peer's close frame and ends.
    impl_->ws.async_close(websocket::close_code::normal,
                          [done](beast::error_code) { done->set_value(); });
  });
  // Waits at most 5 seconds; the shared promise stays alive for the handler even after this
  // returns.
  done->get_future().wait_for(std::chrono::seconds(5));
}

void WsClient::drop() {
  impl_->run_on_thread([this] {
    beast::error_code ec;
    // Linger on with a zero timeout makes close reset the connection instead of a normal TCP
    // shutdown.
    impl_->ws.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
    impl_->ws.next_layer().close(ec);
  });
}

}  // namespace olv::test
