// The headset configuration document config/headset_config.json: each headset's operator-facing
// name and language, and the saved headset profiles.  The registry reads it at every registration
// and changes it at every id migration; the Headsets page renames headsets and saves, loads and
// deletes profiles.  Entries are kept in insertion order; every change is a load-change-save of
// the whole document under the document's lock (shared by the event loop and the worker
// threads), replaced atomically.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "content/common.hpp"
#include "headsets/headset_config_access.hpp"

namespace olv::headsets {

// The first "Headset #n" (n from 1 upwards) that is not among the labels.
std::string first_free_headset_label(const std::set<std::string>& labels);

// How a headset is named wherever the Studio shows it: the live record's label if not empty, else
// the saved entry's label if not empty, else the headset id.
std::string headset_label(std::string_view live_label, std::string_view saved_label,
                          std::string_view headset_id);

// The document {"headsets": {id: {"label", "language"}}, "profiles": {...}, "default_language"?};
// a missing file reads as {"headsets": {}, "profiles": {}}.  A document that is not JSON, not an
// object or lacks "headsets" fails with MalformedDataError and is never replaced.
nlohmann::ordered_json load_headset_config(const std::filesystem::path& path);
// A stored JSON object with its keys in file order.  MalformedDataError when it cannot be read,
// is not JSON or is not an object.
nlohmann::ordered_json read_ordered_document(const std::filesystem::path& path);
// Indented by 2, non-ASCII as is, keys in insertion order, atomic replace; creates the folder.
void save_headset_config(const std::filesystem::path& path, const nlohmann::ordered_json& doc);

class HeadsetConfigFile final : public HeadsetConfigAccess {
 public:
  HeadsetConfigFile(std::filesystem::path config_path, content::DocumentLocks& locks);

  HeadsetRegistration register_headset(const std::string& headset_id) override;
  std::optional<SavedHeadset> migrate_headset(const std::string& old_id,
                                              const std::string& new_id) override;

  const std::filesystem::path& path() const { return config_path_; }

  // The whole document (or the empty default when there is none).  Throws MalformedDataError.
  nlohmann::ordered_json document() const;
  // The saved language of every headset that has a text one, by headset id (what a start plays
  // for it before its live language).  Throws MalformedDataError as document() does.
  std::map<std::string, nlohmann::json> saved_languages() const;
  // The saved entry of a headset, nullopt without one.
  std::optional<SavedHeadset> saved_headset(const std::string& headset_id) const;

  // A rename: creates the entry when missing and sets its label (the id when label is empty) and
  // language.  Returns the entry as saved.
  SavedHeadset set_headset(const std::string& headset_id, const std::string& label,
                           const std::string& language);

  // Stores the assignments under the name, replacing a profile of that name.
  void save_profile(const std::string& name, const nlohmann::ordered_json& assignments);
  // Applies the profile to the entries, in its stored order, and saves once: each headset's label
  // becomes the profile's label for it (the id when the profile has none) and its language the
  // profile's language (default "EN").  nullopt, with nothing changed, when there is no such
  // profile or it is empty.
  std::optional<std::vector<std::pair<std::string, SavedHeadset>>> apply_profile(
      const std::string& name);
  // Removes the profile; false when there is none of that name.
  bool delete_profile(const std::string& name);

 private:
  std::filesystem::path config_path_;
  content::DocumentLocks& locks_;
};

}  // namespace olv::headsets
