/*
 * Manages the clip documents stored one per file in the clips folder, together with a clip-number
 * counter and a thumbnail folder. Reads scan the folder, load each document and skip those that
 * fail to load. Create, save, delete and thumbnail upload take library.lock() before they read and
 * write, so the checks they make still hold when they write. Numbers come from the larger of the
 * counter and the highest number in use, and every write is checked so that no number is held by
 * two clips. Schema failures are turned into not-found, invalid or unavailable errors for the HTTP
 * layer.
 */
#include "library/cms_library.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/save_error.hpp"
#include "http/http.hpp"
#include "library/demo_seed.hpp"
#include "text/utf8.hpp"

namespace olv::library {

namespace fs = std::filesystem;
using content::ClipIdImmutableError;
using content::CmsSchemaError;
using content::DuplicateClipNumberError;

namespace {

const core::Logger LOG{"olvanta.cms_library"};

constexpr std::string_view PNG_DATA_URL_PREFIX = "data:image/png;base64,";
constexpr std::string_view EXPECTED_PNG = "Expected base64 PNG data URL";

// substr keeps an id shorter than eight characters whole.
std::string short_id(const std::string& clip_id) {
  return clip_id.substr(0, 8);
}

core::NotFoundError not_found(std::string_view clip_id) {
  return core::NotFoundError("Clip '" + std::string(clip_id) + "' not found");
}

// A stored clip that does not load is the Studio's failure, whatever the document error's kind.
core::UnavailableError corrupted(std::string_view clip_id, const CmsSchemaError& error) {
  return core::UnavailableError("Clip '" + std::string(clip_id) +
                                "' is corrupted: " + error.what());
}

// Files named *.ovm directly in the folder (not folders of that name), in ascending path order.
bool is_word_character(char32_t cp) {
  // ASCII letters and digits plus '_' and '-' count as word characters. Other code points are
  // tested against a C.UTF-8 locale that is created once; if that locale is unavailable, every
  // non-ASCII code point is rejected.
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0 || cp == '_' || cp == '-';
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8 != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Any character outside the alphabet, '=' included, returns -1, and the decoder rejects the input
// on that value.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// The counter file lives in the config folder, not among the clips, so the scans never see it.
ClipLibrary clip_library(const core::Paths& paths, content::DocumentLocks& locks) {
  return ClipLibrary{paths.clips_dir(), paths.config_dir() / std::string(CLIP_NUMBER_COUNTER_FILE),
                     paths.thumbs_dir(), locks};
}

// ---- scanning and lookup

std::vector<fs::path> clip_document_files(const fs::path& clips_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // A missing clips folder gives an empty list instead of an error.
  if (!fs::is_directory(clips_dir, ec)) return files;
  for (const auto& entry : fs::directory_iterator(clips_dir)) {
    if (entry.path().extension() != CLIP_FILE_EXTENSION) continue;
    std::error_code kind_ec;
    // An entry whose type cannot be read is kept as a file, because kind_ec leaves is_directory
    // false.
    if (entry.is_directory(kind_ec)) continue;
    files.push_back(entry.path());
  }
  // Sorting by the native path bytes makes scan results independent of the order in which the
  // directory is iterated.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return files;
}

std::vector<MediaClip> scan_media_library(const fs::path& clips_dir) {
  std::vector<MediaClip> clips;
  for (const auto& file : clip_document_files(clips_dir)) {
    try {
      // Only schema errors are caught. One corrupt document is then logged and skipped rather than
      // hiding the whole library, while other exceptions still propagate.
      clips.push_back(content::load_media(file));
    } catch (const CmsSchemaError& error) {
      LOG.warning("Skipping unreadable clip '" + file.filename().string() + "': " + error.what());
    }
  }
  return clips;
}

// Clips without a number never match. For example, two clips both numbered 3 throw
// DuplicateClipNumberError naming both ids, and no clip numbered 3 throws ClipNumberNotFoundError.
const MediaClip& resolve_clip_number(std::span<const MediaClip> clips, std::int64_t clip_number) {
  std::vector<const MediaClip*> matches;
  for (const auto& clip : clips) {
    if (clip.clip_number == clip_number) matches.push_back(&clip);
  }
  if (matches.empty()) {
    throw content::ClipNumberNotFoundError("no clip is assigned clip_number " +
                                           std::to_string(clip_number));
  }
  if (matches.size() > 1) {
    std::string ids;
    for (const auto* clip : matches) {
      if (!ids.empty()) ids += ", ";
      ids += clip->clip_id;
    }
    throw DuplicateClipNumberError("clip_number " + std::to_string(clip_number) +
                                   " is claimed by more than one clip: " + ids);
  }
  return *matches.front();
}

std::optional<MediaClip> find_clip_by_id(std::span<const MediaClip> clips,
                                         std::string_view clip_id) {
  for (const auto& clip : clips) {
    if (clip.clip_id == clip_id) return clip;
  }
  return std::nullopt;
}

// Ids that fail these checks give no path below, and every caller treats that case as not found.
bool is_clip_path_id(std::string_view clip_id) {
  return clip_id.find(':') == std::string_view::npos && content::is_valid_uuid_text(clip_id);
}

std::optional<fs::path> clip_file_path(const fs::path& clips_dir, std::string_view clip_id) {
  if (!is_clip_path_id(clip_id)) return std::nullopt;
  return clips_dir / (std::string(clip_id) + std::string(CLIP_FILE_EXTENSION));
}

std::string clip_label(const MediaClip& clip) {
  std::string label;
  // For example, number 7, name "Intro" and id "1234abcd-…" give "#7 Intro (1234abcd)". A clip
  // without a number has no "#" part.
  if (clip.clip_number) label = "#" + std::to_string(*clip.clip_number) + " ";
  return label + clip.display_name + " (" + short_id(clip.clip_id) + ")";
}

// ---- numbering

std::int64_t read_clip_number_counter(const fs::path& counter_path) {
  json data;
  try {
    data = content::load_json_document(counter_path);
  } catch (const CmsSchemaError&) {
    return 0;
  }
  const auto it = data.find("next_clip_number");
  if (it == data.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return 0;
  }
  return it->get<std::int64_t>();
}

void store_clip_number_counter(const fs::path& counter_path, std::int64_t next) {
  content::atomic_write_text(counter_path,
                             content::dumps_canonical(json{{"next_clip_number", next}}));
}

// For example, a highest number of 41 with a counter of 40 gives 42, while a counter of 50 gives
// 50, so numbers of deleted clips are not reused. An empty library with no counter gives 1. At the
// int64 maximum the value stays put instead of overflowing.
std::int64_t next_clip_number(const fs::path& counter_path, std::span<const MediaClip> existing) {
  std::int64_t highest = 0;
  for (const auto& clip : existing) {
    if (clip.clip_number) highest = std::max(highest, *clip.clip_number);
  }
  const std::int64_t after_highest =
      highest == std::numeric_limits<std::int64_t>::max() ? highest : highest + 1;
  return std::max({read_clip_number_counter(counter_path), after_highest, std::int64_t{1}});
}

// ---- operations

json list_clip_summaries(const fs::path& clips_dir) {
  // The number, projection, stereo and thumbnail fields are taken from the dict form, so they are
  // encoded the same way as in the full document.
  json rows = json::array();
  for (const auto& clip : scan_media_library(clips_dir)) {
    const json object = content::media_to_dict(clip);
    rows.push_back({{"clip_id", clip.clip_id},
                    {"clip_number", object["clip_number"]},
                    {"display_name", clip.display_name},
                    {"projection", object["projection"]},
                    {"stereo", object["stereo"]},
                    {"thumbnail", object["thumbnail"]},
                    {"language_count", clip.languages.size()}});
  }
  return rows;
}

std::vector<std::string> list_clip_ids(const fs::path& clips_dir) {
  std::vector<std::string> ids;
  for (const auto& file : clip_document_files(clips_dir)) ids.push_back(file.stem().string());
  std::sort(ids.begin(), ids.end());
  return ids;
}

MediaClip load_stored_clip(const fs::path& clips_dir, std::string_view clip_id) {
  const auto path = clip_file_path(clips_dir, clip_id);
  std::error_code ec;
  // An invalid id and a missing file both give not found. Only an existing file that fails to load
  // becomes unavailable.
  if (!path || !fs::exists(*path, ec)) throw not_found(clip_id);
  try {
    return content::load_media(*path);
  } catch (const CmsSchemaError& error) {
    throw corrupted(clip_id, error);
  }
}

MediaClip create_clip(const ClipLibrary& library, json request) {
  // The server assigns identity, number and version; the caller's values are never honoured.
  for (const char* key : {"schema_version", "clip_id", "clip_number"}) request.erase(key);

  // The lock spans the scan, the choice of number and both writes, so two creates under the same
  // lock cannot pick the same number.
  const auto guard = library.lock();
  std::vector<MediaClip> clips = scan_media_library(library.clips_dir);
  const std::int64_t number = next_clip_number(library.counter_path, clips);

  request["schema_version"] = content::OVM_SUPPORTED_SCHEMA_VERSION;
  request["clip_id"] = content::generate_clip_id();
  request["clip_number"] = number;
  MediaClip clip;
  try {
    // A schema failure here comes from the caller's content, so it is reported as invalid input.
    clip = content::media_from_dict(request);
  } catch (const CmsSchemaError& error) {
    throw core::InvalidError(error.what());
  }
  clips.push_back(clip);
  // A duplicate number (a conflict) propagates as its own kind.
  content::validate_unique_clip_numbers(clips);
  const auto path = *clip_file_path(library.clips_dir, clip.clip_id);
  core::saving("the clip", [&] {
    // The counter first: when the disk fills up between the two, a number is skipped, which is
    // harmless, rather than a clip being created under an answer that says it was not.
    store_clip_number_counter(library.counter_path, number + 1);
    content::save_media(path, clip);
  });
  LOG.info("Clip created: #" + std::to_string(number) + " " + clip.display_name + " (" +
           short_id(clip.clip_id) + ") — assigned clip_number " + std::to_string(number));
  return clip;
}

MediaClip save_clip(const ClipLibrary& library, std::string_view clip_id, const json& data) {
  const auto guard = library.lock();
  const auto path = clip_file_path(library.clips_dir, clip_id);
  std::error_code ec;
  if (!path || !fs::exists(*path, ec)) throw not_found(clip_id);
  MediaClip stored;
  try {
    stored = content::load_media(*path);
  } catch (const CmsSchemaError& error) {
    throw corrupted(clip_id, error);
  }
  std::vector<MediaClip> clips;
  // The stored clip is left out by both the requested and the stored id, so only the updated
  // version takes part in the uniqueness check.
  for (auto& clip : scan_media_library(library.clips_dir)) {
    if (clip.clip_id != clip_id && clip.clip_id != stored.clip_id) clips.push_back(std::move(clip));
  }

  // The number is assigned at creation; a save never changes it.
  json changes = data;
  // A clip without a number keeps null instead of picking up whatever number the caller sent.
  changes["clip_number"] = stored.clip_number ? json(*stored.clip_number) : json(nullptr);
  MediaClip updated;
  try {
    // The immutable-id error is caught first so that it keeps its own kind. Any other schema error
    // becomes InvalidError.
    updated = core::saving("the clip", [&] { return content::update_media(*path, changes); });
  } catch (const ClipIdImmutableError&) {
    throw;
  } catch (const CmsSchemaError& error) {
    throw core::InvalidError(error.what());
  }
  clips.push_back(updated);
  try {
    content::validate_unique_clip_numbers(clips);
  } catch (const DuplicateClipNumberError&) {
    // Only possible when the library already held a duplicate: put the stored version back.
    core::saving("the clip", [&] { content::save_media(*path, stored); });
    throw;
  }
  LOG.info("Clip saved: " + clip_label(updated));
  return updated;
}

void delete_clip(const ClipLibrary& library, std::string_view clip_id) {
  const auto guard = library.lock();
  const auto path = clip_file_path(library.clips_dir, clip_id);
  std::error_code ec;
  // An invalid id or a missing file is a quiet no-op.
  if (!path || !fs::exists(*path, ec)) return;
  std::string label(clip_id);
  try {
    label = clip_label(content::load_media(*path));
  } catch (const CmsSchemaError&) {
    // The id is label enough for a document that no longer loads.
  }
  fs::remove(*path);
  LOG.info("Clip deleted: " + label);
}

// Keeps only word characters and copies each kept code point's original bytes. For example,
// "12ab-3:x/y" becomes "12ab-3xy".
std::string reduce_thumbnail_id(std::string_view clip_id) {
  std::string reduced;
  for (std::size_t pos = 0; pos < clip_id.size();) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(clip_id, pos);
    if (is_word_character(cp)) reduced.append(clip_id.substr(start, pos - start));
  }
  return reduced;
}

// Line breaks are removed first, and the rest must be whole groups of four. '=' is accepted only
// at positions 2 and 3 of the final group, and a non-'=' after it is rejected. For example, "TQ=="
// has two padding characters and yields the single byte "M".
std::optional<std::string> decode_base64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    if (c == '\n' || c == '\r') continue;
    compact.push_back(c);
  }
  if (compact.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(compact.size() / 4 * 3);
  for (std::size_t i = 0; i < compact.size(); i += 4) {
    const bool last = i + 4 == compact.size();
    std::array<int, 4> v{};
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = compact[i + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        ++padding;
        v[static_cast<std::size_t>(k)] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[static_cast<std::size_t>(k)] = base64_value(c);
      if (v[static_cast<std::size_t>(k)] < 0) return std::nullopt;
    }
    const std::uint32_t bits =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    // One padding character drops the last byte of the group, and two drop the last two.
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

std::string store_thumbnail(const ClipLibrary& library, std::string_view clip_id,
                            const json& image) {
  if (!image.is_string() || !image.get_ref<const std::string&>().starts_with(PNG_DATA_URL_PREFIX)) {
    throw core::InvalidError(std::string(EXPECTED_PNG));
  }
  const std::string& data_url = image.get_ref<const std::string&>();
  // Decoded before anything is written: a body that does not decode leaves no trace.
  const auto bytes = decode_base64(std::string_view(data_url).substr(data_url.find(',') + 1));
  if (!bytes) throw core::InvalidError(std::string(EXPECTED_PNG));

  const std::string reduced = reduce_thumbnail_id(clip_id);
  // The 4 extra bytes are for the ".png" suffix of the stored file name.
  if (reduced.size() + 4 > content::MAX_STORED_NAME_BYTES)
    throw core::InvalidError("clip_id is too long");
  // The file and the copy embedded in the document change under one lock: two uploads at once
  // must not leave the file of one and the embedded copy of the other.
  const auto guard = library.lock();
  core::saving("the thumbnail", [&] {
    content::atomic_write_text(library.thumbs_dir / (reduced + ".png"), *bytes);
  });

  // The document is located by the reduced id, and the embedding is only attempted when that file
  // exists. A failed embedding is logged while the written PNG stays in place.
  const fs::path clip_path = library.clips_dir / (reduced + std::string(CLIP_FILE_EXTENSION));
  std::error_code ec;
  if (fs::exists(clip_path, ec)) {
    // Embedded as well, so that copies and exports of the document carry the image.
    try {
      content::update_media(clip_path,
                            json{{"thumbnail", {{"kind", "embedded"}, {"data_url", data_url}}}});
    } catch (const std::exception& error) {
      LOG.warning("Could not embed thumbnail into clip '" + reduced + ".ovm': " + error.what());
    }
  }
  LOG.info("Thumbnail saved for clip '" + reduced + "'");
  return "/static/thumbs/" + reduced + ".png";
}

// A built-in asset skips the file check. A size that cannot be read, or an asset with no recorded
// size, counts as available rather than changed.
std::vector<std::string> language_source_statuses(const MediaClip& clip) {
  std::vector<std::string> statuses;
  for (const auto& asset : clip.languages) {
    if (is_player_builtin_asset(clip.clip_id, asset.language, asset.filename)) {
      statuses.emplace_back("builtin");
      continue;
    }
    std::error_code ec;
    const fs::path source(asset.source_path);
    if (!fs::is_regular_file(source, ec)) {
      statuses.emplace_back("missing");
      continue;
    }
    const auto size = fs::file_size(source, ec);
    if (!ec && asset.size_bytes && *asset.size_bytes != size) {
      statuses.emplace_back("changed");
    } else {
      statuses.emplace_back("available");
    }
  }
  return statuses;
}

}  // namespace olv::library
