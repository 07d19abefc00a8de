// Reference for the fan-out benchmark: the least a server can do for the same traffic, written
// directly on Beast.  /ws/headset/{id} frames are parsed, turned into a headset_status event and
// broadcast as one shared frame to every /ws/dashboard page, each page with its own write queue.
// One thread, one io_context.
//
//   headsets_reference_server PORT      (prints "ready" once listening)
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

class Session;
// Every connected dashboard session; holding shared pointers keeps each page alive until its read
// fails and it is erased.
std::set<std::shared_ptr<Session>> pages;

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : ws_(std::move(socket)) {}

  // Reads the HTTP upgrade request by hand first, so the target can pick the role before the
  // websocket is accepted with that same request.
  void run() {
    bhttp::async_read(ws_.next_layer(), buf_, req_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        std::string target(self->req_.target());
                        self->is_page_ = target == "/ws/dashboard";
                        // The headset id is the text after the last '/', e.g.
                        // "/ws/headset/bench-001" gives "bench-001".
                        if (!self->is_page_) self->headset_ = target.substr(target.rfind('/') + 1);
                        self->ws_.async_accept(self->req_, [self](beast::error_code ec) {
                          if (ec) return;
                          if (self->is_page_) pages.insert(self);
                          self->read();
                        });
                      });
  }

  // Only one write may run at a time; a write starts only when the queue was empty, otherwise the
  // running write chain sends the frame after the earlier ones.
  void send(const std::shared_ptr<const std::string>& frame) {
    queue_.push_back(frame);
    if (queue_.size() == 1) write();
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        pages.erase(self);
        return;
      }
      // Frames from pages are read and dropped; only headset frames become events.
      if (!self->is_page_) self->on_report(beast::buffers_to_string(self->buf_.data()));
      self->buf_.consume(self->buf_.size());
      self->read();
    });
  }

  void on_report(const std::string& text) {
    auto m = json::parse(text, nullptr, false);
    if (!m.is_object()) return;
    // Fields the report lacks fall back to "idle", null, 0 and null.
    json event = {{"event", "headset_status"},
                  {"headset", headset_},
                  {"label", headset_},
                  {"status", m.value("status", json("idle"))},
                  {"battery", m.value("battery", json())},
                  {"current_time", m.value("current_time", json(0))},
                  {"caps", m.value("caps", json())}};
    // Serialized once and shared by every page's queue, so broadcast cost does not include one
    // dump per page.
    auto frame = std::make_shared<const std::string>(event.dump());
    for (const auto& page : pages) page->send(frame);
  }

  void write() {
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return;
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->write();
                    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  bhttp::request<bhttp::string_body> req_;
  bool is_page_ = false;
  std::string headset_;
  std::deque<std::shared_ptr<const std::string>> queue_;
};

// Re-arms after every completion, failed accepts included, so the server keeps listening.
void accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(socket))->run();
    }
    accept(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: headsets_reference_server PORT\n";
    return 2;
  }
  asio::io_context ioc(1);
  tcp::acceptor acceptor(
      ioc, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(argv[1]))});
  accept(acceptor);
  // Printed after the acceptor is bound and listening, so a client waiting for this line can
  // connect at once.
  std::cout << "ready" << std::endl;
  ioc.run();
  return 0;
}
