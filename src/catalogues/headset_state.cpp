/*
 * Builds one headset's desired-against-actual state entry and the JSON answers around it. A
 * HeadsetDirectory supplies the live record and label. build_headset_state takes the desired
 * assets from the store and sets the player's built-in ones aside. It reconciles the rest against
 * the live inventory and storage with the cleanup intents, then puts the built-in ones back as
 * current before deriving the catalogue statuses. installed_rows and impact_response shape the
 * headset detail and removal-impact answers from the same records.
 */
#include "catalogues/headset_state.hpp"

#include "catalogues/json_rows.hpp"

#include <algorithm>
#include <set>

namespace olv::catalogues {

namespace {

// A headset without intents gets a reference to one shared empty list, so callers need no null
// check.
const std::vector<AssetKey>& intents_of(const CatalogueStore& store,
                                        const std::string& headset_id) {
  static const std::vector<AssetKey> NONE;
  auto it = store.cleanup_intents.find(headset_id);
  return it == store.cleanup_intents.end() ? NONE : it->second;
}

// Unlike an ordinary desired row, the installed size and hash simply mirror the desired ones, and
// both comparison and reason are marked player_builtin.
DesiredRow builtin_row(const DesiredAsset& asset, const LibraryIndex& library) {
  DesiredRow row;
  row.clip_id = asset.clip_id;
  row.language = asset.language;
  row.label = library.label(asset.clip_id);
  if (const auto* clip = library.clip(asset.clip_id)) row.display_name = clip->display_name;
  row.runtime_filename = asset.runtime_filename();
  row.size_bytes = asset.size_bytes;
  row.sha256 = asset.sha256;
  row.available = true;
  row.required_by = asset.required_by;
  row.comparison = "player_builtin";
  row.reason = "player_builtin";
  row.installed_size_bytes = asset.size_bytes;
  row.installed_sha256 = asset.sha256;
  return row;
}

}  // namespace

const HeadsetLive* HeadsetDirectory::find(const std::string& headset_id) const {
  auto it = live.find(headset_id);
  return it == live.end() ? nullptr : &it->second;
}

std::string HeadsetDirectory::label(const std::string& headset_id) const {
  if (const auto* status = find(headset_id); status && !status->label.empty()) return status->label;
  if (auto it = saved_labels.find(headset_id); it != saved_labels.end() && !it->second.empty())
    return it->second;
  return headset_id;
}

// Copies each stored report; headsets that never reported an inventory are absent from the result.
std::map<std::string, InventoryReport> HeadsetDirectory::inventories() const {
  std::map<std::string, InventoryReport> out;
  for (const auto& [id, status] : live)
    if (status.inventory) out.emplace(id, *status.inventory);
  return out;
}

json HeadsetStateEntry::to_json() const {
  return {{"headset_id", headset_id},
          {"label", label},
          {"connected", connected},
          {"battery", battery},
          {"charging", opt_json(charging)},
          {"assigned_catalogues", rows_json(assigned_catalogues)},
          {"reconciliation", reconciliation.to_json()},
          {"sync", sync}};
}

// The catalogue array and the reconciliation are written straight into the text rather than built
// as json values first.
void HeadsetStateEntry::write_json(text::JsonText& out) const {
  out.begin_object()
      .member("headset_id", headset_id)
      .member("label", label)
      .member("connected", connected)
      .member("battery", battery)
      .member("charging", charging)
      .key("assigned_catalogues")
      .begin_array();
  for (const auto& row : assigned_catalogues) row.write_json(out);
  out.end_array().key("reconciliation");
  reconciliation.write_json(out);
  out.member("sync", sync).end_object();
}

HeadsetStateEntry build_headset_state(const std::string& headset_id,
                                      const HeadsetDirectory& directory,
                                      const CatalogueStore& store, const LibraryIndex& library,
                                      const BuiltinAssetRule& is_builtin) {
  HeadsetStateEntry entry;
  entry.headset_id = headset_id;
  entry.label = directory.label(headset_id);
  // A headset never seen gets a default record with no connection, inventory or storage, so its
  // reconciliation reports the inventory as unknown.
  static const HeadsetLive NOT_SEEN;
  const HeadsetLive* found = directory.find(headset_id);
  const HeadsetLive& live = found ? *found : NOT_SEEN;
  entry.connected = live.connected;
  entry.battery = live.battery;
  entry.charging = live.charging;

  entry.desired = desired_assets(store, headset_id, library);
  std::vector<const DesiredAsset*> builtin;
  // An empty rule marks nothing as built in; a missing source filename is passed as an empty
  // string.
  for (const auto& [key, asset] : entry.desired) {
    if (is_builtin && is_builtin(asset.clip_id, asset.language, asset.source_filename.value_or("")))
      builtin.push_back(&asset);
  }
  // Usually nothing is built in, and the desired map is reconciled as it is.
  std::optional<std::map<AssetKey, DesiredAsset>> without_builtin;
  // The copy is made only when something must be left out. The pointers in `builtin` point into
  // entry.desired, which stays untouched, so they remain valid through the loop below.
  if (!builtin.empty()) {
    without_builtin = entry.desired;
    for (const DesiredAsset* asset : builtin) without_builtin->erase(asset->key());
  }

  entry.reconciliation = reconcile(without_builtin ? *without_builtin : entry.desired,
                                   live.inventory ? &*live.inventory : nullptr,
                                   live.storage ? &*live.storage : nullptr,
                                   intents_of(store, headset_id), library, entry.connected);
  // The player carries these itself: current whatever the inventory says, never transferred.
  Reconciliation& rec = entry.reconciliation;
  // Emplaced even when nothing is built in, so the reconciliation always carries a builtin list
  // and count.
  rec.builtin.emplace();
  for (const DesiredAsset* asset : builtin) {
    DesiredRow row = builtin_row(*asset, library);
    rec.current.push_back(row);
    rec.builtin->push_back(std::move(row));
  }
  // reconcile counted only the assets it was given. Adding the built-in ones makes desired_count
  // match the whole desired map, e.g. 10 reconciled plus 2 built in gives 12.
  rec.desired_count += builtin.size();

  // Runs after the built-in rows have joined `current`, so catalogues selecting them count those
  // assets as current.
  entry.assigned_catalogues = catalogue_statuses(store, headset_id, library, rec);
  return entry;
}

json installed_rows(const HeadsetStateEntry& entry, const HeadsetDirectory& directory,
                    const CatalogueStore& store, const LibraryIndex& library) {
  const HeadsetLive* live = directory.find(entry.headset_id);
  // Null rather than an empty array tells the caller no inventory has been reported.
  if (live == nullptr || !live->inventory) return nullptr;
  const auto& intents = intents_of(store, entry.headset_id);
  const std::set<AssetKey> pending(intents.begin(), intents.end());
  json rows = json::array();
  for (const auto& [key_text, asset] : live->inventory->assets) {
    const AssetKey key{asset.clip_id, asset.language};
    json row = asset.to_json();
    row["label"] = library.label(asset.clip_id);
    // `desired` still includes built-in assets, so an installed built-in asset shows as required.
    row["required"] = entry.desired.contains(key);
    row["pending_removal"] = pending.contains(key);
    rows.push_back(std::move(row));
  }
  return rows;
}

json impact_response(const std::vector<HeadsetImpact>& impact, const HeadsetDirectory& directory) {
  json headsets = json::object();
  std::vector<std::string> ids;
  std::size_t removable = 0;
  std::size_t kept = 0;
  std::size_t with_removable = 0;
  // Totals add rows over all headsets; with_removable counts the headsets having at least one
  // removable row.
  for (const auto& headset : impact) {
    headsets[headset.headset_id] = {{"label", directory.label(headset.headset_id)},
                                    {"removable", rows_json(headset.removable)},
                                    {"kept", rows_json(headset.kept)}};
    ids.push_back(headset.headset_id);
    removable += headset.removable.size();
    kept += headset.kept.size();
    if (!headset.removable.empty()) ++with_removable;
  }
  // The id list is sorted whatever the order of the impact vector.
  std::sort(ids.begin(), ids.end());
  return {
      {"headsets", std::move(headsets)},
      {"affected_headset_ids", std::move(ids)},
      {"totals",
       {{"removable", removable}, {"kept", kept}, {"headsets_with_removable", with_removable}}}};
}

}  // namespace olv::catalogues
