
/*
 * Parses, checks and writes the catalogue store document, indexes the clip library by clip id, and
 * carries out the store-level operations on catalogues, assignments and desired assets.
 * store_from_dict turns the JSON into a CatalogueStore with normalized, sorted language codes and
 * drops assignments to catalogues the document lacks; store_to_dict writes it back sorted and
 * leaves out empty lists. The operations change a CatalogueStore in memory and throw the error
 * kinds on bad input; loading and saving stay with the caller. LibraryIndex keeps the scanned
 * clips plus one entry per id, giving case-insensitive language lookup, the carried codes and a
 * display label to validation, issue reports and desired assets.
 */
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "catalogues/cms_catalogues.hpp"
#include "text/fold.hpp"

namespace olv::catalogues {

namespace fs = std::filesystem;
using content::MalformedDataError;

namespace {

// "{context} must be a non-empty string" unless the value is a string with content; returns it
// as stored.
const std::string& require_text(const json* value, std::string_view context) {
  // An absent member (null here), a non-string and a blank string all fail with the same message;
  // the returned reference points into the JSON value, so callers copy it into their records.
  if (value == nullptr || !value->is_string() ||
      content::is_blank(value->get_ref<const std::string&>()))
    throw MalformedDataError(std::string(context) + " must be a non-empty string");
  return value->get_ref<const std::string&>();
}

// JSON object keys are always strings, so only blankness is checked; used for catalogue, clip and
// headset ids taken from keys or request lists.
const std::string& require_key_text(const std::string& key, std::string_view context) {
  if (content::is_blank(key))
    throw MalformedDataError(std::string(context) + " must be a non-empty string");
  return key;
}

// A pointer rather than a value, so a missing member can be told apart from one that holds JSON
// null.
const json* member(const json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Gives the canonical order the store keeps for codes, ids and keys, e.g. {"fr","en","fr"} becomes
// {"en","fr"}; std::unique only removes adjacent repeats, so the sort must come first.
template <class T>
void sort_unique(std::vector<T>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

// A linear scan that needs no order, so it also works on a caller's unsorted headset list.
template <class T>
bool contains(const std::vector<T>& items, const T& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Two spellings that normalize to the same code count once; an empty array yields an empty list,
// which validate_selection rejects but store_from_dict keeps.
std::vector<std::string> normalized_codes(const json& codes) {
  std::vector<std::string> out;
  out.reserve(codes.size());
  for (const auto& code : codes) out.push_back(normalize_language_code(code));
  sort_unique(out);
  return out;
}

}  // namespace

// --- records -----------------------------------------------------------------------------------

std::string asset_key_str(const AssetKey& key) {
  return content::asset_key_text(key.clip_id, key.language);
}

// Flattens the clip-to-codes map into (clip, code) keys; the set orders them and drops repeats.
std::set<AssetKey> Catalogue::assets() const {
  std::set<AssetKey> out;
  for (const auto& [clip_id, codes] : clips)
    for (const auto& code : codes) out.insert({clip_id, code});
  return out;
}

// Unknown ids throw CatalogueNotFoundError naming the id, so every operation that starts with get
// fails before it changes anything.
const Catalogue& CatalogueStore::get(std::string_view catalogue_id) const {
  auto it = catalogues.find(std::string(catalogue_id));
  if (it == catalogues.end())
    throw CatalogueNotFoundError("catalogue '" + std::string(catalogue_id) + "' not found");
  return it->second;
}

Catalogue& CatalogueStore::get(std::string_view catalogue_id) {
  // The const_cast is sound because this overload is only reachable through a non-const store.
  return const_cast<Catalogue&>(std::as_const(*this).get(catalogue_id));
}

std::string DesiredAsset::runtime_filename() const {
  return runtime_asset_filename(language, source_filename);
}

// language is null for a clip_missing issue, which concerns the whole clip rather than one
// variant.
json CatalogueIssue::to_json() const {
  return {{"clip_id", clip_id},
          {"language", language ? json(*language) : json(nullptr)},
          {"reason", reason}};
}

json AssignmentSummaryRow::to_json() const {
  return {{"catalogue_id", catalogue_id},
          {"name", name},
          {"assigned_count", assigned_count},
          {"total", total},
          {"state", state}};
}

// --- library index -----------------------------------------------------------------------------

LibraryIndex::LibraryIndex(std::vector<content::MediaClip> clips) : clips_(std::move(clips)) {
  for (std::size_t i = 0; i < clips_.size(); ++i) {
    const auto& clip = clips_[i];
    auto [it, inserted] = by_id_.try_emplace(clip.clip_id);
    if (!inserted) continue;  // the first clip of an id answers, as a lookup by id would
    Entry& e = it->second;
    e.clip = i;
    // Keys are trimmed and case-folded, each mapping to the index in clip.languages; try_emplace
    // keeps the first of two spellings that fold alike.
    for (std::size_t k = 0; k < clip.languages.size(); ++k) {
      const std::string& language = clip.languages[k].language;
      e.assets.try_emplace(text::case_fold(text::trim_space(language)), k);
      // Stored languages are non-blank by the document's own rules.
      if (!content::is_blank(language)) e.codes.push_back(normalize_language_code(language));
    }
    // The carried codes are sorted and unique, which is what available_languages and library_clips
    // hand out.
    sort_unique(e.codes);
    // A numbered clip gets a prefix, e.g. clip_number 7 with display name "Intro" gives "#7
    // Intro"; unnumbered clips use the display name alone.
    e.label = clip.clip_number ? "#" + std::to_string(*clip.clip_number) + " " + clip.display_name
                               : clip.display_name;
  }
}

const LibraryIndex::Entry* LibraryIndex::entry(std::string_view clip_id) const {
  auto it = by_id_.find(clip_id);
  return it == by_id_.end() ? nullptr : &it->second;
}

const content::MediaClip* LibraryIndex::clip(std::string_view clip_id) const {
  const Entry* e = entry(clip_id);
  return e == nullptr ? nullptr : &clips_[e->clip];
}

// Lookup is case-insensitive but does not trim, so the caller passes a code without surrounding
// space; the result points into clips_ and lives as long as the index.
const content::LanguageAsset* LibraryIndex::find_asset(std::string_view clip_id,
                                                       std::string_view language) const {
  const Entry* e = entry(clip_id);
  if (e == nullptr) return nullptr;
  // Codes are short ASCII as a rule: folded in place, which is what case_fold does to ASCII,
  // without building a string per lookup.
  char folded[16];
  // Codes of up to 16 ASCII bytes take the stack buffer, e.g. "EN-us" is searched as "en-us"; a
  // longer code or one byte at or above 0x80 switches to case_fold, and the buffer contents are
  // then ignored.
  bool ascii = language.size() <= sizeof folded;
  for (std::size_t i = 0; ascii && i < language.size(); ++i) {
    const char c = language[i];
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    folded[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  auto it = ascii ? e->assets.find(std::string_view(folded, language.size()))
                  : e->assets.find(text::case_fold(language));
  return it == e->assets.end() ? nullptr : &clips_[e->clip].languages[it->second];
}

// A copy of the entry's codes; an unknown clip gives an empty list rather than an error.
std::vector<std::string> LibraryIndex::available_languages(std::string_view clip_id) const {
  const Entry* e = entry(clip_id);
  return e == nullptr ? std::vector<std::string>{} : e->codes;
}

// Falls back to the raw id for a clip the library lacks, so error messages can still name it.
std::string LibraryIndex::label(std::string_view clip_id) const {
  const Entry* e = entry(clip_id);
  return e == nullptr ? std::string(clip_id) : e->label;
}

// --- operations --------------------------------------------------------------------------------

std::string generate_catalogue_id() {
  // A random v4 UUID; create_catalogue draws again on the rare clash with an existing id.
  return content::random_uuid4();
}

// Builds the on-headset name from the normalized code plus the source's extension lowered, e.g.
// language "en" and "media/Intro.MP4" give the normalized code followed by ".mp4", and "a.tar.gz"
// keeps only ".gz". No source, no dot, a leading dot, an empty or over-8-character extension, or
// any non-alphanumeric ASCII character in it give the code alone.
std::string runtime_asset_filename(std::string_view language,
                                   const std::optional<std::string>& source_filename) {
  std::string name = normalize_language_code(language);
  if (!source_filename) return name;
  const std::string source = text::trim_space(*source_filename);
  const auto slash = source.find_last_of("/\\");
  const std::string_view base = slash == std::string::npos
                                    ? std::string_view(source)
                                    : std::string_view(source).substr(slash + 1);
  const auto dot = base.rfind('.');
  // A leading dot marks a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0) return name;
  const std::string_view ext = base.substr(dot + 1);
  if (ext.empty() || ext.size() > 8) return name;
  std::string lowered = ".";
  for (char c : ext) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return name;
    lowered.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  return name + lowered;
}

// A non-string and a blank name share one message. Uniqueness compares the case-folded trimmed
// name with each stored name case-folded, so "tour" clashes with "Tour"; exclude_id lets a
// catalogue keep its own name, e.g. renaming "Tour" to "TOUR".
std::string validate_catalogue_name(const CatalogueStore& store, const json& name,
                                    std::optional<std::string_view> exclude_id) {
  if (!name.is_string()) throw CatalogueNameError("catalogue name must not be empty");
  std::string trimmed = text::trim_space(name.get_ref<const std::string&>());
  if (trimmed.empty()) throw CatalogueNameError("catalogue name must not be empty");
  const std::string folded = text::case_fold(trimmed);
  for (const auto& [id, catalogue] : store.catalogues) {
    if (exclude_id && id == *exclude_id) continue;
    if (text::case_fold(catalogue.name) == folded)
      throw DuplicateCatalogueNameError("a catalogue named '" + catalogue.name +
                                        "' already exists");
  }
  return trimmed;
}

// Returns the normalized selection per clip; previous is the catalogue being edited, or null for a
// new one.
Selection validate_selection(const json& clips, const LibraryIndex& library,
                             const Catalogue* previous) {
  if (!clips.is_object())
    throw MalformedDataError("'clips' must be an object mapping clip_id to a list of languages");
  Selection out;
  for (const auto& [clip_id, languages] : clips.items()) {
    require_key_text(clip_id, "clip_id");
    if (!languages.is_array())
      throw MalformedDataError("languages for clip '" + clip_id + "' must be a list");
    std::vector<std::string> codes = normalized_codes(languages);
    // An empty language list is refused with the clip's label, so a clip cannot stay selected with
    // no variant.
    if (codes.empty())
      throw CatalogueMembershipError(library.label(clip_id) +
                                     ": select at least one language or remove the clip");
    // held lists the codes the edited catalogue already had for this clip; stored codes are
    // normalized at load, so they compare directly with codes.
    const std::vector<std::string>* held = nullptr;
    if (previous != nullptr) {
      auto it = previous->clips.find(clip_id);
      if (it != previous->clips.end()) held = &it->second;
    }
    // A code passes if the library has the variant or the catalogue already held it, so a save
    // does not fail over a variant the library has since lost; otherwise a missing clip and a
    // missing language give different messages.
    for (const auto& code : codes) {
      if (library.find_asset(clip_id, code) != nullptr) continue;
      if (held != nullptr && contains(*held, code)) continue;  // an existing broken reference
      if (library.clip(clip_id) == nullptr)
        throw CatalogueMembershipError("clip '" + clip_id +
                                       "' does not exist in the Media Library");
      throw CatalogueMembershipError(library.label(clip_id) + " has no '" + code +
                                     "' Headset Media variant");
    }
    // JSON object keys are unique, so each clip id is written once.
    out[clip_id] = std::move(codes);
  }
  return out;
}

const Catalogue& create_catalogue(CatalogueStore& store, const json& name, const json& clips,
                                  const LibraryIndex& library) {
  // The name is checked before the clips, so when both are wrong the name error is the one
  // reported.
  std::string checked_name = validate_catalogue_name(store, name);
  Selection selection = validate_selection(clips, library, nullptr);
  std::string id = generate_catalogue_id();
  while (store.catalogues.contains(id)) id = generate_catalogue_id();
  Catalogue catalogue{id, std::move(checked_name), std::move(selection)};
  return store.catalogues.emplace(id, std::move(catalogue)).first->second;
}

const Catalogue& rename_catalogue(CatalogueStore& store, std::string_view catalogue_id,
                                  const json& name) {
  Catalogue& catalogue = store.get(catalogue_id);
  // Passes its own id as exclusion, so an unchanged or case-only rename does not collide with
  // itself.
  catalogue.name = validate_catalogue_name(store, name, catalogue_id);
  return catalogue;
}

const Catalogue& set_catalogue_clips(CatalogueStore& store, std::string_view catalogue_id,
                                     const json& clips, const LibraryIndex& library) {
  Catalogue& catalogue = store.get(catalogue_id);
  // The catalogue serves as previous so its existing broken references survive; the clips are
  // replaced only after validation returns, so a throw leaves them as they were.
  catalogue.clips = validate_selection(clips, library, &catalogue);
  return catalogue;
}

// get runs first purely for its not-found error. Returns the headsets that lost the catalogue and
// removes assignment lists it leaves empty; cleanup intents are not touched here.
std::vector<std::string> delete_catalogue(CatalogueStore& store, std::string_view catalogue_id) {
  store.get(catalogue_id);
  const std::string id(catalogue_id);
  std::vector<std::string> headsets;
  for (auto it = store.assignments.begin(); it != store.assignments.end();) {
    auto& ids = it->second;
    if (contains(ids, id)) {
      headsets.push_back(it->first);
      ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
      if (ids.empty()) {
        it = store.assignments.erase(it);
        continue;
      }
    }
    ++it;
  }
  store.catalogues.erase(id);
  return headsets;  // map order: ascending
}

// A clip absent from the library gives one clip_missing row and its codes are skipped; otherwise
// each code without a variant gives a language_missing row.
std::vector<CatalogueIssue> catalogue_issues(const Catalogue& catalogue,
                                             const LibraryIndex& library) {
  std::vector<CatalogueIssue> issues;
  for (const auto& [clip_id, codes] : catalogue.clips) {
    if (library.clip(clip_id) == nullptr) {
      issues.push_back({clip_id, std::nullopt, "clip_missing"});
      continue;
    }
    for (const auto& code : codes)
      if (library.find_asset(clip_id, code) == nullptr)
        issues.push_back({clip_id, code, "language_missing"});
  }
  return issues;
}

void assign_catalogues(CatalogueStore& store, const std::vector<std::string>& headset_ids,
                       const std::vector<std::string>& catalogue_ids) {
  // Every catalogue id is checked before any headset is touched, so an unknown catalogue changes
  // nothing.
  for (const auto& id : catalogue_ids) store.get(id);
  for (const auto& headset_id : headset_ids) {
    require_key_text(headset_id, "headset_id");
    // operator[] creates the list for a headset with no assignments yet; re-adding an assigned
    // catalogue is absorbed by sort_unique.
    auto& ids = store.assignments[headset_id];
    ids.insert(ids.end(), catalogue_ids.begin(), catalogue_ids.end());
    sort_unique(ids);
  }
}

// Headsets without assignments and catalogue ids not held are ignored; a list emptied here is
// removed from the map.
void unassign_catalogues(CatalogueStore& store, const std::vector<std::string>& headset_ids,
                         const std::vector<std::string>& catalogue_ids) {
  for (const auto& headset_id : headset_ids) {
    auto it = store.assignments.find(headset_id);
    if (it == store.assignments.end()) continue;
    auto& ids = it->second;
    std::erase_if(ids, [&](const std::string& id) { return contains(catalogue_ids, id); });
    if (ids.empty()) store.assignments.erase(it);
  }
}

std::vector<std::string> headsets_assigned(const CatalogueStore& store,
                                           std::string_view catalogue_id) {
  std::vector<std::string> out;
  for (const auto& [headset_id, ids] : store.assignments)
    if (std::find(ids.begin(), ids.end(), catalogue_id) != ids.end()) out.push_back(headset_id);
  return out;
}

// The selection is deduplicated keeping first order. With 3 selected headsets a catalogue held by
// 2 is "some", by 3 "all", by 0 "none"; an empty selection gives total 0 and every row "none".
std::vector<AssignmentSummaryRow> assignment_summary(const CatalogueStore& store,
                                                     const std::vector<std::string>& headset_ids) {
  std::vector<std::string> selected;
  for (const auto& id : headset_ids)
    if (!contains(selected, id)) selected.push_back(id);
  const int total = static_cast<int>(selected.size());

  std::vector<std::pair<std::string, AssignmentSummaryRow>> keyed;
  for (const auto& [id, catalogue] : store.catalogues) {
    int count = 0;
    for (const auto& headset_id : selected) {
      auto it = store.assignments.find(headset_id);
      if (it != store.assignments.end() && contains(it->second, id)) ++count;
    }
    std::string state = count == 0 ? "none" : (total > 0 && count == total) ? "all" : "some";
    keyed.push_back(
        {text::case_fold(catalogue.name), {id, catalogue.name, count, total, std::move(state)}});
  }
  // Rows are ordered by case-folded name, with the id breaking ties between names that fold alike.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.catalogue_id) < std::tie(b.first, b.second.catalogue_id);
  });
  std::vector<AssignmentSummaryRow> rows;
  rows.reserve(keyed.size());
  for (auto& [fold, row] : keyed) rows.push_back(std::move(row));
  return rows;
}

// The union of every catalogue assigned to the headset, keyed by (clip, code): catalogues A and B
// both holding (c1, "en") give one entry with required_by {A, B}. Library fields are filled once
// on first insertion and only when the variant exists; assigned ids without a catalogue are
// skipped.
std::map<AssetKey, DesiredAsset> desired_assets(const CatalogueStore& store,
                                                std::string_view headset_id,
                                                const LibraryIndex& library) {
  std::map<AssetKey, DesiredAsset> out;
  auto assigned = store.assignments.find(std::string(headset_id));
  if (assigned == store.assignments.end()) return out;
  for (const auto& catalogue_id : assigned->second) {
    auto found = store.catalogues.find(catalogue_id);
    if (found == store.catalogues.end()) continue;
    for (const auto& [clip_id, codes] : found->second.clips) {
      for (const auto& code : codes) {
        auto [it, inserted] = out.try_emplace(AssetKey{clip_id, code});
        DesiredAsset& desired = it->second;
        if (inserted) {
          desired.clip_id = clip_id;
          desired.language = code;
          if (const auto* asset = library.find_asset(clip_id, code)) {
            desired.available = true;
            desired.source_filename = asset->filename;
            desired.size_bytes = asset->size_bytes;
            desired.sha256 = asset->sha256;
          }
        }
        desired.required_by.push_back(catalogue_id);
      }
    }
  }
  for (auto& [key, desired] : out) sort_unique(desired.required_by);
  return out;
}

// --- the document ------------------------------------------------------------------------------

CatalogueStore store_from_dict(const json& data) {
  // The schema version and the allowed top-level keys are checked before any section is read.
  content::require_schema_version(data, CATALOGUE_STORE_SCHEMA_VERSION);
  content::reject_unknown_keys(
      data, {"schema_version", "catalogues", "assignments", "cleanup_intents"}, "catalogue store");
  CatalogueStore store;

  if (const json* catalogues = member(data, "catalogues")) {
    if (!catalogues->is_object()) throw MalformedDataError("'catalogues' must be an object");
    for (const auto& [id, value] : catalogues->items()) {
      require_key_text(id, "catalogue_id");
      const std::string where = "catalogue '" + id + "'";
      if (!value.is_object()) throw MalformedDataError(where + " must be an object");
      content::reject_unknown_keys(value, {"name", "clips"}, where);
      Catalogue catalogue;
      catalogue.catalogue_id = id;
      catalogue.name = require_text(member(value, "name"), where + " name");
      if (const json* clips = member(value, "clips")) {
        if (!clips->is_object()) throw MalformedDataError(where + " clips must be an object");
        for (const auto& [clip_id, codes] : clips->items()) {
          require_key_text(clip_id, "clip_id");
          if (!codes.is_array())
            throw MalformedDataError(where + " clip '" + clip_id + "' languages must be a list");
          catalogue.clips[clip_id] = normalized_codes(codes);
        }
      }
      store.catalogues.emplace(id, std::move(catalogue));
    }
  }

  // Assignments are read after catalogues so that ids of catalogues absent from the document can
  // be dropped.
  if (const json* assignments = member(data, "assignments")) {
    if (!assignments->is_object()) throw MalformedDataError("'assignments' must be an object");
    for (const auto& [headset_id, value] : assignments->items()) {
      require_key_text(headset_id, "headset_id");
      const bool strings =
          value.is_array() &&
          std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); });
      if (!strings)
        throw MalformedDataError("assignments for '" + headset_id +
                                 "' must be a list of catalogue ids");
      auto& ids = store.assignments[headset_id];  // kept even when it ends up empty
      for (const auto& id : value)
        if (store.catalogues.contains(id.get<std::string>())) ids.push_back(id.get<std::string>());
      sort_unique(ids);
    }
  }

  if (const json* intents = member(data, "cleanup_intents")) {
    if (!intents->is_object()) throw MalformedDataError("'cleanup_intents' must be an object");
    for (const auto& [headset_id, value] : intents->items()) {
      require_key_text(headset_id, "headset_id");
      if (!value.is_array())
        throw MalformedDataError("cleanup_intents for '" + headset_id + "' must be a list");
      std::vector<AssetKey> keys;
      const std::string where = "cleanup intent for '" + headset_id + "'";
      for (const auto& item : value) {
        if (!item.is_object()) throw MalformedDataError(where + " must be an object");
        content::reject_unknown_keys(item, {"clip_id", "language"}, where);
        // clip_id must be non-blank text; language is normalized, with a missing member passed on
        // as JSON null.
        std::string clip_id = require_text(member(item, "clip_id"), "clip_id");
        const json* language = member(item, "language");
        keys.push_back(
            {std::move(clip_id), normalize_language_code(language ? *language : json())});
      }
      sort_unique(keys);
      // A headset whose intent list is empty gets no entry at all.
      if (!keys.empty()) store.cleanup_intents[headset_id] = std::move(keys);
    }
  }
  return store;
}

// Lists are sorted again so the output is canonical even if in-memory lists were left unsorted;
// empty assignment and intent lists are left out, so the empty list kept at load disappears on the
// next save, while all four sections are always written.
json store_to_dict(const CatalogueStore& store) {
  json catalogues = json::object();
  for (const auto& [id, catalogue] : store.catalogues) {
    json clips = json::object();
    for (const auto& [clip_id, codes] : catalogue.clips) {
      std::vector<std::string> sorted = codes;
      sort_unique(sorted);
      clips[clip_id] = sorted;
    }
    catalogues[id] = {{"name", catalogue.name}, {"clips", std::move(clips)}};
  }
  json assignments = json::object();
  for (const auto& [headset_id, ids] : store.assignments) {
    std::vector<std::string> sorted = ids;
    sort_unique(sorted);
    if (!sorted.empty()) assignments[headset_id] = sorted;
  }
  json intents = json::object();
  for (const auto& [headset_id, keys] : store.cleanup_intents) {
    std::vector<AssetKey> sorted = keys;
    sort_unique(sorted);
    if (sorted.empty()) continue;
    json items = json::array();
    for (const auto& key : sorted)
      items.push_back({{"clip_id", key.clip_id}, {"language", key.language}});
    intents[headset_id] = std::move(items);
  }
  return {{"schema_version", CATALOGUE_STORE_SCHEMA_VERSION},
          {"catalogues", std::move(catalogues)},
          {"assignments", std::move(assignments)},
          {"cleanup_intents", std::move(intents)}};
}

// Only a path that does not exist gives an empty store; symlink_status does not follow links, so a
// dangling link counts as present and goes on to the load, as do other stat failures.
CatalogueStore load_catalogue_store(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return {};
  return store_from_dict(content::load_json_document(path));
}

// Writes the canonical dump of store_to_dict through content::atomic_write_text; callers hold the
// document's lock.
void save_catalogue_store(const fs::path& path, const CatalogueStore& store) {
  content::atomic_write_text(path, content::dumps_canonical(store_to_dict(store)));
}

}  // namespace olv::catalogues
