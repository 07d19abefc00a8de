// The state entries of the headsets kept between reads.  At a large venue an entry carries one
// row per desired and installed asset (hundreds of kilobytes of JSON), while the overview is read
// again 250 ms after every burst of dashboard events and the sync preview on every selection.
// The bulk of an entry (its catalogue statuses and reconciliation) depends only on the headset's
// inventory and storage reports, whether it is connected, its assignments and cleanup intents,
// the catalogues assigned to it and the library; it is built once for those inputs, written as
// text once, and shared by every read until one of them changes.  The head of the entry (label,
// battery, charging) and its sync progress are taken fresh on every read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalogues/headset_state.hpp"

namespace olv::catalogues {

// Everything the bulk of one headset's entry is built from.
struct StateInputs {
  std::uint64_t library_version = 0;
  // The assigned catalogue ids, each with its version (0 for an id the store does not hold).
  std::vector<std::pair<std::string, std::uint64_t>> catalogues;
  std::vector<AssetKey> cleanup_intents;
  std::uint64_t reports_version = 0;  // the live record's inventory and storage reports
  bool connected = false;

  bool operator==(const StateInputs&) const = default;
};

// The bulk of an entry, immutable once built.
struct StateBody {
  // As built (its desired map dropped: no read needs it); its sync progress is null.
  HeadsetStateEntry entry;
  std::string assigned_catalogues_text;  // the JSON text of entry.assigned_catalogues
  std::string reconciliation_text;       // the JSON text of entry.reconciliation
  std::string reconciliation_summary_text;  // the same without its asset rows
  // Unique in the process: a new body, a new number (answers built of bodies name them in their
  // entity tags).
  std::uint64_t generation = 0;

  static std::shared_ptr<const StateBody> of(HeadsetStateEntry entry);
};

// One headset's state entry as one read answers it: the shared bulk, a fresh head and sync.
struct StateEntryText {
  std::string headset_id;
  std::string label;
  bool connected = false;
  json battery = nullptr;
  std::optional<bool> charging;
  std::shared_ptr<const StateBody> body;
  json sync = nullptr;

  const Reconciliation& reconciliation() const { return body->entry.reconciliation; }
  // The same text as HeadsetStateEntry::write_json of the whole entry.
  void write_json(text::JsonText& out) const;
  // The entry as a page's row shows it: the reconciliation without its asset rows and the sync
  // progress without its per-asset delivery list.
  void write_summary_json(text::JsonText& out) const;
  // Adds what this read's text is made of (the head, the body's generation, the sync progress)
  // to `key`: equal keys mean equal texts.
  void append_version_key(std::string& key) const;
  // An entry built in full, as one read's answer.
  static StateEntryText of(HeadsetStateEntry entry);

 private:
  void write_with(text::JsonText& out, const std::string& reconciliation,
                  const json& sync_progress) const;
};

using StateTextOf = std::function<StateEntryText(const std::string& headset_id)>;

class HeadsetStateCache {
 public:
  // The bulk built from these inputs: kept from an earlier read when the headset's inputs were
  // the same, otherwise built now (outside the lock) and, when `keep`, kept for the next read.
  std::shared_ptr<const StateBody> body(const std::string& headset_id, const StateInputs& inputs,
                                        const std::function<HeadsetStateEntry()>& build, bool keep);
  // Forgets every headset but these (a headset that moved to another id, say).
  void retain_only(const std::set<std::string>& headset_ids);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<StateInputs, std::shared_ptr<const StateBody>>> bodies_;
};

}  // namespace olv::catalogues
