// The desired-against-actual state of one headset, as the overview, the headset detail and the
// sync endpoints show it, and the removal-impact answer over several headsets.
//
// Pure: the live status and the saved labels come in as plain records (HeadsetDirectory), read
// once per request by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogues/cms_catalogues.hpp"
#include "catalogues/reconciliation.hpp"
#include "headsets/reports.hpp"

namespace olv::catalogues {

// What the state entry reads of a headset's live status record.
struct HeadsetLive {
  bool connected = false;
  json battery = nullptr;  // as reported
  std::optional<bool> charging;
  std::string label;
  std::shared_ptr<const InventoryReport> inventory;  // shared with the registry's record
  std::optional<StorageReport> storage;
  // Changes whenever the inventory or the storage report is replaced (see HeadsetStatus).
  std::uint64_t reports_version = 0;
};

// The live records and saved labels of the headsets, as one request sees them.
struct HeadsetDirectory {
  std::map<std::string, HeadsetLive> live;          // every headset seen since start-up
  std::map<std::string, std::string> saved_labels;  // from the headset configuration

  const HeadsetLive* find(const std::string& headset_id) const;
  // The live label if not empty, else the saved label if not empty, else the id.
  std::string label(const std::string& headset_id) const;
  // The stored inventory of every headset that has one.
  std::map<std::string, InventoryReport> inventories() const;
};

struct HeadsetStateEntry {
  std::string headset_id;
  std::string label;
  bool connected = false;
  json battery = nullptr;
  std::optional<bool> charging;
  std::vector<CatalogueStatusRow> assigned_catalogues;
  // Built-in assets of the headset player are listed under `current` and `builtin`.
  Reconciliation reconciliation;
  // Every desired asset, built-in ones included.
  std::map<AssetKey, DesiredAsset> desired;
  // The progress of the headset's latest sync job with its verified flag; null without one.
  json sync = nullptr;

  json to_json() const;
  // The same object as to_json, written as text (the overview of a large venue is big).
  void write_json(text::JsonText& out) const;
};

// Builds the state entry of one headset (the overview and the sync preview write them one by one).
using StateEntryOf = std::function<HeadsetStateEntry(const std::string& headset_id)>;

// Whether the headset player carries the asset itself (the demo clip's built-in media).
using BuiltinAssetRule = std::function<bool(std::string_view clip_id, std::string_view language,
                                            std::string_view filename)>;

// Reconciles the headset's desired assets, except the built-in ones, against its live inventory
// and storage with its cleanup intents; the built-in assets then count as current.  `sync` stays
// null: the caller adds the sync progress.
HeadsetStateEntry build_headset_state(const std::string& headset_id,
                                      const HeadsetDirectory& directory,
                                      const CatalogueStore& store, const LibraryIndex& library,
                                      const BuiltinAssetRule& is_builtin);

// The headset detail's `installed` rows: null without an inventory, else one row per entry with
// its label, whether the headset's desired map requires it and whether an intent names it.
json installed_rows(const HeadsetStateEntry& entry, const HeadsetDirectory& directory,
                    const CatalogueStore& store, const LibraryIndex& library);

// {"headsets": {id: {"label", "removable", "kept"}}, "affected_headset_ids", "totals"}.
json impact_response(const std::vector<HeadsetImpact>& impact, const HeadsetDirectory& directory);

}  // namespace olv::catalogues
