/*
 * Moves one headset id's catalogue assignments and cleanup intents onto another id. The pure step
 * merges each of the store's two per-headset lists into the new id's list. The file step wraps
 * that merge in one load, change and save of the store under its document lock. Read or write
 * failures are logged and the store is left as it was.
 */
#include "catalogues/headset_id_migration.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "core/logging.hpp"

namespace olv::catalogues {

namespace {

// The lines keep the name they have always been logged under.
const core::Logger migration_log("olvanta.headset_config");

// Takes the old id's list out of the map and merges it into the new id's list, sorted and
// deduplicated. For example, old [b, a] with new [a, c] leaves new [a, b, c] and no old entry.
// `changed` is set only when the old id had an entry and is never cleared here, so the two calls
// can share it.
template <class Key>
void merge_entry(std::map<std::string, std::vector<Key>>& lists, const std::string& old_id,
                 const std::string& new_id, bool& changed) {
  auto old_it = lists.find(old_id);
  if (old_it == lists.end()) return;
  std::vector<Key> merged = std::move(old_it->second);
  lists.erase(old_it);
  changed = true;
  if (auto new_it = lists.find(new_id); new_it != lists.end())
    merged.insert(merged.end(), new_it->second.begin(), new_it->second.end());
  std::sort(merged.begin(), merged.end());
  merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  if (merged.empty())
    lists.erase(new_id);
  else
    lists[new_id] = std::move(merged);
}

}  // namespace

bool migrate_catalogue_headset_id(CatalogueStore& store, const std::string& old_id,
                                  const std::string& new_id) {
  // Without this check, equal ids would take the list out and put it back, reporting a change that
  // is none.
  if (old_id == new_id) return false;
  bool changed = false;
  merge_entry(store.assignments, old_id, new_id, changed);
  merge_entry(store.cleanup_intents, old_id, new_id, changed);
  return changed;
}

void migrate_catalogue_assignments(const std::filesystem::path& store_path,
                                   content::DocumentLocks& locks, const std::string& old_id,
                                   const std::string& new_id) {
  if (old_id == new_id) return;
  // The guard holds the lock over the load, the change and the save, so no other writer can
  // interleave between them.
  auto guard = locks.lock(store_path);
  CatalogueStore store;
  try {
    store = load_catalogue_store(store_path);
  } catch (const std::exception& e) {
    migration_log.warning(std::string("Catalogue store unreadable during headset id migration: ") +
                          e.what());
    return;
  }
  // When the old id held nothing, the file is not rewritten.
  if (!migrate_catalogue_headset_id(store, old_id, new_id)) return;
  try {
    save_catalogue_store(store_path, store);
  } catch (const std::exception& e) {
    migration_log.warning(
        std::string("Catalogue store could not be saved during headset id migration: ") + e.what());
    return;
  }
  migration_log.info("Catalogue assignments migrated: " + old_id + " → " + new_id);
}

}  // namespace olv::catalogues
