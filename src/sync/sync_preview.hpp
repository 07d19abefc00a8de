// The sync preview answer: every selected headset's state entry, the sums over them and where
// the next steps are.  At a large venue the answer is tens of megabytes, so it is written as JSON
// text entry by entry; the tree form gives the same object.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalogues/headset_state.hpp"
#include "catalogues/headset_state_cache.hpp"
#include "text/json_text.hpp"

namespace olv::sync {

using catalogues::StateEntryOf;
using catalogues::StateTextOf;

// The sums of the preview's `aggregate`.
struct PreviewAggregate {
  std::size_t headset_count = 0;
  std::size_t to_add = 0, to_update = 0, current = 0, unavailable = 0;
  std::size_t no_longer_required = 0, pending_removal = 0;
  std::uint64_t bytes_to_transfer = 0;
  std::uint64_t bytes_unknown_count = 0, inventory_unknown_count = 0;
  std::uint64_t insufficient_storage_count = 0;

  void add(const catalogues::Reconciliation& r);
  nlohmann::json to_json() const;
  void write_json(text::JsonText& out) const;
};

// {"headsets": [entries in request order], "aggregate", "execution"} as a tree.
nlohmann::json preview_json(const std::vector<std::string>& headset_ids,
                            const StateEntryOf& entry_of);
// The same object as JSON text; each entry is dropped once written.
std::string preview_text(const std::vector<std::string>& headset_ids, const StateTextOf& entry_of);
std::string preview_text(const std::vector<std::string>& headset_ids, const StateEntryOf& entry_of);

}  // namespace olv::sync
