/*
 * Implements the catalogue service on top of the catalogue store file and the scanned clip
 * library. Detail and list reads load the store and scan the library afresh, then render
 * catalogues as JSON rows sorted by case-folded name or by clip number. Every write goes through
 * change(), which scans the library, takes the store's document lock, then loads, edits and saves.
 * A write that takes assets away from assigned headsets compares a copy of the store taken before
 * the edit with the edited store to work out the removal impact. It records cleanup intents when
 * cleanup is remove, and revalidates intents on every save. The headset overview instead reads
 * cached store snapshots and a versioned library index, reuses per-headset state bodies, and keeps
 * one finished answer per view, keyed by a weak ETag.
 */
#include "catalogues/catalogue_service.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "catalogues/headset_id_migration.hpp"
#include "core/logging.hpp"
#include "core/save_error.hpp"
#include "http/http.hpp"
#include "text/fold.hpp"
#include "core/errors.hpp"
#include "library/cms_library.hpp"
#include "text/fold.hpp"

namespace olv::catalogues {

namespace {

const core::Logger LOG{"olvanta.catalogues"};

// ['a', 'b'], the way lists read in the log.
std::string list_text(const std::vector<std::string>& items) {
  // Items are quoted but not escaped: {"a", "b"} gives ['a', 'b'] and an empty list gives [].
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

// Runs a catalogue operation and answers its failure: an unknown catalogue and a duplicate name
// keep their kinds (not found, conflict), every other error of the document family is a refused
// request, whatever its own kind.
template <class F>
auto answering_errors(F&& fn) -> decltype(fn()) {
  // Catch clauses are tried in order, so the two rethrows must stay ahead of the CmsSchemaError
  // clause or those kinds would become InvalidError; exceptions outside these three pass through
  // untouched.
  try {
    return fn();
  } catch (const CatalogueNotFoundError&) {
    throw;
  } catch (const DuplicateCatalogueNameError&) {
    throw;
  } catch (const content::CmsSchemaError& e) {
    throw core::InvalidError(e.what());
  }
}

const Catalogue& get_or_404(const CatalogueStore& store, const std::string& catalogue_id) {
  // The reference points into the store, so it is valid only while that store lives and the
  // catalogue is not removed.
  return answering_errors([&]() -> const Catalogue& { return store.get(catalogue_id); });
}

// Each caller checks this before change() takes the store lock, so a bad value is refused with
// nothing read or saved.
void check_cleanup(const std::string& cleanup) {
  if (cleanup != "keep" && cleanup != "remove")
    throw core::InvalidError("cleanup must be 'keep' or 'remove'");
}

// A missing key and a non-string value both give the fallback: {"cleanup": 5} yields keep.
std::string text_or(const json& body, const char* key, const char* fallback) {
  auto it = body.find(key);
  return it == body.end() || !it->is_string() ? std::string(fallback) : it->get<std::string>();
}

// The string items of an array field (request models have checked that they are strings).
std::vector<std::string> strings_of(const json& body, const char* key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  // A missing or non-array field gives an empty list.
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& item : *it) out.push_back(item.get<std::string>());
  return out;
}

// std::set keeps its keys sorted, as set_difference needs; {a, b, c} minus {b, d} is {a}, and keys
// only in the second set are ignored.
std::set<AssetKey> minus(const std::set<AssetKey>& a, const std::set<AssetKey>& b) {
  std::set<AssetKey> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

std::vector<std::string> assigned_ids(const CatalogueStore& store, const std::string& headset_id) {
  auto it = store.assignments.find(headset_id);
  return it == store.assignments.end() ? std::vector<std::string>{} : it->second;
}

// Numbered clips first by number, then unnumbered ones; ties by folded display name, then id.
using ClipOrder = std::tuple<int, std::int64_t, std::string, std::string>;
// Tuples compare element by element: clip 2 gives (0, 2, name, id) and sorts before any unnumbered
// clip (1, 0, ...); a clip id missing from the library gets an empty name, so among unnumbered
// rows it sorts ahead of named ones.
ClipOrder clip_order(const std::string& clip_id, const content::MediaClip* clip) {
  if (clip == nullptr) return {1, 0, "", clip_id};
  return {clip->clip_number ? 0 : 1, clip->clip_number.value_or(0),
          text::case_fold(clip->display_name), clip_id};
}

// Null both for a clip missing from the library and for one without a number.
json opt_number(const content::MediaClip* clip) {
  return clip && clip->clip_number ? json(*clip->clip_number) : json(nullptr);
}

json opt_name(const content::MediaClip* clip) {
  return clip ? json(clip->display_name) : json(nullptr);
}

json impact_or_null(const std::optional<std::vector<HeadsetImpact>>& impact,
                    const HeadsetDirectory& directory) {
  return impact ? impact_response(*impact, directory) : json(nullptr);
}

}  // namespace

// Any exception from load_catalogue_store, whatever its type, becomes an unavailable error
// carrying the original message.
CatalogueStore load_store_or_500(const std::filesystem::path& path) {
  try {
    return load_catalogue_store(path);
  } catch (const std::exception& e) {
    throw core::UnavailableError(std::string("Catalogue store is unreadable: ") + e.what());
  }
}

// ---- views

json catalogue_summary(const Catalogue& catalogue, const CatalogueStore& store,
                       const LibraryIndex& library) {
  json issues = json::array();
  // needs_attention is true exactly when catalogue_issues reported at least one issue.
  for (const auto& issue : catalogue_issues(catalogue, library)) issues.push_back(issue.to_json());
  return {{"catalogue_id", catalogue.catalogue_id},
          {"name", catalogue.name},
          {"clip_count", catalogue.clips.size()},
          {"asset_count", catalogue.assets().size()},
          {"needs_attention", !issues.empty()},
          {"issues", std::move(issues)},
          {"assigned_headsets", headsets_assigned(store, catalogue.catalogue_id)}};
}

json catalogue_detail(const Catalogue& catalogue, const CatalogueStore& store,
                      const LibraryIndex& library) {
  // Starts from the summary fields and adds one row per selected clip, including clips no longer
  // in the library (exists false, number and name null).
  json out = catalogue_summary(catalogue, store, library);
  std::vector<std::pair<ClipOrder, json>> rows;
  for (const auto& [clip_id, selected] : catalogue.clips) {
    const auto* clip = library.clip(clip_id);
    // missing_languages lists the selected codes for which the library has no asset of this clip.
    std::vector<std::string> missing;
    for (const auto& code : selected)
      if (library.find_asset(clip_id, code) == nullptr) missing.push_back(code);
    rows.emplace_back(clip_order(clip_id, clip),
                      json{{"clip_id", clip_id},
                           {"exists", clip != nullptr},
                           {"clip_number", opt_number(clip)},
                           {"display_name", opt_name(clip)},
                           {"selected", selected},
                           {"available", library.available_languages(clip_id)},
                           {"missing_languages", missing}});
  }
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json clips = json::array();
  for (auto& [order, row] : rows) clips.push_back(std::move(row));
  out["clips"] = std::move(clips);
  return out;
}

json library_clips(const LibraryIndex& library) {
  std::vector<std::pair<ClipOrder, json>> rows;
  // Every clip here comes from the library, so its pointer is never null and rows without a number
  // order by folded display name, then id.
  for (const auto& clip : library.clips()) {
    rows.emplace_back(clip_order(clip.clip_id, &clip),
                      json{{"clip_id", clip.clip_id},
                           {"clip_number", opt_number(&clip)},
                           {"display_name", clip.display_name},
                           {"languages", library.available_languages(clip.clip_id)}});
  }
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json out = json::array();
  for (auto& [order, row] : rows) out.push_back(std::move(row));
  return out;
}

// ---- the service

CatalogueService::CatalogueService(CatalogueServiceDeps deps)
    : deps_(std::move(deps)), store_cache_(deps_.store_path), library_cache_(deps_.clips_dir) {}

// Runs outside change(): the migration helper is handed the store path and the shared document
// locks rather than a loaded store.
void CatalogueService::on_headset_id_migrated(const std::string& old_id,
                                              const std::string& new_id) {
  migrate_catalogue_assignments(deps_.store_path, *deps_.locks, old_id, new_id);
}

LibraryIndex CatalogueService::index_library() const {
  // Each call scans the clips folder afresh; only read_view uses the cached scan.
  return LibraryIndex(library::scan_media_library(deps_.clips_dir));
}

HeadsetDirectory CatalogueService::directory() const {
  // A null list asks the directory callback for every headset; with no callback set the directory
  // is empty.
  return deps_.directory ? deps_.directory(nullptr) : HeadsetDirectory{};
}

HeadsetDirectory CatalogueService::directory(const std::vector<std::string>& headset_ids) const {
  return deps_.directory ? deps_.directory(&headset_ids) : HeadsetDirectory{};
}

HeadsetStateEntry CatalogueService::state_entry(const std::string& headset_id,
                                                const CatalogueStore& store,
                                                const LibraryIndex& library,
                                                const HeadsetDirectory& directory,
                                                double now) const {
  // Sync progress is added only when latest_sync_ is set; the inventory pointer is null for a
  // headset not in the directory or one without an inventory.
  HeadsetStateEntry entry =
      build_headset_state(headset_id, directory, store, library, deps_.is_builtin);
  if (latest_sync_) {
    const HeadsetLive* live = directory.find(headset_id);
    entry.sync =
        latest_sync_(headset_id, entry, live && live->inventory ? &*live->inventory : nullptr, now);
  }
  return entry;
}

template <class F>
auto CatalogueService::change(F&& fn) {
  // The library is scanned before the lock: the scan reads many files and needs no lock of its own.
  LibraryIndex library = index_library();
  // The lock is keyed by the store path, so every writer of that file waits here; loading, fn and
  // saving all happen under it, a throw from fn leaves the file unsaved, and the result is
  // returned only after the save step.
  auto guard = deps_.locks->lock(deps_.store_path);
  CatalogueStore store = load_store();
  auto result = fn(store, library);
  core::saving("the catalogues", [&] { save_catalogue_store(deps_.store_path, store); });
  return result;
}

json CatalogueService::list_catalogues() const {
  const CatalogueStore store = load_store();
  const LibraryIndex library = index_library();
  std::vector<std::pair<std::pair<std::string, std::string>, const Catalogue*>> order;
  for (const auto& [id, catalogue] : store.catalogues)
    order.push_back({{text::case_fold(catalogue.name), id}, &catalogue});
  // Sorting by folded name and then id keeps catalogues with equal names in a fixed order: "Tour"
  // and "tour" tie on the name and are ordered by id.
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json out = json::array();
  for (const auto& [key, catalogue] : order)
    out.push_back(catalogue_summary(*catalogue, store, library));
  return out;
}

json CatalogueService::list_library_clips() const {
  return library_clips(index_library());
}

json CatalogueService::create_catalogue(const json& body) {
  return change([&](CatalogueStore& store, const LibraryIndex& library) {
    const Catalogue& created = answering_errors([&]() -> const Catalogue& {
      return catalogues::create_catalogue(store, body.at("name"),
                                          body.value("clips", json::object()), library);
    });
    LOG.info("Catalogue created: '" + created.name + "' (" + created.catalogue_id + ")");
    return catalogue_detail(created, store, library);
  });
}

json CatalogueService::catalogue(const std::string& catalogue_id) const {
  const CatalogueStore store = load_store();
  const LibraryIndex library = index_library();
  return catalogue_detail(get_or_404(store, catalogue_id), store, library);
}

json CatalogueService::save_catalogue(const std::string& catalogue_id, const json& body) {
  const std::string cleanup = text_or(body, "cleanup", "keep");
  check_cleanup(cleanup);
  // The headset directory is read once, before the lock, and its inventories are what the impact
  // is judged against.
  const HeadsetDirectory headsets = directory();
  return change([&](CatalogueStore& store, const LibraryIndex& library) {
    // The copy is taken before any edit so removal_impact can compare the store as it was with the
    // store as edited.
    const CatalogueStore before = store.copy();
    // Looking the catalogue up first makes an unknown id a not-found error before anything
    // changes; its asset set is copied because the edits below change the catalogue.
    const std::set<AssetKey> old_assets = get_or_404(store, catalogue_id).assets();
    answering_errors([&] {
      // An absent or null field leaves that part unchanged, so a body of just {"cleanup": "keep"}
      // saves the catalogue as it was.
      if (auto name = body.find("name"); name != body.end() && !name->is_null())
        rename_catalogue(store, catalogue_id, *name);
      if (auto clips = body.find("clips"); clips != body.end() && !clips->is_null())
        set_catalogue_clips(store, catalogue_id, *clips, library);
    });
    const Catalogue& saved = store.get(catalogue_id);
    // Only assets the edit took away are in scope: old {a, b, c} and new {b, c, d} give {a}; added
    // assets never count.
    const std::set<AssetKey> scope = minus(old_assets, saved.assets());
    const std::vector<std::string> assigned = headsets_assigned(store, catalogue_id);
    std::optional<std::vector<HeadsetImpact>> impact;
    // With nothing dropped or no headset assigned, no impact is worked out and the answer's impact
    // is null.
    if (!scope.empty() && !assigned.empty()) {
      impact = catalogues::removal_impact(before, store, scope, assigned, library,
                                          headsets.inventories());
      if (cleanup == "remove") record_impact_intents(store, *impact);
    }
    // Intents are revalidated on every save, even when no impact was recorded.
    revalidate_cleanup_intents(store, library);
    LOG.info("Catalogue saved: '" + saved.name + "' (" + catalogue_id + ")");
    json out = catalogue_detail(saved, store, library);
    out["impact"] = impact_or_null(impact, headsets);
    return out;
  });
}

// A dry run: the edits go to a copy that is never saved, and no store lock is taken.
json CatalogueService::removal_impact(const std::string& catalogue_id, const json& body) const {
  const CatalogueStore store = load_store();
  const LibraryIndex library = index_library();
  const Catalogue& stored = get_or_404(store, catalogue_id);
  CatalogueStore after = store.copy();
  const std::string operation = text_or(body, "operation", "");
  std::vector<std::string> headset_ids;
  std::set<AssetKey> scope;
  if (operation == "delete") {
    headset_ids = headsets_assigned(store, catalogue_id);
    scope = stored.assets();
    catalogues::delete_catalogue(after, catalogue_id);
  } else if (operation == "unassign") {
    const auto assigned = headsets_assigned(store, catalogue_id);
    // Only requested ids that really hold the catalogue count; binary_search relies on
    // headsets_assigned returning a sorted list.
    for (const auto& id : strings_of(body, "headset_ids"))
      if (std::binary_search(assigned.begin(), assigned.end(), id)) headset_ids.push_back(id);
    scope = stored.assets();
    unassign_catalogues(after, headset_ids, {catalogue_id});
  } else if (operation == "edit") {
    headset_ids = headsets_assigned(store, catalogue_id);
    auto clips = body.find("clips");
    // With clips absent or null the preview empties the catalogue, so every one of its assets is
    // in scope.
    const json selection = clips == body.end() || clips->is_null() ? json::object() : *clips;
    answering_errors([&] { set_catalogue_clips(after, catalogue_id, selection, library); });
    scope = minus(stored.assets(), after.get(catalogue_id).assets());
  } else {
    // An unknown operation is refused only after the store is loaded and the catalogue found, so
    // an unknown catalogue id is reported first.
    throw core::InvalidError("operation must be 'delete', 'unassign' or 'edit'");
  }
  const HeadsetDirectory headsets = directory();
  return impact_response(
      catalogues::removal_impact(store, after, scope, headset_ids, library, headsets.inventories()),
      headsets);
}

json CatalogueService::delete_catalogue(const std::string& catalogue_id,
                                        const std::string& cleanup) {
  check_cleanup(cleanup);
  const HeadsetDirectory headsets = directory();
  return change([&](CatalogueStore& store, const LibraryIndex& library) {
    const CatalogueStore before = store.copy();
    const Catalogue& doomed = get_or_404(store, catalogue_id);
    // Name and assets are copied before deletion because doomed refers into the store that
    // delete_catalogue changes.
    const std::string name = doomed.name;
    const std::set<AssetKey> scope = doomed.assets();
    const std::vector<std::string> affected = catalogues::delete_catalogue(store, catalogue_id);
    std::optional<std::vector<HeadsetImpact>> impact;
    // affected holds the headsets delete_catalogue reports; when it is empty there is no impact
    // and the answer's impact is null.
    if (!affected.empty()) {
      impact = catalogues::removal_impact(before, store, scope, affected, library,
                                          headsets.inventories());
      if (cleanup == "remove") record_impact_intents(store, *impact);
    }
    revalidate_cleanup_intents(store, library);
    LOG.info("Catalogue deleted: '" + name + "' (" + catalogue_id +
               "); affected headsets: " + list_text(affected));
    return json{{"ok", true},
                {"affected_headsets", affected},
                {"impact", impact_or_null(impact, headsets)}};
  });
}

json CatalogueService::assignment_summary(const std::vector<std::string>& headset_ids) const {
  const CatalogueStore store = load_store();
  json rows = json::array();
  for (const auto& row : catalogues::assignment_summary(store, headset_ids))
    rows.push_back(row.to_json());
  json assignments = json::object();
  // Every requested id gets a key, an unknown one with an empty list; a repeated id writes the
  // same key twice and appears once.
  for (const auto& id : headset_ids) assignments[id] = assigned_ids(store, id);
  return {{"catalogues", std::move(rows)}, {"assignments", std::move(assignments)}};
}

json CatalogueService::update_assignments(const json& body) {
  const std::string cleanup = text_or(body, "cleanup", "keep");
  check_cleanup(cleanup);
  const std::vector<std::string> headset_ids = strings_of(body, "headset_ids");
  // Refused before the lock, so nothing is loaded or saved for an empty list.
  if (headset_ids.empty()) throw core::InvalidError("headset_ids must not be empty");
  const std::vector<std::string> add = strings_of(body, "add");
  const std::vector<std::string> remove = strings_of(body, "remove");
  const HeadsetDirectory headsets = directory();
  return change([&](CatalogueStore& store, const LibraryIndex& library) {
    // Every id in add and remove must exist before any assignment changes, so one unknown id
    // aborts the whole request with nothing saved.
    for (const auto& id : add) get_or_404(store, id);
    for (const auto& id : remove) get_or_404(store, id);
    const CatalogueStore before = store.copy();
    // A blank headset id is refused here, before anything is saved.
    answering_errors([&] { assign_catalogues(store, headset_ids, add); });
    // Removal runs after adding, so an id listed in both is assigned and then unassigned.
    unassign_catalogues(store, headset_ids, remove);

    std::optional<std::vector<HeadsetImpact>> impact;
    if (!remove.empty()) {
      // The scope is the union of the removed catalogues' assets, read from the copy taken before
      // the change.
      std::set<AssetKey> scope;
      for (const auto& id : remove) {
        const auto assets = before.get(id).assets();
        scope.insert(assets.begin(), assets.end());
      }
      impact = catalogues::removal_impact(before, store, scope, headset_ids, library,
                                          headsets.inventories());
      if (cleanup == "remove") record_impact_intents(store, *impact);
    }
    // The intents revalidation dropped are reported per headset as cleanup_intents_cancelled, each
    // key turned to text.
    const auto dropped = revalidate_cleanup_intents(store, library);
    LOG.info("Catalogue assignments updated: headsets=" + list_text(headset_ids) +
               " add=" + list_text(add) + " remove=" + list_text(remove));

    json rows = json::array();
    for (const auto& row : catalogues::assignment_summary(store, headset_ids))
      rows.push_back(row.to_json());
    json assignments = json::object();
    for (const auto& id : headset_ids) assignments[id] = assigned_ids(store, id);
    json cancelled = json::object();
    for (const auto& [id, keys] : dropped) {
      json texts = json::array();
      for (const auto& key : keys) texts.push_back(asset_key_str(key));
      cancelled[id] = std::move(texts);
    }
    return json{{"ok", true},
                {"catalogues", std::move(rows)},
                {"assignments", std::move(assignments)},
                {"impact", impact_or_null(impact, headsets)},
                {"cleanup_intents_cancelled", std::move(cancelled)}};
  });
}

std::string overview_text(const std::set<std::string>& headset_ids, const StateEntryOf& entry_of) {
  // Adapts a callback giving full state entries into one giving their text form, then writes
  // through the overload below.
  return overview_text(headset_ids, StateTextOf([&](const std::string& id) {
                         return StateEntryText::of(entry_of(id));
                       }));
}

std::string overview_text(const std::set<std::string>& headset_ids, const StateTextOf& entry_of) {
  // Writes {"headsets": {id: entry, ...}} with ids in the set's sorted order.
  std::string text;
  text::JsonText out(text);
  out.begin_object().key("headsets").begin_object();
  bool first = true;
  for (const auto& id : headset_ids) {
    out.key(id);
    entry_of(id).write_json(out);
    // The first entry tells the size of the rest: room is made once instead of many times.
    if (std::exchange(first, false)) text.reserve(text.size() * (headset_ids.size() + 1));
  }
  out.end_object().end_object();
  return text;
}

// One consistent read for the overview; it is shared through a shared_ptr so a callback from
// preview_states can keep using it after the call that made it returns.
struct CatalogueService::ReadView {
  StoreSnapshot snapshot;
  const CatalogueStore* store = nullptr;  // in `snapshot`
  std::shared_ptr<const LibraryIndex> library;
  std::uint64_t library_version = 0;
  HeadsetDirectory directory;
};

std::shared_ptr<const CatalogueService::ReadView> CatalogueService::read_view(
    const std::vector<std::string>* only, bool revalidated_intents) const {
  auto view = std::make_shared<ReadView>();
  view->snapshot = store_cache_.load();
  // The revalidated store is chosen only for previews.
  view->store = revalidated_intents ? view->snapshot.revalidated.get() : view->snapshot.store.get();
  const library::LibraryScan scan = library_cache_.scan();
  {
    std::lock_guard lock(library_index_mutex_);
    // The library index is rebuilt only when there is none yet or the scan's version has moved;
    // views hold their own pointer, so a rebuild never pulls an index from under a view in use.
    if (!library_index_ || library_index_version_ != scan.version) {
      library_index_ = std::make_shared<const LibraryIndex>(*scan.clips);
      library_index_version_ = scan.version;
    }
    view->library = library_index_;
    view->library_version = library_index_version_;
  }
  view->directory = only ? directory(*only) : directory();
  return view;
}

StateEntryText CatalogueService::state_text(const ReadView& view, const std::string& headset_id,
                                            double now) const {
  const CatalogueStore& store = *view.store;
  const HeadsetLive* live = view.directory.find(headset_id);
  StateInputs inputs;
  // inputs gathers what the headset's body depends on: the library version, each assigned
  // catalogue's version, cleanup intents, the reports version and the connection.
  inputs.library_version = view.library_version;
  const auto assigned = store.assignments.find(headset_id);
  if (assigned != store.assignments.end()) {
    for (const auto& catalogue_id : assigned->second) {
      const auto& versions = *view.snapshot.catalogue_versions;
      auto version = versions.find(catalogue_id);
      // A catalogue with no recorded version counts as version 0.
      inputs.catalogues.emplace_back(catalogue_id, version == versions.end() ? 0 : version->second);
    }
  }
  if (auto intents = store.cleanup_intents.find(headset_id); intents != store.cleanup_intents.end())
    inputs.cleanup_intents = intents->second;
  inputs.reports_version = live ? live->reports_version : 0;
  inputs.connected = live && live->connected;
  // Only headsets the overview lists are kept: a preview may name any id at all.
  const bool keep =
      live != nullptr || (assigned != store.assignments.end() && !assigned->second.empty());

  StateEntryText out;
  // The builder is handed to the state cache together with inputs and keep; the cache decides
  // whether to call it.
  out.body = state_cache_.body(
      headset_id, inputs,
      [&] {
        return build_headset_state(headset_id, view.directory, store, *view.library,
                                   deps_.is_builtin);
      },
      keep);
  out.headset_id = headset_id;
  out.label = view.directory.label(headset_id);
  out.connected = inputs.connected;
  if (live) {
    out.battery = live->battery;
    out.charging = live->charging;
  }
  // Sync progress is worked out on every call outside the cache, since it takes now.
  if (latest_sync_) {
    out.sync =
        latest_sync_(headset_id, out.body->entry, live ? live->inventory.get() : nullptr, now);
  }
  return out;
}

StateTextOf CatalogueService::preview_states(const std::vector<std::string>& headset_ids,
                                             double now) const {
  // The returned function holds the view's shared_ptr, so it stays usable after this returns; it
  // reads the revalidated store and only the directory entries of the given ids.
  std::shared_ptr<const ReadView> view = read_view(&headset_ids, true);
  return [this, view, now](const std::string& id) { return state_text(*view, id, now); };
}

std::string CatalogueService::overview_text() const {
  const std::shared_ptr<const ReadView> view = read_view(nullptr, false);
  const double now = deps_.clock ? deps_.clock() : 0.0;
  std::set<std::string> ids;
  // Listed headsets are those in the directory plus those with at least one assigned catalogue; an
  // empty assignment list does not count.
  for (const auto& [id, live] : view->directory.live) ids.insert(id);
  for (const auto& [id, catalogue_ids] : view->store->assignments)
    if (!catalogue_ids.empty()) ids.insert(id);
  // Entries of headsets no longer listed (one that moved to another id) are not kept.
  state_cache_.retain_only(ids);
  return catalogues::overview_text(
      ids, StateTextOf([&](const std::string& id) { return state_text(*view, id, now); }));
}

CatalogueService::OverviewAnswer CatalogueService::overview_answer(
    bool summary, const std::function<bool(const std::string&)>& known) const {
  const std::shared_ptr<const ReadView> view = read_view(nullptr, false);
  const double now = deps_.clock ? deps_.clock() : 0.0;
  std::set<std::string> ids;
  for (const auto& [id, live] : view->directory.live) ids.insert(id);
  for (const auto& [id, catalogue_ids] : view->store->assignments)
    if (!catalogue_ids.empty()) ids.insert(id);
  // Same listing and pruning as overview_text, so the two views agree on which headsets appear.
  state_cache_.retain_only(ids);
  std::vector<StateEntryText> entries;
  entries.reserve(ids.size());
  // The tag names what the text is made of (each entry's head, the generation of its kept body,
  // its sync progress), a few hundred bytes a headset, never the megabytes of the text itself.
  std::string key = summary ? "summary\n" : "full\n";
  // Each entry appends its version key after the view name, so the tag changes with the view or
  // with any headset's head.
  for (const auto& id : ids) {
    entries.push_back(state_text(*view, id, now));
    entries.back().append_version_key(key);
  }
  OverviewAnswer out;
  out.etag = http::weak_etag_of(key);
  // A client that already holds this tag gets an answer with only the etag set, and no text is
  // built.
  if (known && known(out.etag)) return out;
  {
    std::lock_guard lock(kept_overview_mutex_);
    // Slot 1 keeps the summary answer and slot 0 the full one, so the two views never replace each
    // other.
    const auto& kept = kept_overview_[summary ? 1 : 0];
    // When nothing changed since the last build, the kept answer is shared as it is.
    if (kept && kept->etag() == out.etag) {
      out.answer = kept;
      return out;
    }
  }
  std::string text;
  text::JsonText json_out(text);
  json_out.begin_object().key("headsets").begin_object();
  bool first = true;
  for (const auto& entry : entries) {
    json_out.key(entry.headset_id);
    if (summary)
      entry.write_summary_json(json_out);
    else
      entry.write_json(json_out);
    if (std::exchange(first, false)) text.reserve(text.size() * (entries.size() + 1));
  }
  json_out.end_object().end_object();
  // Built outside the lock, so two requests may build the same text at once; the later one's
  // answer is kept.
  out.answer = std::make_shared<const http::KeptAnswer>(std::move(text), out.etag);
  // The replaced answer is held until return, so releasing a large old text happens after the lock
  // is let go.
  std::shared_ptr<const http::KeptAnswer> replaced;
  {
    std::lock_guard lock(kept_overview_mutex_);
    replaced = std::exchange(kept_overview_[summary ? 1 : 0], out.answer);
  }
  return out;
}

json CatalogueService::headset_detail(const std::string& headset_id) const {
  // Detail reads bypass every cache: the store is loaded and the library scanned afresh, and the
  // directory is asked for this one headset.
  const CatalogueStore store = load_store();
  const LibraryIndex library = index_library();
  const HeadsetDirectory headsets = directory({headset_id});
  const double now = deps_.clock ? deps_.clock() : 0.0;
  HeadsetStateEntry entry = state_entry(headset_id, store, library, headsets, now);
  json out = entry.to_json();
  out["installed"] = installed_rows(entry, headsets, store, library);
  // Intents are listed as asset key text; a headset without any gets an empty array.
  json intents = json::array();
  if (auto it = store.cleanup_intents.find(headset_id); it != store.cleanup_intents.end())
    for (const auto& key : it->second) intents.push_back(asset_key_str(key));
  out["cleanup_intents"] = std::move(intents);
  return out;
}

json CatalogueService::clear_cleanup_intents(const std::string& headset_id) {
  // Goes through change(), so the store is saved under the lock even when the headset had no
  // intents.
  return change([&](CatalogueStore& store, const LibraryIndex&) {
    catalogues::clear_cleanup_intents(store, headset_id);
    return json{{"ok", true}};
  });
}

}  // namespace olv::catalogues
