// The headset configuration document as the registry uses it: read at every registration, read
// and written at every id migration.  Entries are kept in insertion order; every change is a
// load-change-save of the whole document under the document's lock, replaced atomically.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "catalogues/cms_catalogues.hpp"
#include "cms_schema/common.hpp"
#include "headsets/headset_config_access.hpp"

namespace olv::headsets {

// The first "Headset #n" (n from 1 upwards) that is not among the labels.
std::string first_free_headset_label(const std::set<std::string>& labels);

// Moves old_id's assignments and cleanup intents in the store to new_id: each list becomes the
// sorted union with new_id's list, and an empty union leaves no entry.  Returns whether the
// store changed.
bool migrate_catalogue_headset_id(catalogues::CatalogueStore& store, const std::string& old_id,
                                  const std::string& new_id);

// The document {"headsets": {id: {"label", "language"}}, "profiles": {...}, "default_language"?};
// a missing file reads as {"headsets": {}, "profiles": {}}.  A document that is not JSON, not an
// object or lacks "headsets" fails with MalformedDataError and is never replaced.
nlohmann::ordered_json load_headset_config(const std::filesystem::path& path);
// Indented by 2, non-ASCII as is, keys in insertion order, atomic replace; creates the folder.
void save_headset_config(const std::filesystem::path& path, const nlohmann::ordered_json& doc);

class HeadsetConfigFile final : public HeadsetConfigAccess {
 public:
  HeadsetConfigFile(std::filesystem::path config_path, std::filesystem::path catalogue_store_path,
                    cms_schema::DocumentLocks& locks);

  HeadsetRegistration register_headset(const std::string& headset_id) override;
  std::optional<SavedHeadset> migrate_headset(const std::string& old_id,
                                              const std::string& new_id) override;
  void migrate_catalogue_assignments(const std::string& old_id, const std::string& new_id) override;

 private:
  std::filesystem::path config_path_;
  std::filesystem::path catalogue_store_path_;
  cms_schema::DocumentLocks& locks_;
};

}  // namespace olv::headsets
