// Portable exchange: clip and catalogue export documents that move metadata (never media) between
// Studios.  Everything in this header is a pure function over plain records: building the two
// documents, checking and parsing them, building a clip from an exported object and planning a
// catalogue import.  The operations that read the library and write the result live in
// portable_service.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogues/cms_catalogues.hpp"
#include "content/common.hpp"
#include "content/media.hpp"

namespace olv::portable {

using json = nlohmann::json;
using content::MediaClip;

inline constexpr std::string_view CLIP_EXPORT_FORMAT = "olvanta-clip-export";
inline constexpr std::string_view CATALOGUE_EXPORT_FORMAT = "olvanta-catalogue-export";
inline constexpr int EXPORT_VERSION = 1;
inline constexpr std::string_view CLIP_EXPORT_EXTENSION = ".ovclip";
inline constexpr std::string_view CATALOGUE_EXPORT_EXTENSION = ".ocat";

// The largest export file the desktop window reads for an import.
inline constexpr std::uint64_t MAX_IMPORT_FILE_BYTES = 33554432;
// The import endpoints' body limit: the largest import file plus room for the request wrapper.
inline constexpr std::size_t IMPORT_BODY_LIMIT_BYTES = 33u << 20;

inline constexpr std::string_view UNKNOWN_CLIP_LABEL = "(unknown clip)";
inline constexpr std::string_view DECISION_REQUIRED =
    "Re-using the existing identity or importing as a new copy is an unresolved product "
    "decision; nothing was changed.";

// ---- naming

// The first 8 characters of an id; empty for an empty id.
std::string short_id(std::string_view identity);

// "#7 Forest walk (3fa85f64)", without the number part when the clip has none; "(unknown clip)"
// without a clip.
std::string clip_label(const MediaClip* clip);

// A file-name stem from a friendly name: runs of < > : " / \ | ? * and control characters become
// one underscore, runs of white space one blank, blanks and dots are trimmed at both ends, the
// result is cut to max_len code points and trimmed again; `fallback` when nothing is left.
std::string safe_filename_stem(std::string_view name, std::string_view fallback = "export",
                               std::size_t max_len = 60);

// "{stem}_{short id}{extension}".
std::string export_filename(std::string_view display_name, std::string_view identity,
                            std::string_view extension);

// The two forms of a download's file name: ASCII (non-ASCII characters as '?', double quotes as
// '_') and percent-encoded UTF-8 (every byte but letters, digits and _ . - ~).
std::string ascii_download_name(std::string_view filename);
std::string encoded_download_name(std::string_view filename);
// attachment; filename="{ascii}"; filename*=UTF-8''{encoded}
std::string content_disposition(std::string_view filename);

// The lower-case hyphenated 36-character form of any UUID text the clip document accepts (either
// case, braces, no hyphens, "urn:uuid:"); nothing for text that is no UUID.
std::optional<std::string> canonical_clip_id(std::string_view text);

// ---- clip export

json build_clip_export(const MediaClip& clip, std::string_view exported_at,
                       std::string_view studio_version);

// Checks the envelope and returns the `clip` object, not yet validated.  PortableFormatError.
json parse_clip_export(const json& doc);

// A clip id that already exists locally.  Carries what the conflict answer shows.
class ImportClipIdConflict : public content::ClipIdConflictError {
 public:
  ImportClipIdConflict(std::string clip_id, std::optional<MediaClip> existing,
                       std::string incoming_name);
  const std::string& clip_id() const { return clip_id_; }
  const std::optional<MediaClip>& existing() const { return existing_; }
  const std::string& incoming_name() const { return incoming_name_; }
  // The structured detail of the 409 answer.
  json detail() const;

 private:
  std::string clip_id_;
  std::optional<MediaClip> existing_;
  std::string incoming_name_;
};

// A copy of the object with its clip id in canonical form and `clip_number` replaced, validated as
// a clip document; then, when `existing` (the local clip of that id) is given,
// ImportClipIdConflict instead of the clip.  An invalid clip is reported as invalid even when its
// id also exists locally.
MediaClip clip_from_export(const json& clip_object, std::int64_t clip_number,
                           const MediaClip* existing);

// ---- catalogue export

// `clips` holds the canonical object form of every member clip present in the library.
json build_catalogue_export(const catalogues::Catalogue& catalogue,
                            const catalogues::LibraryIndex& library, std::string_view exported_at,
                            std::string_view studio_version);

struct ParsedCatalogueExport {
  std::string catalogue_id;  // trimmed
  std::string name;          // trimmed
  // Membership: clip id -> sorted distinct canonical codes.  Ids that are UUID text are in
  // canonical form (two spellings of one id are one member); any other id stands as written.
  catalogues::Selection clips;
  // Embedded clip objects by canonical clip id.
  std::map<std::string, json> embedded;
};

// PortableFormatError (or MalformedDataError for a language code) at the first problem.
ParsedCatalogueExport parse_catalogue_export(const json& doc);

struct CatalogueImportPlan {
  std::string catalogue_id;
  std::string name;
  catalogues::Selection clips;            // the membership to store
  std::vector<json> create;               // embedded clip objects to create, in membership order
  std::vector<std::string> reuse;         // local clip ids used as they are
  std::vector<std::string> unresolvable;  // neither local nor embedded; kept in the membership
};

// No writes.  CatalogueIdConflictError when the catalogue id exists locally.  A member found in
// the library is reused (a local clip spelled differently takes the membership under its local
// id) and never overwritten; else an embedded one is created; else it stays unresolvable.
CatalogueImportPlan plan_catalogue_import(const ParsedCatalogueExport& parsed,
                                          const catalogues::CatalogueStore& store,
                                          const catalogues::LibraryIndex& library);

// "catalogue_id {id} already exists locally as '{existing}'; the import ('{name}') was not
// applied"
std::string catalogue_id_conflict_message(const std::string& catalogue_id,
                                          const std::string& existing_name,
                                          const std::string& name);

}  // namespace olv::portable
