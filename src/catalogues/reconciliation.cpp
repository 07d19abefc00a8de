/*
 * Compares a headset's desired assets with its reported inventory and storage, and renders the
 * result. reconcile sorts each desired asset into one outcome list and lists installed assets
 * nothing asks for. It then derives byte and storage figures and an overall status.
 * catalogue_statuses rolls those lists up per assigned catalogue. removal_impact and the
 * cleanup-intent functions work on the store around catalogue changes, and every record has a json
 * form and a matching text form.
 */
#include "catalogues/reconciliation.hpp"

#include <algorithm>
#include <tuple>

#include "catalogues/json_rows.hpp"
#include "text/fold.hpp"

namespace olv::catalogues {

namespace {

// Leaves reason, comparison and the installed fields empty; sort_desired fills them according to
// the outcome.
DesiredRow desired_row(const DesiredAsset& desired, const LibraryIndex& library) {
  DesiredRow row;
  row.clip_id = desired.clip_id;
  row.language = desired.language;
  row.label = library.label(desired.clip_id);
  if (const auto* clip = library.clip(desired.clip_id)) row.display_name = clip->display_name;
  row.runtime_filename = desired.runtime_filename();
  row.size_bytes = desired.size_bytes;
  row.sha256 = desired.sha256;
  row.available = desired.available;
  row.required_by = desired.required_by;
  return row;
}

// `buffer` is reused between lookups, so a lookup costs no allocation.
const InventoryAsset* find_installed(const InventoryReport& inventory, const AssetKey& key,
                                     std::string& buffer) {
  // The inventory is keyed by clip id and language joined by a slash, e.g. intro/en.
  buffer.assign(key.clip_id).append("/").append(key.language);
  auto it = inventory.assets.find(buffer);
  return it == inventory.assets.end() ? nullptr : &it->second;
}

const InventoryAsset* find_installed(const InventoryReport& inventory, const AssetKey& key) {
  std::string buffer;
  return find_installed(inventory, key, buffer);
}

// Sorted by case-folded name, then catalogue id.
template <class Row>
void sort_by_folded_name(std::vector<Row>& rows) {
  // Each name is folded once here rather than in every comparison; rows are moved out and back, so
  // the vector keeps its size.
  std::vector<std::pair<std::string, Row>> keyed;
  keyed.reserve(rows.size());
  for (auto& row : rows) keyed.emplace_back(text::case_fold(row.name), std::move(row));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // Equal folded names fall back to catalogue id, so catalogues named "Tour" and "tour" still
    // sort in a fixed order.
    return std::tie(a.first, a.second.catalogue_id) < std::tie(b.first, b.second.catalogue_id);
  });
  rows.clear();
  for (auto& [fold, row] : keyed) rows.push_back(std::move(row));
}

// Collects every (clip, language) the headset's assigned catalogues select, whether or not the
// library has it. Catalogue ids the store no longer holds add nothing.
std::set<AssetKey> desired_keys(const CatalogueStore& store, const std::string& headset_id) {
  std::set<AssetKey> keys;
  auto assigned = store.assignments.find(headset_id);
  if (assigned == store.assignments.end()) return keys;
  for (const auto& catalogue_id : assigned->second) {
    auto found = store.catalogues.find(catalogue_id);
    if (found == store.catalogues.end()) continue;
    for (const auto& [clip_id, codes] : found->second.clips)
      for (const auto& code : codes) keys.insert({clip_id, code});
  }
  return keys;
}

}  // namespace

// ---- records

json DesiredRow::to_json() const {
  json out = {{"clip_id", clip_id},
              {"language", language},
              {"label", label},
              {"display_name", opt_json(display_name)},
              {"runtime_filename", runtime_filename},
              {"size_bytes", opt_json(size_bytes)},
              {"sha256", opt_json(sha256)},
              {"available", available},
              {"required_by", required_by}};
  // reason and comparison appear only when set; the installed figures go with comparison, since
  // only assets found installed get them.
  if (reason) out["reason"] = *reason;
  if (comparison) {
    out["comparison"] = *comparison;
    out["installed_size_bytes"] = opt_json(installed_size_bytes);
    out["installed_sha256"] = opt_json(installed_sha256);
  }
  return out;
}

json InstalledRow::to_json() const {
  return {{"clip_id", clip_id},
          {"language", language},
          {"label", label},
          {"filename", opt_json(filename)},
          {"installed_size_bytes", opt_json(installed_size_bytes)},
          {"installed_sha256", opt_json(installed_sha256)},
          {"state", state},
          {"pending_removal", pending_removal}};
}

json StorageSummary::to_json() const {
  return {{"known", known},
          {"reported_at", opt_json(reported_at)},
          {"total_bytes", opt_json(total_bytes)},
          {"free_bytes", opt_json(free_bytes)},
          {"used_bytes", opt_json(used_bytes)},
          {"required_free_bytes", required_free_bytes},
          {"bytes_freed_by_removal", bytes_freed_by_removal},
          {"insufficient", opt_json(insufficient)}};
}

json Reconciliation::counts_json() const {
  json counts = {{"desired", desired_count},
                 {"to_add", to_add.size()},
                 {"to_update", to_update.size()},
                 {"current", current.size()},
                 {"unavailable", unavailable.size()},
                 {"no_longer_required", no_longer_required.size()},
                 {"pending_removal", pending_removal.size()},
                 {"installed", installed_count}};
  // The builtin count is present only when the builtin list is.
  if (builtin) counts["builtin"] = builtin->size();
  return counts;
}

json Reconciliation::to_json() const {
  json out = {{"status", status},
              {"needs_attention", needs_attention},
              {"inventory_known", inventory_known},
              {"connected", opt_json(connected)},
              {"inventory_reported_at", opt_json(inventory_reported_at)},
              {"inventory_updated_at", opt_json(inventory_updated_at)},
              {"to_add", rows_json(to_add)},
              {"to_update", rows_json(to_update)},
              {"current", rows_json(current)},
              {"unavailable", rows_json(unavailable)},
              {"no_longer_required", rows_json(no_longer_required)},
              {"pending_removal", rows_json(pending_removal)},
              {"counts", counts_json()},
              {"bytes_to_transfer", bytes_to_transfer},
              {"bytes_unknown_count", bytes_unknown_count},
              {"storage", storage.to_json()}};
  if (builtin) out["builtin"] = rows_json(*builtin);
  return out;
}

json CatalogueStatusRow::to_json() const {
  return {{"catalogue_id", catalogue_id},
          {"name", name},
          {"status", status},
          {"asset_count", asset_count},
          {"current_count", current_count},
          {"issues", rows_json(issues)}};
}

json RemovableRow::to_json() const {
  return {{"clip_id", clip_id},
          {"language", language},
          {"label", label},
          {"installed", opt_json(installed)},
          {"installed_size_bytes", opt_json(installed_size_bytes)}};
}

json KeptRow::to_json() const {
  return {
      {"clip_id", clip_id}, {"language", language}, {"label", label}, {"required_by", required_by}};
}

// ---- the same records as text

void DesiredRow::write_json(text::JsonText& out) const {
  out.begin_object()
      .member("clip_id", clip_id)
      .member("language", language)
      .member("label", label)
      .member("display_name", display_name)
      .member("runtime_filename", runtime_filename)
      .member("size_bytes", size_bytes)
      .member("sha256", sha256)
      .member("available", available)
      .member("required_by", required_by);
  if (reason) out.member("reason", *reason);
  if (comparison) {
    out.member("comparison", *comparison)
        .member("installed_size_bytes", installed_size_bytes)
        .member("installed_sha256", installed_sha256);
  }
  out.end_object();
}

void InstalledRow::write_json(text::JsonText& out) const {
  out.begin_object()
      .member("clip_id", clip_id)
      .member("language", language)
      .member("label", label)
      .member("filename", filename)
      .member("installed_size_bytes", installed_size_bytes)
      .member("installed_sha256", installed_sha256)
      .member("state", state)
      .member("pending_removal", pending_removal)
      .end_object();
}

void StorageSummary::write_json(text::JsonText& out) const {
  out.begin_object()
      .member("known", known)
      .member("reported_at", reported_at)
      .member("total_bytes", total_bytes)
      .member("free_bytes", free_bytes)
      .member("used_bytes", used_bytes)
      .member("required_free_bytes", required_free_bytes)
      .member("bytes_freed_by_removal", bytes_freed_by_removal)
      .member("insufficient", insufficient)
      .end_object();
}

namespace {

template <class Row>
void write_rows(text::JsonText& out, std::string_view name, const std::vector<Row>& rows) {
  out.key(name).begin_array();
  for (const auto& row : rows) row.write_json(out);
  out.end_array();
}

}  // namespace

// With rows false, every list is left out but the counts still describe them, so a summary shows
// the same numbers as the full form.
void Reconciliation::write_json(text::JsonText& out, bool rows) const {
  out.begin_object()
      .member("status", status)
      .member("needs_attention", needs_attention)
      .member("inventory_known", inventory_known)
      .member("connected", connected)
      .member("inventory_reported_at", inventory_reported_at)
      .member("inventory_updated_at", inventory_updated_at);
  if (rows) {
    write_rows(out, "to_add", to_add);
    write_rows(out, "to_update", to_update);
    write_rows(out, "current", current);
    write_rows(out, "unavailable", unavailable);
    write_rows(out, "no_longer_required", no_longer_required);
    write_rows(out, "pending_removal", pending_removal);
    if (builtin) write_rows(out, "builtin", *builtin);
  }
  out.key("counts")
      .begin_object()
      .member("desired", desired_count)
      .member("to_add", to_add.size())
      .member("to_update", to_update.size())
      .member("current", current.size())
      .member("unavailable", unavailable.size())
      .member("no_longer_required", no_longer_required.size())
      .member("pending_removal", pending_removal.size())
      .member("installed", installed_count);
  if (builtin) out.member("builtin", builtin->size());
  out.end_object()
      .member("bytes_to_transfer", bytes_to_transfer)
      .member("bytes_unknown_count", bytes_unknown_count)
      .key("storage");
  storage.write_json(out);
  out.end_object();
}

void CatalogueStatusRow::write_json(text::JsonText& out) const {
  out.begin_object()
      .member("catalogue_id", catalogue_id)
      .member("name", name)
      .member("status", status)
      .member("asset_count", asset_count)
      .member("current_count", current_count)
      .key("issues")
      .begin_array();
  // Issues are written member by member here, with no writer of their own.
  for (const auto& issue : issues) {
    out.begin_object()
        .member("clip_id", issue.clip_id)
        .member("language", issue.language)
        .member("reason", issue.reason)
        .end_object();
  }
  out.end_array().end_object();
}

// ---- reconciliation

AssetComparison compare_asset(const DesiredAsset& desired, const InventoryAsset& installed) {
  // A hash on both sides wins over size. For example, if the installed report lacks a hash but
  // both sides give sizes, the sizes decide. With neither pair present, the asset is never
  // current.
  if (desired.sha256 && installed.sha256)
    return {*desired.sha256 == *installed.sha256, std::string(COMPARISON_SHA256)};
  if (desired.size_bytes && installed.size_bytes)
    return {*desired.size_bytes == *installed.size_bytes, std::string(COMPARISON_SIZE)};
  return {false, std::string(COMPARISON_NONE)};
}

namespace {

// Each desired asset goes to exactly one list: unavailable, to add, current or to update.
void sort_desired(Reconciliation& rec, const std::map<AssetKey, DesiredAsset>& desired,
                  const InventoryReport* inventory, const LibraryIndex& library) {
  // The map is ordered by (clip id, language), which is the order of the rows.
  std::string key_text;
  for (const auto& [key, asset] : desired) {
    DesiredRow row = desired_row(asset, library);
    // Availability is checked before the inventory, so an asset the library lacks is listed even
    // when no inventory is known.
    if (!asset.available) {
      row.reason = "not_in_library";
      rec.unavailable.push_back(std::move(row));
      continue;
    }
    // Without an inventory the remaining assets join no list; catalogue_statuses then treats them
    // as not reconciled.
    if (!inventory) continue;
    const InventoryAsset* installed = find_installed(*inventory, key, key_text);
    // An entry reported in a state that does not count as installed is added again, with reason
    // "reported_" followed by that state.
    if (installed == nullptr || !is_installed_state(installed->state)) {
      row.reason = installed == nullptr ? "missing" : "reported_" + installed->state;
      rec.to_add.push_back(std::move(row));
      continue;
    }
    AssetComparison cmp = compare_asset(asset, *installed);
    row.comparison = cmp.comparison;
    row.installed_size_bytes = installed->size_bytes;
    row.installed_sha256 = installed->sha256;
    if (cmp.current) {
      rec.current.push_back(std::move(row));
    } else {
      // unverifiable when nothing could be compared, fingerprint_mismatch when a hash or size
      // differed.
      row.reason = cmp.comparison == COMPARISON_NONE ? "unverifiable" : "fingerprint_mismatch";
      rec.to_update.push_back(std::move(row));
    }
  }
}

// Installed assets nothing asks for any more; those with a cleanup intent are pending removal.
void sort_unrequired(Reconciliation& rec, const std::map<AssetKey, DesiredAsset>& desired,
                     const InventoryReport& inventory, const std::vector<AssetKey>& cleanup_intents,
                     const LibraryIndex& library) {
  const std::set<AssetKey> intents(cleanup_intents.begin(), cleanup_intents.end());
  // The inventory map is keyed by the key text, so it iterates in the required order.
  for (const auto& [key_text, entry] : inventory.assets) {
    AssetKey key{entry.clip_id, entry.language};
    // Anything in the desired map, available or not, is kept off these lists.
    if (desired.contains(key)) continue;
    InstalledRow row{entry.clip_id,  entry.language,       library.label(entry.clip_id),
                     entry.filename, entry.size_bytes,     entry.sha256,
                     entry.state,    intents.contains(key)};
    // A row with an intent appears in both lists, so pending_removal is always a subset of
    // no_longer_required.
    if (row.pending_removal) rec.pending_removal.push_back(row);
    rec.no_longer_required.push_back(std::move(row));
  }
}

// Byte figures.  An update needs room for the new file while the old one still exists, so the
// largest such old file is added on top of the permanent growth.
void add_byte_figures(Reconciliation& rec) {
  // Growth is signed because updates can shrink files; assets of unknown size are counted, not
  // guessed.
  std::int64_t growth = 0;
  std::uint64_t peak_overhead = 0;
  for (const auto& row : rec.to_add) {
    if (row.size_bytes) {
      rec.bytes_to_transfer += *row.size_bytes;
      growth += static_cast<std::int64_t>(*row.size_bytes);
    } else {
      ++rec.bytes_unknown_count;
    }
  }
  for (const auto& row : rec.to_update) {
    // An unknown old size counts as 0, both for growth and for the peak.
    const std::uint64_t old_size = row.installed_size_bytes.value_or(0);
    if (row.size_bytes) {
      rec.bytes_to_transfer += *row.size_bytes;
      growth += static_cast<std::int64_t>(*row.size_bytes) - static_cast<std::int64_t>(old_size);
    } else {
      ++rec.bytes_unknown_count;
    }
    peak_overhead = std::max(peak_overhead, old_size);
  }
  // E.g. one addition of 100 bytes and one update from 80 to 50 bytes: growth is 100 + (50 − 80) =
  // 70 and the peak is 80, so 150 bytes must be free. Negative growth is floored at 0 before the
  // peak is added.
  rec.storage.required_free_bytes =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, growth)) + peak_overhead;
  // Freed bytes cover only assets with an intent, and unknown sizes count as 0.
  for (const auto& row : rec.pending_removal)
    rec.storage.bytes_freed_by_removal += row.installed_size_bytes.value_or(0);
}

void add_storage(Reconciliation& rec, const StorageReport* storage) {
  if (storage) {
    rec.storage.reported_at = storage->reported_at;
    // Storage counts as known once either total or free bytes are reported.
    rec.storage.known = storage->total_bytes.has_value() || storage->free_bytes.has_value();
  }
  if (!rec.storage.known) return;
  rec.storage.total_bytes = storage->total_bytes;
  rec.storage.free_bytes = storage->free_bytes;
  // used_bytes needs both figures; insufficient needs only free bytes, compared against the
  // required_free_bytes computed just before.
  if (storage->total_bytes && storage->free_bytes)
    rec.storage.used_bytes = *storage->total_bytes - *storage->free_bytes;
  if (storage->free_bytes)
    rec.storage.insufficient = *storage->free_bytes < rec.storage.required_free_bytes;
}

}  // namespace

// `connected` is only recorded in the result; it affects neither the lists nor the status.
Reconciliation reconcile(const std::map<AssetKey, DesiredAsset>& desired,
                         const InventoryReport* inventory, const StorageReport* storage,
                         const std::vector<AssetKey>& cleanup_intents, const LibraryIndex& library,
                         std::optional<bool> connected) {
  Reconciliation rec;
  rec.connected = connected;
  rec.inventory_known = inventory != nullptr;
  // Counts only the map passed in; build_headset_state adds its built-in assets afterwards.
  rec.desired_count = desired.size();
  if (inventory) {
    rec.inventory_reported_at = inventory->reported_at;
    rec.inventory_updated_at = inventory->updated_at;
    rec.installed_count = inventory->assets.size();
  }

  // The byte figures read the sorted lists, and the storage step reads required_free_bytes, so
  // these four steps must keep this order.
  sort_desired(rec, desired, inventory, library);
  if (inventory) sort_unrequired(rec, desired, *inventory, cleanup_intents, library);
  add_byte_figures(rec);
  add_storage(rec, storage);

  // needs_attention depends only on unavailable assets, separately from the status.
  rec.needs_attention = !rec.unavailable.empty();
  // An unknown inventory wins over everything else. Otherwise, installed assets nothing requires
  // force a sync only when an intent marks them.
  if (!rec.inventory_known)
    rec.status = STATUS_INVENTORY_UNKNOWN;
  else if (!rec.to_add.empty() || !rec.to_update.empty() || !rec.pending_removal.empty())
    rec.status = STATUS_NEEDS_SYNC;
  else
    rec.status = STATUS_UP_TO_DATE;
  return rec;
}

// ---- catalogue statuses

std::vector<CatalogueStatusRow> catalogue_statuses(const CatalogueStore& store,
                                                   std::string_view headset_id,
                                                   const LibraryIndex& library,
                                                   const Reconciliation& reconciliation) {
  enum class Outcome { ToAdd, ToUpdate, Current, Unavailable };
  // Keyed by views into the reconciliation's rows, which outlive the map.
  using KeyView = std::pair<std::string_view, std::string_view>;
  // Keys are string views into the rows, so no strings are copied while tallying.
  std::map<KeyView, Outcome> outcomes;
  // emplace keeps the first outcome noted for a key.
  auto note = [&outcomes](const std::vector<DesiredRow>& rows, Outcome outcome) {
    for (const auto& row : rows) outcomes.emplace(KeyView{row.clip_id, row.language}, outcome);
  };
  note(reconciliation.to_add, Outcome::ToAdd);
  note(reconciliation.to_update, Outcome::ToUpdate);
  note(reconciliation.current, Outcome::Current);
  note(reconciliation.unavailable, Outcome::Unavailable);

  std::vector<CatalogueStatusRow> rows;
  // A headset with no assignments gets no rows, even when its reconciliation has some.
  auto assigned = store.assignments.find(std::string(headset_id));
  if (assigned == store.assignments.end()) return rows;
  for (const auto& catalogue_id : assigned->second) {
    auto found = store.catalogues.find(catalogue_id);
    if (found == store.catalogues.end()) continue;
    const Catalogue& catalogue = found->second;
    // status is set below, and both counts start at 0.
    CatalogueStatusRow row{
        catalogue.catalogue_id, catalogue.name, "", 0, 0, catalogue_issues(catalogue, library)};
    bool any_unavailable = false;
    bool any_pending = false;  // to add, to update, or not reconciled at all
    for (const auto& [clip_id, codes] : catalogue.clips) {
      for (const auto& code : codes) {
        ++row.asset_count;
        auto it = outcomes.find(KeyView{clip_id, code});
        // A selected asset with no outcome, as when no inventory is known, counts as pending.
        if (it == outcomes.end()) {
          any_pending = true;
          continue;
        }
        switch (it->second) {
          case Outcome::Current:
            ++row.current_count;
            break;
          case Outcome::Unavailable:
            any_unavailable = true;
            break;
          case Outcome::ToAdd:
          case Outcome::ToUpdate:
            any_pending = true;
            break;
        }
      }
    }
    // Unavailable assets outrank an unknown inventory, which outranks pending work. E.g. with a
    // known inventory, a catalogue of one current and one to-add asset is needs_sync, with
    // current_count 1 of asset_count 2.
    if (any_unavailable)
      row.status = STATUS_NEEDS_ATTENTION;
    else if (!reconciliation.inventory_known)
      row.status = STATUS_INVENTORY_UNKNOWN;
    else if (any_pending)
      row.status = STATUS_NEEDS_SYNC;
    else
      row.status = STATUS_UP_TO_DATE;
    rows.push_back(std::move(row));
  }
  // Sorting after building makes the row order independent of the store's assignment order.
  sort_by_folded_name(rows);
  return rows;
}

// ---- removal impact

std::vector<HeadsetImpact> removal_impact(
    const CatalogueStore& before, const CatalogueStore& after, const std::set<AssetKey>& scope,
    const std::vector<std::string>& headset_ids, const LibraryIndex& library,
    const std::map<std::string, InventoryReport>& inventories) {
  std::vector<HeadsetImpact> out;
  std::set<std::string> seen;
  for (const auto& headset_id : headset_ids) {
    // A headset id listed twice is handled once, at its first position.
    if (!seen.insert(headset_id).second) continue;
    HeadsetImpact impact{headset_id, {}, {}};
    const auto desired_before = desired_assets(before, headset_id, library);
    const auto desired_after = desired_assets(after, headset_id, library);
    auto inventory_it = inventories.find(headset_id);
    const InventoryReport* inventory =
        inventory_it == inventories.end() ? nullptr : &inventory_it->second;
    for (const auto& key : scope) {
      // Only scope keys the headset wanted before the change are reported; each is kept if still
      // wanted after it, otherwise it is removable.
      if (!desired_before.contains(key)) continue;
      auto still = desired_after.find(key);
      if (still != desired_after.end()) {
        KeptRow row{key.clip_id, key.language, library.label(key.clip_id), {}};
        // required_by holds catalogue ids. They become names, ids missing from the after store are
        // dropped, and the names are then sorted.
        for (const auto& catalogue_id : still->second.required_by) {
          auto found = after.catalogues.find(catalogue_id);
          if (found != after.catalogues.end()) row.required_by.push_back(found->second.name);
        }
        std::sort(row.required_by.begin(), row.required_by.end());
        impact.kept.push_back(std::move(row));
        continue;
      }
      RemovableRow row{key.clip_id, key.language, library.label(key.clip_id), std::nullopt,
                       std::nullopt};
      // installed stays unset when no inventory is known for the headset, and is false when a
      // known inventory lacks the key.
      if (inventory) {
        const InventoryAsset* installed = find_installed(*inventory, key);
        row.installed = installed != nullptr;
        if (installed) row.installed_size_bytes = installed->size_bytes;
      }
      impact.removable.push_back(std::move(row));
    }
    out.push_back(std::move(impact));
  }
  return out;
}

// ---- cleanup intents

void record_cleanup_intents(CatalogueStore& store, const std::string& headset_id,
                            const std::vector<AssetKey>& assets) {
  // Existing and new intents are merged into a set, which orders and deduplicates them; only the
  // new keys have their language normalised.
  std::set<AssetKey> merged;
  if (auto it = store.cleanup_intents.find(headset_id); it != store.cleanup_intents.end())
    merged.insert(it->second.begin(), it->second.end());
  for (const auto& key : assets)
    merged.insert({key.clip_id, normalize_language_code(key.language)});
  // With nothing to record, no empty entry is left behind.
  if (merged.empty()) return;
  store.cleanup_intents[headset_id] = std::vector<AssetKey>(merged.begin(), merged.end());
}

void record_impact_intents(CatalogueStore& store, const std::vector<HeadsetImpact>& impact) {
  for (const auto& headset : impact) {
    std::vector<AssetKey> keys;
    // A key that a known inventory proves absent has nothing to remove.
    for (const auto& row : headset.removable)
      if (row.installed != false) keys.push_back(row.key());
    // An empty key list only rewrites existing intents as they were.
    record_cleanup_intents(store, headset.headset_id, keys);
  }
}

void clear_cleanup_intents(CatalogueStore& store, const std::string& headset_id) {
  store.cleanup_intents.erase(headset_id);
}

std::map<std::string, std::vector<AssetKey>> revalidate_cleanup_intents(
    CatalogueStore& store, const LibraryIndex& /*library*/) {
  // Whether an intent is required again depends only on the assignments, not on what the
  // library currently has: an unavailable asset that a catalogue selects is still wanted.
  std::map<std::string, std::vector<AssetKey>> dropped;
  // Advancing by hand lets entries be erased while the map is walked.
  for (auto it = store.cleanup_intents.begin(); it != store.cleanup_intents.end();) {
    // The required set is recomputed for each headset from the current assignments.
    const std::set<AssetKey> required = desired_keys(store, it->first);
    std::vector<AssetKey> kept;
    for (auto& key : it->second) {
      // An intent whose asset is required again is withdrawn and reported back under its headset
      // id.
      if (required.contains(key))
        dropped[it->first].push_back(key);
      else
        kept.push_back(key);
    }
    // A headset left with no intents loses its entry.
    if (kept.empty()) {
      it = store.cleanup_intents.erase(it);
    } else {
      it->second = std::move(kept);
      ++it;
    }
  }
  // Headsets with nothing withdrawn are absent from the result.
  return dropped;
}

}  // namespace olv::catalogues
