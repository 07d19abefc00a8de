// The reference video endpoints: the streamed upload and the two range-capable previews.
#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>
#include <vector>

#include "content/program_config.hpp"
#include "core/logging.hpp"
#include "core/save_error.hpp"
#include "http/http.hpp"
#include "http/multipart.hpp"
#include "library/cms_library.hpp"
#include "library/reference_preview_registry.hpp"
#include "platform/unique_fd.hpp"
#include "text/hex.hpp"

namespace olv::library {

namespace fs = std::filesystem;

namespace {

const core::Logger LOG{"olvanta.reference_preview"};

constexpr std::size_t COPY_CHUNK = 1u << 20;

// Uploads arrive here first (the HTTP layer writes the raw body), then their file part is copied
// beside them and renamed into reference_clips/, so that folder never holds a partial file.
fs::path upload_staging_dir(const core::Paths& paths) {
  return paths.data_dir / "uploads";
}

std::string random_part() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("secure random source failed");
  return text::hex_lower(bytes, sizeof bytes);
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void throw_io(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Copies `length` bytes from `offset` of `source` into a new file at `target` (created
// exclusively), piece by piece.  On failure the new file is removed.
void copy_range(const fs::path& source, std::uint64_t offset, std::uint64_t length,
                const fs::path& target) {
  File in(std::fopen(source.c_str(), "rb"));
  if (!in) throw_io("could not open upload", source);
  if (fseeko(in.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
    throw_io("could not seek upload", source);
  File out(std::fopen(target.c_str(), "wbx"));
  if (!out) throw_io("could not create file", target);
  try {
    std::vector<char> buffer(COPY_CHUNK);
    while (length > 0) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
      const std::size_t got = std::fread(buffer.data(), 1, want, in.get());
      if (got == 0) throw_io("upload ended early", source);
      if (std::fwrite(buffer.data(), 1, got, out.get()) != got)
        throw_io("could not write file", target);
      length -= got;
    }
    std::FILE* raw = out.release();
    if (std::fclose(raw) != 0) throw_io("could not write file", target);
  } catch (...) {
    out.reset();
    std::error_code ignored;
    fs::remove(target, ignored);
    throw;
  }
}

// Moves `length` bytes at `offset` of the file to its start and cuts the file there.  The
// destination of each piece lies before its source, so pieces are moved front to back.
void shift_to_start(const fs::path& file, std::uint64_t offset, std::uint64_t length) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw_io("could not open upload", file);
  platform::UniqueFd guard(fd);
  std::vector<char> buffer(COPY_CHUNK);
  for (std::uint64_t done = 0; done < length && offset > 0;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buffer.size()));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw_io("could not read upload", file);
    for (std::size_t put = 0; put < static_cast<std::size_t>(got);) {
      const ssize_t n = ::pwrite(fd, buffer.data() + put, static_cast<std::size_t>(got) - put,
                                 static_cast<off_t>(done + put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw_io("could not write file", file);
      put += static_cast<std::size_t>(n);
    }
    done += static_cast<std::uint64_t>(got);
  }
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0 || ::fsync(fd) != 0)
    throw_io("could not write file", file);
}

// Turns the staged body into the stored file: the part's bytes are moved to the start of the
// body file itself, which is cut to their length and renamed over any earlier file of that
// name, so the video lies on the disk once.  Across volumes it is copied once into a temporary
// file in the destination's own folder and renamed from there.
void store_part(const fs::path& body_file, const http::MultipartPart& part,
                const fs::path& destination) {
  shift_to_start(body_file, part.offset, part.length);
  std::error_code ec;
  fs::rename(body_file, destination, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link)
    throw fs::filesystem_error("could not store upload", body_file, destination, ec);
  const fs::path near = destination.parent_path() / ("." + random_part() + ".part");
  try {
    copy_range(body_file, 0, part.length, near);
    fs::rename(near, destination);
  } catch (...) {
    std::error_code ignored;
    fs::remove(near, ignored);
    throw;
  }
}

http::json missing_file_detail() {
  return http::json::array(
      {{{"loc", {"body", "file"}}, {"msg", "field required"}, {"type", "value_error.missing"}}});
}

// The uploaded folder becomes the configured reference folder, unless it already is.  A broken
// configuration is left as it is: the file is stored and resolves through reference_clips/.
void point_configuration_at(const core::Paths& paths, content::DocumentLocks& locks,
                            const fs::path& folder) {
  const fs::path config_path = paths.program_config_path();
  auto guard = locks.lock(config_path);
  try {
    auto config = content::load_program_config(config_path);
    if (config.reference_clips_path == folder.string()) return;
    config.reference_clips_path = folder.string();
    content::save_program_config(config_path, config);
  } catch (const content::CmsSchemaError& e) {
    LOG.warning(std::string("Could not update reference_clips_path: ") + e.what());
  } catch (const std::system_error& e) {
    // The video is stored already and resolves through reference_clips/ all the same.
    LOG.warning(std::string("Could not update reference_clips_path: ") + e.what());
  }
}

http::Response upload_reference_video(const core::Paths& paths, content::DocumentLocks& locks,
                                      const http::Request& req) {
  const auto content_type = req.header("Content-Type");
  const auto boundary = content_type ? http::multipart_boundary(*content_type) : std::nullopt;
  if (!boundary || req.body_file.empty()) throw http::RequestValidationError(missing_file_detail());

  std::vector<http::MultipartPart> parts;
  try {
    parts = http::scan_multipart_file(req.body_file, *boundary);
  } catch (const http::MultipartError&) {
    throw http::HttpError(400, "There was an error parsing the body");
  }
  const http::MultipartPart* file = nullptr;
  for (const auto& part : parts) {
    if (part.name == "file" && part.filename) {
      file = &part;
      break;
    }
  }
  if (file == nullptr) throw http::RequestValidationError(missing_file_detail());

  const auto name = reference_base_name(*file->filename);
  if (!name || name->size() > content::MAX_STORED_NAME_BYTES)
    throw http::HttpError(400, "Invalid filename");
  const fs::path folder = fs::absolute(paths.reference_clips_dir());
  core::saving("the reference video", [&] {
    fs::create_directories(folder);
    store_part(req.body_file, *file, folder / *name);
  });
  point_configuration_at(paths, locks, folder);

  LOG.info("Reference video uploaded: '" + *name + "' (" + std::to_string(file->length) +
           " bytes)");
  return http::Response::json({{"ok", true}, {"filename", *name}});
}

// A strong validator from size and modification time, so If-Range can tell a changed file.
std::optional<std::string> entity_tag(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  char text[64];
  std::snprintf(text, sizeof text, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(mtime.time_since_epoch().count()));
  return std::string(text);
}

http::Response stream_video(const fs::path& path) {
  http::FileSource source;
  source.path = path.string();
  source.content_type = std::string(PREVIEW_CONTENT_TYPE);
  source.etag = entity_tag(path);
  source.chunk_bytes = PREVIEW_CHUNK_BYTES;
  return http::Response::file_stream(std::move(source));
}

// Leftovers of uploads that were cut off while the process ended.
void clear_staging(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.ends_with(".part")) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

void register_reference_routes(http::Router& router, const core::Paths& paths,
                               content::DocumentLocks& locks, PreviewTokenRegistry& tokens) {
  const fs::path staging = upload_staging_dir(paths);
  clear_staging(staging);

  http::RouteOptions upload_options;
  upload_options.max_body_bytes = std::numeric_limits<std::size_t>::max();
  upload_options.body_to_file = true;
  upload_options.body_file_dir = staging.string();
  router.post(
      "/api/upload-reference-video",
      [&paths, &locks](http::Request& req) { return upload_reference_video(paths, locks, req); },
      upload_options);

  router.get("/preview-video/{clip_id}", [&paths](http::Request& req) {
    const auto clip = load_stored_clip(paths.clips_dir(), req.param("clip_id"));
    if (!clip.reference_media)
      throw http::HttpError(404, "No reference_media defined for this clip");
    const auto path = resolve_reference_video_path(clip, paths);
    if (!path)
      throw http::HttpError(404, "Video file not found: " + clip.reference_media->filename);
    return stream_video(*path);
  });

  router.get("/preview-local-file/{token}", [&tokens](http::Request& req) {
    const auto path = tokens.resolve_token(req.param("token"));
    if (!path) throw http::HttpError(404, "Unknown or expired preview token");
    return stream_video(*path);
  });
}

}  // namespace olv::library
