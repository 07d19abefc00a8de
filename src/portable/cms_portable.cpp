/*
 * Reads and writes the portable export documents for a single clip and for a catalogue, and
 * derives the file names and download headers they travel under. Both documents share an envelope
 * (format, version, export time, Studio version) that check_envelope validates before any body
 * check, so a wrong format or version is reported ahead of a malformed body. Clip ids are compared
 * through their canonical UUID spelling, so a catalogue's member keys, its embedded clips and the
 * local library match even when written differently. A catalogue import runs
 * parse_catalogue_export and then plan_catalogue_import, which sorts each member into a reused
 * local clip, a clip to create from its embedded document, or an unresolvable id.
 */
#include "portable/cms_portable.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "content/language_catalog.hpp"
#include "library/cms_library.hpp"
#include "text/fold.hpp"
#include "text/utf8.hpp"

namespace olv::portable {

namespace {

using content::PortableFormatError;

const std::initializer_list<std::string_view> ENVELOPE_KEYS = {"format", "export_version",
                                                               "exported_at", "studio_version"};

// The characters treated as separators, plus every code point up to 0x1F; safe_filename_stem folds
// each run of them into a single underscore.
bool is_stem_separator(char32_t cp) {
  switch (cp) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return cp <= 0x1F;
  }
}

// Code points of the text; bytes that do not decode stand for themselves.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(text::next_code_point(text, pos));
  return out;
}

// Removes spaces and dots from both ends and leaves an empty vector for text made only of them,
// which safe_filename_stem then replaces by the fallback.
void trim_blanks_and_dots(std::vector<char32_t>& cps) {
  const auto trimmed = [](char32_t cp) { return cp == ' ' || cp == '.'; };
  while (!cps.empty() && trimmed(cps.back())) cps.pop_back();
  std::size_t start = 0;
  while (start < cps.size() && trimmed(cps[start])) ++start;
  cps.erase(cps.begin(), cps.begin() + static_cast<std::ptrdiff_t>(start));
}

std::string utf8_of(const std::vector<char32_t>& cps) {
  std::string out;
  for (const char32_t cp : cps) text::append_utf8(out, cp);
  return out;
}

// The unknown-key rule of every document, reported as a format error of the export.
void reject_unknown(const json& object, std::initializer_list<std::string_view> allowed,
                    std::string_view context) {
  // Rethrown as PortableFormatError so any fault in an imported document surfaces as one error
  // type, keeping the original message.
  try {
    content::reject_unknown_keys(object, allowed, context);
  } catch (const content::MalformedDataError& e) {
    throw PortableFormatError(e.what());
  }
}

// The envelope rules shared by both documents, first failure wins.
void check_envelope(const json& doc, std::string_view expected_format,
                    std::initializer_list<std::string_view> allowed) {
  // Checks run in a fixed order: object, format, version type, version value, then unknown keys; a
  // document with a wrong format and an extra key reports only the format.
  if (!doc.is_object()) throw PortableFormatError("export document must be a JSON object");
  const auto format = doc.find("format");
  if (format == doc.end() || !format->is_string() || *format != expected_format) {
    throw PortableFormatError(
        "not a Olvanta " + std::string(expected_format) + " document (format=" +
        content::literal(format == doc.end() ? json(nullptr) : *format) + ")");
  }
  const auto version = doc.find("export_version");
  if (version == doc.end() || !version->is_number_integer()) {
    throw PortableFormatError("'export_version' must be an integer");
  }
  // Reads the version in the type it is stored as, so a negative value is compared as signed and
  // cannot wrap around into a match.
  const bool supported = version->is_number_unsigned()
                             ? version->get<std::uint64_t>() == EXPORT_VERSION
                             : version->get<std::int64_t>() == EXPORT_VERSION;
  if (!supported) {
    throw PortableFormatError("unsupported export_version " + content::literal(*version) +
                              " (this Studio supports " + std::to_string(EXPORT_VERSION) + ")");
  }
  // Unknown keys are checked last, so an unsupported version is reported even when its keys also
  // differ.
  reject_unknown(doc, allowed, "export document");
}

json envelope(std::string_view format, std::string_view exported_at,
              std::string_view studio_version) {
  return {{"format", format},
          {"export_version", EXPORT_VERSION},
          {"exported_at", exported_at},
          {"studio_version", studio_version}};
}

bool is_non_blank_string(const json& value) {
  // A string for which content::is_blank holds counts as missing, just like an empty one.
  return value.is_string() && !content::is_blank(value.get_ref<const std::string&>());
}

// The canonical form of an id that is UUID text, else the id as written.
std::string member_id(const std::string& id) {
  // UUID text in any accepted spelling maps to its lowercase hyphenated form; any other id, such
  // as "intro", is kept as written and so matches only exactly.
  return canonical_clip_id(id).value_or(id);
}

}  // namespace

// ---- naming

std::string short_id(std::string_view identity) {
  // The first eight bytes, or the whole identity when it is shorter; for a canonical UUID that is
  // its first hex group.
  return std::string(identity.substr(0, 8));
}

std::string clip_label(const MediaClip* clip) {
  // A null clip gets UNKNOWN_CLIP_LABEL instead of a library label.
  return clip ? library::clip_label(*clip) : std::string(UNKNOWN_CLIP_LABEL);
}

std::string safe_filename_stem(std::string_view name, std::string_view fallback,
                               std::size_t max_len) {
  // Works on code points so that the max_len cut never splits a multi-byte character.
  const std::vector<char32_t> cps = code_points(name);
  // Runs of separators -> "_".
  std::vector<char32_t> replaced;
  // For example, "a<>b" becomes "a_b", since the whole run of separators yields one underscore.
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (is_stem_separator(cps[i])) {
      replaced.push_back('_');
      while (i + 1 < cps.size() && is_stem_separator(cps[i + 1])) ++i;
    } else {
      replaced.push_back(cps[i]);
    }
  }
  // Runs of white space -> " ".
  std::vector<char32_t> collapsed;
  // Separators are replaced before spaces are collapsed, so "a / b" becomes "a _ b".
  for (std::size_t i = 0; i < replaced.size(); ++i) {
    if (text::is_unicode_space(replaced[i])) {
      collapsed.push_back(' ');
      while (i + 1 < replaced.size() && text::is_unicode_space(replaced[i + 1])) ++i;
    } else {
      collapsed.push_back(replaced[i]);
    }
  }
  // Trimming before the cut keeps leading and trailing spaces and dots from using up max_len.
  trim_blanks_and_dots(collapsed);
  if (collapsed.size() > max_len) collapsed.resize(max_len);
  // Trimmed again because the cut can leave a trailing space or dot; "Show . x" cut at 6 gives
  // "Show ." and then "Show".
  trim_blanks_and_dots(collapsed);
  // A name that cleans down to nothing, such as "..." or "", yields the fallback unchanged.
  if (collapsed.empty()) return std::string(fallback);
  return utf8_of(collapsed);
}

std::string export_filename(std::string_view display_name, std::string_view identity,
                            std::string_view extension) {
  // For example, "My Clip" with identity "abcdef12-…" and extension ".json" gives "My
  // Clip_abcdef12.json".
  return safe_filename_stem(display_name) + "_" + short_id(identity) + std::string(extension);
}

// The plain filename= value: a double quote would end the quoted string, so it becomes '_', and
// each non-ASCII code point becomes one '?' rather than one per byte.
std::string ascii_download_name(std::string_view filename) {
  std::string out;
  for (const char32_t cp : code_points(filename)) {
    if (cp == '"')
      out.push_back('_');
    else if (cp >= 0x80)
      out.push_back('?');
    else
      out.push_back(static_cast<char>(cp));
  }
  return out;
}

std::string encoded_download_name(std::string_view filename) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // Percent-encodes each UTF-8 byte except letters, digits and "_.-~"; "é" (bytes C3 A9) becomes
  // "%C3%A9" and a space becomes "%20".
  for (const char c : filename) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '_' || c == '.' || c == '-' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(HEX[byte >> 4]);
      out.push_back(HEX[byte & 0x0F]);
    }
  }
  return out;
}

std::string content_disposition(std::string_view filename) {
  // Carries both forms, so clients that read filename* get the exact UTF-8 name and others fall
  // back to the ASCII one.
  return "attachment; filename=\"" + ascii_download_name(filename) + "\"; filename*=UTF-8''" +
         encoded_download_name(filename);
}

std::optional<std::string> canonical_clip_id(std::string_view text) {
  if (!content::is_valid_uuid_text(text)) return std::nullopt;
  std::string hex;
  // Validity is settled: what remains after the prefix, braces and hyphens is 32 hex digits.
  std::string_view rest = text;
  // A ':' at index 3 marks the "urn:uuid:" prefix; it must be cut because its 'd' would otherwise
  // pass the hex filter and make 33 digits.
  if (rest.size() > 9 && rest[3] == ':') rest.remove_prefix(9);  // "urn:uuid:"
  for (const char c : rest) {
    if (std::isxdigit(static_cast<unsigned char>(c)))
      hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // Anything other than exactly 32 digits yields nullopt instead of a malformed id; 32 digits
  // become lowercase 8-4-4-4-12 groups.
  if (hex.size() != 32) return std::nullopt;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// ---- clip export

json build_clip_export(const MediaClip& clip, std::string_view exported_at,
                       std::string_view studio_version) {
  json doc = envelope(CLIP_EXPORT_FORMAT, exported_at, studio_version);
  doc["clip"] = content::media_to_dict(clip);
  return doc;
}

json parse_clip_export(const json& doc) {
  check_envelope(doc, CLIP_EXPORT_FORMAT,
                 {"format", "export_version", "exported_at", "studio_version", "clip"});
  const auto clip = doc.find("clip");
  if (clip == doc.end() || !clip->is_object())
    throw PortableFormatError("'clip' must be an object");
  // Only the envelope and the object's shape are checked here; the clip's own fields are read when
  // clip_from_export builds it.
  return *clip;
}

// When the local clip is not known, the message names it by its id.
ImportClipIdConflict::ImportClipIdConflict(std::string clip_id, std::optional<MediaClip> existing,
                                           std::string incoming_name)
    : content::ClipIdConflictError("clip_id " + clip_id + " already exists locally as " +
                                   (existing ? clip_label(&*existing) : clip_id) +
                                   "; the import ('" + incoming_name + "') was not applied"),
      clip_id_(std::move(clip_id)),
      existing_(std::move(existing)),
      incoming_name_(std::move(incoming_name)) {}

// With no local clip, clip_number and display_name are null and label reads UNKNOWN_CLIP_LABEL.
json ImportClipIdConflict::detail() const {
  const MediaClip* clip = existing_ ? &*existing_ : nullptr;
  return {{"reason", "clip_id_conflict"},
          {"message", what()},
          {"clip_id", clip_id_},
          {"existing",
           {{"clip_number", clip && clip->clip_number ? json(*clip->clip_number) : json(nullptr)},
            {"display_name", clip ? json(clip->display_name) : json(nullptr)},
            {"label", clip_label(clip)}}},
          {"incoming", {{"display_name", incoming_name_}}},
          {"decision_required", DECISION_REQUIRED}};
}

MediaClip clip_from_export(const json& clip_object, std::int64_t clip_number,
                           const MediaClip* existing) {
  // Works on a copy, so the caller's object keeps its id spelling, while the clip gets the
  // canonical id and the clip_number the caller allots.
  json copy = clip_object;
  if (const auto id = copy.find("clip_id"); id != copy.end() && id->is_string()) {
    if (auto canonical = canonical_clip_id(id->get_ref<const std::string&>())) *id = *canonical;
  }
  copy["clip_number"] = clip_number;
  MediaClip clip = content::media_from_dict(copy);
  // The clip is built before the conflict check, so the conflict carries its canonical id and
  // display name.
  if (existing != nullptr) throw ImportClipIdConflict(clip.clip_id, *existing, clip.display_name);
  return clip;
}

// ---- catalogue export

json build_catalogue_export(const catalogues::Catalogue& catalogue,
                            const catalogues::LibraryIndex& library, std::string_view exported_at,
                            std::string_view studio_version) {
  json doc = envelope(CATALOGUE_EXPORT_FORMAT, exported_at, studio_version);
  json members = json::object();
  json embedded = json::object();
  for (const auto& [clip_id, codes] : catalogue.clips) {
    // Language codes are written sorted and without duplicates: [fr, en, fr] becomes [en, fr].
    std::vector<std::string> sorted = codes;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    members[clip_id] = sorted;
    // Only members found in the library are embedded; the others stay listed with no document, and
    // an import treats them as unresolvable unless its own library has them.
    if (const MediaClip* clip = library.clip(clip_id))
      embedded[clip_id] = content::media_to_dict(*clip);
  }
  doc["catalogue"] = {
      {"catalogue_id", catalogue.catalogue_id}, {"name", catalogue.name}, {"clips", members}};
  doc["clips"] = std::move(embedded);
  return doc;
}

ParsedCatalogueExport parse_catalogue_export(const json& doc) {
  check_envelope(
      doc, CATALOGUE_EXPORT_FORMAT,
      {"format", "export_version", "exported_at", "studio_version", "catalogue", "clips"});
  const auto block = doc.find("catalogue");
  if (block == doc.end() || !block->is_object())
    throw PortableFormatError("'catalogue' must be an object");
  reject_unknown(*block, {"catalogue_id", "name", "clips"}, "'catalogue'");
  const auto id = block->find("catalogue_id");
  if (id == block->end() || !is_non_blank_string(*id))
    throw PortableFormatError("'catalogue.catalogue_id' must be a non-empty string");
  const auto name = block->find("name");
  if (name == block->end() || !is_non_blank_string(*name))
    throw PortableFormatError("'catalogue.name' must be a non-empty string");

  ParsedCatalogueExport parsed;
  // Id and name are stored with surrounding space trimmed.
  parsed.catalogue_id = text::trim_space(id->get_ref<const std::string&>());
  parsed.name = text::trim_space(name->get_ref<const std::string&>());

  const auto members = block->find("clips");
  // An absent "clips" is allowed and gives a catalogue with no members.
  if (members != block->end() && !members->is_object())
    throw PortableFormatError("'catalogue.clips' must be an object");
  if (members != block->end()) {
    for (const auto& [clip_id, languages] : members->items()) {
      if (content::is_blank(clip_id))
        throw PortableFormatError("catalogue clip ids must be non-empty strings");
      if (!languages.is_array() || languages.empty())
        throw PortableFormatError("catalogue clip '" + clip_id +
                                  "' must list at least one language");
      // Keys are canonicalised, so two spellings of one UUID merge into one member holding the
      // union of their codes.
      auto& codes = parsed.clips[member_id(clip_id)];
      for (const auto& code : languages) codes.push_back(content::normalize_language_code(code));
      std::sort(codes.begin(), codes.end());
      codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    }
  }

  const auto clips = doc.find("clips");
  if (clips != doc.end() && !clips->is_object())
    throw PortableFormatError("'clips' must be an object");
  if (clips != doc.end()) {
    for (const auto& [clip_id, object] : clips->items()) {
      if (!object.is_object())
        throw PortableFormatError("embedded clip '" + clip_id + "' must be an object");
      // An embedded clip must carry its key's id in some spelling, and a second key that
      // canonicalises to the same id is rejected rather than overwriting the first.
      const auto own = object.find("clip_id");
      const bool same = own != object.end() && own->is_string() &&
                        member_id(own->get_ref<const std::string&>()) == member_id(clip_id);
      if (!same)
        throw PortableFormatError("embedded clip '" + clip_id + "' carries a different clip_id");
      if (!parsed.embedded.emplace(member_id(clip_id), object).second)
        throw PortableFormatError("embedded clip '" + clip_id + "' appears more than once");
    }
  }
  return parsed;
}

std::string catalogue_id_conflict_message(const std::string& catalogue_id,
                                          const std::string& existing_name,
                                          const std::string& name) {
  return "catalogue_id " + catalogue_id + " already exists locally as '" + existing_name +
         "'; the import ('" + name + "') was not applied";
}

CatalogueImportPlan plan_catalogue_import(const ParsedCatalogueExport& parsed,
                                          const catalogues::CatalogueStore& store,
                                          const catalogues::LibraryIndex& library) {
  // An existing catalogue id refuses the whole import before any clip is considered.
  if (const auto it = store.catalogues.find(parsed.catalogue_id); it != store.catalogues.end()) {
    throw content::CatalogueIdConflictError(
        catalogue_id_conflict_message(parsed.catalogue_id, it->second.name, parsed.name));
  }
  // Local clips by canonical id: a local document written with another spelling of the id is
  // still the same clip.
  std::map<std::string, std::string> local_ids;
  // If two local spellings share a canonical id, emplace keeps the first one met.
  for (const auto& clip : library.clips()) local_ids.emplace(member_id(clip.clip_id), clip.clip_id);

  CatalogueImportPlan plan;
  plan.catalogue_id = parsed.catalogue_id;
  plan.name = parsed.name;
  for (const auto& [clip_id, codes] : parsed.clips) {
    // A clip the library already has is reused under its local spelling, and any embedded document
    // for it is ignored.
    if (const auto local = local_ids.find(clip_id); local != local_ids.end()) {
      plan.reuse.push_back(local->second);
      auto& selected = plan.clips[local->second];
      selected.insert(selected.end(), codes.begin(), codes.end());
      std::sort(selected.begin(), selected.end());
      selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
      continue;
    }
    // Otherwise the clip is created from its embedded document, or listed as unresolvable when
    // none was exported; in both cases its codes stay in plan.clips under the canonical id.
    plan.clips[clip_id] = codes;
    if (const auto embedded = parsed.embedded.find(clip_id); embedded != parsed.embedded.end())
      plan.create.push_back(embedded->second);
    else
      plan.unresolvable.push_back(clip_id);
  }
  return plan;
}

}  // namespace olv::portable
