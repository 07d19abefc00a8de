// The clip document (clips/<clip_id>.ovm): its typed record, validation with the first failure
// reported, the canonical object form, and load/save/update with the clip identity rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "content/common.hpp"

namespace olv::content {

enum class Projection { Equirect180, Equirect360, Planar };
enum class Stereo { Mono, Sbs, Tb };
enum class ThumbnailKind { Embedded, File };

// The value text stored in the document ("equirect180", "sbs", "embedded", ...).
std::string_view to_string(Projection value);
std::string_view to_string(Stereo value);
std::string_view to_string(ThumbnailKind value);

// The preview video: a bare file name or an absolute path.
struct ReferenceMedia {
  std::string filename;

  bool operator==(const ReferenceMedia&) const = default;
};

struct Thumbnail {
  ThumbnailKind kind = ThumbnailKind::Embedded;
  std::string data_url;  // kind Embedded only: "data:image/..."
  std::string filename;  // kind File only

  bool operator==(const Thumbnail&) const = default;
};

// One playable headset media file for one language, referenced in place.
struct LanguageAsset {
  std::string language;  // stored as received
  std::string source_path;
  std::string filename;
  std::optional<std::uint64_t> size_bytes;  // absent until measured
  std::optional<std::string> sha256;        // 64 lower-case hex digits; absent until measured

  bool operator==(const LanguageAsset&) const = default;
};

// One timed event.  Only type "scent" is interpreted; every other member travels in `extra`.
struct Cue {
  double time_s = 0.0;
  std::string type;
  std::optional<std::string> scent;        // set for scent cues
  std::optional<std::int64_t> duration_s;  // set for scent cues, whole seconds, >= 1
  json extra = json::object();             // every other member, written back unchanged

  bool operator==(const Cue&) const = default;
};

struct Chapter {
  std::string name;
  double time_s = 0.0;

  bool operator==(const Chapter&) const = default;
};

struct MediaClip {
  int schema_version = OVM_SUPPORTED_SCHEMA_VERSION;
  std::string clip_id;
  std::string display_name;
  Projection projection = Projection::Equirect360;
  Stereo stereo = Stereo::Mono;
  std::optional<std::int64_t> clip_number;  // absent: unassigned
  std::optional<ReferenceMedia> reference_media;
  std::optional<Thumbnail> thumbnail;
  std::vector<LanguageAsset> languages;
  std::vector<Cue> cues;
  std::vector<Chapter> chapters;

  bool operator==(const MediaClip&) const = default;
};

// A new random version-4 UUID, lower-case 8-4-4-4-12, from the secure random source.  The only
// place a clip id is minted.
std::string generate_clip_id();

// The document's UUID rule: 32 hex digits in either case, optionally grouped 8-4-4-4-12 by
// hyphens, optionally in braces or after "urn:uuid:".
bool is_valid_uuid_text(std::string_view text);

// Validates a parsed document and builds the record; the first failing check is reported.
MediaClip media_from_dict(const json& data);
// The canonical object form: every top-level key present, time values as floats.
json media_to_dict(const MediaClip& clip);

MediaClip load_media(const std::filesystem::path& path);
// Writes the clip canonically with atomic replace.  An existing file is loaded first (its load
// error propagates) and must hold the same clip_id (ClipIdImmutableError otherwise).
void save_media(const std::filesystem::path& path, const MediaClip& clip);
// Shallow merge of `changes` over the stored clip's object form, keeping the stored clip_id;
// validated again and saved.  Returns the new record.
MediaClip update_media(const std::filesystem::path& path, const json& changes);

// DuplicateClipNumberError for the first number carried by two clips (unassigned never collide).
void validate_unique_clip_numbers(std::span<const MediaClip> clips);

}  // namespace olv::content
