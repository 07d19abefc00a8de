#include "http/multipart.hpp"

#include <algorithm>
#include <fstream>

#include "http/http.hpp"
#include "text/ascii.hpp"
#include "text/percent.hpp"

namespace olv::http {

namespace {

constexpr std::size_t READ_CHUNK = 1u << 20;
constexpr std::size_t MAX_PART_HEADER_BYTES = 16u << 10;
constexpr std::size_t MAX_BOUNDARY_LENGTH = 200;

// Splits "a; b=\"x;y\"; c" on the semicolons outside quoted strings.
std::vector<std::string_view> split_params(std::string_view value) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted && c == '\\' && i + 1 < value.size()) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(text::trim_blanks(value.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.push_back(text::trim_blanks(value.substr(start)));
  return out;
}

// A parameter value without its quotes.  Only \" and \\ are escapes: browsers send Windows
// paths with bare backslashes inside the quotes.
std::string unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\')) ++i;
    out.push_back(v[i]);
  }
  return out;
}

// RFC 5987 extended value: charset'language'percent-encoded.
std::optional<std::string> decode_ext_value(std::string_view v) {
  const auto first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view charset = v.substr(0, first);
  if (!text::iequals(charset, "utf-8") && !text::iequals(charset, "us-ascii") &&
      !text::iequals(charset, "iso-8859-1"))
    return std::nullopt;
  return text::percent_decode(v.substr(second + 1));
}

class BodyReader {
 public:
  explicit BodyReader(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    if (!in_) throw std::runtime_error("could not open the request body");
    in_.seekg(0, std::ios::end);
    size_ = static_cast<std::uint64_t>(in_.tellg());
    in_.seekg(0);
  }
  std::uint64_t size() const { return size_; }

  // Up to `count` bytes from `offset` (fewer at the end of the file).
  std::string read(std::uint64_t offset, std::size_t count) {
    if (offset >= size_) return {};
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
    std::string out(count, '\0');
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(out.data(), static_cast<std::streamsize>(count));
    if (in_.gcount() != static_cast<std::streamsize>(count))
      throw std::runtime_error("could not read the request body");
    return out;
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto params = split_params(content_type);
  if (params.empty() || !text::iequals(params[0], "multipart/form-data")) return std::nullopt;
  for (std::size_t i = 1; i < params.size(); ++i) {
    const auto eq = params[i].find('=');
    if (eq == std::string_view::npos) continue;
    if (!text::iequals(text::trim_blanks(params[i].substr(0, eq)), "boundary")) continue;
    std::string boundary = unquote(text::trim_blanks(params[i].substr(eq + 1)));
    if (boundary.empty() || boundary.size() > MAX_BOUNDARY_LENGTH) return std::nullopt;
    if (boundary.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    return boundary;
  }
  return std::nullopt;
}

namespace {

// Every delimiter is CRLF "--" boundary; the first may start the body without the CRLF, so the
// search runs over the body as if a CRLF preceded it.  Positions are offsets in the body of the
// delimiter's CRLF (the first one may be -2).
std::vector<std::int64_t> find_delimiters(BodyReader& body, const std::string& pattern,
                                          std::size_t max_parts) {
  std::vector<std::int64_t> delimiters;
  std::string window = "\r\n";
  std::int64_t window_start = -2;  // body offset of window[0]
  std::uint64_t next_read = 0;
  while (true) {
    std::size_t found = window.find(pattern);
    while (found != std::string::npos) {
      delimiters.push_back(window_start + static_cast<std::int64_t>(found));
      if (delimiters.size() > max_parts + 1) throw MultipartError("too many parts");
      found = window.find(pattern, found + pattern.size());
    }
    if (next_read >= body.size()) break;
    // Keep the tail that could begin a delimiter split across two reads; a match that ended
    // inside the tail has already been counted and cannot match again from its own middle.
    const std::size_t keep = std::min(window.size(), pattern.size() - 1);
    window_start += static_cast<std::int64_t>(window.size() - keep);
    window.erase(0, window.size() - keep);
    std::string chunk = body.read(next_read, READ_CHUNK);
    next_read += chunk.size();
    window += chunk;
  }
  if (delimiters.empty()) throw MultipartError("no multipart delimiter");
  return delimiters;
}

// The name, file name and content type from a part's header block.
void read_part_headers(std::string_view headers, MultipartPart& part) {
  while (!headers.empty()) {
    const auto eol = headers.find("\r\n");
    std::string_view header_line = headers.substr(0, eol);
    headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
    const auto colon = header_line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = text::trim_blanks(header_line.substr(0, colon));
    const auto value = text::trim_blanks(header_line.substr(colon + 1));
    if (text::iequals(name, "Content-Type")) {
      part.content_type = std::string(value);
    } else if (text::iequals(name, "Content-Disposition")) {
      std::optional<std::string> plain, extended;
      for (auto param : split_params(value)) {
        const auto eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        const auto key = text::trim_blanks(param.substr(0, eq));
        const auto val = text::trim_blanks(param.substr(eq + 1));
        if (text::iequals(key, "name")) part.name = unquote(val);
        if (text::iequals(key, "filename")) plain = unquote(val);
        if (text::iequals(key, "filename*")) extended = decode_ext_value(unquote(val));
      }
      part.filename = extended ? extended : plain;
    }
  }
}

// The part between the delimiter line that ends at `pos` and the next delimiter.
MultipartPart read_part(BodyReader& body, std::uint64_t pos, std::uint64_t content_end) {
  // Transport padding, then the CRLF that ends the delimiter line.
  std::string line = body.read(pos, 256);
  std::size_t skip = 0;
  while (skip < line.size() && (line[skip] == ' ' || line[skip] == '\t')) ++skip;
  if (line.compare(skip, 2, "\r\n") != 0) throw MultipartError("malformed delimiter line");
  pos += skip + 2;

  if (pos > content_end) throw MultipartError("malformed part");
  const std::size_t header_room = static_cast<std::size_t>(
      std::min<std::uint64_t>(content_end - pos, MAX_PART_HEADER_BYTES + 4));
  std::string head = body.read(pos, header_room);
  std::size_t header_len = 0;
  if (!head.starts_with("\r\n")) {
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) throw MultipartError("part headers too long or unterminated");
    header_len = end + 2;
  }
  MultipartPart part;
  read_part_headers(std::string_view(head.data(), header_len), part);
  part.offset = pos + header_len + 2;
  if (part.offset > content_end) throw MultipartError("malformed part");
  part.length = content_end - part.offset;
  return part;
}

}  // namespace

std::vector<MultipartPart> scan_multipart_file(const std::filesystem::path& body_file,
                                               std::string_view boundary, std::size_t max_parts) {
  BodyReader body(body_file);
  const std::string pattern = "\r\n--" + std::string(boundary);
  const std::vector<std::int64_t> delimiters = find_delimiters(body, pattern, max_parts);

  std::vector<MultipartPart> parts;
  for (std::size_t i = 0; i < delimiters.size(); ++i) {
    const std::uint64_t pos =
        static_cast<std::uint64_t>(delimiters[i] + static_cast<std::int64_t>(pattern.size()));
    if (body.read(pos, 2) == "--") return parts;  // the closing delimiter
    if (i + 1 == delimiters.size()) break;        // a part with no delimiter after it
    parts.push_back(read_part(body, pos, static_cast<std::uint64_t>(delimiters[i + 1])));
  }
  throw MultipartError("body ends before the closing delimiter");
}

}  // namespace olv::http
