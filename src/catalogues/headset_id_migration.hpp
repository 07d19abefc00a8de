// A headset that announces another id keeps its catalogue assignments and cleanup intents: the
// registry tells the catalogue service (a headset listener), which moves them in catalogues.json.
#pragma once

#include <filesystem>
#include <string>

#include "catalogues/cms_catalogues.hpp"
#include "content/common.hpp"

namespace olv::catalogues {

// Moves old_id's assignments and cleanup intents in the store to new_id: each list becomes the
// sorted union with new_id's list, and an empty union leaves no entry.  Returns whether the
// store changed.
bool migrate_catalogue_headset_id(CatalogueStore& store, const std::string& old_id,
                                  const std::string& new_id);

// The same as one load-change-save of the store under its document lock.  Never throws: an
// unreadable store, or one that cannot be saved, is logged and left alone.
void migrate_catalogue_assignments(const std::filesystem::path& store_path,
                                   content::DocumentLocks& locks, const std::string& old_id,
                                   const std::string& new_id);

}  // namespace olv::catalogues
