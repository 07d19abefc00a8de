// What the headset registry needs of the saved headset configuration: a headset's saved name and
// language at registration, and the moves that follow when a headset announces another id.  The
// registry sees only this interface; the document behind it is config/headset_config.json.
#pragma once

#include <optional>
#include <string>

namespace olv::headsets {

// A headset's saved entry: its operator-facing name and language code.
struct SavedHeadset {
  std::string label;
  std::string language;
  bool operator==(const SavedHeadset&) const = default;
};

struct HeadsetRegistration {
  SavedHeadset saved;
  bool is_new = false;  // the id had no entry; one was created and saved
};

class HeadsetConfigAccess {
 public:
  virtual ~HeadsetConfigAccess() = default;

  // The saved entry of the id.  An id without one is a new headset: it gets the first free
  // "Headset #n" label and the document's default language (else "EN"), saved at once.  Throws
  // when the document cannot be read or written.
  virtual HeadsetRegistration register_headset(const std::string& headset_id) = 0;

  // A headset now known as new_id was registered as old_id: the old entry moves to the new id
  // when the new id has none, and is dropped when both have one.  Returns the new id's entry
  // afterwards.  Throws when the document cannot be read or written.
  virtual std::optional<SavedHeadset> migrate_headset(const std::string& old_id,
                                                      const std::string& new_id) = 0;
};

}  // namespace olv::headsets
