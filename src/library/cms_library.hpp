// The clip library: the folder of clip documents taken as a whole.  Scanning, clip lookup by id
// and by number, clip number allocation with its persisted counter, the create/read/save/delete
// operations behind the /clips endpoints, thumbnails and the cheap source-file status check.
//
// There is no index: every operation scans the folder again, so the folder is the only authority
// and the number -> clip relation is always derived from the loaded documents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "content/common.hpp"
#include "content/media.hpp"
#include "core/paths.hpp"
#include "http/http.hpp"

namespace olv::library {

using content::MediaClip;
using json = nlohmann::json;

inline constexpr std::string_view CLIP_FILE_EXTENSION = ".ovm";
inline constexpr std::string_view CLIP_NUMBER_COUNTER_FILE = "clip_number_counter.json";

// Where the library lives and the one lock that serialises everything that allocates clip numbers
// or writes clip documents: creations, saves, deletions, thumbnail embedding, imports and the demo
// seeding.  The lock is the document lock of the counter file, so any holder of the application's
// DocumentLocks can take it.
struct ClipLibrary {
  std::filesystem::path clips_dir;
  std::filesystem::path counter_path;  // config/clip_number_counter.json
  std::filesystem::path thumbs_dir;    // static/thumbs
  content::DocumentLocks& locks;

  // Hold this across scan, number peek, save and counter update.  Never held across a request to
  // another peer; it only ever covers a few small document reads and writes.
  [[nodiscard]] std::unique_lock<std::mutex> lock() const { return locks.lock(counter_path); }
};

ClipLibrary clip_library(const core::Paths& paths, content::DocumentLocks& locks);

// ---- scanning and lookup

// Every *.ovm file directly in the folder, in ascending path order, loaded and validated.  A file
// that fails to load is skipped with a warning; one broken file never hides the others.  A
// missing folder gives an empty list.  Clip-number uniqueness is not checked here.
std::vector<MediaClip> scan_media_library(const std::filesystem::path& clips_dir);
// The files that scan reads: every *.ovm entry directly in the folder that is not a folder, in
// ascending path order.
std::vector<std::filesystem::path> clip_document_files(const std::filesystem::path& clips_dir);

// The one clip carrying the number: ClipNumberNotFoundError when none does,
// DuplicateClipNumberError (ids in scan order) when several do.  Never guesses.
const MediaClip& resolve_clip_number(std::span<const MediaClip> clips, std::int64_t clip_number);

std::optional<MediaClip> find_clip_by_id(std::span<const MediaClip> clips,
                                         std::string_view clip_id);

// Whether an id taken from a request path can name a clip file.  Clip files are named after
// their clip id, and clip ids are UUIDs, so only the UUID forms the clip document accepts are
// usable (any case, hyphens optional, braces optional); the "urn:uuid:" form is not, as it holds
// colons.  Nothing that passes can contain a separator or leave the clips folder.
bool is_clip_path_id(std::string_view clip_id);

// clips_dir/<clip_id>.ovm, or nothing when the id is not usable as a file name.
std::optional<std::filesystem::path> clip_file_path(const std::filesystem::path& clips_dir,
                                                    std::string_view clip_id);

// "#7 Forest walk (3fa85f64)"; without a number "Forest walk (3fa85f64)".
std::string clip_label(const MediaClip& clip);

// ---- numbering

// The stored next_clip_number; 0 (not yet initialised) when the file is missing or unreadable,
// is not JSON, is not an object, or holds no integer.
std::int64_t read_clip_number_counter(const std::filesystem::path& counter_path);
void store_clip_number_counter(const std::filesystem::path& counter_path,
                               std::int64_t next_clip_number);

// Peeks without changing anything: the largest of the stored counter, the highest number among
// `existing` plus 1, and 1.  After the clip that received the number is saved, the caller stores
// the number + 1 (all under ClipLibrary::lock()).
std::int64_t next_clip_number(const std::filesystem::path& counter_path,
                              std::span<const MediaClip> existing);

// ---- the operations behind the endpoints
// Failures are thrown as core::Error kinds carrying the detail the endpoints answer; a
// file-system failure while writing propagates unchanged (answered 500).

// GET /clips: one summary per loaded clip, in scan order.
json list_clip_summaries(const std::filesystem::path& clips_dir);

// GET /config/clips: the names (without extension) of every *.ovm file, sorted, without loading.
std::vector<std::string> list_clip_ids(const std::filesystem::path& clips_dir);

// The stored clip of a path id: 404 "Clip '{id}' not found" when there is no such file (or the
// id cannot name one), 500 "Clip '{id}' is corrupted: {message}" when it does not load.
MediaClip load_stored_clip(const std::filesystem::path& clips_dir, std::string_view clip_id);

// POST /clips: new id and number assigned by the server (the request's schema_version, clip_id
// and clip_number are ignored); 400 validation message, 409 duplicate number.
MediaClip create_clip(const ClipLibrary& library, json request);

// POST /clips/{id}/save: edits an existing clip, never creates one, never changes its number.
// 404 unknown, 500 stored clip unreadable, 409 identity or duplicate number, 400 validation.
MediaClip save_clip(const ClipLibrary& library, std::string_view clip_id, const json& data);

// DELETE /clips/{id}: removes the document if present (thumbnail and counter untouched).
void delete_clip(const ClipLibrary& library, std::string_view clip_id);

// POST /clips/{id}/thumbnail: writes static/thumbs/<reduced id>.png and embeds the image in the
// clip document when there is one.  Returns the image URL.  400 "Expected base64 PNG data URL"
// for anything but a decodable base64 PNG data URL; nothing is written then.
std::string store_thumbnail(const ClipLibrary& library, std::string_view clip_id,
                            const json& image);

// The path id reduced to letters and digits of any script, underscores and hyphens.
std::string reduce_thumbnail_id(std::string_view clip_id);

// One of "builtin", "missing", "changed", "available" per language asset, in the clip's order.
// One file-system lookup per asset; nothing is hashed.
std::vector<std::string> language_source_statuses(const MediaClip& clip);

// Strict standard base64 (padding required, line breaks allowed); nothing when the text does not
// decode.
std::optional<std::string> decode_base64(std::string_view text);

// ---- routes

// /clips, /clips/{clip_id}, /clips/{clip_id}/save, /clips/{clip_id}/thumbnail,
// /clips/{clip_id}/languages/status, /config/clips and /static/thumbs/{file}.
void register_clip_routes(http::Router& router, const ClipLibrary& library);

}  // namespace olv::library
