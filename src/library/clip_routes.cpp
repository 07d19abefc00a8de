// HTTP adapters of the clip library and the thumbnail folder.  Each handler runs on the worker
// pool and only translates between requests and the library operations.
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "library/cms_library.hpp"
#include "text/ascii.hpp"

namespace olv::library {

namespace {

namespace fs = std::filesystem;
using http::FieldType;
using http::Request;
using http::Response;

// Clip documents may embed their thumbnail as a data URL, so bodies are larger than plain JSON.
constexpr std::size_t CLIP_BODY_LIMIT_BYTES = 32u << 20;

// Both routes first check the body against a model; save reads its data field and thumbnail reads
// its image field only after that check has passed.
const http::Model SAVE_MODEL = {{"data", FieldType::Object}};
const http::Model THUMBNAIL_MODEL = {{"image", FieldType::String}};

// ---- thumbnail files

// A name from the request path that can only be a file directly inside the thumbnail folder.
bool is_plain_file_name(std::string_view name) {
  // Rejects the empty name and any name made only of dots, such as "." or "..". Rejecting '/',
  // '\\' and NUL below keeps thumbs_dir / name from leaving the folder or being cut short at the C
  // level.
  if (name.empty() || name.find_first_not_of('.') == std::string_view::npos) return false;
  for (const char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

// The extension is lowercased first, so "A.PNG" and "a.png" both give image/png. An unknown or
// missing extension gets the generic binary type.
std::string content_type_for(const fs::path& file) {
  const std::string ext = text::ascii_lower(file.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  return "application/octet-stream";
}

// IMF-fixdate, independent of the process locale.
std::string http_date(std::time_t when) {
  // Names are spelled out and indexed by the broken-down fields, so no locale setting can change
  // the text. For example, time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  static constexpr std::array<const char*, 7> DAYS = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday],
                tm.tm_mday, MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// Only the IMF-fixdate form is accepted, and all seven fields must scan. The day name is read but
// never checked, and the fields are taken as UTC through timegm.
std::optional<std::time_t> parse_http_date(std::string_view text) {
  static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char day_name[4] = {};
  char month_name[4] = {};
  std::tm tm{};
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", day_name, &tm.tm_mday, month_name,
                  &tm.tm_year, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 7) {
    return std::nullopt;
  }
  // An unknown month abbreviation leaves month at -1, and the header is treated as unparseable.
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(MONTHS[static_cast<std::size_t>(i)]) == month_name) month = i;
  }
  if (month < 0) return std::nullopt;
  tm.tm_mon = month;
  tm.tm_year -= 1900;
  return timegm(&tm);
}

// Whether any entity tag of an If-None-Match list matches (weak comparison, as for GET).
bool etag_listed(std::string_view header, std::string_view etag) {
  // Using <= visits the segment after the last comma, so an empty header is still checked once, as
  // an empty tag.
  std::size_t pos = 0;
  while (pos <= header.size()) {
    std::size_t end = header.find(',', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view tag = header.substr(pos, end - pos);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    // Dropping the W/ prefix makes weak and strong tags compare equal, and "*" matches any file.
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    pos = end + 1;
  }
  return false;
}

// Returns 404 when the name is not a plain file name, when stat fails and when the path is not a
// regular file. A directory therefore looks the same as a missing file.
Response serve_thumbnail(const fs::path& thumbs_dir, const Request& request) {
  const std::string& name = request.param("file");
  const auto missing = [] { return Response::error(404, "Not Found"); };
  if (!is_plain_file_name(name)) return missing();
  const fs::path file = thumbs_dir / name;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return missing();

  char tag[64];
  // The tag is hex of mtime seconds, mtime nanoseconds and size, so rewriting a file changes it.
  // For example, sec 0x10, nsec 0x5 and size 0x200 give "10-5-200" in quotes.
  std::snprintf(tag, sizeof tag, "\"%llx-%lx-%llx\"",
                static_cast<unsigned long long>(st.st_mtim.tv_sec),
                static_cast<long>(st.st_mtim.tv_nsec), static_cast<unsigned long long>(st.st_size));
  const std::string etag = tag;
  const std::string last_modified = http_date(st.st_mtim.tv_sec);

  bool not_modified = false;
  // If-None-Match wins over If-Modified-Since when both are present. The date is only consulted
  // when no tag list was sent.
  if (const auto inm = request.header("If-None-Match")) {
    not_modified = etag_listed(*inm, etag);
  } else if (const auto ims = request.header("If-Modified-Since")) {
    const auto since = parse_http_date(*ims);
    // The comparison is in whole seconds because an HTTP date carries no finer time. A date that
    // does not parse never yields 304.
    not_modified = since && st.st_mtim.tv_sec <= *since;
  }
  if (not_modified) {
    Response r = Response::empty(304);
    r.headers.set("ETag", etag);
    r.headers.set("Last-Modified", last_modified);
    return r;
  }
  http::FileSource source;
  source.path = file.string();
  source.content_type = content_type_for(file);
  source.etag = etag;
  // The file is streamed rather than read into memory here. The ETag travels inside the source,
  // and Last-Modified is added to the answer separately.
  Response r = Response::file_stream(std::move(source));
  r.headers.set("Last-Modified", last_modified);
  return r;
}

}  // namespace

// Each clip handler captures its own copy of library. The thumbnail route captures only the folder
// path.
void register_clip_routes(http::Router& router, const ClipLibrary& library) {
  http::RouteOptions large_body;
  large_body.max_body_bytes = CLIP_BODY_LIMIT_BYTES;

  // Matched before any general /static route that a later registration may add.
  router.get("/static/thumbs/{file}", [thumbs = library.thumbs_dir](Request& request) {
    return serve_thumbnail(thumbs, request);
  });

  // Clips whose documents fail to load are left out of this list, because the scan skips them.
  router.get("/clips", [library](Request&) {
    return Response::json(list_clip_summaries(library.clips_dir));
  });

  router.post(
      "/clips",
      [library](Request& request) {
        // The whole body becomes the new clip document. create_clip drops the caller's identity,
        // number and version fields before it assigns its own.
        json body = http::validate_model(request, {});
        return Response::json(content::media_to_dict(create_clip(library, std::move(body))));
      },
      large_body);

  // An id that is not valid or has no file answers through NotFoundError. A document that fails to
  // load answers through UnavailableError.
  router.get("/clips/{clip_id}", [library](Request& request) {
    return Response::json(
        content::media_to_dict(load_stored_clip(library.clips_dir, request.param("clip_id"))));
  });

  router.post(
      "/clips/{clip_id}/save",
      [library](Request& request) {
        const json body = http::validate_model(request, SAVE_MODEL);
        return Response::json(
            content::media_to_dict(save_clip(library, request.param("clip_id"), body.at("data"))));
      },
      large_body);

  // Answers ok even when no such clip existed, because delete_clip returns quietly in that case.
  router.del("/clips/{clip_id}", [library](Request& request) {
    delete_clip(library, request.param("clip_id"));
    return Response::json({{"ok", true}});
  });

  // The statuses come back in the same order as the clip's languages, one entry each.
  router.get("/clips/{clip_id}/languages/status", [library](Request& request) {
    const MediaClip clip = load_stored_clip(library.clips_dir, request.param("clip_id"));
    return Response::json({{"statuses", language_source_statuses(clip)}});
  });

  router.post(
      "/clips/{clip_id}/thumbnail",
      [library](Request& request) {
        const json body = http::validate_model(request, THUMBNAIL_MODEL);
        // The returned URL points at the /static/thumbs/{file} route registered above.
        const std::string url =
            store_thumbnail(library, request.param("clip_id"), body.at("image"));
        return Response::json({{"ok", true}, {"url", url}});
      },
      large_body);

  // Ids here come from file names alone, so documents that do not load are still listed.
  router.get("/config/clips", [library](Request&) {
    return Response::json({{"clips", list_clip_ids(library.clips_dir)}});
  });
}

}  // namespace olv::library
