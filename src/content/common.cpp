/*
 * Shared helpers for the JSON documents: checks for required members with uniform error messages,
 * a canonical writer and file input and output. The writer sorts object members by bytes, indents
 * by two spaces, ends with a newline and prints numbers as the shortest text that reads back to
 * the same value. Reading takes the whole file, refuses a byte-order mark and invalid UTF-8, then
 * parses and requires an object. Writing goes to a randomly named temporary file beside the
 * target, which is flushed and renamed over it. DocumentLocks hands out one mutex per normalised
 * absolute path, so callers can serialise work on each document.
 */
#include "content/common.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "content/document_bytes.hpp"
#include "core/logging.hpp"
#include "platform/unique_fd.hpp"
#include "text/json_input.hpp"
#include "text/json_text.hpp"
#include "text/utf8.hpp"

namespace olv::content {

namespace fs = std::filesystem;

namespace {

// --- numbers -----------------------------------------------------------------------------------

// Shortest round-trip text of a finite double: fixed notation for decimal exponents -4..15
// (always with a fraction part), scientific with a sign and two or more exponent digits outside.
std::string format_float(double value) {
  std::array<char, 64> buffer{};
  // Scientific output with no precision gives the shortest digits that read back to the same
  // double; the mantissa digits and the exponent are pulled apart below and laid out again.
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific);
  std::string_view sci(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));

  std::string out;
  // The sign is written first and stripped, so the rest sees only digits; -0.0 comes out as
  // "-0.0".
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e_pos + 1);
  // The exponent always carries a sign, and from_chars takes a leading '-' but not '+', so a '+'
  // is skipped.
  const char* exp_begin = exp_text.data() + (exp_text.front() == '+' ? 1 : 0);
  std::from_chars(exp_begin, exp_text.data() + exp_text.size(), exponent);

  const int count = static_cast<int>(digits.size());
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      // Worked cases: 100.0 gives digits "1" with exponent 2, padded to "100.0"; 1234.5 gives
      // "12345" with exponent 3 and is split to "1234.5".
      if (count <= exponent + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
        out += ".0";
      } else {
        out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(exponent + 1));
      }
    } else {
      // Example: 0.00012 is "1.2e-04", so three zeros follow "0." and it prints "0.00012".
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    out.push_back(digits.front());
    if (count > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits: 5e-7 prints "5e-07", while 1e+300 keeps its three
    // digits.
    if (magnitude < 10) out.push_back('0');
    out += std::to_string(magnitude);
  }
  return out;
}

std::string non_finite_text(double value) {
  if (std::isnan(value)) return "nan";
  return value < 0 ? "-inf" : "inf";
}

std::string format_number(const json& value) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and
  // reading one above the int64 range as signed would wrap it.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  const double d = value.get<double>();
  if (!std::isfinite(d)) {
    throw MalformedDataError("cannot write the non-finite number " + non_finite_text(d));
  }
  return format_float(d);
}

// --- canonical writer --------------------------------------------------------------------------

}  // namespace

std::string random_uuid4() {
  // Sixteen random bytes with the version and variant bits forced, printed as lower-case hex with
  // dashes before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 form of 36 characters.
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::system_error(std::make_error_code(std::errc::io_error),
                            "secure random source failed");
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char HEX[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(HEX[bytes[i] >> 4]);
    id.push_back(HEX[bytes[i] & 0x0F]);
  }
  return id;
}

namespace {

void write_string(std::string& out, std::string_view text) {
  // Validated before anything is appended, so a bad string throws without leaving half-written
  // text in the output.
  if (const auto bad = text::find_invalid_utf8(text)) {
    throw MalformedDataError("cannot write text that is not valid UTF-8 (byte offset " +
                             std::to_string(*bad) + ")");
  }
  out.push_back('"');
  for (const char c : text)
    if (!text::append_json_escape(out, static_cast<unsigned char>(c))) out.push_back(c);
  out.push_back('"');
}

// Recursive; `depth` sets the indent. Each member or element goes on its own line at 2*(depth+1)
// spaces and the closing bracket at 2*depth, while empty containers stay on one line. Example:
// {"b":1,"a":[]} at depth 0 is written as "{", then  "a": [],  then  "b": 1, then "}", each on its
// own line.
void write_value(std::string& out, const json& value, std::size_t depth) {
  const auto newline_indent = [&out](std::size_t level) {
    out.push_back('\n');
    out.append(level * 2, ' ');
  };
  switch (value.type()) {
    case json::value_t::null:
      out += "null";
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      out += format_number(value);
      return;
    case json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      // The object's own order is byte order already, but sorting here keeps the rule in
      // the writer whatever container the value came from.
      std::vector<const json::object_t::value_type*> members;
      members.reserve(value.size());
      for (const auto& member : value.get_ref<const json::object_t&>()) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      out.push_back('{');
      bool first = true;
      for (const auto* member : members) {
        if (!first) out.push_back(',');
        first = false;
        newline_indent(depth + 1);
        write_string(out, member->first);
        out += ": ";
        write_value(out, member->second, depth + 1);
      }
      newline_indent(depth);
      out.push_back('}');
      return;
    }
    case json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        newline_indent(depth + 1);
        write_value(out, element, depth + 1);
      }
      newline_indent(depth);
      out.push_back(']');
      return;
    }
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  // Binary and discarded values leave the switch and end up here; every other kind returns inside
  // it.
  throw MalformedDataError("cannot write a value of kind " + std::string(value.type_name()));
}

// Quotes text for error messages: single quotes, unless the text holds a single quote and no
// double quote, in which case double quotes are used. So it's becomes "it's", and text holding
// both kinds keeps single quotes with \' escaped. Other control bytes and DEL become \xNN.
std::string quote_text(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(1, quote);
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      out.push_back(HEX[u >> 4]);
      out.push_back(HEX[u & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back(quote);
  return out;
}

std::string unknown_members_message(std::string_view context, std::vector<std::string> names) {
  // Sorted so the message does not depend on the order of members in the document.
  std::sort(names.begin(), names.end());
  std::string message(context);
  message += " has unknown field(s): ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) message += ", ";
    message += names[i];
  }
  return message;
}

// --- files -------------------------------------------------------------------------------------

[[noreturn]] void throw_fs_error(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void throw_fs_error(const std::string& what, const fs::path& from, const fs::path& to,
                                 int error) {
  throw fs::filesystem_error(what, from, to, std::error_code(error, std::generic_category()));
}

// 8 lower-case alphanumerics from the secure random source, without modulo bias.
std::string random_tmp_part() {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned LIMIT = 252;  // largest multiple of 36 not above 256
  std::string out;
  while (out.size() < 8) {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      throw std::system_error(std::make_error_code(std::errc::io_error),
                              "secure random source failed");
    }
    for (const unsigned char b : bytes) {
      // Bytes from 252 to 255 are dropped so that each character comes from exactly seven byte
      // values; one batch of 16 may then give too few, which the outer loop refills.
      if (b < LIMIT && out.size() < 8) out.push_back(ALPHABET[b % 36]);
    }
  }
  return out;
}

void write_all(int fd, std::string_view text, const fs::path& path) {
  const char* data = text.data();
  std::size_t left = text.size();
  // write may store only part of the buffer, so the loop advances by what was written and retries
  // an interrupted call.
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_fs_error("could not write temporary file", path, errno);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void fsync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_fs_error("could not open folder to flush it", folder, errno);
  // The guard closes the descriptor on return and on either throw.
  platform::UniqueFd guard(fd);
  if (::fsync(fd) != 0) throw_fs_error("could not flush folder", folder, errno);
}

// Reads to end of file in 64 KiB chunks and retries interrupted reads; open and read failures
// become MalformedDataError with the system's text, not filesystem_error as on the writing side.
std::string read_file_bytes(const fs::path& path) {
  const auto fail = [&path](int error) -> MalformedDataError {
    return MalformedDataError("could not read " + path.string() + ": " + std::strerror(error));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail(errno);
  platform::UniqueFd guard(fd);
  std::string bytes;
  std::array<char, 65536> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(errno);
    }
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string parser_reason(const json::parse_error& error) {
  std::string_view text = error.what();
  // The text is left whole unless it starts with '[' and contains "] ".
  if (!text.empty() && text.front() == '[') {
    const std::size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

// The Unicode White_Space characters: any script may pad a name with its own blanks.

// --- public functions --------------------------------------------------------------------------

std::string literal(const json& value) {
  // Formats a value for error messages: strings through quote_text, and non-finite floats as nan
  // or inf where format_number would throw. Anything else goes through the library's compact dump,
  // with invalid UTF-8 replaced so the message itself cannot fail.
  if (value.is_string()) return quote_text(value.get_ref<const std::string&>());
  if (value.is_number()) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
      return non_finite_text(value.get<double>());
    }
    return format_number(value);
  }
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_blank(std::string_view text) {
  // Empty text counts as blank; otherwise every decoded code point must be Unicode white space.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = text::decode_utf8(text, pos);
    if (!cp) return false;  // a byte that is not white space is content
    if (!text::is_unicode_space(*cp)) return false;
  }
  return true;
}

int require_schema_version(const json& data, int supported) {
  // Order of refusals: a non-object is malformed data; a missing or null version, a non-integer
  // version and a different version each raise UnsupportedSchemaVersionError.
  if (!data.is_object()) throw MalformedDataError("top-level document must be a JSON object");
  const auto it = data.find("schema_version");
  if (it == data.end() || it->is_null()) {
    throw UnsupportedSchemaVersionError("schema_version is required");
  }
  if (!it->is_number_integer()) {  // true for signed and unsigned kinds, false for floats/bools
    throw UnsupportedSchemaVersionError("schema_version must be an integer, got " + literal(*it));
  }
  // Positive integers may be held as unsigned, so a file's 1 takes the first branch; a negative
  // `supported` is never cast to unsigned there.
  const bool matches =
      it->is_number_unsigned()
          ? supported >= 0 && it->get<std::uint64_t>() == static_cast<std::uint64_t>(supported)
          : it->get<std::int64_t>() == supported;
  if (!matches) {
    throw UnsupportedSchemaVersionError("unsupported schema_version " + literal(*it) +
                                        " (this code supports " + std::to_string(supported) + ")");
  }
  return supported;
}

// Missing, non-string and blank values all give the same message; accepted text is returned
// untrimmed.
std::string require_non_empty_str(const json& data, std::string_view field) {
  if (data.is_object()) {
    const auto it = data.find(field);
    if (it != data.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (!is_blank(text)) return text;
    }
  }
  throw MalformedDataError("'" + std::string(field) + "' must be a non-empty string");
}

// An empty object is accepted. Keys land in a std::map ordered by bytes, and a single non-string
// value refuses the whole member.
std::map<std::string, std::string> require_str_dict(const json& data, std::string_view field) {
  const json* member = nullptr;
  if (data.is_object()) {
    const auto it = data.find(field);
    if (it != data.end()) member = &*it;
  }
  if (member == nullptr || !member->is_object()) {
    throw MalformedDataError("'" + std::string(field) + "' must be an object");
  }
  std::map<std::string, std::string> copy;
  for (const auto& [key, value] : member->items()) {
    if (!value.is_string()) {
      throw MalformedDataError("'" + std::string(field) + "' must map strings to strings");
    }
    copy.emplace(key, value.get<std::string>());
  }
  return copy;
}

void reject_unknown_keys(const json& data, std::span<const std::string_view> allowed,
                         std::string_view context) {
  // A non-object is let through here and left to the caller's other checks; in the loaders
  // require_schema_version has already refused it.
  if (!data.is_object()) return;
  std::vector<std::string> unknown;
  for (const auto& [key, value] : data.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) unknown.push_back(key);
  }
  if (!unknown.empty())
    throw MalformedDataError(unknown_members_message(context, std::move(unknown)));
}

void reject_unknown_keys(const json& data, std::initializer_list<std::string_view> allowed,
                         std::string_view context) {
  // The span views the initializer list's array, which lives for the whole call.
  reject_unknown_keys(data, std::span<const std::string_view>(allowed.begin(), allowed.size()),
                      context);
}

std::string dumps_canonical(const json& data) {
  std::string out;
  write_value(out, data, 0);
  out.push_back('\n');
  return out;
}

void atomic_write_text(const fs::path& path, std::string_view text) {
  // Flushes the real folder; the other overload takes the folder step as a parameter.
  atomic_write_text(path, text, fsync_folder);
}

void atomic_write_text(const fs::path& path, std::string_view text, FolderFlush flush_folder) {
  const fs::path folder = path.parent_path();
  // Missing parent folders are created. The temporary file sits in the same folder, so the rename
  // below stays within one file system.
  if (!folder.empty()) fs::create_directories(folder);

  // Exclusive creation: a name collision picks a new name instead of reusing someone's file.
  fs::path tmp_path;
  int fd = -1;
  // Up to 17 names are tried, and only a name collision leads to another try; any other open error
  // fails at once.
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp_path = path;
    tmp_path += "." + random_tmp_part() + ".tmp";
    fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt >= 16)) {
      throw_fs_error("could not create temporary file", tmp_path, errno);
    }
  }
  platform::UniqueFd file(fd);
  try {
    write_all(file.get(), text, tmp_path);
    // fsync is retried on EINTR; the text must be on disk before the rename makes it visible under
    // the real name.
    while (::fsync(file.get()) != 0) {
      if (errno != EINTR) throw_fs_error("could not flush temporary file", tmp_path, errno);
    }
    // Closing is checked too, because close can report an error from earlier writes.
    if (file.close() != 0) throw_fs_error("could not close temporary file", tmp_path, errno);
    // rename replaces the target in one step, so readers see either the old text or the new text.
    if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
      throw_fs_error("could not replace file", tmp_path, path, errno);
    }
  } catch (...) {
    std::error_code ignored;
    fs::remove(tmp_path, ignored);
    throw;
  }
  // The rename is only durable once the folder entry is on stable storage; but the new text is
  // in place already, and saying otherwise would make a caller repeat a write that happened.
  try {
    // A bare file name has an empty parent, so the current folder "." is flushed.
    flush_folder(folder.empty() ? fs::path(".") : folder);
  } catch (const std::exception& e) {
    core::write_log(
        core::LogLevel::Warning, "olvanta.documents",
        "Saved " + path.string() + ", but the folder could not be flushed: " + e.what());
  }
}

json load_json_document(const fs::path& path) {
  return parse_json_document(read_file_bytes(path), path);
}

std::string read_document_bytes(const fs::path& path) {
  return read_file_bytes(path);
}

json parse_json_document(std::string_view bytes, const fs::path& path) {
  const std::string shown = path.string();
  // The parser would skip a byte-order mark silently; these documents are written without one.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    throw MalformedDataError(shown + " is not valid JSON: unexpected UTF-8 byte-order mark");
  }
  if (const auto bad = text::find_invalid_utf8(bytes)) {
    throw MalformedDataError("could not read " + shown + ": invalid UTF-8 at byte offset " +
                             std::to_string(*bad));
  }
  json data;
  try {
    data = text::parse_json_input(bytes);
  } catch (const json::parse_error& error) {
    // Parser errors are turned into MalformedDataError naming the file, so callers handle a single
    // exception type.
    throw MalformedDataError(shown + " is not valid JSON: " + parser_reason(error));
  }
  if (!data.is_object()) {
    throw MalformedDataError(shown + " must contain a JSON object at the top level");
  }
  return data;
}

// --- DocumentLocks -----------------------------------------------------------------------------

std::unique_lock<std::mutex> DocumentLocks::lock(const fs::path& path) {
  // Paths are normalised to absolute form, so "docs/../x.json" and "x.json" from the same working
  // folder share one mutex; lexically_normal does not resolve symbolic links.
  const fs::path key = fs::absolute(path).lexically_normal();
  std::mutex* document_mutex = nullptr;
  {
    std::lock_guard<std::mutex> guard(registry_mutex_);
    auto& slot = mutexes_[key];
    // Each mutex is held by unique_ptr, so its address does not depend on the container's own
    // storage and the pointer can be used after the registry lock is released.
    if (!slot) slot = std::make_unique<std::mutex>();
    document_mutex = slot.get();
  }
  // Taken outside the registry lock so that waiting for one document never blocks the others.
  return std::unique_lock<std::mutex>(*document_mutex);
}

}  // namespace olv::content
