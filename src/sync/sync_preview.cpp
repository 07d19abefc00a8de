/*
 * Builds the sync preview for a list of headsets, either as a JSON tree or streamed as JSON text,
 * with the same keys in the same order. Both forms fetch each headset's state entry once, in
 * request order. Each entry's reconciliation goes to PreviewAggregate, whose totals are written
 * after the headset list. The StateEntryOf text overload wraps its callback, so both text paths
 * share one writer.
 */
#include "sync/sync_preview.hpp"

#include "text/json_text.hpp"

namespace olv::sync {

using json = nlohmann::json;

// Totals accumulate across calls with no reset, so a repeated headset id is counted twice. Storage
// counts as insufficient only when it is reported as insufficient, not when it is unknown.
void PreviewAggregate::add(const catalogues::Reconciliation& r) {
  ++headset_count;
  to_add += r.to_add.size();
  to_update += r.to_update.size();
  current += r.current.size();
  unavailable += r.unavailable.size();
  no_longer_required += r.no_longer_required.size();
  pending_removal += r.pending_removal.size();
  bytes_to_transfer += r.bytes_to_transfer;
  bytes_unknown_count += r.bytes_unknown_count;
  if (!r.inventory_known) ++inventory_unknown_count;
  if (r.storage.insufficient.value_or(false)) ++insufficient_storage_count;
}

json PreviewAggregate::to_json() const {
  return {{"to_add", to_add},
          {"to_update", to_update},
          {"current", current},
          {"unavailable", unavailable},
          {"no_longer_required", no_longer_required},
          {"pending_removal", pending_removal},
          {"headset_count", headset_count},
          {"bytes_to_transfer", bytes_to_transfer},
          {"bytes_unknown_count", bytes_unknown_count},
          {"inventory_unknown_count", inventory_unknown_count},
          {"insufficient_storage_count", insufficient_storage_count}};
}

// Must list the same keys in the same order as to_json, so the text and tree forms match. The
// size_t counts are widened to uint64_t first.
void PreviewAggregate::write_json(text::JsonText& out) const {
  const auto n = [](std::size_t v) { return static_cast<std::uint64_t>(v); };
  out.begin_object()
      .member("to_add", n(to_add))
      .member("to_update", n(to_update))
      .member("current", n(current))
      .member("unavailable", n(unavailable))
      .member("no_longer_required", n(no_longer_required))
      .member("pending_removal", n(pending_removal))
      .member("headset_count", n(headset_count))
      .member("bytes_to_transfer", bytes_to_transfer)
      .member("bytes_unknown_count", bytes_unknown_count)
      .member("inventory_unknown_count", inventory_unknown_count)
      .member("insufficient_storage_count", insufficient_storage_count)
      .end_object();
}

namespace {

json execution_json() {
  return {{"available", true}, {"readiness", "/sync/readiness"}, {"start", "/sync/start"}};
}

}  // namespace

json preview_json(const std::vector<std::string>& headset_ids, const StateEntryOf& entry_of) {
  json headsets = json::array();
  PreviewAggregate aggregate;
  for (const auto& id : headset_ids) {
    const auto entry = entry_of(id);
    aggregate.add(entry.reconciliation);
    headsets.push_back(entry.to_json());
  }
  return {{"headsets", std::move(headsets)},
          {"aggregate", aggregate.to_json()},
          {"execution", execution_json()}};
}

std::string preview_text(const std::vector<std::string>& headset_ids,
                         const StateEntryOf& entry_of) {
  // Converts each full entry to its text form when its turn comes, so entries are fetched one at a
  // time as they are written.
  return preview_text(headset_ids, StateTextOf([&](const std::string& id) {
                        return catalogues::StateEntryText::of(entry_of(id));
                      }));
}

std::string preview_text(const std::vector<std::string>& headset_ids, const StateTextOf& entry_of) {
  std::string text;
  text::JsonText out(text);
  PreviewAggregate aggregate;
  out.begin_object().key("headsets").begin_array();
  for (const auto& id : headset_ids) {
    const auto entry = entry_of(id);
    aggregate.add(entry.reconciliation());
    entry.write_json(out);
    // The first entry tells the size of the rest: reserve once instead of growing many times.
    if (aggregate.headset_count == 1) text.reserve(text.size() * (headset_ids.size() + 1));
  }
  out.end_array().key("aggregate");
  aggregate.write_json(out);
  out.member("execution", execution_json()).end_object();
  return text;
}

}  // namespace olv::sync
