// Records, router and helpers of the HTTP layer (no Beast here).
#include "http/http.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <mutex>

#include "text/ascii.hpp"
#include "text/json_input.hpp"
#include "text/percent.hpp"

namespace olv::http {

// ---------------------------------------------------------------- helpers

// ---------------------------------------------------------------- Headers

std::optional<std::string_view> Headers::get(std::string_view name) const {
  // A linear scan where the first case-insensitive match wins, so after add() has stored
  // duplicates this returns the earliest of them.
  for (const auto& [k, v] : items_)
    if (text::iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

void Headers::set(std::string name, std::string value) {
  // Every earlier value under this name, in any letter case, is dropped first. The new pair then
  // goes to the end of the list rather than taking the old position.
  remove(name);
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  // Keeps any existing values, so a repeated header such as Set-Cookie stays as several separate
  // pairs.
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  // Drops every pair whose name matches case-insensitively; with no match the list is unchanged.
  std::erase_if(items_, [&](const auto& kv) { return text::iequals(kv.first, name); });
}

// ---------------------------------------------------------------- Request

const std::string& Request::param(std::string_view name) const {
  // The map's std::less<> comparator lets find take the string_view without building a
  // std::string.
  auto it = params.find(name);
  if (it == params.end()) throw std::out_of_range("no path parameter " + std::string(name));
  return it->second;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  // Names compare case-sensitively, and the first occurrence wins: for ?a=1&a=2, query_param("a")
  // gives "1".
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

// ---------------------------------------------------------------- Response

std::string to_wire_json(const json& value) {
  // Indent -1 gives compact text, and ensure_ascii false keeps non-ASCII as UTF-8. The replace
  // handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Response Response::json(const http::json& body, int status) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.body = to_wire_json(body);
  return r;
}

Response Response::text(std::string body, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// No body and no Content-Type header; the default status is 204.
Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::file_stream(FileSource source) {
  Response r;
  r.status = 200;
  r.file = std::move(source);
  return r;
}

Response Response::error(int status, const http::json& detail) {
  // For example, error(404, "not found") gives the body {"detail":"not found"} with status 404.
  return Response::json(http::json{{"detail", detail}}, status);
}

// what() is the bare text when detail is a string, otherwise its compact JSON, for example
// {"field":"x"}.
HttpError::HttpError(int status, json detail)
    : std::runtime_error(detail.is_string() ? detail.get<std::string>() : to_wire_json(detail)),
      status_(status),
      detail_(std::move(detail)) {}

RequestValidationError::RequestValidationError(json errors)
    : std::runtime_error("request validation failed"), errors_(std::move(errors)) {}

// ---------------------------------------------------------------- Responder

struct Responder::State {
  Sink sink;
  // Lives in the shared State, so every copy of a Responder sees the same flag.
  std::atomic<bool> used{false};
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void Responder::operator()(Response response) const {
  // exchange returns the previous value atomically, so only the first call from any copy or thread
  // reaches the sink; later calls return silently.
  if (state_->used.exchange(true)) return;
  state_->sink(std::move(response));
}

// ---------------------------------------------------------------- request models

namespace {

// One entry of the 422 list, with loc given as a path such as ["body","name"].
json error_entry(json loc, std::string msg, std::string type) {
  return json{{"loc", std::move(loc)}, {"msg", std::move(msg)}, {"type", std::move(type)}};
}

// The messages and type names follow the widespread Python validation conventions that the
// pages and tools already understand.
std::optional<json> check_type(const json& value, FieldType type, const json& loc) {
  switch (type) {
    case FieldType::String:
      if (!value.is_string()) return error_entry(loc, "str type expected", "type_error.str");
      break;
    case FieldType::Integer:
      if (!value.is_number_integer() || value.is_boolean())
        return error_entry(loc, "value is not a valid integer", "type_error.integer");
      // Read as a signed 64-bit number everywhere: a larger one must not wrap.
      if (value.is_number_unsigned() &&
          value.get<std::uint64_t>() >
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return error_entry(loc, "ensure this value is less than or equal to 9223372036854775807",
                           "value_error.number.not_le");
      break;
    case FieldType::Number:
      // Integers pass as well, since the check accepts any JSON number.
      if (!value.is_number())
        return error_entry(loc, "value is not a valid float", "type_error.float");
      break;
    case FieldType::Boolean:
      if (!value.is_boolean())
        return error_entry(loc, "value could not be parsed to a boolean", "type_error.bool");
      break;
    case FieldType::Object:
      if (!value.is_object())
        return error_entry(loc, "value is not a valid dict", "type_error.dict");
      break;
    case FieldType::Array:
      if (!value.is_array())
        return error_entry(loc, "value is not a valid list", "type_error.list");
      break;
    // Any accepts every non-null value. Null is handled by the caller before this check runs.
    case FieldType::Any:
      break;
  }
  return std::nullopt;
}

}  // namespace

json validate_model_value(const json& value, const Model& model) {
  // A body that is not an object gives a single error located at ["body"]; no field is checked.
  if (!value.is_object()) {
    throw RequestValidationError(json::array(
        {error_entry(json::array({"body"}), "value is not a valid dict", "type_error.dict")}));
  }
  json errors = json::array();
  // A copy of the whole object, so members outside the model stay in the result and defaults are
  // written into it.
  json out = value;
  for (const auto& field : model) {
    json loc = json::array({"body", field.name});
    auto it = value.find(field.name);
    if (it == value.end()) {
      if (field.required)
        errors.push_back(error_entry(loc, "field required", "value_error.missing"));
      else
        out[field.name] = field.default_value;
      continue;
    }
    if (it->is_null()) {
      // A nullable field keeps its null, and its type is not checked, even when it is required.
      if (field.nullable) continue;
      if (field.required)
        errors.push_back(
            error_entry(loc, "none is not an allowed value", "type_error.none.not_allowed"));
      else
        out[field.name] = field.default_value;  // null for an optional field means absent
      continue;
    }
    // Type errors are collected rather than thrown, so one answer lists every mismatched field.
    if (auto err = check_type(*it, field.type, loc)) errors.push_back(std::move(*err));
  }
  if (!errors.empty()) throw RequestValidationError(std::move(errors));
  return out;
}

json validate_model(const Request& request, const Model& model) {
  json value;
  try {
    // Only json::parse_error is caught here. Any other exception from the parser reaches the
    // caller unchanged.
    value = text::parse_json_input(request.body);
  } catch (const json::parse_error& e) {
    // loc becomes ["body", byte], where byte is the parser's position of the failure.
    throw RequestValidationError(json::array(
        {error_entry(json::array({"body", static_cast<std::int64_t>(e.byte)}),
                     std::string("Invalid JSON: ") + e.what(), "value_error.jsondecode")}));
  }
  return validate_model_value(value, model);
}

// ---------------------------------------------------------------- Router

namespace {

// A leading slash is skipped, and every path yields at least one segment. For example, "/a/b"
// gives ["a","b"], "/a/" gives ["a",""], and "/" or "" gives [""].
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Matches pattern segments against raw (still percent-encoded) path segments, so an encoded
// slash inside a parameter never creates a new segment.
bool match_segments(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
                    std::map<std::string, std::string, std::less<>>& params) {
  // The same Match is reused across routes, so values left by a route that failed partway must not
  // leak into the next one.
  params.clear();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::string& seg = pattern[i];
    // The size check makes "{}" an ordinary literal segment.
    bool is_param = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
    // The capture name drops "{" and ":path}": "{file:path}" has 11 characters, and substr(1, 4)
    // gives "file". Each remaining segment is decoded and joined with '/', and the match succeeds
    // here whatever pattern segments follow.
    if (is_param && seg.ends_with(":path}")) {
      if (i >= path.size()) return false;
      std::string rest;
      for (std::size_t k = i; k < path.size(); ++k) {
        if (k > i) rest.push_back('/');
        rest += text::percent_decode(path[k]);
      }
      // A single empty remaining segment, as in "/files/", does not match. "/files//" gives "/"
      // and does match.
      if (rest.empty()) return false;
      params[seg.substr(1, seg.size() - 7)] = std::move(rest);
      return true;
    }
    if (i >= path.size()) return false;
    if (is_param) {
      // An empty segment never fills a one-segment parameter.
      if (path[i].empty()) return false;
      params[seg.substr(1, seg.size() - 2)] = text::percent_decode(path[i]);
    } else if (seg != text::percent_decode(path[i])) {
      return false;
    }
  }
  // Equal counts are required, so a path with extra segments does not match.
  return pattern.size() == path.size();
}

}  // namespace

void Router::check_open() const {
  if (frozen_) throw std::logic_error("routes are added before the server listens");
}

void Router::add(std::string method, std::string pattern, Handler handler, RouteOptions options) {
  check_open();
  Route r;
  r.method = std::move(method);
  r.segments = split_path(pattern);
  r.pattern = std::move(pattern);
  r.handler = std::move(handler);
  r.options = std::move(options);
  routes_.push_back(std::move(r));
}

void Router::add_async(std::string method, std::string pattern, AsyncHandler handler,
                       RouteOptions options) {
  check_open();
  Route r;
  r.method = std::move(method);
  r.segments = split_path(pattern);
  r.pattern = std::move(pattern);
  r.async_handler = std::move(handler);
  // Async routes always run on the loop, whatever exec the caller passed.
  options.exec = Exec::Loop;
  r.options = std::move(options);
  routes_.push_back(std::move(r));
}

void Router::websocket(std::string pattern, WsHandlers handlers) {
  check_open();
  WsRoute r;
  r.segments = split_path(pattern);
  r.pattern = std::move(pattern);
  r.handlers = std::move(handlers);
  ws_routes_.push_back(std::move(r));
}

std::optional<Router::Match<Router::Route>> Router::match(std::string_view method,
                                                          std::string_view raw_path,
                                                          bool* path_known) const {
  // Routes are tried in registration order; the first one matching both path and method wins. Of a
  // GET and a HEAD route on the same pattern, whichever was registered first answers HEAD.
  auto segs = split_path(raw_path);
  if (path_known) *path_known = false;
  Match<Route> m;
  for (const auto& r : routes_) {
    if (!match_segments(r.segments, segs, m.params)) continue;
    if (r.method == method || (method == "HEAD" && r.method == "GET")) {
      m.route = &r;
      return m;
    }
    // This is set by an earlier route with the same path and another method. It can therefore
    // already be true when a later route matches and is returned.
    if (path_known) *path_known = true;
  }
  return std::nullopt;
}

std::optional<Router::Match<Router::WsRoute>> Router::match_websocket(
    std::string_view raw_path) const {
  auto segs = split_path(raw_path);
  Match<WsRoute> m;
  for (const auto& r : ws_routes_) {
    // There is no method to compare, so the first registered WebSocket route whose pattern matches
    // is taken.
    if (match_segments(r.segments, segs, m.params)) {
      m.route = &r;
      return m;
    }
  }
  return std::nullopt;
}

}  // namespace olv::http
