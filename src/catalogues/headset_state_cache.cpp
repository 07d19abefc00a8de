/*
 * Turns a built state entry into a shared, pre-rendered body and combines it with per-read fields
 * into answers. StateBody::of renders the catalogue statuses and reconciliation to text once and
 * stamps a process-wide generation. StateEntryText::of pairs such a body with the fresh head and
 * sync progress. HeadsetStateCache keeps one body per headset and reuses it while the headset's
 * StateInputs compare equal.
 */
#include "catalogues/headset_state_cache.hpp"

#include <atomic>

namespace olv::catalogues {

namespace {

// Starts at 1 and only increases, so no built body has generation 0, the default of an unbuilt
// one.
std::atomic<std::uint64_t> next_generation{1};

// The sync progress as a row shows it: the per-asset delivery list left out.
json slim_progress(const json& sync) {
  // Any sync value without a delivery object holding assets is returned as it is.
  if (!sync.is_object()) return sync;
  auto delivery = sync.find("delivery");
  if (delivery == sync.end() || !delivery->is_object() || !delivery->contains("assets")) return sync;
  json out = sync;
  out["delivery"].erase("assets");
  return out;
}

}  // namespace

std::shared_ptr<const StateBody> StateBody::of(HeadsetStateEntry entry) {
  auto body = std::make_shared<StateBody>();
  text::JsonText assigned(body->assigned_catalogues_text);
  assigned.begin_array();
  for (const auto& row : entry.assigned_catalogues) row.write_json(assigned);
  assigned.end_array();
  text::JsonText reconciliation(body->reconciliation_text);
  entry.reconciliation.write_json(reconciliation);
  text::JsonText summary(body->reconciliation_summary_text);
  // The summary is the reconciliation written with rows=false: status, counts, byte figures and
  // storage, without asset lists.
  entry.reconciliation.write_json(summary, false);
  body->generation = next_generation++;
  // Cleared only after all three texts are written; the body keeps the head fields but never the
  // desired map or the sync progress.
  entry.desired.clear();
  entry.sync = nullptr;
  body->entry = std::move(entry);
  return body;
}

void StateEntryText::write_json(text::JsonText& out) const {
  write_with(out, body->reconciliation_text, sync);
}

void StateEntryText::write_summary_json(text::JsonText& out) const {
  write_with(out, body->reconciliation_summary_text, slim_progress(sync));
}

void StateEntryText::write_with(text::JsonText& out, const std::string& reconciliation,
                                const json& sync_progress) const {
  out.begin_object()
      .member("headset_id", headset_id)
      .member("label", label)
      .member("connected", connected)
      .member("battery", battery)
      .member("charging", charging)
      .key("assigned_catalogues")
      .raw(body->assigned_catalogues_text)
      .key("reconciliation")
      .raw(reconciliation)
      .member("sync", sync_progress)
      .end_object();
}

void StateEntryText::append_version_key(std::string& key) const {
  key += headset_id;
  // NUL separators keep adjacent text fields from running together, so "ab" + "c" and "a" + "bc"
  // give different keys.
  key += '\0';
  key += label;
  key += '\0';
  key += connected ? '1' : '0';
  key += battery.dump();
  key += charging ? (*charging ? 't' : 'f') : 'n';
  key += std::to_string(body->generation);
  key += '\0';
  // The replace handler substitutes invalid UTF-8 instead of throwing, so building a key does not
  // fail on odd sync text.
  key += sync.dump(-1, ' ', false, json::error_handler_t::replace);
  key += '\n';
}

StateEntryText StateEntryText::of(HeadsetStateEntry entry) {
  StateEntryText out;
  out.headset_id = entry.headset_id;
  out.label = entry.label;
  out.connected = entry.connected;
  out.battery = entry.battery;
  out.charging = entry.charging;
  // Sync is taken out before the entry moves into the body, which clears its own copy anyway.
  out.sync = std::move(entry.sync);
  out.body = StateBody::of(std::move(entry));
  return out;
}

std::shared_ptr<const StateBody> HeadsetStateCache::body(
    const std::string& headset_id, const StateInputs& inputs,
    const std::function<HeadsetStateEntry()>& build, bool keep) {
  {
    std::lock_guard lock(mutex_);
    auto it = bodies_.find(headset_id);
    // Reuse needs every input field equal, including the order of the catalogue and intent lists.
    if (it != bodies_.end() && it->second.first == inputs) return it->second.second;
  }
  // Two reads may build the same body at once; either result is right.
  std::shared_ptr<const StateBody> built = StateBody::of(build());
  // With keep false, the new body serves only this read, and any body kept earlier stays in place.
  if (keep) {
    std::lock_guard lock(mutex_);
    bodies_[headset_id] = {inputs, built};
  }
  return built;
}

void HeadsetStateCache::retain_only(const std::set<std::string>& headset_ids) {
  std::lock_guard lock(mutex_);
  std::erase_if(bodies_, [&](const auto& entry) { return !headset_ids.contains(entry.first); });
}

std::size_t HeadsetStateCache::size() const {
  std::lock_guard lock(mutex_);
  return bodies_.size();
}

}  // namespace olv::catalogues
