// Reconciliation of one headset's desired content (the union of its assigned catalogues) against
// what its player reports to hold, the per-catalogue status on a headset, the removal impact of a
// change that takes assets away, and the operator's cleanup intents.
//
// Everything here is pure: no file, network or media access and no hashing.  Installed state is
// only ever taken from an inventory report; nothing is inferred from an assignment.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalogues/cms_catalogues.hpp"
#include "headsets/reports.hpp"
#include "text/json_text.hpp"

namespace olv::catalogues {

// What a headset reports it holds, as the registry keeps it.
using headsets::InventoryAsset;
using headsets::InventoryReport;
using headsets::is_installed_state;
using headsets::StorageReport;

// Which comparison decided whether an installed file is the desired one.
inline constexpr std::string_view COMPARISON_SHA256 = "sha256";
inline constexpr std::string_view COMPARISON_SIZE = "size";
inline constexpr std::string_view COMPARISON_NONE = "none";

struct AssetComparison {
  bool current = false;
  std::string comparison;  // "sha256", "size" or "none"
};

// The asset-current rule: SHA-256 on both sides is authoritative; otherwise sizes on both sides;
// otherwise nothing comparable, which is never taken as current.
AssetComparison compare_asset(const DesiredAsset& desired, const InventoryAsset& installed);

// One desired asset as a reconciliation lists it.  Which optional members are set depends on the
// list: `reason` in to_add, to_update and unavailable; `comparison` with the installed figures in
// current and to_update.
struct DesiredRow {
  std::string clip_id;
  std::string language;
  std::string label;
  std::optional<std::string> display_name;  // null when the clip is missing
  std::string runtime_filename;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> sha256;
  bool available = false;
  std::vector<std::string> required_by;

  std::optional<std::string> reason;
  std::optional<std::string> comparison;
  std::optional<std::uint64_t> installed_size_bytes;
  std::optional<std::string> installed_sha256;

  AssetKey key() const { return {clip_id, language}; }
  json to_json() const;
  // The same object as to_json, written as text.
  void write_json(text::JsonText& out) const;
  bool operator==(const DesiredRow&) const = default;
};

// An installed entry that no assigned catalogue requires.
struct InstalledRow {
  std::string clip_id;
  std::string language;
  std::string label;
  std::optional<std::string> filename;
  std::optional<std::uint64_t> installed_size_bytes;
  std::optional<std::string> installed_sha256;
  std::string state;
  bool pending_removal = false;  // the operator asked to remove it

  AssetKey key() const { return {clip_id, language}; }
  json to_json() const;
  // The same object as to_json, written as text.
  void write_json(text::JsonText& out) const;
  bool operator==(const InstalledRow&) const = default;
};

struct StorageSummary {
  bool known = false;
  std::optional<double> reported_at;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::uint64_t> used_bytes;
  std::uint64_t required_free_bytes = 0;
  std::uint64_t bytes_freed_by_removal = 0;
  std::optional<bool> insufficient;

  json to_json() const;
  // The same object as to_json, written as text.
  void write_json(text::JsonText& out) const;
  bool operator==(const StorageSummary&) const = default;
};

struct Reconciliation {
  std::string status;  // "up_to_date", "needs_sync" or "inventory_unknown"
  bool needs_attention = false;
  bool inventory_known = false;
  std::optional<bool> connected;  // echoed
  std::optional<double> inventory_reported_at;
  std::optional<std::string> inventory_updated_at;

  std::vector<DesiredRow> to_add;
  std::vector<DesiredRow> to_update;
  std::vector<DesiredRow> current;
  std::vector<DesiredRow> unavailable;
  std::vector<InstalledRow> no_longer_required;
  std::vector<InstalledRow> pending_removal;
  // Assets the headset player carries built in; set only by the headset state entry, which
  // lists them under `current` as well.
  std::optional<std::vector<DesiredRow>> builtin;

  std::size_t desired_count = 0;    // size of the desired map (built-in assets included)
  std::size_t installed_count = 0;  // inventory entries
  std::uint64_t bytes_to_transfer = 0;
  std::size_t bytes_unknown_count = 0;
  StorageSummary storage;

  json counts_json() const;
  json to_json() const;
  // Without `rows`, the record's figures alone: every list of asset rows left out.
  void write_json(text::JsonText& out, bool rows = true) const;
};

// Compares one headset's desired map with its stored inventory and storage (either may be
// absent) and its cleanup intents.  `connected` is only echoed.
Reconciliation reconcile(const std::map<AssetKey, DesiredAsset>& desired,
                         const InventoryReport* inventory, const StorageReport* storage,
                         const std::vector<AssetKey>& cleanup_intents, const LibraryIndex& library,
                         std::optional<bool> connected = std::nullopt);

// ---- catalogue statuses on one headset

struct CatalogueStatusRow {
  std::string catalogue_id;
  std::string name;
  std::string status;  // one of the four shared status values
  std::size_t asset_count = 0;
  std::size_t current_count = 0;
  std::vector<CatalogueIssue> issues;

  json to_json() const;
  // The same object as to_json, written as text.
  void write_json(text::JsonText& out) const;
  bool operator==(const CatalogueStatusRow&) const = default;
};

// One row per catalogue assigned to the headset, derived from an existing reconciliation (never
// a second comparison); ordered by case-folded name, then id.
std::vector<CatalogueStatusRow> catalogue_statuses(const CatalogueStore& store,
                                                   std::string_view headset_id,
                                                   const LibraryIndex& library,
                                                   const Reconciliation& reconciliation);

// ---- removal impact

// An asset the change takes away from the headset.
struct RemovableRow {
  std::string clip_id;
  std::string language;
  std::string label;
  std::optional<bool> installed;  // null when the inventory is unknown
  std::optional<std::uint64_t> installed_size_bytes;

  AssetKey key() const { return {clip_id, language}; }
  json to_json() const;
  bool operator==(const RemovableRow&) const = default;
};

// An asset of the change's scope that another catalogue still requires.
struct KeptRow {
  std::string clip_id;
  std::string language;
  std::string label;
  std::vector<std::string> required_by;  // catalogue names, by code point

  json to_json() const;
  bool operator==(const KeptRow&) const = default;
};

struct HeadsetImpact {
  std::string headset_id;
  std::vector<RemovableRow> removable;  // ascending key order
  std::vector<KeptRow> kept;            // ascending key order
};

// Per headset (duplicates count once, first-seen order), which scope assets the change from
// `before` to `after` makes removable and which another catalogue keeps.  `inventories` holds the
// stored inventory of each headset that has one.
std::vector<HeadsetImpact> removal_impact(
    const CatalogueStore& before, const CatalogueStore& after, const std::set<AssetKey>& scope,
    const std::vector<std::string>& headset_ids, const LibraryIndex& library,
    const std::map<std::string, InventoryReport>& inventories);

// ---- cleanup intents (kept in the store)

// Adds the keys (languages normalised) to the headset's set, stored sorted; an empty result
// leaves no entry.
void record_cleanup_intents(CatalogueStore& store, const std::string& headset_id,
                            const std::vector<AssetKey>& assets);
// Records, per headset of an impact, every removable row whose `installed` is not false.
void record_impact_intents(CatalogueStore& store, const std::vector<HeadsetImpact>& impact);
void clear_cleanup_intents(CatalogueStore& store, const std::string& headset_id);
// Drops every intent whose asset the headset's desired union requires again (available or not)
// and headsets left without intents; returns the dropped keys per headset, in stored order.
std::map<std::string, std::vector<AssetKey>> revalidate_cleanup_intents(
    CatalogueStore& store, const LibraryIndex& library);

}  // namespace olv::catalogues
