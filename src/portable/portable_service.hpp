// The export and import operations behind the four portable-exchange endpoints.  They read the
// library and the catalogue store, call the pure functions of cms_portable.hpp and write the
// result: every check comes before the first write, and the clip number counter and the
// catalogue store are written last.  A write that fails part-way takes back what the import
// had written, so a failed import leaves the library as it was.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "library/cms_library.hpp"
#include "portable/cms_portable.hpp"

namespace olv::portable {

struct PortableDeps {
  library::ClipLibrary library;  // clips, counter, thumbnails and the library lock
  std::filesystem::path catalogue_store_path;
  std::filesystem::path program_config_path;
  std::filesystem::path reference_clips_dir;
  std::string studio_version;
  // Writes a new clip document; replaced in tests to make a save fail part-way.
  std::function<void(const std::filesystem::path&, const MediaClip&)> save_clip =
      content::save_media;
};

// An export ready to be answered as a download.
struct ExportDownload {
  std::string filename;
  std::string text;  // the canonical document text
};

// The export time as local time with its UTC offset, to whole seconds
// ("2026-03-01T14:05:09+01:00").
std::string local_iso_time(std::time_t when);

// A thumbnail stored as a file (a plain name in the thumbnail folder) turned into an embedded
// data URL, so that it travels with an export; unchanged when the clip has no such file or it
// cannot be read.
MediaClip with_embedded_thumbnail(MediaClip clip, const std::filesystem::path& thumbs_dir);

// 404 "Clip '{id}' not found"; 500 "Clip '{id}' is corrupted: {message}".
ExportDownload export_clip(const PortableDeps& deps, std::string_view clip_id, std::time_t now);
// 404 unknown catalogue; 500 unreadable store.
ExportDownload export_catalogue(const PortableDeps& deps, std::string_view catalogue_id,
                                std::time_t now);

// The import result object; core::Error kinds for every refusal (400, 409 with the conflict
// detail object or the duplicate-number message, 500 when a write failed and was taken back).
json import_clip(const PortableDeps& deps, const json& document);
// The catalogue detail extended by the import report.
json import_catalogue(const PortableDeps& deps, const json& document);

// 200 with the document text and the download headers.
http::Response download_response(const ExportDownload& download);

// /clips/{clip_id}/export, /catalogues/{catalogue_id}/export, /clips/import, /catalogues/import.
// Registered before the catalogue routes.
void register_portable_routes(http::Router& router, const PortableDeps& deps);

}  // namespace olv::portable
