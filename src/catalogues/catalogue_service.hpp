// The catalogue and headset-overview service behind the /catalogues and /headsets endpoints:
// catalogue lists and details, create, save, delete, removal-impact previews, assignments and
// cleanup choices, and each headset's desired-against-actual state.
//
// Every operation loads catalogues.json and scans the clip library afresh, except the two reads
// that a large venue repeats every few hundred milliseconds, the headset overview and the sync
// preview: they keep the parsed store, the library and each headset's state entry between
// requests and build again only what changed (see headset_state_cache.hpp); the documents stay
// the authority, and any change to them shows in the next read.  Changes run as one
// load-change-save sequence under the document's lock, and a failed operation never saves.
// Failures are thrown as core::Error kinds carrying the detail the endpoint answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalogues/catalogue_store_cache.hpp"
#include "catalogues/cms_catalogues.hpp"
#include "catalogues/headset_state.hpp"
#include "catalogues/headset_state_cache.hpp"
#include "catalogues/reconciliation.hpp"
#include "headsets/headset_listener.hpp"
#include "http/http.hpp"
#include "library/library_scan_cache.hpp"

namespace olv::catalogues {

// The progress record of a headset's latest sync job, with its verified flag decided against
// the given state entry and the headset's stored inventory (null without one); null when the
// headset has had no job since start-up.
using LatestSyncLookup =
    std::function<json(const std::string& headset_id, const HeadsetStateEntry& entry,
                       const InventoryReport* inventory, double now)>;

struct CatalogueServiceDeps {
  std::filesystem::path store_path;  // config/catalogues.json
  std::filesystem::path clips_dir;
  content::DocumentLocks* locks = nullptr;
  // The live status records and saved labels, read once per request: of every headset, or of
  // the listed ones only.
  std::function<HeadsetDirectory(const std::vector<std::string>* only)> directory;
  BuiltinAssetRule is_builtin;
  std::function<double()> clock;  // wall clock, epoch seconds
};

// "Catalogue store is unreadable: {e}" (500) when the document does not load.
CatalogueStore load_store_or_500(const std::filesystem::path& path);

// The summary of a catalogue (list rows and the head of a detail).
json catalogue_summary(const Catalogue& catalogue, const CatalogueStore& store,
                       const LibraryIndex& library);
// The summary plus one row per clip, numbered clips first.
json catalogue_detail(const Catalogue& catalogue, const CatalogueStore& store,
                      const LibraryIndex& library);
// Every library clip with its carried language codes, in the order of a detail's clip rows.
json library_clips(const LibraryIndex& library);

// {"headsets": {id: state entry}} as JSON text, written entry by entry without a tree.
std::string overview_text(const std::set<std::string>& headset_ids, const StateTextOf& entry_of);
std::string overview_text(const std::set<std::string>& headset_ids, const StateEntryOf& entry_of);

class CatalogueService final : public headsets::HeadsetListener {
 public:
  explicit CatalogueService(CatalogueServiceDeps deps);

  // A headset's assignments and cleanup intents follow it to its announced id.
  void on_headset_id_migrated(const std::string& old_id, const std::string& new_id) override;

  // Content sync tells the service how to show a headset's latest job; unset, `sync` is null.
  void set_latest_sync(LatestSyncLookup lookup) { latest_sync_ = std::move(lookup); }

  // ---- request-scoped reads, shared with the sync endpoints
  CatalogueStore load_store() const { return load_store_or_500(deps_.store_path); }
  LibraryIndex index_library() const;
  HeadsetDirectory directory() const;
  // Only these headsets' live records (the saved labels of all).
  HeadsetDirectory directory(const std::vector<std::string>& headset_ids) const;
  // The state entry of one headset, with its sync progress.
  HeadsetStateEntry state_entry(const std::string& headset_id, const CatalogueStore& store,
                                const LibraryIndex& library, const HeadsetDirectory& directory,
                                double now) const;
  // The sync preview's entries: the listed headsets' live records and the store with its
  // cleanup intents revalidated in memory, each entry's bulk kept from an earlier read while
  // what it depends on is unchanged.  Store and library are read when this is called.
  StateTextOf preview_states(const std::vector<std::string>& headset_ids, double now) const;

  // ---- endpoints (bodies already checked against their request models)
  json list_catalogues() const;
  json list_library_clips() const;
  json create_catalogue(const json& body);  // 201
  json catalogue(const std::string& catalogue_id) const;
  json save_catalogue(const std::string& catalogue_id, const json& body);
  json removal_impact(const std::string& catalogue_id, const json& body) const;
  json delete_catalogue(const std::string& catalogue_id, const std::string& cleanup);
  json assignment_summary(const std::vector<std::string>& headset_ids) const;
  json update_assignments(const json& body);
  // {"headsets": {id: state entry}} as JSON text: at a large venue the answer is tens of
  // megabytes, written without building a tree, mostly from the texts kept of each entry.
  std::string overview_text() const;
  // The overview as a kept answer with its entity tag, in full or (`summary`) one row per headset
  // without asset rows.  The answer is shared by every read until an entry changes; when
  // `known(etag)` says the client holds the current one, only the tag comes back.
  struct OverviewAnswer {
    std::string etag;
    std::shared_ptr<const http::KeptAnswer> answer;  // null when known
  };
  OverviewAnswer overview_answer(bool summary,
                                 const std::function<bool(const std::string&)>& known) const;
  json headset_detail(const std::string& headset_id) const;
  json clear_cleanup_intents(const std::string& headset_id);

 private:
  // Loads, calls fn(store, library) and saves when it returns, all under the document's lock.
  template <class F>
  auto change(F&& fn);

  // One read of the kept state: the store as stored or with its intents revalidated, the
  // library, and the live records of every headset or of the listed ones.
  struct ReadView;
  std::shared_ptr<const ReadView> read_view(const std::vector<std::string>* only,
                                            bool revalidated_intents) const;
  StateEntryText state_text(const ReadView& view, const std::string& headset_id, double now) const;

  CatalogueServiceDeps deps_;
  LatestSyncLookup latest_sync_;
  mutable CatalogueStoreCache store_cache_;
  mutable library::LibraryScanCache library_cache_;
  mutable HeadsetStateCache state_cache_;
  mutable std::mutex library_index_mutex_;
  mutable std::uint64_t library_index_version_ = 0;
  mutable std::shared_ptr<const LibraryIndex> library_index_;
  mutable std::mutex kept_overview_mutex_;
  mutable std::shared_ptr<const http::KeptAnswer> kept_overview_[2];
};

}  // namespace olv::catalogues
