// Validators, gzip and the shared payload of answers.  Everything here runs on worker threads:
// compressing a large answer takes far longer than the loop may be held.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "http/http.hpp"
#include "text/ascii.hpp"

namespace olv::http {

namespace {

// Large answers are compressed for speed: level 1 still shrinks the answers' JSON many times over.
constexpr std::size_t FAST_GZIP_ABOVE = 256u << 10;

// XORs each byte into h and then multiplies by the fixed constant, wrapping modulo 2^64; passing
// an earlier result as h continues the hash over more bytes.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Writes exactly 16 zero-padded lower-case hex digits, filling from the last digit: 255 gives
// fourteen zeros followed by "ff".
std::string hex64(std::uint64_t v) {
  static const char* digits = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = digits[v & 15];
  return s;
}

// Eight hex digits drawn once per process; the local static is initialised only once, even when
// several threads call first. Because every weak tag starts with it, a tag that a client kept from
// an earlier run never matches.
const std::string& process_tag() {
  static const std::string tag = [] {
    std::random_device rd;
    std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return hex64(v).substr(0, 8);
  }();
  return tag;
}

// The opaque part of an entity tag, without W/ and the quotes; empty when malformed.
std::string_view opaque_tag(std::string_view tag) {
  // W/"abc" and "abc" both give abc; abc without quotes, or a lone quote, gives empty, which
  // callers never count as a match.
  tag = text::trim_blanks(tag);
  if (tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/') tag.remove_prefix(2);
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return {};
  return tag.substr(1, tag.size() - 2);
}

bool is_json(const Response& r) {
  auto type = r.headers.get("Content-Type");
  // Only the media type before any ';' is compared, ignoring case, so "application/json;
  // charset=utf-8" counts.
  return type && text::iequals(text::trim_blanks(type->substr(0, type->find(';'))), "application/json");
}

// Appends field unless an entry, split on commas and compared ignoring case, already equals it:
// "Origin" becomes "Origin, Accept-Encoding", while "accept-encoding" is left as it is.
void add_vary(Headers& headers, std::string_view field) {
  auto vary = headers.get("Vary");
  if (!vary) return headers.set("Vary", std::string(field));
  for (std::size_t at = 0; at <= vary->size();) {
    const std::size_t comma = std::min(vary->find(',', at), vary->size());
    if (text::iequals(text::trim_blanks(vary->substr(at, comma - at)), field)) return;
    at = comma + 1;
  }
  std::string merged(*vary);
  merged += ", ";
  merged += field;
  headers.set("Vary", std::move(merged));
}

}  // namespace

// ---------------------------------------------------------------- KeptAnswer

KeptAnswer::KeptAnswer(std::string text, std::string etag, std::string content_type)
    : text_(std::move(text)), etag_(std::move(etag)), content_type_(std::move(content_type)) {}

const std::string& KeptAnswer::gzip() const {
  // std::call_once means the compression runs once even when several worker threads ask at the
  // same time; later calls return the same stored string, which lives as long as this object.
  std::call_once(gzip_once_, [this] { gzip_ = gzip_compress(text_); });
  return gzip_;
}

Response Response::kept_answer(std::shared_ptr<const KeptAnswer> answer) {
  Response r;
  r.headers.set("Content-Type", answer->content_type());
  if (!answer->etag().empty()) {
    r.headers.set("ETag", answer->etag());
    // no-cache is set only together with an ETag: the client revalidates each time with
    // If-None-Match, which prepare_answer can answer with 304.
    r.headers.set("Cache-Control", "no-cache");
  }
  r.kept = std::move(answer);
  return r;
}

Response Response::not_modified(const std::string& etag) {
  Response r;
  r.status = 304;
  r.headers.set("ETag", etag);
  r.headers.set("Cache-Control", "no-cache");
  // prepare_answer replaces this Vary with the original answer's Vary when there is one, then adds
  // Accept-Encoding back when the answer could have been compressed.
  r.headers.set("Vary", "Accept-Encoding");
  return r;
}

// ---------------------------------------------------------------- validators

std::string weak_etag(std::string_view tag) {
  // The result has the form W/"<eight process hex digits>-<tag>".
  std::string out = "W/\"";
  out += process_tag();
  out += '-';
  out += tag;
  out += '"';
  return out;
}

std::string weak_etag_of(std::string_view text) {
  // The tag is the 16-hex-digit hash of the text, so equal texts give equal tags within one
  // process.
  return weak_etag(hex64(fnv1a(text)));
}

// The comparison is weak: only the opaque parts are compared, so W/"x" in the header matches "x"
// and the other way round; "*" matches any tag.
bool if_none_match(const Request& request, std::string_view etag) {
  auto header = request.headers.get("If-None-Match");
  if (!header) return false;
  const std::string_view want = opaque_tag(etag);
  std::string_view list = *header;
  while (!list.empty()) {
    // Entity tags may hold commas only inside their quotes.
    std::size_t end = 0;
    bool quoted = false;
    while (end < list.size() && (quoted || list[end] != ',')) {
      if (list[end] == '"') quoted = !quoted;
      ++end;
    }
    const std::string_view item = text::trim_blanks(list.substr(0, end));
    if (item == "*") return true;
    const std::string_view tag = opaque_tag(item);
    if (!tag.empty() && tag == want) return true;
    // Skips the comma; for the last item, min limits the removal to what is left, which empties
    // the list and ends the loop.
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return false;
}

// A later entry for the same coding overrides an earlier one, and an explicit gzip or x-gzip entry
// wins over "*": "br, *;q=0.5" gives true, "gzip;q=0, *" gives false.
bool accepts_gzip(const Request& request) {
  auto header = request.headers.get("Accept-Encoding");
  if (!header) return false;
  std::optional<bool> gzip, any;
  std::string_view list = *header;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view coding = text::trim_blanks(item.substr(0, semi));
    bool allowed = true;
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      const std::size_t q = params.find_first_of("qQ");
      if (q != std::string_view::npos) {
        std::string_view value = text::trim_blanks(params.substr(q + 1));
        if (!value.empty() && value.front() == '=') {
          value = text::trim_blanks(value.substr(1));
          // Only q above 0 allows the coding; strtod returns 0 when it reads no number, so an
          // unreadable q refuses the coding.
          allowed = std::strtod(std::string(value).c_str(), nullptr) > 0;
        }
      }
    }
    if (text::iequals(coding, "gzip") || text::iequals(coding, "x-gzip"))
      gzip = allowed;
    else if (coding == "*")
      any = allowed;
  }
  return gzip ? *gzip : any.value_or(false);
}

std::string gzip_compress(std::string_view bytes) {
  z_stream zs{};
  const int level = bytes.size() > FAST_GZIP_ABOVE ? Z_BEST_SPEED : Z_DEFAULT_COMPRESSION;
  // 15 + 16: a gzip wrapper rather than zlib's own.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: deflateInit2 failed");
  std::string out;
  // deflateBound gives an upper bound, so one deflate call with Z_FINISH can finish the stream;
  // any result other than Z_STREAM_END is a failure, and the output is then cut to the bytes
  // actually written.
  out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  out.resize(written);
  out.shrink_to_fit();
  return out;
}

// ---------------------------------------------------------------- prepare_answer

void prepare_answer(const Request& request, Response& r) {
  // Runs at most once per answer; file answers are never touched.
  if (r.prepared || r.file) return;
  r.prepared = true;
  const bool readable = request.method == "GET" || request.method == "HEAD";
  if (r.status == 200 && readable) {
    // Only the weak tags given here from kept versions are judged here; a route that sets a strong
    // tag of its own (the page assets) answers its conditional requests itself, exactly.
    if (auto etag = r.headers.get("ETag");
        etag && etag->starts_with("W/") && if_none_match(request, *etag)) {
      // The 304 replaces the whole answer and keeps the original ETag; an empty shared payload
      // stands in for the body.
      Response unchanged = Response::not_modified(std::string(*etag));
      if (auto vary = r.headers.get("Vary")) unchanged.headers.set("Vary", std::string(*vary));
      if (r.kept || r.body.size() >= GZIP_MIN_BYTES) add_vary(unchanged.headers, "Accept-Encoding");
      r = std::move(unchanged);
      r.prepared = true;
      r.payload = std::make_shared<const std::string>();
      return;
    }
  }
  const std::size_t size = r.kept ? r.kept->text().size() : r.body.size();
  // 1xx, 204 and 304 answers carry no body, so they are never compressed.
  const bool has_body = r.status != 204 && r.status != 304 && r.status >= 200;
  if (has_body && size >= GZIP_MIN_BYTES && is_json(r) && !r.headers.has("Content-Encoding")) {
    // Vary is added even when this client refuses gzip, because the answer at this URL depends on
    // Accept-Encoding.
    add_vary(r.headers, "Accept-Encoding");
    if (accepts_gzip(request)) {
      r.headers.set("Content-Encoding", "gzip");
      if (r.kept) {
        // Shares the kept answer's own gzip form: no copy, and made only once per answer.
        r.payload = std::shared_ptr<const std::string>(r.kept, &r.kept->gzip());
      } else {
        r.payload = std::make_shared<const std::string>(gzip_compress(r.body));
        // The uncompressed body is dropped once its gzip copy exists.
        r.body.clear();
      }
      return;
    }
  }
  // The aliasing shared_ptr points at the kept text but owns the KeptAnswer, which keeps it alive
  // for as long as the payload is in use.
  if (r.kept)
    r.payload = std::shared_ptr<const std::string>(r.kept, &r.kept->text());
  else
    r.payload = std::make_shared<const std::string>(std::move(r.body));
}

}  // namespace olv::http
