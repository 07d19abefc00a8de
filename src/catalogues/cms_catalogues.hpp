// The catalogue store: named selections of clip language variants, their assignment to headsets
// and the operator's cleanup intents, kept in config/catalogues.json.
//
// Everything here is a pure function over plain records, except load/save of the document and
// `change_catalogue_store`, which serialises a load-change-save sequence on the file.  Callers
// load the store, apply one operation and save; an operation that fails leaves the store as it
// was (except `assign_catalogues`, see there) and the caller never saves after a failure.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "content/common.hpp"
#include "content/language_catalog.hpp"
#include "content/media.hpp"

namespace olv::catalogues {

using json = nlohmann::json;

inline constexpr int CATALOGUE_STORE_SCHEMA_VERSION = 1;

// Status values shared with inventory reconciliation.
inline constexpr std::string_view STATUS_UP_TO_DATE = "up_to_date";
inline constexpr std::string_view STATUS_NEEDS_SYNC = "needs_sync";
inline constexpr std::string_view STATUS_INVENTORY_UNKNOWN = "inventory_unknown";
inline constexpr std::string_view STATUS_NEEDS_ATTENTION = "needs_attention";

// --- error kinds (rooted in content::CatalogueError) ----------------------------------------

class CatalogueNotFoundError : public content::CatalogueError {
 public:
  explicit CatalogueNotFoundError(const std::string& message)
      : CatalogueError(core::ErrorKind::NotFound, message) {}
};

// A blank catalogue name.
class CatalogueNameError : public content::CatalogueError {
 public:
  using CatalogueError::CatalogueError;
};

class DuplicateCatalogueNameError : public CatalogueNameError {
 public:
  explicit DuplicateCatalogueNameError(const std::string& message)
      : CatalogueNameError(core::ErrorKind::Conflict, message) {}
};

class CatalogueMembershipError : public content::CatalogueError {
 public:
  using CatalogueError::CatalogueError;
};

// --- records -----------------------------------------------------------------------------------

// One headset media asset: (clip id, canonical language code).  A file name is never part of it.
struct AssetKey {
  std::string clip_id;
  std::string language;

  auto operator<=>(const AssetKey&) const = default;
  bool operator==(const AssetKey&) const = default;
};

// "<clip id>/<code>"; unambiguous because clip ids hold no slash.
std::string asset_key_str(const AssetKey& key);

struct Catalogue {
  std::string catalogue_id;  // immutable, a version-4 UUID
  std::string name;          // stored trimmed; unique under case folding
  // clip id -> distinct canonical codes, ascending
  std::map<std::string, std::vector<std::string>> clips;

  // Every (clip id, code) of the selection; a clip with no codes contributes nothing.
  std::set<AssetKey> assets() const;
  bool operator==(const Catalogue&) const = default;
};

struct CatalogueStore {
  std::map<std::string, Catalogue> catalogues;                   // catalogue id -> catalogue
  std::map<std::string, std::vector<std::string>> assignments;   // headset id -> catalogue ids
  std::map<std::string, std::vector<AssetKey>> cleanup_intents;  // headset id -> assets

  // A deep copy, to evaluate one change on a "before" and an "after" store.
  CatalogueStore copy() const { return *this; }
  // The catalogue of an id; CatalogueNotFoundError "catalogue '{id}' not found" otherwise.
  const Catalogue& get(std::string_view catalogue_id) const;
  Catalogue& get(std::string_view catalogue_id);
  bool operator==(const CatalogueStore&) const = default;
};

// One asset a headset should hold: the union over the catalogues assigned to it.
struct DesiredAsset {
  std::string clip_id;
  std::string language;    // canonical code
  bool available = false;  // the library has this variant now
  std::optional<std::string> source_filename;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> sha256;
  std::vector<std::string> required_by;  // catalogue ids, ascending

  AssetKey key() const { return {clip_id, language}; }
  // The name the headset player stores it under (see runtime_asset_filename).
  std::string runtime_filename() const;
  bool operator==(const DesiredAsset&) const = default;
};

// A broken reference of a catalogue: a clip gone ("clip_missing", no language) or one of its
// selected variants gone ("language_missing").
struct CatalogueIssue {
  std::string clip_id;
  std::optional<std::string> language;
  std::string reason;

  json to_json() const;
  bool operator==(const CatalogueIssue&) const = default;
};

// The assignment state of one catalogue across a selection of headsets.
struct AssignmentSummaryRow {
  std::string catalogue_id;
  std::string name;
  int assigned_count = 0;
  int total = 0;
  std::string state;  // "all", "some" or "none"

  json to_json() const;
  bool operator==(const AssignmentSummaryRow&) const = default;
};

// A read-only index over one library scan, built fresh for each request that needs it.
class LibraryIndex {
 public:
  explicit LibraryIndex(std::vector<content::MediaClip> clips);

  const content::MediaClip* clip(std::string_view clip_id) const;
  // The first language asset whose language, trimmed and case-folded, equals the code
  // case-folded; nullptr when the clip or the language is missing.
  const content::LanguageAsset* find_asset(std::string_view clip_id,
                                           std::string_view language) const;
  // Distinct canonical codes of the clip's assets, ascending; empty for a missing clip.
  std::vector<std::string> available_languages(std::string_view clip_id) const;
  // "#12 Forest walk", the display name alone without a number, the raw id for a missing clip.
  std::string label(std::string_view clip_id) const;
  const std::vector<content::MediaClip>& clips() const { return clips_; }

 private:
  struct Entry {
    std::size_t clip = 0;
    // case-folded, trimmed language of each asset -> the first asset carrying it
    std::map<std::string, std::size_t, std::less<>> assets;
    std::vector<std::string> codes;  // available_languages
    std::string label;
  };
  const Entry* entry(std::string_view clip_id) const;

  std::vector<content::MediaClip> clips_;
  // Built once per index: requests look up every asset of every headset here.
  std::map<std::string, Entry, std::less<>> by_id_;
};

// --- operations --------------------------------------------------------------------------------

// A new random version-4 UUID, lower-case and hyphenated.
std::string generate_catalogue_id();

using content::normalize_language_code;

// The headset player's file name of an asset: the canonical code plus the lower-cased final
// extension of the source file name when that is a dot and 1 to 8 ASCII letters or digits
// ("en", "Intro Film.MP4" -> "EN.mp4"; no source or "clip.final-cut" -> "EN").
std::string runtime_asset_filename(std::string_view language,
                                   const std::optional<std::string>& source_filename);

// Returns the trimmed name.  CatalogueNameError when not a string or blank;
// DuplicateCatalogueNameError when another catalogue (all but exclude_id) folds to the same name.
std::string validate_catalogue_name(const CatalogueStore& store, const json& name,
                                    std::optional<std::string_view> exclude_id = std::nullopt);

using Selection = std::map<std::string, std::vector<std::string>>;

// Checks and normalises a selection (clip id -> language codes).  `previous` is the catalogue as
// stored before the edit (nullptr for a new one): codes it already held stay selectable even when
// the library has lost them, so a broken reference stays visible until the operator removes it.
Selection validate_selection(const json& clips, const LibraryIndex& library,
                             const Catalogue* previous);

const Catalogue& create_catalogue(CatalogueStore& store, const json& name, const json& clips,
                                  const LibraryIndex& library);
const Catalogue& rename_catalogue(CatalogueStore& store, std::string_view catalogue_id,
                                  const json& name);
const Catalogue& set_catalogue_clips(CatalogueStore& store, std::string_view catalogue_id,
                                     const json& clips, const LibraryIndex& library);
// Removes the catalogue and every assignment of it; returns the headsets that had it, ascending.
std::vector<std::string> delete_catalogue(CatalogueStore& store, std::string_view catalogue_id);

std::vector<CatalogueIssue> catalogue_issues(const Catalogue& catalogue,
                                             const LibraryIndex& library);

// Every catalogue id must exist (checked before anything changes).  Each headset's list becomes
// the sorted union of its list and the given ids, in the given order; a blank headset id fails
// with MalformedDataError, and the headsets before it in the list stay updated.
void assign_catalogues(CatalogueStore& store, const std::vector<std::string>& headset_ids,
                       const std::vector<std::string>& catalogue_ids);
// Removes the ids; a headset left with none loses its entry.  Unknown ids are ignored.
void unassign_catalogues(CatalogueStore& store, const std::vector<std::string>& headset_ids,
                         const std::vector<std::string>& catalogue_ids);
std::vector<std::string> headsets_assigned(const CatalogueStore& store,
                                           std::string_view catalogue_id);
// One row per catalogue, ordered by case-folded name, then id.
std::vector<AssignmentSummaryRow> assignment_summary(const CatalogueStore& store,
                                                     const std::vector<std::string>& headset_ids);
// The union of the assets of every catalogue assigned to the headset.
std::map<AssetKey, DesiredAsset> desired_assets(const CatalogueStore& store,
                                                std::string_view headset_id,
                                                const LibraryIndex& library);

// --- the catalogues.json document --------------------------------------------------------------

CatalogueStore store_from_dict(const json& data);
json store_to_dict(const CatalogueStore& store);
// A missing file is an empty store; every other failure raises (never an empty store in silence).
CatalogueStore load_catalogue_store(const std::filesystem::path& path);
void save_catalogue_store(const std::filesystem::path& path, const CatalogueStore& store);

// Runs one load-change-save sequence under the document's lock: loads the store, calls
// fn(store), saves the store when fn returns and hands back fn's result.  When fn throws, nothing
// is saved.  Every change to catalogues.json goes through here so that no change is lost.
template <class F>
auto change_catalogue_store(content::DocumentLocks& locks, const std::filesystem::path& path,
                            F&& fn) -> std::invoke_result_t<F&&, CatalogueStore&> {
  auto guard = locks.lock(path);
  CatalogueStore store = load_catalogue_store(path);
  if constexpr (std::is_void_v<std::invoke_result_t<F&&, CatalogueStore&>>) {
    std::invoke(std::forward<F>(fn), store);
    save_catalogue_store(path, store);
  } else {
    auto result = std::invoke(std::forward<F>(fn), store);
    save_catalogue_store(path, store);
    return result;
  }
}

}  // namespace olv::catalogues
