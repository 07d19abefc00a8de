#include "library/reference_preview_registry.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

#include "content/program_config.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "text/ascii.hpp"

namespace olv::library {

namespace fs = std::filesystem;

namespace {

const core::Logger LOG{"olvanta.reference_preview"};

bool is_file_quiet(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// 32 secure random bytes in URL-safe base64 without padding.
std::string new_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("secure random source failed");
  std::array<unsigned char, 4 * ((32 + 2) / 3) + 1> text{};
  const int n = EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(bytes.size()));
  std::string token(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
  while (!token.empty() && token.back() == '=') token.pop_back();
  for (char& c : token) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return token;
}

// Reads big-endian box fields from a file, never outside [0, size).
class BoxReader {
 public:
  explicit BoxReader(const fs::path& path) {
    // Unbuffered: every read is a few header bytes at a new position.
    in_.rdbuf()->pubsetbuf(nullptr, 0);
    in_.open(path, std::ios::binary);
    if (!in_) throw std::system_error(errno, std::generic_category(), "cannot open file");
    in_.seekg(0, std::ios::end);
    const auto end = in_.tellg();
    if (end < 0) throw std::runtime_error("cannot determine file size");
    size_ = static_cast<std::uint64_t>(end);
  }
  std::uint64_t size() const { return size_; }

  // The unsigned big-endian integer of `bytes` bytes at `offset`, if the bytes lie before
  // `limit` (itself never beyond the end of the file).
  std::optional<std::uint64_t> read_uint(std::uint64_t offset, unsigned bytes,
                                         std::uint64_t limit) {
    limit = std::min(limit, size_);
    if (offset > limit || limit - offset < bytes) return std::nullopt;
    std::array<unsigned char, 8> buf{};
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(buf.data()), bytes);
    if (in_.gcount() != static_cast<std::streamsize>(bytes))
      throw std::runtime_error("read failed at offset " + std::to_string(offset));
    std::uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value = (value << 8) | buf[i];
    return value;
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

constexpr std::uint32_t fourcc(const char (&t)[5]) {
  return (std::uint32_t(std::uint8_t(t[0])) << 24) | (std::uint32_t(std::uint8_t(t[1])) << 16) |
         (std::uint32_t(std::uint8_t(t[2])) << 8) | std::uint32_t(std::uint8_t(t[3]));
}

// The timescale and duration of a movie header, or nothing when its fields are cut off.
struct MovieHeader {
  std::uint64_t timescale = 0;
  std::uint64_t duration = 0;
  bool long_fields = false;  // version 1: 64-bit duration
};

std::optional<MovieHeader> read_movie_header(BoxReader& file, std::uint64_t pos,
                                             std::uint64_t end) {
  const auto version = file.read_uint(pos, 1, end);
  if (!version) return std::nullopt;
  pos += 4;  // version and flags
  std::optional<std::uint64_t> timescale, duration;
  if (*version == 1) {
    timescale = file.read_uint(pos + 16, 4, end);
    duration = file.read_uint(pos + 20, 8, end);
  } else {
    timescale = file.read_uint(pos + 8, 4, end);
    duration = file.read_uint(pos + 12, 4, end);
  }
  if (!timescale || !duration) return std::nullopt;
  return MovieHeader{*timescale, *duration, *version == 1};
}

// A duration field that says how long the film is: neither 0 (what a fragmented recording's
// empty movie header says before any media exists) nor every bit set (a writer's "unknown").
bool is_known_duration(std::uint64_t duration, bool long_field) {
  return duration != 0 && duration != (long_field ? ~0ull : 0xFFFFFFFFull);
}

// The fragment duration of the movie extends box `[pos, end)` (its `mehd` child), in the movie's
// timescale; nothing when it has none or it says nothing.
std::optional<std::uint64_t> fragment_duration(BoxReader& file, std::uint64_t pos,
                                               std::uint64_t end) {
  while (pos < end) {
    const auto head = file.read_uint(pos, 8, end);
    if (!head) return std::nullopt;
    const std::uint64_t size = *head >> 32;
    if (size < 8 || size > end - pos) return std::nullopt;
    if ((*head & 0xFFFFFFFFu) == fourcc("mehd")) {
      const auto version = file.read_uint(pos + 8, 1, pos + size);
      if (!version) return std::nullopt;
      const bool long_field = *version == 1;
      const auto duration = file.read_uint(pos + 12, long_field ? 8 : 4, pos + size);
      if (!duration || !is_known_duration(*duration, long_field)) return std::nullopt;
      return duration;
    }
    pos += size;
  }
  return std::nullopt;
}

// What the movie box says of the film's length.  A fragmented movie (one with a movie extends
// box, `mvex`) keeps its media in fragments after the movie box; its movie header then counts
// only the samples inside the movie box (none for an empty one, the first fragment's otherwise),
// so only the fragment duration of `mehd` tells the length, and without one it is unknown.
std::optional<double> movie_length(const std::optional<MovieHeader>& header, bool fragmented,
                                   std::optional<std::uint64_t> fragments) {
  if (!header || header->timescale == 0) return std::nullopt;
  std::uint64_t duration = 0;
  if (fragmented) {
    if (!fragments) return std::nullopt;
    duration = *fragments;
  } else {
    if (!is_known_duration(header->duration, header->long_fields)) return std::nullopt;
    duration = header->duration;
  }
  return static_cast<double>(duration) / static_cast<double>(header->timescale);
}

// Scans the boxes of [begin, end).  Entering `moov` narrows the range to its contents; the outer
// scan does not continue after it, so a loop replaces recursion and nesting costs no stack.
// Inside the movie box the scan reads on after the movie header, to see whether the movie is
// fragmented; a broken box after the header ends the scan with what was found.
std::optional<double> scan_boxes(BoxReader& file) {
  std::uint64_t pos = 0;
  std::uint64_t end = file.size();
  bool in_movie = false;
  std::optional<MovieHeader> header;
  bool fragmented = false;
  std::optional<std::uint64_t> fragments;
  const auto result = [&] { return movie_length(header, fragmented, fragments); };
  while (pos < end) {
    const auto head = file.read_uint(pos, 8, end);  // 32-bit size, then the type
    if (!head) return header ? result() : std::nullopt;
    const std::uint64_t type = *head & 0xFFFFFFFFu;
    std::uint64_t header_size = 8;
    std::uint64_t size = *head >> 32;
    if (size == 1) {
      const auto large = file.read_uint(pos + 8, 8, end);
      if (!large) return header ? result() : std::nullopt;
      size = *large;
      header_size = 16;
    } else if (size == 0) {
      size = end - pos;  // the box runs to the end of its container (the file, at the top level)
    }
    if (size < header_size) return header ? result() : std::nullopt;
    // A box that claims more than its container holds is read only as far as the container goes.
    const std::uint64_t box_end = size > end - pos ? end : pos + size;
    if (type == fourcc("moov")) {
      end = box_end;
      pos += header_size;
      in_movie = true;
      continue;
    }
    if (type == fourcc("mvhd")) {
      header = read_movie_header(file, pos + header_size, box_end);
      if (!header) return std::nullopt;
      // A movie header at the top level, outside any movie box, is taken as it stands.
      if (!in_movie) return result();
    } else if (type == fourcc("mvex") && in_movie) {
      fragmented = true;
      fragments = fragment_duration(file, pos + header_size, box_end);
    }
    if (size > end - pos) return header ? result() : std::nullopt;  // skipping it leaves the range
    pos += size;
  }
  return result();
}

}  // namespace

bool is_preview_video_extension(const fs::path& path) {
  const std::string ext = text::ascii_lower(path.extension().string());
  return ext == ".mp4" || ext == ".mov" || ext == ".m4v";
}

std::optional<std::string> reference_base_name(std::string_view name) {
  const auto sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    name.remove_prefix(2);
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.find_first_not_of('.') == std::string_view::npos) return std::nullopt;  // "", ".", ".."
  return std::string(name);
}

std::optional<fs::path> resolve_reference_video_path(const content::MediaClip& clip,
                                                     const fs::path& program_config_path,
                                                     const fs::path& reference_clips_dir) {
  if (!clip.reference_media) return std::nullopt;
  const std::string& stored = clip.reference_media->filename;
  const fs::path as_path(stored);
  // An absolute path is used in place; it must be a video file, since the clip document comes
  // from the network and the preview streams whatever this resolves to.
  if (as_path.is_absolute() && is_preview_video_extension(as_path) && is_file_quiet(as_path))
    return as_path;
  const auto base = reference_base_name(stored);
  if (!base) return std::nullopt;
  try {
    const auto config = content::load_program_config(program_config_path);
    if (!content::is_blank(config.reference_clips_path)) {
      const fs::path candidate = fs::path(config.reference_clips_path) / *base;
      if (is_file_quiet(candidate)) return candidate;
    }
  } catch (const std::exception&) {
    // An unreadable configuration only skips the configured folder.
  }
  const fs::path candidate = reference_clips_dir / *base;
  if (is_file_quiet(candidate)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> resolve_reference_video_path(const content::MediaClip& clip,
                                                     const core::Paths& paths) {
  return resolve_reference_video_path(clip, paths.program_config_path(),
                                      paths.reference_clips_dir());
}

std::optional<double> read_mp4_duration_s(const fs::path& path) {
  try {
    BoxReader file(path);
    return scan_boxes(file);
  } catch (const std::exception& e) {
    LOG.warning("Could not read MP4 duration from '" + path.string() + "': " + e.what());
  }
  return std::nullopt;
}

// ---- preview tokens

std::optional<std::string> PreviewTokenRegistry::register_path(const fs::path& path,
                                                               Clock::time_point now) {
  if (!path.is_absolute() || !is_preview_video_extension(path) || !is_file_quiet(path))
    return std::nullopt;
  std::string token = new_token();
  std::lock_guard<std::mutex> guard(mutex_);
  entries_[token] = Entry{path, now};
  purge(now);
  return token;
}

std::optional<fs::path> PreviewTokenRegistry::resolve_token(std::string_view token,
                                                            Clock::time_point now) {
  fs::path path;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    if (now - it->second.registered > PREVIEW_TOKEN_LIFETIME) {
      entries_.erase(it);
      return std::nullopt;
    }
    path = it->second.path;
  }
  // The file may have been moved or deleted since it was picked; the entry stays until it
  // expires or is evicted.
  if (!is_file_quiet(path)) return std::nullopt;
  return path;
}

std::size_t PreviewTokenRegistry::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

void PreviewTokenRegistry::purge(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) {
    return now - item.second.registered > PREVIEW_TOKEN_LIFETIME;
  });
  if (entries_.size() <= PREVIEW_TOKEN_MAX_ENTRIES) return;
  std::vector<std::pair<Clock::time_point, std::string>> by_age;
  by_age.reserve(entries_.size());
  for (const auto& [token, entry] : entries_) by_age.emplace_back(entry.registered, token);
  std::sort(by_age.begin(), by_age.end());
  const std::size_t excess = entries_.size() - PREVIEW_TOKEN_MAX_ENTRIES;
  for (std::size_t i = 0; i < excess; ++i) entries_.erase(by_age[i].second);
}

}  // namespace olv::library
