// Reference videos: where a clip's reference video is found, its duration from the MP4 movie
// header, the preview tokens for videos picked in the native file dialog, the reference video
// upload and the range-capable preview endpoints.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "content/media.hpp"
#include "http/http.hpp"

namespace olv::core {
struct Paths;
}  // namespace olv::core

namespace olv::library {

inline constexpr std::chrono::seconds PREVIEW_TOKEN_LIFETIME{14400};
inline constexpr std::size_t PREVIEW_TOKEN_MAX_ENTRIES = 200;
inline constexpr std::uint64_t PREVIEW_CHUNK_BYTES = 262144;
inline constexpr std::string_view PREVIEW_CONTENT_TYPE = "video/mp4";

// .mp4, .mov and .m4v, compared in lower case.
bool is_preview_video_extension(const std::filesystem::path& path);

// The file of a clip's reference video, or nothing (no reference video: not an error).  First
// match wins: an absolute path of an existing regular video file (.mp4, .mov, .m4v); the base
// name in the configured reference_clips_path (skipped when the configuration does not load); the
// base name in the data folder's reference_clips/.
std::optional<std::filesystem::path> resolve_reference_video_path(
    const content::MediaClip& clip, const std::filesystem::path& program_config_path,
    const std::filesystem::path& reference_clips_dir);
std::optional<std::filesystem::path> resolve_reference_video_path(const content::MediaClip& clip,
                                                                  const core::Paths& paths);

// The last component of a stored name or uploaded file name: slash and backslash both separate,
// a drive prefix ("C:") is dropped.  Nothing when the result is empty, only dots, or holds a NUL.
std::optional<std::string> reference_base_name(std::string_view name);

// Duration in seconds from the movie header, read box header by box header with seeks (the media
// data is never read).  Nothing when the file is not a readable MP4, holds no usable movie header,
// or does not say how long it is: a movie header duration of 0 or all ones, or a fragmented movie
// (`mvex`) without a fragment duration (`mehd`), whose length is only known once every fragment
// has been counted.  A truncated or hostile file never reads outside the file.
std::optional<double> read_mp4_duration_s(const std::filesystem::path& path);

// Tokens for previewing a picked file before any clip owns it; the preview route never takes a
// path.  Owned by the service; used by the native picker and the preview route on different
// threads.  Registration time is on the monotonic clock.
class PreviewTokenRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  // A new 43-character URL-safe token (32 secure random bytes), or nothing when the path is not
  // absolute, has another extension or is not an existing regular file.
  std::optional<std::string> register_path(const std::filesystem::path& path,
                                           Clock::time_point now = Clock::now());
  // The registered path, or nothing when the token is unknown, expired or its file is gone.
  std::optional<std::filesystem::path> resolve_token(std::string_view token,
                                                     Clock::time_point now = Clock::now());
  std::size_t size() const;

 private:
  struct Entry {
    std::filesystem::path path;
    Clock::time_point registered;
  };
  void purge(Clock::time_point now);  // lock held

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// /api/upload-reference-video, /preview-video/{clip_id} and /preview-local-file/{token}.  The
// token registry is the service's own, shared with the native picker that registers paths in it.
void register_reference_routes(http::Router& router, const core::Paths& paths,
                               content::DocumentLocks& locks, PreviewTokenRegistry& tokens);

}  // namespace olv::library
