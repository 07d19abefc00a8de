// The Studio's thin HTTP/WebSocket layer: request and response records, the router, request
// models, the event-loop handle and WebSocket connections.  This header is light on purpose: it
// carries no Beast or Asio includes, so every subsystem can register routes cheaply.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace olv::http {

using json = nlohmann::json;

// Case-insensitive header list that keeps order and duplicates.
class Headers {
 public:
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  void set(std::string name, std::string value);  // replaces every earlier value
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string method;    // upper case, as sent
  std::string target;    // raw request target
  std::string path;      // percent-decoded path, without the query
  std::string raw_path;  // path as sent, without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::map<std::string, std::string, std::less<>> params;  // path parameters, decoded
  Headers headers;
  std::string body;       // the body, unless the route streams it to a file
  std::string body_file;  // with RouteOptions::body_to_file: the temporary file holding the body
  std::string remote_address;
  std::uint16_t remote_port = 0;
  std::string local_address;
  std::uint16_t local_port = 0;

  // Path parameter by name; throws std::out_of_range when the route has no such parameter.
  const std::string& param(std::string_view name) const;
  std::optional<std::string> query_param(std::string_view name) const;
  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
};

// A file answered in pieces, never held in memory.  The server handles HEAD, Range, If-Range,
// 206 and 416 for it and sends with a zero-copy path where the platform has one.
struct FileSource {
  std::string path;
  std::string content_type = "application/octet-stream";
  std::optional<std::string> etag;             // quoted entity tag, used for If-Range
  std::optional<std::uint64_t> expected_size;  // when set, a file of another size answers 409
  bool accept_ranges = true;
  std::uint64_t chunk_bytes = 4u << 20;  // largest piece sent in one step
  // Called on the loop after each piece has been handed to the socket.
  std::function<void(std::uint64_t bytes)> on_bytes_sent;
  // Set by a route that evaluates Range and If-Range itself: the server then ignores both
  // headers and answers 206 with the inclusive byte range when `range` holds one, else 200 with
  // the whole file.  A range past the end of the file as opened answers 416.
  bool range_resolved = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
};

// An answer's text kept by a cache between reads and shared by every read that answers it.  Its
// gzip form is made on first demand (on a worker, never on the loop) and kept beside it, so
// repeated reads by pages that accept gzip cost nothing more.
class KeptAnswer {
 public:
  explicit KeptAnswer(std::string text, std::string etag = {},
                      std::string content_type = "application/json");
  KeptAnswer(const KeptAnswer&) = delete;
  KeptAnswer& operator=(const KeptAnswer&) = delete;
  const std::string& text() const { return text_; }
  const std::string& etag() const { return etag_; }
  const std::string& content_type() const { return content_type_; }
  // The gzip member of the text: made once, by the first caller, the same text afterwards.
  const std::string& gzip() const;

 private:
  std::string text_;
  std::string etag_;
  std::string content_type_;
  mutable std::once_flag gzip_once_;
  mutable std::string gzip_;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<FileSource> file;
  // A kept answer, sent from where it is (its text or, for a client that accepts it, its gzip
  // form) instead of `body`.
  std::shared_ptr<const KeptAnswer> kept;
  // The bytes that go out, set by prepare_answer (from `body` or `kept`); never copied on the loop.
  std::shared_ptr<const std::string> payload;
  bool prepared = false;

  // 200 with the kept answer's text, its content type, its ETag and revalidation asked for.
  static Response kept_answer(std::shared_ptr<const KeptAnswer> answer);
  // 304 for a client whose If-None-Match names the current entity tag.
  static Response not_modified(const std::string& etag);

  static Response json(const http::json& body, int status = 200);
  static Response text(std::string body, std::string content_type = "text/plain; charset=utf-8",
                       int status = 200);
  static Response empty(int status = 204);
  static Response file_stream(FileSource source);
  // {"detail": detail}
  static Response error(int status, const http::json& detail);
};

// Compact JSON text of a value, as answered on the wire (invalid UTF-8 replaced, never thrown).
std::string to_wire_json(const json& value);

// ---- validators and compression

// JSON answers at least this long are compressed for clients that accept gzip.
constexpr std::size_t GZIP_MIN_BYTES = 1024;
// A weak entity tag (W/"...") made of the tag text and a number that identifies this process, so
// that a tag from an earlier run of the Studio never matches an answer of this one.
std::string weak_etag(std::string_view tag);
// A weak entity tag from a 64-bit digest of a text (for answers built afresh on every read).
std::string weak_etag_of(std::string_view text);
// True when the request's If-None-Match names this entity tag (weak comparison) or is "*".
bool if_none_match(const Request& request, std::string_view etag);
// True when the request's Accept-Encoding accepts gzip (not with q=0).
bool accepts_gzip(const Request& request);
// A gzip member of the bytes; level 1 for large texts, where speed matters more than the last
// few percent.
std::string gzip_compress(std::string_view bytes);
// Turns a handler's answer into what goes out: 304 for a GET or HEAD whose If-None-Match names
// the answer's ETag; gzip for a JSON answer of at least GZIP_MIN_BYTES when the client accepts it
// (with Vary: Accept-Encoding on every such answer); the payload set as one shared text.  Runs off
// the loop: it may compress tens of megabytes.
void prepare_answer(const Request& request, Response& response);

// Thrown by route adapters to answer with {"detail": detail}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, json detail);
  int status() const { return status_; }
  const json& detail() const { return detail_; }

 private:
  int status_;
  json detail_;
};

// A request body that does not match its model: answered 422 with a list of
// {"loc": [...], "msg": "...", "type": "..."} objects.
class RequestValidationError : public std::runtime_error {
 public:
  explicit RequestValidationError(json errors);
  const json& errors() const { return errors_; }

 private:
  json errors_;
};

// ---- request models

enum class FieldType { String, Integer, Number, Boolean, Object, Array, Any };

struct Field {
  std::string name;
  FieldType type = FieldType::Any;
  bool required = true;
  bool nullable = false;
  json default_value = nullptr;  // used when the field is optional and absent
};
using Model = std::vector<Field>;

// Parses the body as JSON and checks it against the model.  Returns the object with every model
// field present (defaults filled in); members outside the model are kept as sent.  Throws
// RequestValidationError listing every mismatch.
json validate_model(const Request& request, const Model& model);
// The same check on an already parsed value (loc starts with "body").
json validate_model_value(const json& value, const Model& model);

// ---- the event loop, as seen from outside the HTTP layer

class Timer {
 public:
  virtual ~Timer() = default;
  virtual void cancel() = 0;
};

class Loop {
 public:
  virtual ~Loop() = default;
  // Runs fn on the loop thread; callable from any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Runs fn on the loop thread after the delay, unless the returned timer was cancelled first.
  virtual std::shared_ptr<Timer> call_later(std::chrono::nanoseconds delay,
                                            std::function<void()> fn) = 0;
  virtual bool in_loop_thread() const = 0;
  // Runs fn on a worker thread (blocking work that must stay off the loop); callable from any
  // thread.  Without workers it runs on the loop.
  virtual void post_work(std::function<void()> fn) { post(std::move(fn)); }
};

// Answers a request later, from any thread; only the first call counts.
class Responder {
 public:
  using Sink = std::function<void(Response)>;
  explicit Responder(Sink sink);
  void operator()(Response response) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- routes

enum class Exec { Loop, Worker };

struct RouteOptions {
  Exec exec = Exec::Worker;
  std::size_t max_body_bytes = 1u << 20;
  // Stream the body into a temporary file in body_file_dir (removed after the answer).
  bool body_to_file = false;
  std::string body_file_dir;
};

using Handler = std::function<Response(Request&)>;
using AsyncHandler = std::function<void(Request&, Responder)>;

// ---- WebSocket

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Queues one text frame; never blocks.  A connection whose queue is full is closed.
  virtual void send(std::shared_ptr<const std::string> text) = 0;
  void send_text(std::string text) { send(std::make_shared<const std::string>(std::move(text))); }
  virtual void close() = 0;
  virtual std::uint64_t id() const = 0;
  virtual const Request& request() const = 0;  // the upgrade request (path params included)
  // Why the connection ended when a protocol fault ended it (a frame over the size limit, a
  // malformed frame); empty after a close handshake or a dropped connection.  Read in on_close.
  virtual const std::string& close_error() const = 0;
};
using WsPtr = std::shared_ptr<WsConnection>;

struct WsHandlers {
  std::function<void(const WsPtr&)> on_open;
  std::function<void(const WsPtr&, std::string&& text)> on_message;
  std::function<void(const WsPtr&)> on_close;
  std::size_t max_frame_bytes = 1u << 20;
  std::size_t max_queued_frames = 4096;
  // A peer whose unsent frames hold more than this is closed, like one over the frame count.
  std::size_t max_queued_bytes = 16u << 20;
  // Called instead of on_message for a binary frame, when set.
  std::function<void(const WsPtr&)> on_binary;
};

class Router {
 public:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;
    AsyncHandler async_handler;
    RouteOptions options;
  };
  struct WsRoute {
    std::string pattern;
    std::vector<std::string> segments;
    WsHandlers handlers;
  };
  template <class R>
  struct Match {
    const R* route = nullptr;
    std::map<std::string, std::string, std::less<>> params;
  };

  // Patterns are paths whose segments may be "{name}" (one segment) or, last, "{name:path}"
  // (the rest of the path).  A GET route also answers HEAD.
  void add(std::string method, std::string pattern, Handler handler, RouteOptions options = {});
  void add_async(std::string method, std::string pattern, AsyncHandler handler,
                 RouteOptions options = {});
  void get(std::string pattern, Handler h, RouteOptions o = {}) {
    add("GET", std::move(pattern), std::move(h), o);
  }
  void post(std::string pattern, Handler h, RouteOptions o = {}) {
    add("POST", std::move(pattern), std::move(h), o);
  }
  void put(std::string pattern, Handler h, RouteOptions o = {}) {
    add("PUT", std::move(pattern), std::move(h), o);
  }
  void del(std::string pattern, Handler h, RouteOptions o = {}) {
    add("DELETE", std::move(pattern), std::move(h), o);
  }
  void websocket(std::string pattern, WsHandlers handlers);

  // The route for a method and raw (still percent-encoded) path; parameters come out decoded.
  // `path_known` tells whether the path matched a route of another method.
  std::optional<Match<Route>> match(std::string_view method, std::string_view path,
                                    bool* path_known = nullptr) const;
  std::optional<Match<WsRoute>> match_websocket(std::string_view path) const;

  // After this, adding a route throws std::logic_error; the server freezes its router when it
  // starts listening, so the routes a request can meet never change under it.
  void freeze() { frozen_ = true; }
  bool frozen() const { return frozen_; }
  // In registration order.
  const std::vector<Route>& routes() const { return routes_; }
  const std::vector<WsRoute>& websocket_routes() const { return ws_routes_; }

 private:
  void check_open() const;

  std::vector<Route> routes_;
  std::vector<WsRoute> ws_routes_;
  bool frozen_ = false;
};

}  // namespace olv::http
