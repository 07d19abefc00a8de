// The Beast server: an acceptor, one session object per HTTP connection, one per WebSocket.
// Everything here runs on the single event-loop thread except worker handlers, whose answers are
// posted back to the loop.
#include "http/server.hpp"

#include <array>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>

#include "core/save_error.hpp"
#include "http/error_status.hpp"
#include "http/host_check.hpp"
#include "http/range.hpp"
#include "text/ascii.hpp"
#include "text/percent.hpp"

namespace olv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The answer to a request the parser refused, or nullopt when the peer just went away (or went
// quiet) and nothing is owed to it.
std::optional<int> refusal_status(const beast::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category())
    return std::nullopt;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == bhttp::error::need_more || ec == bhttp::error::need_buffer)
    return std::nullopt;
  if (ec == bhttp::error::bad_version) return 505;
  if (ec == bhttp::error::bad_transfer_encoding) return 501;
  return 400;
}

const char* refusal_detail(int status) {
  if (status == 505) return "HTTP Version Not Supported";
  if (status == 501) return "Transfer coding not supported";
  return "Bad Request";
}

std::string random_suffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    auto t = Clock::now().time_since_epoch().count();
    std::memcpy(bytes, &t, sizeof bytes);
  }
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (unsigned char b : bytes) s.push_back(alphabet[b % 36]);
  return s;
}

void split_target(std::string_view target, Request& req) {
  auto q = target.find('?');
  req.raw_path = std::string(target.substr(0, q));
  req.path = text::percent_decode(req.raw_path);
  if (q == std::string_view::npos) return;
  std::string_view query = target.substr(q + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    auto part = query.substr(start, amp - start);
    if (!part.empty()) {
      auto eq = part.find('=');
      std::string key = text::percent_decode(part.substr(0, eq), true);
      std::string value = eq == std::string_view::npos
                              ? std::string()
                              : text::percent_decode(part.substr(eq + 1), true);
      req.query.emplace_back(std::move(key), std::move(value));
    }
    start = amp + 1;
  }
}

// Threads that send file answers: enough for the downloads of one content sync to wait on the
// disk side by side.
constexpr std::size_t FILE_IO_THREADS = 4;

template <class Fields>
void copy_headers(const Fields& fields, Headers& out) {
  for (const auto& f : fields) out.add(std::string(f.name_string()), std::string(f.value()));
}

}  // namespace

// ================================================================ the loop

struct Server::Impl final : Loop {
  Impl(Router& r, ServerOptions o)
      : router(r), opts(std::move(o)), pool(opts.worker_threads ? opts.worker_threads : 1) {}

  Router& router;
  ServerOptions opts;
  asio::io_context ioc{1};
  asio::thread_pool pool;
  // File answers are sent from here: sendfile(2) reads the file as it sends, and a read from a
  // cold or slow disk must stall only that download, never the loop that carries every headset
  // and page.  Its own threads, so that long handlers on the worker pool never delay a download.
  asio::thread_pool file_io{FILE_IO_THREADS};
  tcp::acceptor acceptor{ioc};
  std::atomic<std::thread::id> loop_thread{};
  std::atomic<std::uint64_t> next_ws_id{1};
  std::uint16_t bound_port = 0;

  void post(std::function<void()> fn) override { asio::post(ioc, std::move(fn)); }
  void post_work(std::function<void()> fn) override { asio::post(pool, std::move(fn)); }

  struct TimerImpl final : Timer {
    explicit TimerImpl(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    std::atomic<bool> cancelled{false};
    void cancel() override {
      cancelled = true;
      // The timer object belongs to the loop; cancel it there.
      asio::post(timer.get_executor(), [this, keep = keep_alive.lock()] {
        if (keep) timer.cancel();
      });
    }
    std::weak_ptr<TimerImpl> keep_alive;
  };

  std::shared_ptr<Timer> call_later(std::chrono::nanoseconds delay,
                                    std::function<void()> fn) override {
    auto t = std::make_shared<TimerImpl>(ioc);
    t->keep_alive = t;
    auto arm = [t, delay, fn = std::move(fn)]() mutable {
      if (t->cancelled) return;
      t->timer.expires_after(delay);
      t->timer.async_wait([t, fn = std::move(fn)](beast::error_code ec) {
        if (!ec && !t->cancelled) fn();
      });
    };
    if (in_loop_thread())
      arm();
    else
      asio::post(ioc, std::move(arm));
    return t;
  }

  bool in_loop_thread() const override { return loop_thread.load() == std::this_thread::get_id(); }

  void loop_error(std::string_view where, std::string_view what) {
    if (opts.on_loop_error) opts.on_loop_error(where, what);
  }

  void do_accept();
};

// ================================================================ WebSocket sessions

class WsSession final : public WsConnection, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Server::Impl& srv, tcp::socket&& socket, const WsHandlers& handlers, Request req,
            bool deflate)
      : srv_(srv),
        ws_(std::move(socket)),
        h_(handlers),
        req_(std::move(req)),
        id_(srv.next_ws_id++),
        deflate_(deflate) {}

  void run(bhttp::request<bhttp::empty_body> upgrade) {
    auto timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
    // Beast pings at half its idle time-out and ends the connection when the other half passes
    // without a frame, so the time-out is twice the ping interval.
    timeout.idle_timeout = 2 * srv_.opts.ws_keepalive_interval;
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    if (deflate_) {
      websocket::permessage_deflate deflate;
      deflate.server_enable = true;
      // Most of what a frame repeats is found by the fastest levels; the rest costs the loop.
      deflate.compLevel = 2;
      // Frames this small gain less than the deflate block costs.
      deflate.msg_size_threshold = 128;
      ws_.set_option(deflate);
    }
    ws_.read_message_max(h_.max_frame_bytes);
    ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->open_ = true;
      if (self->h_.on_open) self->h_.on_open(self);
      self->do_read();
    });
  }

  void send(std::shared_ptr<const std::string> text) override {
    if (srv_.in_loop_thread()) {
      enqueue(std::move(text));
    } else {
      asio::post(srv_.ioc, [self = shared_from_this(), text = std::move(text)]() mutable {
        self->enqueue(std::move(text));
      });
    }
  }

  void close() override {
    asio::post(srv_.ioc, [self = shared_from_this()] { self->begin_close(); });
  }

  std::uint64_t id() const override { return id_; }
  const Request& request() const override { return req_; }
  const std::string& close_error() const override { return close_error_; }

 private:
  void do_read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finished(ec);
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (!self->ws_.got_text() && self->h_.on_binary) {
        try {
          self->h_.on_binary(self);
        } catch (const std::exception& e) {
          self->srv_.loop_error("websocket binary handler", e.what());
        }
      } else if (self->h_.on_message) {
        try {
          self->h_.on_message(self, std::move(text));
        } catch (const std::exception& e) {
          self->srv_.loop_error("websocket message handler", e.what());
        }
      }
      if (!self->closing_) self->do_read();
    });
  }

  void enqueue(std::shared_ptr<const std::string> text) {
    if (closing_ || finished_) return;
    if (queue_.size() >= h_.max_queued_frames ||
        queued_bytes_ + text->size() > h_.max_queued_bytes) {
      // A peer that cannot keep up is dropped rather than allowed to grow memory without bound.
      // Its socket is closed at once: a close handshake would wait behind the write it is not
      // reading.  The pending operations then end and report the close.
      closing_ = true;
      clear_queue();
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
      return;
    }
    queued_bytes_ += text->size();
    queue_.push_back(std::move(text));
    if (!writing_ && open_) do_write();
  }

  // Drops the frames not yet handed to the socket.  The frame being written stays until its
  // write ends: the write still reads from it.
  void clear_queue() {
    if (writing_ && !queue_.empty()) {
      queue_.erase(queue_.begin() + 1, queue_.end());
      queued_bytes_ = queue_.front()->size();
    } else {
      queue_.clear();
      queued_bytes_ = 0;
    }
  }

  void do_write() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (!self->queue_.empty()) {
                        self->queued_bytes_ -= self->queue_.front()->size();
                        self->queue_.pop_front();
                      }
                      if (ec) return self->finished(ec);
                      if (self->closing_ || self->finished_) return;
                      if (!self->queue_.empty()) self->do_write();
                    });
  }

  void begin_close() {
    if (closing_ || finished_) return;
    closing_ = true;
    clear_queue();
    if (!open_) return;
    ws_.async_close(websocket::close_code::normal,
                    [self = shared_from_this()](beast::error_code) { self->finished(); });
  }

  void finished(beast::error_code ec = {}) {
    if (finished_) return;
    finished_ = true;
    // Protocol faults (a frame over the size limit, a malformed frame) are reported to the close
    // handler; a close handshake or a dropped connection is an ordinary end.
    if (ec && ec.category() == websocket::make_error_code(websocket::error::closed).category() &&
        ec != websocket::error::closed)
      close_error_ = ec.message();
    // The keep-alive gave up on a peer that stopped answering.
    if (ec == beast::error::timeout) close_error_ = "no answer to the keep-alive ping";
    clear_queue();
    if (open_ && h_.on_close) {
      try {
        h_.on_close(shared_from_this());
      } catch (const std::exception& e) {
        srv_.loop_error("websocket close handler", e.what());
      }
    }
    beast::error_code close_ec;
    beast::get_lowest_layer(ws_).socket().close(close_ec);
  }

  Server::Impl& srv_;
  websocket::stream<beast::tcp_stream> ws_;
  const WsHandlers& h_;
  Request req_;
  std::uint64_t id_;
  bool deflate_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;  // a frame of the queue's front is with the socket
  std::string close_error_;
  bool open_ = false;
  bool closing_ = false;
  bool finished_ = false;
};

// ================================================================ HTTP sessions

class HttpSession final : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server::Impl& srv, tcp::socket&& socket)
      : srv_(srv), stream_(std::move(socket)), stall_timer_(srv.ioc) {}

  void run() { do_read_header(true); }

 private:
  // ---------------------------------------------------------------- reading

  void do_read_header(bool first) {
    header_parser_.emplace();
    header_parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.max_header_bytes));
    header_parser_->body_limit(boost::none);
    string_parser_.reset();
    file_parser_.reset();
    req_ = Request{};
    route_ = nullptr;
    handler_failed_ = false;
    stream_.expires_after(first ? srv_.opts.read_timeout : srv_.opts.idle_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *header_parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return reject_and_close(431, "Request header too large");
    if (ec) return refuse_or_shutdown(ec);
    stream_.expires_after(srv_.opts.read_timeout);
    take_request_line_and_headers();
    if (const unsigned v = header_parser_->get().version(); v != 10 && v != 11)
      return reject_and_close(505, refusal_detail(505));
    // Chunked is the only transfer coding a request body may use here.
    if (auto te = req_.headers.get("Transfer-Encoding");
        te && !text::iequals(text::trim_blanks(*te), "chunked"))
      return reject_and_close(501, refusal_detail(501));

    // Before anything is routed, sockets included: a request for some other host, or from a
    // page of another site, is none of this Studio's business.
    if (!host_allowed()) return reject_and_close(421, misdirected_detail());
    const auto origin = req_.headers.get("Origin");
    if (judge_origin(origin, req_.headers.get("Host").value_or("")) == OriginVerdict::OtherSite)
      return refuse_cross_site();

    if (websocket::is_upgrade(header_parser_->get())) return upgrade_to_websocket();

    if (req_.method == "OPTIONS" && origin && req_.headers.has("Access-Control-Request-Method")) {
      return answer_preflight(std::string(*origin));
    }

    bool path_known = false;
    auto m = srv_.router.match(req_.method, req_.raw_path, &path_known);
    if (!m) {
      if (path_known) return answer_without_body(405, "Method Not Allowed");
      return answer_without_body(404, "Not Found");
    }
    route_ = m->route;
    req_.params = std::move(m->params);

    if (header_parser_->is_done()) return dispatch();

    auto length = header_parser_->content_length();
    if (length && *length > route_->options.max_body_bytes)
      return reject_and_close(413, "Request body too large");
    if (route_->options.body_to_file) {
      const auto declared = length ? std::optional<std::uint64_t>(*length) : std::nullopt;
      if (auto refusal = disk_refusal(declared)) return reject_and_close(507, *refusal);
    }
    if (!prepare_body_parser()) return reject_and_close(500, "Could not store the upload");
    if (auto expect = req_.headers.get("Expect");
        expect && text::iequals(*expect, "100-continue")) {
      return send_continue();
    }
    read_body_some();
  }

  // Method, target, headers and both addresses of the request whose header was just read.
  void take_request_line_and_headers() {
    auto& h = header_parser_->get();
    req_.method = std::string(h.method_string());
    req_.target = std::string(h.target());
    split_target(req_.target, req_);
    copy_headers(h, req_.headers);
    beast::error_code e2;
    auto remote = stream_.socket().remote_endpoint(e2);
    if (!e2) {
      req_.remote_address = remote.address().to_string();
      req_.remote_port = remote.port();
    }
    auto local = stream_.socket().local_endpoint(e2);
    if (!e2) {
      req_.local_address = local.address().to_string();
      req_.local_port = local.port();
    }
    keep_alive_ = h.keep_alive();
  }

  void upgrade_to_websocket() {
    auto m = srv_.router.match_websocket(req_.raw_path);
    if (!m) return reject_and_close(404, "Not Found");
    req_.params = std::move(m->params);
    const auto& deflating = srv_.opts.ws_deflate_routes;
    const bool deflate =
        std::find(deflating.begin(), deflating.end(), m->route->pattern) != deflating.end();
    auto ws = std::make_shared<WsSession>(srv_, stream_.release_socket(), m->route->handlers,
                                          std::move(req_), deflate);
    ws->run(header_parser_->release());
  }

  std::filesystem::path body_file_dir() const {
    return route_->options.body_file_dir.empty()
               ? std::filesystem::temp_directory_path()
               : std::filesystem::path(route_->options.body_file_dir);
  }

  // An upload whose declared length the body folder's volume cannot hold is refused before a
  // byte of it is read, instead of filling the disk and failing at the end.
  std::optional<std::string> disk_refusal(std::optional<std::uint64_t> length) const {
    if (!length) return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(body_file_dir(), ec);
    const auto space = std::filesystem::space(body_file_dir(), ec);
    if (ec || *length <= space.available) return std::nullopt;
    return "Not enough disk space for this upload: " + std::to_string(*length) + " bytes sent, " +
           std::to_string(space.available) + " bytes free";
  }

  // The body goes to a fresh file in the route's folder or into memory; false when the file
  // cannot be created.
  bool prepare_body_parser() {
    if (!route_->options.body_to_file) {
      string_parser_.emplace(std::move(*header_parser_));
      string_parser_->body_limit(route_->options.max_body_bytes);
      return true;
    }
    file_parser_.emplace(std::move(*header_parser_));
    file_parser_->body_limit(route_->options.max_body_bytes);
    const std::filesystem::path dir = body_file_dir();
    std::error_code fec;
    std::filesystem::create_directories(dir, fec);
    body_file_ = (dir / (".upload." + random_suffix() + ".part")).string();
    beast::error_code bec;
    file_parser_->get().body().open(body_file_.c_str(), beast::file_mode::write_new, bec);
    if (!bec) return true;
    body_file_.clear();
    return false;
  }

  void send_continue() {
    static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(cont),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->shutdown();
                        self->read_body_some();
                      });
  }

  // Reads the body piece by piece so the time-out applies to silence, not to a long upload.
  void read_body_some() {
    stream_.expires_after(srv_.opts.read_timeout);
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_body_some(ec);
    };
    if (file_parser_)
      bhttp::async_read_some(stream_, buffer_, *file_parser_, std::move(done));
    else
      bhttp::async_read_some(stream_, buffer_, *string_parser_, std::move(done));
  }

  void on_body_some(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return reject_and_close(413, "Request body too large");
    if (ec == beast::errc::no_space_on_device)
      return reject_and_close(507, "Not enough disk space for this upload");
    if (ec) return refuse_or_shutdown(ec);
    bool done = file_parser_ ? file_parser_->is_done() : string_parser_->is_done();
    if (!done) return read_body_some();
    if (file_parser_) {
      beast::error_code cec;
      file_parser_->get().body().close();
      req_.body_file = body_file_;
    } else {
      req_.body = std::move(string_parser_->get().body());
    }
    dispatch();
  }

  // ---------------------------------------------------------------- handling

  void dispatch() {
    stream_.expires_never();
    started_ = Clock::now();
    const auto& opts = route_->options;
    if (route_->async_handler) {
      auto self = shared_from_this();
      Responder responder([self](Response r) {
        asio::post(self->srv_.ioc,
                   [self, r = std::move(r)]() mutable { self->respond(std::move(r)); });
      });
      try {
        route_->async_handler(req_, responder);
      } catch (...) {
        responder(answer_for_exception(std::current_exception()));
      }
      return;
    }
    if (opts.exec == Exec::Loop) {
      respond(invoke());
      return;
    }
    asio::post(srv_.pool, [self = shared_from_this()] {
      Response r = self->invoke();
      prepare_answer(self->req_, r);
      asio::post(self->srv_.ioc,
                 [self, r = std::move(r)]() mutable { self->respond(std::move(r)); });
    });
  }

  Response invoke() {
    try {
      return route_->handler(req_);
    } catch (...) {
      return answer_for_exception(std::current_exception());
    }
  }

  Response answer_for_exception(std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const HttpError& e) {
      return Response::error(e.status(), e.detail());
    } catch (const RequestValidationError& e) {
      return Response::json(json{{"detail", e.errors()}}, 422);
    } catch (const core::Error& e) {
      return error_response(e);
    } catch (const std::filesystem::filesystem_error& e) {
      // A file-system failure that no service put into words: the operator is still told why.
      handler_failed_ = true;
      if (srv_.opts.on_handler_error) srv_.opts.on_handler_error(req_, e.what());
      return error_response(core::SaveError("the change", e.code()));
    } catch (const std::exception& e) {
      handler_failed_ = true;
      if (srv_.opts.on_handler_error) srv_.opts.on_handler_error(req_, e.what());
    } catch (...) {
      handler_failed_ = true;
      if (srv_.opts.on_handler_error) srv_.opts.on_handler_error(req_, "unknown error");
    }
    return Response::error(500, "Internal Server Error");
  }

  // A handler that raised has been reported as such; its 500 is not reported again.
  void report_done(int status) {
    if (!srv_.opts.on_request_done || handler_failed_) return;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    srv_.opts.on_request_done(req_, status, ms);
  }

  // Headsets send no Origin and the pages are same-origin, so no answer carries a cross-origin
  // allowance: the browser of a page of another site withholds whatever it asked for.
  void add_common_headers(Headers&) {}

  bool host_allowed() const {
    return !srv_.opts.host_allowed || srv_.opts.host_allowed(req_.headers.get("Host").value_or(""));
  }

  std::string misdirected_detail() const {
    const auto host = parse_host_header(req_.headers.get("Host").value_or(""));
    if (!host) return "Misdirected request: it names no host this Studio answers to";
    std::string name = host->name.substr(0, 100);
    return "Misdirected request: this Studio does not answer to the host name '" + name +
           "' (a name the venue gives it belongs in OLVANTA_ALLOWED_HOSTS)";
  }

  // A page of another site may neither read nor drive the Studio, nor pose as a headset.
  void refuse_cross_site() {
    if (websocket::is_upgrade(header_parser_->get()))
      return reject_and_close(403, "Cross-site request refused");
    answer_without_body(403, "Cross-site request refused");
  }

  void respond(Response r) {
    if (r.file) return send_file(std::move(r));
    if (!r.prepared) {
      // A small answer is prepared here at no cost; a large or kept one may need compressing,
      // which never runs on the loop.
      if (!r.kept && r.body.size() < GZIP_MIN_BYTES) {
        prepare_answer(req_, r);
      } else {
        asio::post(srv_.pool, [self = shared_from_this(), r = std::move(r)]() mutable {
          prepare_answer(self->req_, r);
          asio::post(self->srv_.ioc,
                     [self, r = std::move(r)]() mutable { self->respond(std::move(r)); });
        });
        return;
      }
    }
    report_done(r.status);
    send_plain(std::move(r));
  }

  // The answer goes out from its payload where it lies (a kept answer shared with a cache): the
  // loop hands the socket one step of at most WRITE_STEP_BYTES at a time, so a large answer to
  // one page interleaves with every headset's and page's other traffic.
  using PayloadBody = bhttp::span_body<const char>;
  struct Outgoing {
    bhttp::response<PayloadBody> res;
    std::optional<bhttp::response_serializer<PayloadBody>> serializer;
    std::shared_ptr<const std::string> payload;
  };
  static constexpr std::size_t WRITE_STEP_BYTES = 256u << 10;
  // A payload this large that nothing else holds is released on a worker: returning tens of
  // megabytes to the system is no work for the loop.
  static constexpr std::size_t RELEASE_OFF_LOOP_BYTES = 1u << 20;

  void send_plain(Response r) {
    add_common_headers(r.headers);
    auto out = std::make_shared<Outgoing>();
    auto& res = out->res;
    res.result(static_cast<unsigned>(r.status));
    res.version(11);
    for (const auto& [k, v] : r.headers.all()) res.insert(k, v);
    res.keep_alive(keep_alive_);
    out->payload = r.payload ? std::move(r.payload)
                             : std::make_shared<const std::string>(std::move(r.body));
    bool no_body = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    if (!no_body) {
      res.content_length(out->payload->size());
      if (req_.method != "HEAD")
        res.body() = PayloadBody::value_type(out->payload->data(), out->payload->size());
    }
    out->serializer.emplace(res);
    out->serializer->limit(WRITE_STEP_BYTES);
    bhttp::async_write(stream_, *out->serializer,
                       [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
                         self->release_payload(std::move(out->payload));
                         self->after_response(ec);
                       });
  }

  void release_payload(std::shared_ptr<const std::string> payload) {
    if (payload && payload.use_count() == 1 && payload->size() >= RELEASE_OFF_LOOP_BYTES)
      asio::post(srv_.pool, [p = std::move(payload)]() mutable { p.reset(); });
  }

  void after_response(beast::error_code ec) {
    remove_body_file();
    if (ec) return shutdown();
    if (!keep_alive_) return linger_then_close();
    do_read_header(false);
  }

  // Answers without reading the body; a pending body makes the connection unusable afterwards.
  void answer_without_body(int status, std::string_view detail) {
    if (!header_parser_->is_done()) keep_alive_ = false;
    started_ = Clock::now();
    Response r = Response::error(status, std::string(detail));
    report_done(status);
    send_plain(std::move(r));
  }

  // A badly framed request gets its 4xx/5xx and the connection closes; a peer that went away
  // gets nothing.
  void refuse_or_shutdown(const beast::error_code& ec) {
    if (const auto status = refusal_status(ec))
      return reject_and_close(*status, refusal_detail(*status));
    remove_body_file();
    shutdown();
  }

  void reject_and_close(int status, std::string_view detail) {
    keep_alive_ = false;
    remove_body_file();
    started_ = Clock::now();
    report_done(status);
    send_plain(Response::error(status, std::string(detail)));
  }

  void answer_preflight(std::string origin) {
    Response r = Response::empty(200);
    r.headers.set("Access-Control-Allow-Origin", origin);
    r.headers.set("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    if (auto asked = req_.headers.get("Access-Control-Request-Headers"))
      r.headers.set("Access-Control-Allow-Headers", std::string(*asked));
    r.headers.set("Access-Control-Max-Age", "600");
    r.headers.set("Vary", "Origin");
    if (!header_parser_->is_done()) keep_alive_ = false;
    send_plain(std::move(r));
  }

  // ---------------------------------------------------------------- files

  // The part of the file an answer carries: all of it (200) or one range (206).
  struct FileSlice {
    int status = 200;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
  };

  void send_file(Response r) {
    FileSource src = std::move(*r.file);
    int fd = ::open(src.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      report_done(404);
      return send_plain(Response::error(404, "File not found"));
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (src.expected_size && *src.expected_size != size) {
      ::close(fd);
      report_done(409);
      return send_plain(Response::error(409, "File changed on disk"));
    }
    file_fd_ = fd;
    file_src_ = std::move(src);

    Headers headers = std::move(r.headers);
    headers.set("Content-Type", file_src_.content_type);
    if (file_src_.etag) headers.set("ETag", *file_src_.etag);
    if (file_src_.accept_ranges) headers.set("Accept-Ranges", "bytes");
    std::optional<Response> refused;
    const FileSlice slice = choose_slice(size, headers, refused);
    if (refused) {
      close_file();
      report_done(416);
      return send_plain(std::move(*refused));
    }
    add_common_headers(headers);
    report_done(slice.status);
    start_file_answer(headers, slice);
  }

  // The range the answer carries: the one the route resolved, or the request's Range when an
  // If-Range (if any) names this file's strong entity tag.  `refused` is set to the 416 answer
  // of a range the file cannot satisfy.
  FileSlice choose_slice(std::uint64_t size, Headers& headers, std::optional<Response>& refused) {
    FileSlice slice{200, 0, size};
    auto set_range = [&](std::uint64_t lo, std::uint64_t hi) {
      slice = {206, lo, hi - lo + 1};
      headers.set("Content-Range", "bytes " + std::to_string(lo) + "-" + std::to_string(hi) + "/" +
                                       std::to_string(size));
    };
    if (file_src_.range_resolved) {
      if (!file_src_.range) return slice;
      const auto [lo, hi] = *file_src_.range;
      if (lo > hi || hi >= size) {
        refused = Response::empty(416);
        refused->headers = std::move(headers);
        refused->headers.set("Content-Range", "bytes */" + std::to_string(size));
        return slice;
      }
      set_range(lo, hi);
      return slice;
    }
    auto range = req_.headers.get("Range");
    if (!range || !file_src_.accept_ranges) return slice;
    if (auto if_range = req_.headers.get("If-Range")) {
      // Only a strong entity-tag match keeps the range; anything else sends the whole file.
      const auto tag = if_range_strong_tag(*if_range);
      if (!(file_src_.etag && tag && *tag == *file_src_.etag)) return slice;
    }
    auto outcome = resolve_range(*range, size);
    if (std::holds_alternative<Unsatisfiable>(outcome)) {
      refused = Response::error(416, "Requested range not satisfiable");
      refused->headers.set("Content-Range", "bytes */" + std::to_string(size));
      refused->headers.set("Accept-Ranges", "bytes");
    } else if (auto* br = std::get_if<ByteRange>(&outcome)) {
      set_range(br->first, br->last);
    }
    return slice;
  }

  // Writes the header, then pumps the slice (nothing for HEAD).
  void start_file_answer(const Headers& headers, const FileSlice& slice) {
    file_header_ = std::make_shared<bhttp::response<bhttp::empty_body>>();
    file_header_->result(static_cast<unsigned>(slice.status));
    file_header_->version(11);
    for (const auto& [k, v] : headers.all()) file_header_->insert(k, v);
    file_header_->keep_alive(keep_alive_);
    file_header_->content_length(slice.length);
    file_offset_ = static_cast<off_t>(slice.first);
    file_remaining_ = req_.method == "HEAD" ? 0 : slice.length;
    file_serializer_ =
        std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*file_header_);
    stream_.expires_after(std::chrono::seconds(60));
    bhttp::async_write_header(stream_, *file_serializer_,
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                if (ec) return self->file_done(ec);
                                self->pump_file();
                              });
  }

  // Sends the file with sendfile(2) on the non-blocking socket: no copy through user space.  The
  // call runs on the file I/O threads (it reads the file, which may block); its outcome comes back
  // to the loop, which owns the session.  While a step is out, nothing else touches the socket or
  // the file: the session reads no request until the answer is complete.
  void pump_file() {
    if (file_remaining_ == 0) return file_done({});
    auto& sock = stream_.socket();
    beast::error_code ec;
    if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
    const std::uint64_t want = std::min<std::uint64_t>(file_remaining_, file_src_.chunk_bytes);
    asio::post(srv_.file_io, [self = shared_from_this(), socket = sock.native_handle(),
                              file = file_fd_, offset = file_offset_, want]() mutable {
      const ssize_t n = ::sendfile(socket, file, &offset, static_cast<size_t>(want));
      const int error = n < 0 ? errno : 0;
      asio::post(self->srv_.ioc, [self, n, error, offset] { self->file_step_done(n, error, offset); });
    });
  }

  void file_step_done(ssize_t n, int error, off_t offset) {
    file_offset_ = offset;
    if (n > 0) {
      file_remaining_ -= static_cast<std::uint64_t>(n);
      if (file_src_.on_bytes_sent) file_src_.on_bytes_sent(static_cast<std::uint64_t>(n));
      if (file_remaining_ == 0) return file_done({});
      return pump_file();
    }
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
      auto& sock = stream_.socket();
      // A reader that takes nothing for a minute is dropped.
      stall_timer_.expires_after(std::chrono::seconds(60));
      stall_timer_.async_wait([self = shared_from_this()](beast::error_code tec) {
        if (tec) return;
        beast::error_code cec;
        self->stream_.socket().cancel(cec);
      });
      sock.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code wec) {
        self->stall_timer_.cancel();
        if (wec) return self->file_done(wec);
        self->pump_file();
      });
      return;
    }
    // The file shrank under us (n == 0) or the socket failed: the answer cannot be completed.
    file_done(beast::error_code(n == 0 ? EIO : error, beast::system_category()));
  }

  void file_done(beast::error_code ec) {
    close_file();
    file_serializer_.reset();
    file_header_.reset();
    if (ec) return shutdown();
    after_response({});
  }

  void close_file() {
    if (file_fd_ >= 0) ::close(file_fd_);
    file_fd_ = -1;
  }

  // ---------------------------------------------------------------- teardown

  void remove_body_file() {
    if (body_file_.empty()) return;
    if (file_parser_) file_parser_->get().body().close();
    std::error_code ec;
    std::filesystem::remove(body_file_, ec);
    body_file_.clear();
  }

  // A connection that ends after an answer stops sending first, then reads and drops what the peer
  // still sends (a request body that was refused unread) for a short while before it closes:
  // closing with unread bytes resets the connection, and the peer could lose the answer before
  // it has read it.
  void linger_then_close() {
    remove_body_file();
    close_file();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return shutdown();
    stall_timer_.expires_after(LINGER_TIME);
    stall_timer_.async_wait([self = shared_from_this()](beast::error_code tec) {
      if (tec) return;
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
    });
    drain_until_closed(0);
  }

  void drain_until_closed(std::uint64_t drained) {
    if (!linger_buffer_) linger_buffer_ = std::make_unique<std::array<char, 16384>>();
    stream_.socket().async_read_some(
        asio::buffer(*linger_buffer_),
        [self = shared_from_this(), drained](beast::error_code ec, std::size_t n) {
          if (ec || drained + n > MAX_LINGER_BYTES) {
            self->stall_timer_.cancel();
            beast::error_code ignored;
            self->stream_.socket().close(ignored);
            return;
          }
          self->drain_until_closed(drained + n);
        });
  }

  void shutdown() {
    remove_body_file();
    close_file();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

 public:
  ~HttpSession() {
    remove_body_file();
    close_file();
  }

 private:
  Server::Impl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> header_parser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> string_parser_;
  std::optional<bhttp::request_parser<bhttp::file_body>> file_parser_;
  std::string body_file_;
  Request req_;
  const Router::Route* route_ = nullptr;
  bool keep_alive_ = true;
  bool handler_failed_ = false;
  Clock::time_point started_;
  // file answers
  int file_fd_ = -1;
  FileSource file_src_;
  off_t file_offset_ = 0;
  std::uint64_t file_remaining_ = 0;
  std::shared_ptr<bhttp::response<bhttp::empty_body>> file_header_;
  std::shared_ptr<bhttp::response_serializer<bhttp::empty_body>> file_serializer_;
  asio::steady_timer stall_timer_;  // a stalled file send, or the linger before a close
  std::unique_ptr<std::array<char, 16384>> linger_buffer_;
  static constexpr auto LINGER_TIME = std::chrono::seconds(2);
  static constexpr std::uint64_t MAX_LINGER_BYTES = 16u << 20;
};

void Server::Impl::do_accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      loop_error("accept", ec.message());
    } else {
      set_cloexec(socket.native_handle());
      beast::error_code nd;
      socket.set_option(tcp::no_delay(true), nd);
      std::make_shared<HttpSession>(*this, std::move(socket))->run();
    }
    do_accept();
  });
}

// ================================================================ Server

Server::Server(Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() {
  impl_->ioc.stop();
  impl_->pool.join();
  impl_->file_io.join();
}

void Server::listen() {
  // sendfile(2) has no MSG_NOSIGNAL: a downloader that hangs up mid-file would end the whole
  // process with SIGPIPE.  Every write here checks its result, so the signal is ignored.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->router.freeze();
  auto address = asio::ip::make_address(impl_->opts.address);
  tcp::endpoint ep(address, impl_->opts.port);
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol());
  set_cloexec(acc.native_handle());
  acc.set_option(asio::socket_base::reuse_address(true));
  acc.bind(ep);
  acc.listen(asio::socket_base::max_listen_connections);
  impl_->bound_port = acc.local_endpoint().port();
  impl_->do_accept();
}

std::uint16_t Server::port() const {
  return impl_->bound_port;
}

void Server::run() {
  impl_->loop_thread = std::this_thread::get_id();
  for (;;) {
    try {
      impl_->ioc.run();
      break;
    } catch (const std::exception& e) {
      impl_->loop_error("event loop", e.what());
    }
  }
}

void Server::stop() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->ioc.stop();
  });
}

void Server::halt() {
  impl_->ioc.stop();
  impl_->pool.join();
  impl_->file_io.join();
}

Loop& Server::loop() {
  return *impl_;
}

}  // namespace olv::http
