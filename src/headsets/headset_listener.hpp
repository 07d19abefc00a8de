// What the headset registry tells the subsystems that follow the headsets (the program's session
// watch, content sync, the catalogue store).  Listeners are added before the server runs and are
// called on the event loop, in the order they were added, never with the registry's lock held:
// a listener may read from and send through the registry.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace olv::headsets {

class HeadsetListener {
 public:
  using json = nlohmann::json;

  virtual ~HeadsetListener() = default;

  // The events of one status message (keys lower-cased), in this order: a seek reply, the sync
  // report, then the report as a whole; the registry's own dashboard events come between them as
  // they always have (headset_inventory after the seek reply, headset_status last).

  // The message carries a seek_ready or seek_failed object.
  virtual void on_seek_reply(const std::string& headset_id, const json& message) {}
  // The message carries a "sync" member; `payload` is that member as sent.
  virtual void on_sync_report(const std::string& headset_id, const json& payload) {}
  // The message has been applied to the live record; `now` is the time the record was stamped.
  virtual void on_report(const std::string& headset_id, const json& message, double now) {}

  // The headset's connection closed (not a stale one whose id a newer connection has taken).
  // Before the registry's headset_disconnected event.
  virtual void on_disconnected(const std::string& headset_id) {}
  // A connected headset announced another id: the live record and the saved configuration entry
  // have moved to new_id; the label and language follow afterwards.
  virtual void on_headset_id_migrated(const std::string& old_id, const std::string& new_id) {}
};

}  // namespace olv::headsets
