/*
 * Carries out clip and catalogue export and import against the on-disk library and the catalogue
 * store, and registers the four HTTP routes for them. An export loads the clip or catalogue, turns
 * file thumbnails into embedded data URLs and answers the canonical document text as a download.
 * An import holds the library lock from the scan until the last write and builds and checks every
 * clip before writing. It then writes the clip files, the clip number counter and, for a
 * catalogue, the store entry, in that order. CreatedClips and CounterBefore record what was
 * written, so a failed write removes the new files and puts the counter back. Schema errors become
 * InvalidError, id and name clashes ConflictError, and write failures SaveError or
 * UnavailableError.
 */
#include "portable/portable_service.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "catalogues/catalogue_service.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/save_error.hpp"
#include "library/reference_preview_registry.hpp"
#include "text/ascii.hpp"

namespace olv::portable {

namespace fs = std::filesystem;
using content::CmsSchemaError;

namespace {

// Every export and import line is logged under this one named logger.
const core::Logger LOG{"olvanta.cms_portable"};

// Thumbnail files larger than this are not embedded (they are far beyond any thumbnail).
constexpr std::uintmax_t MAX_EMBEDDED_THUMBNAIL_BYTES = 8u << 20;

// Base64 through OpenSSL: EVP_EncodeBlock writes 4 characters for every started 3-byte group plus
// a closing NUL, so 5 bytes need 4*((5+2)/3)=8 characters and a 9-byte buffer. The resize to the
// returned count drops the NUL, and a negative count gives an empty string.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Picks the data URL media type from the extension in any letter case, so "Cover.JPG" gives
// image/jpeg. Any other extension gives nothing, and the thumbnail then stays a file reference.
std::optional<std::string> image_type(const fs::path& file) {
  const std::string ext = text::ascii_lower(file.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  return std::nullopt;
}

// A name that can only be a file directly inside its folder.
bool is_plain_file_name(std::string_view name) {
  // Rejects an empty name and any name made only of dots, such as "." or "..", since those name a
  // folder rather than a file.
  if (name.empty() || name.find_first_not_of('.') == std::string_view::npos) return false;
  // A slash, backslash or NUL would let the name reach outside the thumbnail folder or cut the
  // path short, as "../x.png" would.
  return name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string canonical_text(const json& doc) {
  return content::dumps_canonical(doc);
}

// An export the import side would refuse is still written, but the log says so.
void warn_if_too_large(const ExportDownload& download) {
  // The export is compared with the import file limit of 32 MiB but is returned either way; only
  // the log records that it cannot be imported again.
  if (download.text.size() <= MAX_IMPORT_FILE_BYTES) return;
  LOG.warning("Export " + download.filename + " is " + std::to_string(download.text.size()) +
              " bytes, more than the " + std::to_string(MAX_IMPORT_FILE_BYTES) +
              " bytes an import accepts; it cannot be imported again as it stands");
}

// The 409 answer carries the conflict's structured detail object, not just a message.
core::ConflictError clip_conflict(const ImportClipIdConflict& conflict) {
  return core::ConflictError(conflict.detail());
}

// A clip document that exists on disk although the scan did not load it.
bool document_exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at the clip's path still counts as
  // taken. An error while checking leaves the status unknown, which counts as absent.
  return fs::exists(fs::symlink_status(path, ec));
}

// What the counter file held before an import, so that a failed import can put it back.
struct CounterBefore {
  fs::path path;
  std::optional<std::string> text;  // nothing: there was no file

  // Reads the whole file byte for byte so that restore can write back exactly the same text.
  static CounterBefore read(const fs::path& path) {
    CounterBefore before{path, std::nullopt};
    std::error_code ec;
    if (fs::exists(path, ec)) {
      std::ifstream in(path, std::ios::binary);
      before.text.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return before;
  }
  // Rewrites the saved text atomically, or deletes a counter file that did not exist before. The
  // delete ignores its own error through the error code.
  void restore() const {
    std::error_code ec;
    if (text)
      content::atomic_write_text(path, *text);
    else
      fs::remove(path, ec);
  }
};

// Clip files this import created; removed again unless the import completes.
class CreatedClips {
 public:
  // Paths are added before their save starts, so a save that fails half way still has its partial
  // file removed.
  void add(fs::path path) { paths_.push_back(std::move(path)); }
  // noexcept because it also runs from the destructor. Each failed removal is logged, and the
  // remaining paths are still tried.
  void take_back() noexcept {
    for (const auto& path : paths_) {
      std::error_code ec;
      fs::remove(path, ec);
      if (ec)
        LOG.error("Could not remove " + path.string() + " after a failed import: " + ec.message());
    }
    paths_.clear();
  }
  // Called once every write has succeeded; forgetting the paths stops the destructor from deleting
  // the imported files.
  void keep() { paths_.clear(); }
  // Any exit that skips keep(), including an exception thrown after add, deletes the files.
  ~CreatedClips() { take_back(); }

 private:
  std::vector<fs::path> paths_;
};

// Chooses the error kind after the import was taken back. A std::system_error keeps its error code
// in SaveError, and any other exception becomes UnavailableError carrying its original message.
[[noreturn]] void throw_write_failed(const std::exception& e) {
  // A file-system failure says what it was (lack of space is answered as such).
  if (const auto* failure = dynamic_cast<const std::system_error*>(&e))
    throw core::SaveError(failure->code(),
                          core::save_failure_message("the import", failure->code()) +
                              "; nothing was imported");
  throw core::UnavailableError(std::string("Import failed while writing; nothing was imported: ") +
                               e.what());
}

// False for a clip without reference media. Otherwise true only when the reference video path
// resolves against the program config and the reference clips folder.
bool reference_resolves(const PortableDeps& deps, const MediaClip& clip) {
  return clip.reference_media && library::resolve_reference_video_path(
                                     clip, deps.program_config_path, deps.reference_clips_dir)
                                     .has_value();
}

// Builds a comma-separated list for the log: {"a","b"} gives "a, b", and an empty list gives
// "none".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out.empty() ? "none" : out;
}

}  // namespace

// Formats the local time and appends the UTC offset taken from tm_gmtoff. An offset of 3600
// seconds gives "+01:00"; -12600 gives offset_min -210, magnitude 210 and "-03:30".
std::string local_iso_time(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  const long offset_min = tm.tm_gmtoff / 60;
  const long magnitude = offset_min < 0 ? -offset_min : offset_min;
  char zone[8];
  // The zone text is a sign, hours and minutes: 6 characters plus a NUL, which fits the 8-byte
  // buffer.
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset_min < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return std::string(stamp) + zone;
}

// Takes the clip by value and returns the changed copy, so the caller's clip stays as it is. Only
// File thumbnails are considered.
MediaClip with_embedded_thumbnail(MediaClip clip, const fs::path& thumbs_dir) {
  if (!clip.thumbnail || clip.thumbnail->kind != content::ThumbnailKind::File) return clip;
  const std::string& name = clip.thumbnail->filename;
  const auto type = image_type(name);
  const fs::path file = thumbs_dir / name;
  struct stat st {};
  // Unsafe names, unknown image types, missing files, anything other than a regular file (stat
  // follows links) and files over the 8 MiB cap keep their file reference, with a warning.
  if (!is_plain_file_name(name) || !type || ::stat(file.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > MAX_EMBEDDED_THUMBNAIL_BYTES) {
    LOG.warning("Thumbnail file '" + name + "' of " + library::clip_label(clip) +
                " is not embedded: not a readable image in the thumbnail folder");
    return clip;
  }
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading to the end sets eof together with fail. Only a stop before the end, a read error,
  // leaves the clip unchanged, and this case logs no warning.
  if (!in.good() && !in.eof()) return clip;
  // The thumbnail becomes an Embedded data URL: "data:", the media type, ";base64," and then the
  // encoded bytes.
  clip.thumbnail = content::Thumbnail{content::ThumbnailKind::Embedded,
                                      "data:" + *type + ";base64," + base64(bytes), ""};
  return clip;
}

// ---- exports

ExportDownload export_clip(const PortableDeps& deps, std::string_view clip_id, std::time_t now) {
  const MediaClip clip = library::load_stored_clip(deps.library.clips_dir, clip_id);
  // The file name comes from the stored clip and the document from the copy with an embedded
  // thumbnail. The stamp is the request time as local time with its offset.
  const MediaClip travelling = with_embedded_thumbnail(clip, deps.library.thumbs_dir);
  ExportDownload download{
      export_filename(clip.display_name, clip.clip_id, CLIP_EXPORT_EXTENSION),
      canonical_text(build_clip_export(travelling, local_iso_time(now), deps.studio_version))};
  LOG.info("Clip exported: " + library::clip_label(clip) + " -> " + download.filename);
  warn_if_too_large(download);
  return download;
}

ExportDownload export_catalogue(const PortableDeps& deps, std::string_view catalogue_id,
                                std::time_t now) {
  const catalogues::CatalogueStore store = catalogues::load_store_or_500(deps.catalogue_store_path);
  std::vector<MediaClip> clips = library::scan_media_library(deps.library.clips_dir);
  // Every library clip gets its thumbnail embedded before the index is built, so the member
  // objects in the document carry their images. The catalogue is looked up only after this scan.
  for (auto& clip : clips) clip = with_embedded_thumbnail(std::move(clip), deps.library.thumbs_dir);
  const catalogues::LibraryIndex library(std::move(clips));
  const catalogues::Catalogue& catalogue = store.get(catalogue_id);
  ExportDownload download{
      export_filename(catalogue.name, catalogue.catalogue_id, CATALOGUE_EXPORT_EXTENSION),
      canonical_text(
          build_catalogue_export(catalogue, library, local_iso_time(now), deps.studio_version))};
  LOG.info("Catalogue exported: '" + catalogue.name + "' (" + catalogue.catalogue_id + ") -> " +
           download.filename);
  warn_if_too_large(download);
  return download;
}

// ---- clip import

json import_clip(const PortableDeps& deps, const json& document) {
  json clip_object;
  try {
    clip_object = parse_clip_export(document);
  } catch (const CmsSchemaError& e) {
    throw core::InvalidError(e.what());
  }
  // The exported clip_number is kept only for the report and the log, and is null when the object
  // has none. The clip always receives a new local number.
  const auto exported_number = clip_object.find("clip_number");
  const json exported_clip_number =
      exported_number == clip_object.end() ? json(nullptr) : *exported_number;

  // Held from the scan to the counter: no creation or other import can take the same number.
  const auto guard = deps.library.lock();
  // The scan and the next number are both taken under the lock. The number comes from the counter
  // file and the scanned clips.
  std::vector<MediaClip> clips = library::scan_media_library(deps.library.clips_dir);
  const std::int64_t number = library::next_clip_number(deps.library.counter_path, clips);

  const MediaClip* existing = nullptr;
  // Finds the local clip with the same id by comparing canonical forms, so an upper-case or braced
  // spelling still matches. A missing id, a non-string id or text that is not a UUID leaves
  // existing null, and clip_from_export decides.
  if (const auto id = clip_object.find("clip_id"); id != clip_object.end() && id->is_string()) {
    if (const auto canonical = canonical_clip_id(id->get_ref<const std::string&>())) {
      for (const auto& clip : clips)
        if (canonical_clip_id(clip.clip_id) == canonical) existing = &clip;
    }
  }
  MediaClip clip;
  try {
    // A conflict is logged and answered 409 with its detail; a schema failure becomes 400.
    clip = clip_from_export(clip_object, number, existing);
  } catch (const ImportClipIdConflict& conflict) {
    LOG.warning(std::string("Clip import refused: ") + conflict.what());
    throw clip_conflict(conflict);
  } catch (const CmsSchemaError& e) {
    throw core::InvalidError(e.what());
  }

  const fs::path path = *library::clip_file_path(deps.library.clips_dir, clip.clip_id);
  // A document at the target path that the scan did not load also blocks the import. The detail
  // then has no existing clip.
  if (document_exists(path)) {
    const ImportClipIdConflict conflict(clip.clip_id, std::nullopt, clip.display_name);
    LOG.warning(std::string("Clip import refused: ") + conflict.what());
    throw clip_conflict(conflict);
  }
  // The new clip joins the scanned list so the duplicate-number check also covers the number just
  // assigned.
  clips.push_back(clip);
  content::validate_unique_clip_numbers(clips);

  CreatedClips created;
  try {
    // The clip is written first and the counter second. The counter becomes number+1 only after
    // the clip file is saved, so number 12 stores 13.
    created.add(path);
    deps.save_clip(path, clip);
    library::store_clip_number_counter(deps.library.counter_path, number + 1);
  } catch (const std::exception& e) {
    // The partial file is taken back before the failure is logged and turned into the answer's
    // error.
    created.take_back();
    LOG.error(std::string("Clip import failed while writing; nothing was imported: ") + e.what());
    throw_write_failed(e);
  }
  // Marks the new clip file to be kept, so the destructor does not delete it.
  created.keep();

  // Source statuses and reference availability are reported so the caller sees which media are
  // missing.
  const std::vector<std::string> statuses = library::language_source_statuses(clip);
  const bool reference_available = reference_resolves(deps, clip);
  LOG.info("Clip imported: " + library::clip_label(clip) + " — assigned clip_number " +
           std::to_string(number) + " (exported clip_number " +
           content::literal(exported_clip_number) +
           " not inherited); sources: " + joined(statuses) + "; reference video " +
           (reference_available ? "available" : "missing"));
  return {{"clip", content::media_to_dict(clip)},
          {"clip_number", number},
          {"exported_clip_number", exported_clip_number},
          {"statuses", statuses},
          {"reference_available", reference_available}};
}

// ---- catalogue import

json import_catalogue(const PortableDeps& deps, const json& document) {
  ParsedCatalogueExport parsed;
  try {
    parsed = parse_catalogue_export(document);
  } catch (const CmsSchemaError& e) {
    throw core::InvalidError(e.what());
  }

  // The lock covers planning, number assignment and every write, so no concurrent import or
  // creation can take the same numbers.
  const auto guard = deps.library.lock();
  const catalogues::CatalogueStore store = catalogues::load_store_or_500(deps.catalogue_store_path);
  std::vector<MediaClip> clips = library::scan_media_library(deps.library.clips_dir);
  CatalogueImportPlan plan;
  std::string name;
  try {
    // Planning only reads the store and library. An existing catalogue id or name is answered 409
    // before any clip is built.
    plan = plan_catalogue_import(parsed, store, catalogues::LibraryIndex(clips));
    name = catalogues::validate_catalogue_name(store, plan.name);
  } catch (const content::CatalogueIdConflictError& e) {
    throw core::ConflictError(e.what());
  } catch (const catalogues::DuplicateCatalogueNameError& e) {
    throw core::ConflictError(e.what());
  } catch (const CmsSchemaError& e) {
    throw core::InvalidError(e.what());
  }

  // Every embedded clip is built and checked before anything is written.
  std::int64_t number = library::next_clip_number(deps.library.counter_path, clips);
  // Embedded clips take consecutive numbers from the next free one, leaving number one past the
  // last. With next number 12 and two clips, they get 12 and 13 and the counter later stores 14.
  std::vector<MediaClip> to_create;
  for (const json& object : plan.create) {
    try {
      to_create.push_back(clip_from_export(object, number++, nullptr));
    } catch (const CmsSchemaError& e) {
      // The error names the clip by its id string, by its JSON literal when it is not a string, or
      // as "null" when it is absent.
      const auto id = object.find("clip_id");
      const std::string shown = id == object.end() ? "null"
                                : id->is_string()  ? id->get<std::string>()
                                                   : content::literal(*id);
      throw core::InvalidError("embedded clip '" + shown + "': " + e.what());
    }
  }
  std::vector<fs::path> paths;
  // Paths are collected in to_create order so that paths[i] matches to_create[i] in the write
  // loop. Any path already taken stops the import with 409 before anything is written.
  for (const auto& clip : to_create) {
    paths.push_back(*library::clip_file_path(deps.library.clips_dir, clip.clip_id));
    if (document_exists(paths.back()))
      throw clip_conflict(ImportClipIdConflict(clip.clip_id, std::nullopt, clip.display_name));
  }
  // Numbers are checked across the local clips and all the new ones together.
  std::vector<MediaClip> all = clips;
  all.insert(all.end(), to_create.begin(), to_create.end());
  content::validate_unique_clip_numbers(all);

  // Writes: the clips, then the counter, then the catalogue.  Any failure takes back the clips
  // and the counter.
  const CounterBefore counter = CounterBefore::read(deps.library.counter_path);
  CreatedClips created;
  // Built before the writes so that the store callback and the later lookup use the same id, name
  // and membership.
  catalogues::Catalogue added{plan.catalogue_id, name, plan.clips};
  try {
    for (std::size_t i = 0; i < to_create.size(); ++i) {
      created.add(paths[i]);
      deps.save_clip(paths[i], to_create[i]);
    }
    // The counter is written only when clips were created; an import that creates none leaves it
    // untouched.
    if (!to_create.empty()) library::store_clip_number_counter(deps.library.counter_path, number);
    // Another request may have added a catalogue since the plan: id and name are checked again
    // inside the store's own load-change-save.
    catalogues::change_catalogue_store(
        deps.library.locks, deps.catalogue_store_path, [&](catalogues::CatalogueStore& current) {
          // The callback runs on the store as it is currently saved. An id added since planning is
          // a 409 with the same message form as a conflict found by the plan.
          if (const auto it = current.catalogues.find(added.catalogue_id);
              it != current.catalogues.end()) {
            throw core::ConflictError(
                catalogue_id_conflict_message(added.catalogue_id, it->second.name, name));
          }
          try {
            catalogues::validate_catalogue_name(current, name);
          } catch (const catalogues::DuplicateCatalogueNameError& e) {
            throw core::ConflictError(e.what());
          }
          // Inserted only after both checks pass.
          current.catalogues.emplace(added.catalogue_id, added);
        });
  } catch (const std::exception& e) {
    // Takes back the created clips and restores the counter's earlier text, or its absence. A
    // restore failure is only logged, so the original error is still answered.
    created.take_back();
    try {
      counter.restore();
    } catch (const std::exception& restore_error) {
      LOG.error(std::string("Could not restore the clip number counter: ") + restore_error.what());
    }
    // Conflicts from the store callback are rethrown as 409 instead of being treated as write
    // failures.
    if (const auto* conflict = dynamic_cast<const core::ConflictError*>(&e)) throw *conflict;
    LOG.error(std::string("Catalogue import failed while writing; nothing was imported: ") +
              e.what());
    throw_write_failed(e);
  }
  created.keep();

  for (const auto& clip : to_create)
    LOG.info("Clip imported (via catalogue): " + library::clip_label(clip));

  // The answer is built from a fresh load and scan after the writes, so it shows what was actually
  // stored.
  const catalogues::CatalogueStore saved = catalogues::load_store_or_500(deps.catalogue_store_path);
  const catalogues::LibraryIndex fresh(library::scan_media_library(deps.library.clips_dir));
  const catalogues::Catalogue& stored = saved.get(added.catalogue_id);
  json out = catalogues::catalogue_detail(stored, saved, fresh);

  json created_rows = json::array();
  json relink = json::array();
  for (const auto& clip : to_create) {
    created_rows.push_back({{"clip_id", clip.clip_id}, {"label", library::clip_label(clip)}});
    const auto statuses = library::language_source_statuses(clip);
    // A created clip needs relinking when its reference media does not resolve or when any of its
    // language source statuses is not "available".
    bool needs = clip.reference_media && !reference_resolves(deps, clip);
    for (const auto& status : statuses) needs = needs || status != "available";
    if (needs) {
      relink.push_back({{"clip_id", clip.clip_id},
                        {"label", library::clip_label(clip)},
                        {"statuses", statuses}});
    }
  }
  json reused_rows = json::array();
  // Reused ids are labelled from the fresh index.
  for (const auto& id : plan.reuse)
    reused_rows.push_back({{"clip_id", id}, {"label", fresh.label(id)}});
  out["import"] = {{"created_clips", std::move(created_rows)},
                   {"reused_clips", std::move(reused_rows)},
                   {"unresolvable_clips", plan.unresolvable},
                   {"clips_needing_relink", std::move(relink)}};
  LOG.info("Catalogue imported: '" + name + "' (" + plan.catalogue_id + ") — " +
           std::to_string(to_create.size()) + " clip(s) created, " +
           std::to_string(plan.reuse.size()) + " re-used, " +
           std::to_string(plan.unresolvable.size()) + " unresolvable reference(s)");
  return out;
}

// ---- HTTP

http::Response download_response(const ExportDownload& download) {
  // The download carries both forms of the file name in Content-Disposition and the encoded name
  // again in X-Olvanta-Filename. no-store keeps the export out of caches.
  http::Response response = http::Response::text(download.text, "application/json");
  response.headers.set("Content-Disposition", content_disposition(download.filename));
  response.headers.set("X-Olvanta-Filename", encoded_download_name(download.filename));
  response.headers.set("Cache-Control", "no-store");
  return response;
}

void register_portable_routes(http::Router& router, const PortableDeps& deps) {
  // Both import routes need a body whose "document" field is an object; the import itself checks
  // what that object holds.
  static const http::Model IMPORT_MODEL = {{"document", http::FieldType::Object}};
  http::RouteOptions import_options;
  // Only the import routes get the raised body limit; the export routes keep the router's own
  // settings.
  import_options.max_body_bytes = IMPORT_BODY_LIMIT_BYTES;

  // Each handler captures its own copy of deps. Exports pass the current time as the export stamp.
  router.get("/clips/{clip_id}/export", [deps](http::Request& request) {
    return download_response(export_clip(deps, request.param("clip_id"), std::time(nullptr)));
  });
  router.get("/catalogues/{catalogue_id}/export", [deps](http::Request& request) {
    return download_response(
        export_catalogue(deps, request.param("catalogue_id"), std::time(nullptr)));
  });
  router.post(
      "/clips/import",
      [deps](http::Request& request) {
        const json body = http::validate_model(request, IMPORT_MODEL);
        return http::Response::json(import_clip(deps, body.at("document")));
      },
      import_options);
  router.post(
      "/catalogues/import",
      [deps](http::Request& request) {
        const json body = http::validate_model(request, IMPORT_MODEL);
        return http::Response::json(import_catalogue(deps, body.at("document")));
      },
      import_options);
}

}  // namespace olv::portable
