/*
 * Parses, validates, writes and edits the clip document. media_from_dict turns a parsed JSON
 * object into a MediaClip: schema version first, then top-level keys, clip_id, display_name,
 * projection, stereo and clip_number, then the optional reference media, thumbnail, language, cue
 * and chapter parts, throwing at the first fault. media_to_dict writes the record back with every
 * allowed top-level key present and absent values as null. save_media round-trips its record
 * through both before writing and refuses to replace a file holding another clip_id; update_media
 * merges changes over the stored record and writes through save_media.
 */
#include "content/media.hpp"

#include <array>
#include <cctype>
#include <cstdio>
#include <limits>
#include <set>
#include <system_error>

#include "text/fold.hpp"

namespace olv::content {

namespace fs = std::filesystem;

namespace {

// Used in error messages only; the accepted values are the literals in parse_projection,
// parse_stereo and parse_thumbnail, so a new value must be added there and in to_string as well.
constexpr std::string_view PROJECTION_VALUES = "equirect180, equirect360, planar";
constexpr std::string_view STEREO_VALUES = "mono, sbs, tb";
constexpr std::string_view THUMBNAIL_KIND_VALUES = "embedded, file";

// The eleven keys media_to_dict writes; a parsed document may omit the optional ones, but any
// other key is refused with its name listed.
const std::initializer_list<std::string_view> TOP_LEVEL_KEYS = {
    "schema_version",  "clip_id",   "clip_number", "display_name", "projection", "stereo",
    "reference_media", "thumbnail", "languages",   "cues",         "chapters"};

// --- value kinds -------------------------------------------------------------------------------

// An integer is a JSON number without fraction or exponent; booleans are never numbers.
bool is_integer(const json& value) {
  return value.is_number_integer();
}

bool is_negative(const json& value) {
  // Non-negative integer literals are parsed as unsigned, so only the signed and floating forms
  // need a comparison; callers have already checked that the value is a number.
  if (value.is_number_unsigned()) return false;
  if (value.is_number_integer()) return value.get<std::int64_t>() < 0;
  return value.get<double>() < 0.0;
}

// The member's value, or nullptr when absent or null.
const json* member_or_null(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// A non-negative integer that fits the record's signed field.
std::optional<std::int64_t> as_int64(const json& value) {
  // Unsigned values above the int64 range, such as 9223372036854775808, give nullopt; signed
  // values pass through unchanged, negatives included, so callers check the sign afterwards.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return value.get<std::int64_t>();
}

bool is_non_blank_string(const json* value) {
  // A null pointer, a non-string and a string such as "  " are all false.
  return value != nullptr && value->is_string() && !is_blank(value->get_ref<const std::string&>());
}

std::string indexed(std::string_view array, std::size_t index) {
  // ("cues", 2) gives "cues[2]", the prefix of per-element messages such as "cues[2].time_s must
  // be a number".
  return std::string(array) + "[" + std::to_string(index) + "]";
}

// --- parts of the document ---------------------------------------------------------------------

std::optional<Projection> parse_projection(const json* value) {
  // Only the exact lower-case spellings match; "Planar" or a non-string gives nullopt, which the
  // caller turns into the one-of message.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text == "equirect180") return Projection::Equirect180;
  if (text == "equirect360") return Projection::Equirect360;
  if (text == "planar") return Projection::Planar;
  return std::nullopt;
}

std::optional<Stereo> parse_stereo(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text == "mono") return Stereo::Mono;
  if (text == "sbs") return Stereo::Sbs;
  if (text == "tb") return Stereo::Tb;
  return std::nullopt;
}

std::string got(const json& data, std::string_view key) {
  const auto it = data.find(key);
  // An absent key is shown as the null literal, so a missing projection reports "(got null)".
  return literal(it == data.end() ? json(nullptr) : *it);
}

std::optional<ReferenceMedia> parse_reference_media(const json& data) {
  // Absent or null means no reference media; an object may hold only filename, and it must be a
  // non-blank string.
  const json* value = member_or_null(data, "reference_media");
  if (value == nullptr) return std::nullopt;
  if (!value->is_object()) throw MalformedDataError("'reference_media' must be an object or null");
  reject_unknown_keys(*value, {"filename"}, "'reference_media'");
  return ReferenceMedia{require_non_empty_str(*value, "filename")};
}

std::optional<Thumbnail> parse_thumbnail(const json& data) {
  const json* value = member_or_null(data, "thumbnail");
  if (value == nullptr) return std::nullopt;
  if (!value->is_object()) throw MalformedDataError("'thumbnail' must be an object or null");
  // All three keys are allowed whatever the kind; a member of the other kind is accepted but not
  // kept, so media_to_dict drops it on the next save.
  reject_unknown_keys(*value, {"kind", "data_url", "filename"}, "'thumbnail'");
  const auto kind = value->find("kind");
  // A non-string or absent kind falls through to the one-of error below.
  const bool is_text = kind != value->end() && kind->is_string();
  Thumbnail thumbnail;
  if (is_text && *kind == "embedded") {
    thumbnail.kind = ThumbnailKind::Embedded;
    const auto url = value->find("data_url");
    // Only the prefix is checked; the rest of the data URL is stored as given.
    if (url == value->end() || !url->is_string() ||
        !url->get_ref<const std::string&>().starts_with("data:image/")) {
      throw MalformedDataError(
          "'thumbnail.data_url' is required and must start with 'data:image/' when kind is "
          "'embedded'");
    }
    thumbnail.data_url = url->get<std::string>();
  } else if (is_text && *kind == "file") {
    thumbnail.kind = ThumbnailKind::File;
    const auto filename = value->find("filename");
    if (filename == value->end() || !is_non_blank_string(&*filename)) {
      throw MalformedDataError(
          "'thumbnail.filename' is required and must be a non-empty string when kind is 'file'");
    }
    thumbnail.filename = filename->get<std::string>();
  } else {
    throw MalformedDataError(
        "'thumbnail.kind' must be one of: " + std::string(THUMBNAIL_KIND_VALUES) + " (got " +
        got(*value, "kind") + ")");
  }
  return thumbnail;
}

// An optional list member: absent or null is empty; anything else must be an array.
const json* list_member(const json& data, std::string_view key) {
  const json* value = member_or_null(data, key);
  if (value != nullptr && !value->is_array()) {
    throw MalformedDataError("'" + std::string(key) + "' must be a list");
  }
  return value;
}

std::vector<LanguageAsset> parse_languages(const json& data) {
  std::vector<LanguageAsset> assets;
  const json* list = list_member(data, "languages");
  if (list == nullptr) return assets;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& element = (*list)[i];
    const std::string context = indexed("languages", i);
    if (!element.is_object()) throw MalformedDataError(context + " must be an object");
    reject_unknown_keys(element, {"language", "source_path", "filename", "size_bytes", "sha256"},
                        context);
    LanguageAsset asset;
    // Language codes are kept as written, not normalised; only the duplicate check below trims and
    // folds them.
    asset.language = require_non_empty_str(element, "language");
    asset.source_path = require_non_empty_str(element, "source_path");
    asset.filename = require_non_empty_str(element, "filename");
    if (const json* size = member_or_null(element, "size_bytes")) {
      // A float such as 10.0 is refused even though it is whole.
      if (!is_integer(*size)) throw MalformedDataError("'size_bytes' must be an integer");
      if (is_negative(*size)) throw MalformedDataError("'size_bytes' must not be negative");
      asset.size_bytes = size->get<std::uint64_t>();
    }
    if (const json* hash = member_or_null(element, "sha256")) {
      if (!hash->is_string()) throw MalformedDataError("'sha256' must be a string");
      const auto& text = hash->get_ref<const std::string&>();
      // Exactly 64 characters from the lower-case set: an upper-case digest is refused, not
      // folded.
      const bool lower_hex =
          text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
      if (!lower_hex) {
        throw MalformedDataError("'sha256' must be 64 lowercase hex characters, got " +
                                 literal(*hash));
      }
      asset.sha256 = text;
    }
    assets.push_back(std::move(asset));
  }
  // Trimmed and case-folded: "en" and " EN " are the same language.
  std::set<std::string> seen;
  // Runs after every element has parsed, so a malformed later element is reported before a
  // duplicate earlier one; the message names the later occurrence as written.
  for (const auto& asset : assets) {
    if (!seen.insert(text::case_fold(text::trim_space(asset.language))).second) {
      throw DuplicateLanguageError(
          "language '" + asset.language +
          "' appears more than once (at most one playable asset per language is allowed)");
    }
  }
  return assets;
}

std::vector<Cue> parse_cues(const json& data) {
  std::vector<Cue> cues;
  const json* list = list_member(data, "cues");
  if (list == nullptr) return cues;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& element = (*list)[i];
    const std::string context = indexed("cues", i);
    if (!element.is_object()) throw MalformedDataError(context + " must be an object");
    // Cues have no key whitelist: only time_s and type are checked for every cue, and any other
    // member is kept in extra.
    const auto time = element.find("time_s");
    if (time == element.end() || !time->is_number()) {
      throw MalformedDataError(context + ".time_s must be a number");
    }
    if (is_negative(*time)) throw MalformedDataError(context + ".time_s must not be negative");
    const auto type = element.find("type");
    if (type == element.end() || !is_non_blank_string(&*type)) {
      throw MalformedDataError(context + ".type must be a non-empty string");
    }
    Cue cue;
    cue.time_s = time->get<double>();
    cue.type = type->get<std::string>();
    // Only the exact type "scent" requires scent and duration_s; for any other type those keys, if
    // present, go unchecked into extra.
    const bool is_scent = cue.type == "scent";
    if (is_scent) {
      const auto scent = element.find("scent");
      if (scent == element.end() || !is_non_blank_string(&*scent)) {
        throw MalformedDataError(context + ".scent must be a non-empty string");
      }
      const auto duration = element.find("duration_s");
      // as_int64 fails only above the int64 range, so 9223372036854775808 gets the integer
      // message, while -3 and 0 pass here and are refused by the positive check below.
      if (duration == element.end() || !is_integer(*duration) || !as_int64(*duration)) {
        throw MalformedDataError(context + ".duration_s must be an integer");
      }
      if (*as_int64(*duration) <= 0)
        throw MalformedDataError(context + ".duration_s must be positive");
      cue.scent = scent->get<std::string>();
      cue.duration_s = *as_int64(*duration);
    }
    // Members held in the record's own fields are skipped, so each value has one place in the
    // record and media_to_dict restores it from that field.
    for (const auto& [key, value] : element.items()) {
      if (key == "time_s" || key == "type") continue;
      if (is_scent && (key == "scent" || key == "duration_s")) continue;
      cue.extra[key] = value;
    }
    cues.push_back(std::move(cue));
  }
  return cues;
}

std::vector<Chapter> parse_chapters(const json& data) {
  std::vector<Chapter> chapters;
  const json* list = list_member(data, "chapters");
  if (list == nullptr) return chapters;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& element = (*list)[i];
    const std::string context = indexed("chapters", i);
    if (!element.is_object()) throw MalformedDataError(context + " must be an object");
    // Unlike cues, chapters allow only name and time_s.
    reject_unknown_keys(element, {"name", "time_s"}, context);
    const auto name = element.find("name");
    if (name == element.end() || !is_non_blank_string(&*name)) {
      throw MalformedDataError(context + ".name must be a non-empty string");
    }
    const auto time = element.find("time_s");
    if (time == element.end() || !time->is_number()) {
      throw MalformedDataError(context + ".time_s must be a number");
    }
    if (is_negative(*time)) throw MalformedDataError(context + ".time_s must not be negative");
    chapters.push_back({name->get<std::string>(), time->get<double>()});
  }
  // Compared as doubles, so 5 and 5.0 count as the same timestamp; the order of chapters in the
  // list is not checked.
  std::set<double> seen;
  for (const auto& chapter : chapters) {
    if (!seen.insert(chapter.time_s).second) {
      throw MalformedDataError("duplicate chapter time_s " + literal(json(chapter.time_s)) +
                               " - each chapter must have a distinct timestamp");
    }
  }
  return chapters;
}

bool is_hex_digits(std::string_view text) {
  return !text.empty() &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

std::string_view to_string(Projection value) {
  switch (value) {
    case Projection::Equirect180:
      return "equirect180";
    case Projection::Equirect360:
      return "equirect360";
    case Projection::Planar:
      return "planar";
  }
  // Reached only for a value outside the three enumerators, which a switch on an enum class does
  // not exclude.
  return "equirect360";
}

std::string_view to_string(Stereo value) {
  switch (value) {
    case Stereo::Mono:
      return "mono";
    case Stereo::Sbs:
      return "sbs";
    case Stereo::Tb:
      return "tb";
  }
  return "mono";
}

std::string_view to_string(ThumbnailKind value) {
  // Any value other than File is written as "embedded".
  return value == ThumbnailKind::File ? "file" : "embedded";
}

std::string generate_clip_id() {
  return random_uuid4();
}

bool is_valid_uuid_text(std::string_view text) {
  // Accepted forms, stripped in this order: an optional "urn:uuid:" prefix in any case, then
  // optional braces, then either 32 hex digits or the 8-4-4-4-12 form; hex may be any case and the
  // version digit is not checked.
  constexpr std::string_view URN = "urn:uuid:";
  if (text.size() >= URN.size()) {
    bool urn = true;
    for (std::size_t i = 0; i < URN.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(text[i])) != URN[i]) urn = false;
    }
    if (urn) text.remove_prefix(URN.size());
  }
  // Braces are removed after the prefix, so "urn:uuid:{…}" is accepted but "{urn:uuid:…}" is not.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.size() == 32) return is_hex_digits(text);
  if (text.size() != 36) return false;
  // Dashes at offsets 8, 13, 18 and 23 split the 36 characters into groups of 8, 4, 4, 4 and 12
  // hex digits.
  for (const std::size_t dash : {8, 13, 18, 23}) {
    if (text[dash] != '-') return false;
  }
  return is_hex_digits(text.substr(0, 8)) && is_hex_digits(text.substr(9, 4)) &&
         is_hex_digits(text.substr(14, 4)) && is_hex_digits(text.substr(19, 4)) &&
         is_hex_digits(text.substr(24, 12));
}

MediaClip media_from_dict(const json& data) {
  MediaClip clip;
  // Checked before any other rule, so a document of another version is not reported as having
  // unknown or missing keys.
  clip.schema_version = require_schema_version(data, OVM_SUPPORTED_SCHEMA_VERSION);
  reject_unknown_keys(data, TOP_LEVEL_KEYS, "'.ovm' document");

  // The id is validated but kept as written, so the same UUID in braces and in plain form are
  // different clip_ids to the textual comparisons in save_media and update_media.
  clip.clip_id = require_non_empty_str(data, "clip_id");
  if (!is_valid_uuid_text(clip.clip_id)) {
    throw MalformedDataError("'clip_id' is not a valid UUID: " + literal(data.at("clip_id")));
  }
  clip.display_name = require_non_empty_str(data, "display_name");

  // Null and absent look alike through member_or_null; both fail here, since projection and stereo
  // are required.
  const auto projection = parse_projection(member_or_null(data, "projection"));
  if (!projection) {
    throw MalformedDataError("'projection' must be one of: " + std::string(PROJECTION_VALUES) +
                             " (got " + got(data, "projection") + ")");
  }
  clip.projection = *projection;
  const auto stereo = parse_stereo(member_or_null(data, "stereo"));
  if (!stereo) {
    throw MalformedDataError("'stereo' must be one of: " + std::string(STEREO_VALUES) + " (got " +
                             got(data, "stereo") + ")");
  }
  clip.stereo = *stereo;

  // Absent or null leaves clip_number empty; 3.0 and values above the int64 range are refused as
  // non-integers, and -1 as negative.
  if (const json* number = member_or_null(data, "clip_number")) {
    if (!is_integer(*number) || !as_int64(*number)) {
      throw MalformedDataError("'clip_number' must be an integer");
    }
    if (*as_int64(*number) < 0) throw MalformedDataError("'clip_number' must not be negative");
    clip.clip_number = *as_int64(*number);
  }

  clip.reference_media = parse_reference_media(data);
  clip.thumbnail = parse_thumbnail(data);
  clip.languages = parse_languages(data);
  clip.cues = parse_cues(data);
  clip.chapters = parse_chapters(data);
  return clip;
}

// The output always carries all eleven top-level keys, null for absent optional ones, so it passes
// reject_unknown_keys when read back.
json media_to_dict(const MediaClip& clip) {
  json out = json::object();
  out["schema_version"] = clip.schema_version;
  out["clip_id"] = clip.clip_id;
  out["clip_number"] = clip.clip_number ? json(*clip.clip_number) : json(nullptr);
  out["display_name"] = clip.display_name;
  out["projection"] = to_string(clip.projection);
  out["stereo"] = to_string(clip.stereo);
  out["reference_media"] =
      clip.reference_media ? json{{"filename", clip.reference_media->filename}} : json(nullptr);
  if (!clip.thumbnail) {
    out["thumbnail"] = nullptr;
  } else if (clip.thumbnail->kind == ThumbnailKind::Embedded) {
    out["thumbnail"] = {{"kind", "embedded"}, {"data_url", clip.thumbnail->data_url}};
  } else {
    out["thumbnail"] = {{"kind", "file"}, {"filename", clip.thumbnail->filename}};
  }

  json languages = json::array();
  for (const auto& asset : clip.languages) {
    languages.push_back({{"language", asset.language},
                         {"source_path", asset.source_path},
                         {"filename", asset.filename},
                         {"size_bytes", asset.size_bytes ? json(*asset.size_bytes) : json(nullptr)},
                         {"sha256", asset.sha256 ? json(*asset.sha256) : json(nullptr)}});
  }
  out["languages"] = std::move(languages);

  json cues = json::array();
  for (const auto& cue : clip.cues) {
    // extra is copied first and the record fields are written over it, so a cue's unknown members
    // survive a load-and-save round trip.
    json object = cue.extra.is_object() ? cue.extra : json::object();
    // Held as floating point, so 5 is written back as 5.0.
    object["time_s"] = static_cast<double>(cue.time_s);
    object["type"] = cue.type;
    if (cue.scent) object["scent"] = *cue.scent;
    if (cue.duration_s) object["duration_s"] = *cue.duration_s;
    cues.push_back(std::move(object));
  }
  out["cues"] = std::move(cues);

  json chapters = json::array();
  for (const auto& chapter : clip.chapters) {
    chapters.push_back({{"name", chapter.name}, {"time_s", static_cast<double>(chapter.time_s)}});
  }
  out["chapters"] = std::move(chapters);
  return out;
}

MediaClip load_media(const fs::path& path) {
  // Read failures from load_json_document and schema failures from media_from_dict both propagate
  // unchanged to the caller.
  return media_from_dict(load_json_document(path));
}

void save_media(const fs::path& path, const MediaClip& clip) {
  // A record built in code must still load back; refuse it before touching the disk.
  const json object = media_to_dict(clip);
  // The parsed result is discarded; only a throw matters. For example, a blank display_name or two
  // chapters at 10.0 fail here and nothing is written.
  media_from_dict(object);
  std::error_code ec;
  // is_symlink covers a link whose target is missing, which exists reports as false; ec only keeps
  // these two checks from throwing.
  if (fs::exists(path, ec) || fs::is_symlink(path, ec)) {
    // A file whose identity cannot be verified is never overwritten: its load error propagates.
    const MediaClip existing = load_media(path);
    if (existing.clip_id != clip.clip_id) {
      throw ClipIdImmutableError("refusing to overwrite " + path.string() + " (clip_id='" +
                                 existing.clip_id + "') with a different clip_id ('" +
                                 clip.clip_id +
                                 "') - use a different path for a new clip, or update_media() "
                                 "to edit this one in place");
    }
  }
  // The text is built from the object that was just validated, so what is written is exactly what
  // was checked.
  atomic_write_text(path, dumps_canonical(object));
}

MediaClip update_media(const fs::path& path, const json& changes) {
  // Loaded first, so a missing or broken file fails before the changes are looked at.
  const MediaClip existing = load_media(path);
  if (!changes.is_object()) throw MalformedDataError("changes must be a JSON object");
  const auto requested = changes.find("clip_id");
  // Repeating the stored clip_id is allowed; any other value, including a non-string, is a
  // conflict.
  if (requested != changes.end() &&
      !(requested->is_string() && requested->get_ref<const std::string&>() == existing.clip_id)) {
    throw ClipIdImmutableError("cannot change clip_id of an existing clip (existing='" +
                               existing.clip_id + "', requested=" + literal(*requested) + ")");
  }
  json merged = media_to_dict(existing);
  // A shallow merge: each top-level key in changes replaces the stored value whole, so a cues
  // change must carry the full list, and null clears an optional member such as thumbnail or
  // clip_number. Unknown keys are refused by media_from_dict below.
  for (const auto& [key, value] : changes.items()) merged[key] = value;
  merged["clip_id"] = existing.clip_id;
  MediaClip updated = media_from_dict(merged);
  // save_media reads the file again and repeats the clip_id comparison; this function takes no
  // DocumentLocks lock itself.
  save_media(path, updated);
  return updated;
}

void validate_unique_clip_numbers(std::span<const MediaClip> clips) {
  // Maps each number to the first clip holding it: numbers 3, none, 3 for clips A, B, C give
  // "clip_number 3 is used by both clip_id 'A' and 'C'". Clips without a number never conflict.
  std::map<std::int64_t, const MediaClip*> first_holder;
  for (const auto& clip : clips) {
    if (!clip.clip_number) continue;
    const auto [it, inserted] = first_holder.emplace(*clip.clip_number, &clip);
    if (!inserted) {
      throw DuplicateClipNumberError("clip_number " + std::to_string(*clip.clip_number) +
                                     " is used by both clip_id '" + it->second->clip_id +
                                     "' and '" + clip.clip_id + "'");
    }
  }
}

}  // namespace olv::content
