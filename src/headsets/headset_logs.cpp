/*
 * Turns a headset's upload into a text file in a day folder and finds the newest one again. Every
 * name part passes sanitize_log_name_part, which decodes UTF-8 by hand through decode_at and keeps
 * only letters and digits of any script, "-" and "_"; clip_bytes then bounds a part without
 * splitting a character. write_uploaded_log builds the name and the header from one time point,
 * and newest_uploaded_log matches files by the sanitised short id set between underscores.
 */
#include "headsets/headset_logs.hpp"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace olv::headsets {

namespace fs = std::filesystem;

namespace {

// One code point and its length in bytes; nullopt for a byte that does not start a well-formed
// sequence (the byte then counts as one character of its own).
std::optional<char32_t> decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  length = 1;
  if (b0 < 0x80) return b0;
  // The lead byte gives the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4; a continuation
  // byte or 0xF8 and above gives 0 and is rejected.
  std::size_t n = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || text.size() - pos < n) return std::nullopt;
  // 0xFF >> (n + 1) keeps the lead byte's payload bits: for "é" (C3 A9) n is 2, the mask 0x1F
  // gives 0x03, and the loop yields (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = b0 & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are not characters.
  static constexpr char32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < MIN_FOR_LENGTH[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return std::nullopt;
  length = n;
  return cp;
}

bool is_letter_or_digit(char32_t cp) {
  // ASCII uses std::isalnum; other code points use a C.UTF-8 locale created once, and where the
  // system lacks it every non-ASCII character counts as neither letter nor digit.
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
  static const locale_t unicode =
      newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return unicode != static_cast<locale_t>(nullptr) &&
         iswalnum_l(static_cast<wint_t>(cp), unicode) != 0;
}

// At most max_bytes, cut at a character boundary (sanitised text is valid UTF-8).
std::string clip_bytes(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // A continuation byte at the cut belongs to a character that would be split, so the cut moves
  // back to that character's lead byte: "aé" (61 C3 A9) clipped to 2 bytes gives "a".
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

std::tm local_tm(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

long micros_of(std::chrono::system_clock::time_point when) {
  auto since = when.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count());
}

}  // namespace

std::string sanitize_log_name_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A rejected byte and a whole unwanted multi-byte character each become a single "_": "a/b.é"
  // gives "a_b_é". The output never holds "/", "\\" or ".", so it cannot step out of a folder; an
  // empty input gives an empty part.
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    auto cp = decode_at(text, pos, length);
    if (cp && (*cp == '-' || *cp == '_' || is_letter_or_digit(*cp)))
      out.append(text.substr(pos, length));
    else
      out.push_back('_');
    pos += length;
  }
  return out;
}

std::string short_device_id(std::string_view device_id) {
  std::size_t pos = 0;
  // Counts characters, an invalid byte counting as one, so the slice is at most 32 bytes;
  // decode_at is called only for the length it sets.
  for (int chars = 0; chars < 8 && pos < device_id.size(); ++chars) {
    std::size_t length = 1;
    decode_at(device_id, pos, length);
    pos += length;
  }
  return sanitize_log_name_part(device_id.substr(0, pos));
}

std::string uploaded_log_stem(std::string_view source_filename,
                              std::chrono::system_clock::time_point now) {
  std::string_view name = source_filename;
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  // The last extension goes; a name that is only an extension (".log") keeps it as its stem.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0)
    name = name.substr(0, dot);
  // Reached for an empty name and for one ending in a separator; "recv_" plus HHMMSS, "_" and six
  // digits is 18 bytes, well inside the buffer.
  if (name.empty()) {
    std::tm tm = local_tm(now);
    char text[32];
    std::snprintf(text, sizeof text, "recv_%02d%02d%02d_%06ld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  micros_of(now));
    return text;
  }
  return clip_bytes(sanitize_log_name_part(name), LOG_STEM_MAX_BYTES);
}

std::string uploaded_log_file_name(std::string_view friendly_name, std::string_view device_id,
                                   std::string_view source_filename,
                                   std::chrono::system_clock::time_point now) {
  // Worst case: 8 bytes for "headset_", 80 for the name, 32 for the short id, 120 for the stem,
  // two underscores and 4 for ".log" make 246 bytes.
  return "headset_" + clip_bytes(sanitize_log_name_part(friendly_name), LOG_NAME_PART_MAX_BYTES) +
         "_" + short_device_id(device_id) + "_" + uploaded_log_stem(source_filename, now) + ".log";
}

std::string clock_offset_text(std::optional<double> offset_ms) {
  if (!offset_ms) return "unknown";
  char buf[64];
  // to_chars without a format gives the shortest text that reads back as the same double; 1234
  // comes out as "1234" and gets ".0", while "e", "n" and "i" keep exponent forms, inf and nan
  // from gaining it.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *offset_ms);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
  return text;
}

std::string uploaded_log_header(std::chrono::system_clock::time_point now,
                                std::string_view session_id, std::string_view device_id,
                                std::string_view friendly_name, std::string_view source_filename,
                                std::optional<double> offset_ms) {
  std::tm tm = local_tm(now);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros_of(now));
  std::string header = "# Uploaded ";
  header += stamp;
  header += " | session_id=";
  header += session_id;
  header += " | device=";
  header += device_id;
  header += " | friendly_name=";
  header += friendly_name;
  header += " | source_filename=";
  header += source_filename.empty() ? std::string_view("unknown") : source_filename;
  header += " | server_clock_offset_ms=";
  header += clock_offset_text(offset_ms);
  header += "\n";
  return header;
}

std::string write_uploaded_log(const fs::path& day_dir, const UploadedLog& upload,
                               std::string_view session_id,
                               std::chrono::system_clock::time_point now) {
  std::string name =
      uploaded_log_file_name(upload.friendly_name, upload.device_id, upload.source_filename, now);
  fs::path path = day_dir / name;
  // Binary mode writes log_content byte for byte; trunc makes a second upload with the same name
  // on the same day replace the first.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    throw fs::filesystem_error("could not open the log file", path,
                               std::make_error_code(std::errc::io_error));
  out << uploaded_log_header(now, session_id, upload.device_id, upload.friendly_name,
                             upload.source_filename, upload.clock_offset_ms);
  out << upload.log_content;
  out.close();
  if (!out)
    throw fs::filesystem_error("could not write the log file", path,
                               std::make_error_code(std::errc::io_error));
  return name;
}

std::optional<fs::path> newest_uploaded_log(const fs::path& day_dir, std::string_view device_id) {
  // The short id is followed by "_" and the stem in every uploaded name, so requiring that "_"
  // keeps a shorter id from matching a longer one that merely starts like it.
  const std::string short_id = short_device_id(device_id);
  // An id left without a letter or digit ("..", "*", "%" become underscores) names no device; it
  // would match the underscores of any file name.
  if (short_id.find_first_not_of("_-") == std::string::npos) return std::nullopt;
  const std::string needle = "_" + short_id + "_";
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  std::error_code ec;
  // The error_code form makes a missing day folder yield nullopt instead of throwing; an error
  // while iterating ends the search with what was found so far.
  for (fs::directory_iterator it(day_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("headset_") || !name.ends_with(".log")) continue;
    std::size_t at = name.find(needle, 8);
    // The match must start after "headset_", and its closing "_" must come before ".log" begins.
    if (at == std::string::npos || at + needle.size() > name.size() - 4) continue;
    std::error_code stat_ec;
    if (it->symlink_status(stat_ec).type() != fs::file_type::regular || stat_ec) continue;
    auto modified = it->last_write_time(stat_ec);
    if (stat_ec) continue;
    if (!newest || modified > newest_time) {
      newest = it->path();
      newest_time = modified;
    }
  }
  return newest;
}

}  // namespace olv::headsets
