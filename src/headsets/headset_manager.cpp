/*
 * Keeps the live state of the headsets: which WebSocket carries which id, in connection order
 * (headsets_), a record for every headset seen since start (headset_status_), per-socket
 * bookkeeping (connections_) and clock offsets, all guarded by mutex_. A socket opens under the id
 * in its URL, is registered in the configuration and sent its name and language; each text frame
 * is decoded, may move the socket to the id it announces, and is applied to the record, after
 * which listeners and the dashboard are told with the lock released. Any error marks the socket
 * failed and closes it. Sends copy their targets under the lock and send outside it.
 */
#include "headsets/headset_manager.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "content/common.hpp"
#include "core/clock.hpp"
#include "text/ascii.hpp"
#include "text/json_input.hpp"

namespace olv::headsets {

namespace {

// Fields copied from a status message into the live record, with the type each must have (null
// is always accepted).  A value of another type is ignored with a warning.
enum class Expect { Any, Text, Number, Array, TextArray };
struct CopiedField {
  const char* name;
  Expect expect;
};
// Only these keys reach the live record, in this order; the listeners still receive the whole
// message.
constexpr CopiedField COPIED_FIELDS[] = {
    {"status", Expect::Text},
    {"battery", Expect::Any},
    {"language", Expect::Text},
    {"current_time", Expect::Number},
    {"clips_ready", Expect::Array},
    {"video_time_ms", Expect::Number},
    {"quest_system_time_ms", Expect::Number},
    {"caps", Expect::TextArray},
    {"seek_id", Expect::Any},
    {"seek_phase", Expect::Any},
    {"seek_latency_ms", Expect::Any},
    {"seeking", Expect::Any},
};

bool has_expected_type(const json& v, Expect expect) {
  // null passes every check, so a headset can clear a field by sending null; an empty array passes
  // TextArray.
  if (v.is_null()) return true;
  switch (expect) {
    case Expect::Any:
      return true;
    case Expect::Text:
      return v.is_string();
    case Expect::Number:
      return v.is_number();
    case Expect::Array:
      return v.is_array();
    case Expect::TextArray:
      return v.is_array() &&
             std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
  }
  return false;
}

// Reported fields are relayed to every page with each status; none may be larger than this.
constexpr std::size_t MAX_RELAYED_FIELD_BYTES = 16u << 10;

// Strings count their bytes and arrays or objects their compact dump; numbers, booleans and null
// count 0 and always pass.
std::size_t relayed_size(const json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().size();
  if (v.is_structured()) return v.dump(-1, ' ', false, json::error_handler_t::replace).size();
  return 0;
}

// Compact, with invalid UTF-8 replaced, so serialising a command never throws because of its text.
std::string command_text(const Command& command) {
  return command.dump(-1, ' ', false, Command::error_handler_t::replace);
}

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string clipped(std::string text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

json opt_json(const std::optional<bool>& v) {
  return v ? json(*v) : json(nullptr);
}

json value_or_null(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

// A reply to seek_prepare: a seek_ready or seek_failed object.
bool carries_seek_reply(const json& m) {
  // A seek_ready or seek_failed that is not an object, such as true, is not a reply.
  auto ready = m.find("seek_ready");
  auto failed = m.find("seek_failed");
  return (ready != m.end() && ready->is_object()) || (failed != m.end() && failed->is_object());
}

}  // namespace

json results_json(const SendResults& results) {
  json out = json::object();
  // A repeated id keeps the result of its last send.
  for (const auto& [id, ok] : results) out[id] = ok;
  return out;
}

// Unwraps at most three layers: a frame that is a JSON string is parsed once more, the result must
// be an object, and then the first string member, in items() order, that starts with "{" and
// parses to an object replaces the whole message. {"type":"x","data":"{\"status\":\"playing\"}"}
// yields {"status":"playing"}, its outer members dropped.
Command decode_headset_frame(const std::string& text) {
  Command message;
  try {
    message = text::parse_json_input<Command>(text);
    // Some players send the status object JSON-encoded a second time.
    if (message.is_string())
      message = text::parse_json_input<Command>(message.get_ref<const std::string&>());
  } catch (const Command::parse_error& e) {
    // Turned into runtime_error so that on_message fails the connection with this text.
    throw std::runtime_error(std::string("frame is not valid JSON: ") + e.what());
  }
  if (!message.is_object()) throw std::runtime_error("frame is not a JSON object");
  // A wrapper whose field holds the real message as text: the first such field wins.
  for (const auto& [key, value] : message.items()) {
    if (!value.is_string()) continue;
    const auto& inner_text = value.get_ref<const std::string&>();
    if (!inner_text.starts_with("{")) continue;
    try {
      Command inner = text::parse_json_input<Command>(inner_text);
      if (inner.is_object()) return inner;
    } catch (const Command::parse_error&) {
      // not a nested message; keep looking
    }
  }
  return message;
}

// Keys that differ only in case collapse to one, the later in iteration order winning; this
// overload moves the values out of the message instead of copying them.
json lower_case_keys(Command&& message) {
  json out = json::object();
  for (auto& [key, value] : message.items()) out[text::ascii_lower(key)] = std::move(value);
  return out;
}

json lower_case_keys(const json& message) {
  json out = json::object();
  for (const auto& [key, value] : message.items()) out[text::ascii_lower(key)] = value;
  return out;
}

// ---------------------------------------------------------------------------- HeadsetStatus

bool HeadsetStatus::playing() const {
  auto it = reported.find("status");
  // Exact and case-sensitive: "Playing" does not count.
  return it != reported.end() && it->is_string() && it->get_ref<const std::string&>() == "playing";
}

std::string HeadsetStatus::language() const {
  auto it = reported.find("language");
  // A missing or non-text language reads as "EN", the same default the connection starts with.
  return it != reported.end() && it->is_string() ? it->get<std::string>() : std::string("EN");
}

json HeadsetStatus::to_json() const {
  json out = to_json_without_inventory();
  if (inventory) out["inventory"] = inventory->to_json();
  return out;
}

json HeadsetStatus::to_json_without_inventory() const {
  // Reported fields come first, and the record's own members overwrite any key of the same name;
  // inventory is null here so status_text can splice a cached text into that slot.
  json out = reported;
  out["connected"] = connected;
  out["connected_at"] = connected_at;
  out["last_seen"] = last_seen;
  out["label"] = label;
  out["inventory"] = nullptr;
  out["storage"] = storage ? storage->to_json() : json(nullptr);
  out["charging"] = opt_json(charging);
  out["sync"] = sync;
  out["sync_error_ms"] = sync_error_ms ? json(*sync_error_ms) : json(nullptr);
  out["show_part"] = show_part;
  out["can_join"] = can_join;
  return out;
}

// ---------------------------------------------------------------------------- HeadsetManager

HeadsetManager::HeadsetManager(HeadsetConfigAccess& config, core::PageEvents& dashboard,
                               core::EventLog& events, Clock clock)
    : config_(config),
      dashboard_(dashboard),
      events_(events),
      clock_(clock ? std::move(clock) : Clock(core::wall_seconds)),
      offset_settings_(
          clock_offset_settings_from_env(std::getenv("OLVANTA_CLOCK_OFFSET_SAMPLES"))) {}

// The handlers capture this, so the manager must outlive the server that calls them.
http::WsHandlers HeadsetManager::handlers() {
  http::WsHandlers h;
  h.on_open = [this](const http::WsPtr& ws) { on_open(ws); };
  h.on_message = [this](const http::WsPtr& ws, std::string&& text) {
    on_message(ws, std::move(text));
  };
  h.on_binary = [this](const http::WsPtr& ws) { on_binary(ws); };
  h.on_close = [this](const http::WsPtr& ws) { on_close(ws); };
  h.max_frame_bytes = MAX_FRAME_BYTES;
  return h;
}

// Caller holds mutex_; an unknown headset or an empty label gives the id itself.
std::string HeadsetManager::label_locked(const std::string& headset_id) const {
  auto it = headset_status_.find(headset_id);
  if (it != headset_status_.end() && !it->second.label.empty()) return it->second.label;
  return headset_id;
}

// Caller holds mutex_; broadcasts send in this vector's order.
void HeadsetManager::set_connection_locked(const std::string& headset_id, const http::WsPtr& ws) {
  // A replaced entry keeps its place; a new one goes to the end.
  for (auto& entry : headsets_) {
    if (entry.first == headset_id) {
      entry.second = ws;
      return;
    }
  }
  headsets_.emplace_back(headset_id, ws);
}

// ---- connection lifecycle

void HeadsetManager::on_open(const http::WsPtr& ws) {
  // The connection's id comes from the headset_id path parameter; a later frame may change it
  // through migrate.
  const std::string headset_id = ws->request().param("headset_id");
  {
    std::lock_guard lock(mutex_);
    connections_[ws->id()] = Connection{headset_id, false};
    // An older connection under this id is not closed here; its close is recognised as stale.
    set_connection_locked(headset_id, ws);
  }

  // The lock is released before register_headset, which reads and writes the configuration file,
  // so other connections are not held up by it.
  HeadsetRegistration registration;
  try {
    registration = config_.register_headset(headset_id);
  } catch (const std::exception& e) {
    // No record exists yet, but the socket is already in headsets_; the close that follows removes
    // it through disconnect.
    fail_connection(ws, headset_id, e.what());
    return;
  }
  const std::string label =
      registration.saved.label.empty() ? headset_id : registration.saved.label;
  const std::string language =
      registration.saved.language.empty() ? std::string("EN") : registration.saved.language;
  if (registration.is_new)
    log_.info("New headset registered: " + headset_id + " → '" + registration.saved.label + "'");

  const double now = clock_();
  {
    std::lock_guard lock(mutex_);
    HeadsetStatus record;
    record.connected = true;
    record.connected_at = now;
    record.last_seen = now;
    record.label = label;
    // insert_or_assign drops whatever a previous connection left: inventory, storage, sync state
    // and the fields already warned about.
    record.reported = json{{"status", "idle"},
                           {"battery", nullptr},
                           {"current_time", 0},
                           {"language", language},
                           {"clips_ready", json::array()}};
    headset_status_.insert_or_assign(headset_id, std::move(record));
  }

  try {
    ws->send_text(
        command_text(Command{{"command", "config"}, {"language", language}, {"name", label}}));
  } catch (const std::exception&) {
    // The headset asks again on its next connection.
  }
  dashboard_.push({{"event", "headset_connected"},
                   {"headset", headset_id},
                   {"label", label},
                   {"language", language}});
  log_.info("Headset connected: " + headset_id + " | label='" + label + "' | lang=" + language +
            " | " + (registration.is_new ? "NEW device" : "known device"));
  events_.log_event(
      "headset_connected",
      {{"device_id", headset_id}, {"friendly_name", label}, {"new_device", registration.is_new}});
}

void HeadsetManager::on_message(const http::WsPtr& ws, std::string&& text) {
  std::string headset_id;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(ws->id());
    // Frames after a failure are dropped until the close handler runs.
    if (it == connections_.end() || it->second.failed) return;
    headset_id = it->second.headset_id;
  }
  try {
    Command message = decode_headset_frame(text);
    std::string own_id = headset_id;
    // Looked for before keys are lower-cased; the first non-empty string wins, so hostname beats
    // HOSTNAME.
    for (const char* key : {"hostname", "HOSTNAME"}) {
      auto it = message.find(key);
      if (it != message.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        own_id = it->get<std::string>();
        break;
      }
    }
    // The connection's id changes before the message is applied, so the record, reports and events
    // all land under the announced id.
    if (own_id != headset_id) {
      migrate(ws, headset_id, own_id);
      headset_id = own_id;
    }
    apply_status(headset_id, lower_case_keys(std::move(message)));
  } catch (const std::exception& e) {
    fail_connection(ws, headset_id, e.what());
  }
}

void HeadsetManager::on_binary(const http::WsPtr& ws) {
  std::string headset_id;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(ws->id());
    if (it == connections_.end() || it->second.failed) return;
    headset_id = it->second.headset_id;
  }
  fail_connection(ws, headset_id, "binary frame received; the protocol uses text frames");
}

void HeadsetManager::fail_connection(const http::WsPtr& ws, const std::string& headset_id,
                                     const std::string& error) {
  log_.warning("Headset " + headset_id + " error: " + error);
  {
    std::lock_guard lock(mutex_);
    // Marking failed makes on_message ignore further frames and keeps on_close from logging the
    // same error again.
    if (auto it = connections_.find(ws->id()); it != connections_.end()) it->second.failed = true;
  }
  // The close handler then disconnects the headset.
  ws->close();
}

void HeadsetManager::on_close(const http::WsPtr& ws) {
  std::string headset_id;
  bool failed = false;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(ws->id());
    // A second close for the same socket finds nothing and does nothing.
    if (it == connections_.end()) return;
    headset_id = it->second.headset_id;
    failed = it->second.failed;
    connections_.erase(it);
  }
  // A frame over the size limit or a broken frame ends the connection inside the HTTP layer.
  if (!failed && !ws->close_error().empty())
    log_.warning("Headset " + headset_id + " error: " + ws->close_error());
  disconnect(ws, headset_id);
}

void HeadsetManager::disconnect(const http::WsPtr& ws, const std::string& headset_id) {
  std::string label;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(headsets_.begin(), headsets_.end(),
                           [&](const auto& e) { return e.first == headset_id; });
    // A stale connection whose id a newer connection has taken changes nothing.
    if (it == headsets_.end() || it->second != ws) return;
    // The record stays, marked disconnected, so status readers still list the headset with its
    // last reports.
    headsets_.erase(it);
    if (auto rec = headset_status_.find(headset_id); rec != headset_status_.end())
      rec->second.connected = false;
    label = label_locked(headset_id);
  }
  // Listeners first, then the dashboard, as the listener interface documents; neither runs under
  // the lock.
  for (HeadsetListener* listener : listeners_) listener->on_disconnected(headset_id);
  dashboard_.push({{"event", "headset_disconnected"}, {"headset", headset_id}, {"label", label}});
  log_.info("Headset disconnected: '" + label + "' (" + headset_id + ")");
  events_.log_event("headset_disconnected", {{"device_id", headset_id}, {"friendly_name", label}});
}

// Example: a socket opened as "A" announces "B". Its (A, socket) entry goes, any entry for B on
// another socket goes, and (B, socket) is appended; that other socket's later close then finds B
// held by this one and changes nothing. A's record replaces any record for B, and the socket's own
// id becomes B so later frames do not migrate again.
void HeadsetManager::migrate(const http::WsPtr& ws, const std::string& old_id,
                             const std::string& new_id) {
  {
    std::lock_guard lock(mutex_);
    // Only this connection moves: a newer connection that took the old id stays where it is.
    auto it = std::find_if(headsets_.begin(), headsets_.end(),
                           [&](const auto& e) { return e.first == old_id && e.second == ws; });
    if (it != headsets_.end()) headsets_.erase(it);
    std::erase_if(headsets_, [&](const auto& e) { return e.first == new_id; });
    headsets_.emplace_back(new_id, ws);
    if (auto rec = headset_status_.find(old_id); rec != headset_status_.end()) {
      HeadsetStatus moved = std::move(rec->second);
      headset_status_.erase(rec);
      headset_status_.insert_or_assign(new_id, std::move(moved));
    }
    if (auto c = connections_.find(ws->id()); c != connections_.end())
      c->second.headset_id = new_id;
  }

  std::optional<SavedHeadset> saved;
  try {
    // The configuration is changed outside the lock; a failure is only logged, and the headset
    // continues under the new id with label new_id and language EN.
    saved = config_.migrate_headset(old_id, new_id);
  } catch (const std::exception& e) {
    log_.warning("Headset configuration not updated for " + old_id + " → " + new_id + ": " +
                 e.what());
  }
  // Listeners hear of the move before the label and language are set, as their interface says.
  for (HeadsetListener* listener : listeners_) listener->on_headset_id_migrated(old_id, new_id);

  const std::string label = saved && !saved->label.empty() ? saved->label : new_id;
  const std::string language =
      saved && !saved->language.empty() ? saved->language : std::string("EN");
  {
    std::lock_guard lock(mutex_);
    if (auto rec = headset_status_.find(new_id); rec != headset_status_.end()) {
      rec->second.label = label;
      rec->second.reported["language"] = language;
    }
  }
  log_.info("Headset id changed: " + old_id + " → " + new_id);
  // The dashboard gets a connected event for the new id and no disconnected event for the old one.
  dashboard_.push({{"event", "headset_connected"},
                   {"headset", new_id},
                   {"label", label},
                   {"language", language}});
}

// ---- status messages

void HeadsetManager::update_status(const std::string& headset_id, const json& message) {
  // Takes a message already parsed; anything but an object is ignored.
  if (!message.is_object()) return;
  apply_status(headset_id, lower_case_keys(message));
}

void HeadsetManager::apply_status(const std::string& headset_id, const json& m) {
  // One time stamp serves the record, the clock offset sample and the listeners.
  const double now = clock_();
  std::optional<AppliedStatus> applied =
      apply_to_record(headset_id, m, now, parse_reports(headset_id, m, now));
  // nullopt when the headset has no record, for example one whose registration failed.
  if (!applied) return;
  for (const auto& w : applied->type_warnings) log_.warning(w);
  tell_listeners_of(headset_id, m, now, *applied);
  {
    std::lock_guard lock(mutex_);
    auto rec = headset_status_.find(headset_id);
    if (rec != headset_status_.end()) {
      if (rec->second.sync_error_ms)
        applied->status_event["sync_error_ms"] = *rec->second.sync_error_ms;
      applied->status_event["show_part"] = rec->second.show_part;
      applied->status_event["can_join"] = rec->second.can_join;
    }
  }
  dashboard_.push(applied->status_event);
}

// Parsed before the lock is taken: the reports are the only costly part of a message.
HeadsetManager::ParsedReports HeadsetManager::parse_reports(const std::string& headset_id,
                                                            const json& m, double now) {
  // Only CmsSchemaError is caught: a malformed report is dropped with a warning while the rest of
  // the message still applies; any other exception reaches on_message.
  ParsedReports reports;
  if (auto it = m.find("inventory"); it != m.end()) {
    try {
      reports.inventory = parse_inventory_report(*it, now);
    } catch (const content::CmsSchemaError& e) {
      log_.warning("Ignoring malformed inventory report from " + headset_id + ": " + e.what());
    }
  }
  if (auto it = m.find("storage"); it != m.end()) {
    try {
      reports.storage = parse_storage_report(*it, now);
    } catch (const content::CmsSchemaError& e) {
      log_.warning("Ignoring malformed storage report from " + headset_id + ": " + e.what());
    }
  }
  return reports;
}

void HeadsetManager::copy_reported_fields(HeadsetStatus& rec, const std::string& headset_id,
                                          const json& m, std::vector<std::string>& warnings) {
  for (const auto& field : COPIED_FIELDS) {
    auto it = m.find(field.name);
    if (it == m.end()) continue;
    // A mistyped or oversized value leaves the previous one in place.
    if (!has_expected_type(*it, field.expect)) {
      // Warn once per registration and field, so a player that keeps sending it does not flood
      // the log.
      if (rec.warned_fields.insert(field.name).second)
        warnings.push_back("Ignoring " + std::string(field.name) + " of unexpected type from " +
                           headset_id + ": " + clipped(it->dump(), 80));
      continue;
    }
    // The size check follows the type check, so a value both mistyped and large is warned about
    // only as mistyped.
    if (relayed_size(*it) > MAX_RELAYED_FIELD_BYTES) {
      if (rec.warned_fields.insert(field.name).second)
        warnings.push_back("Ignoring " + std::string(field.name) + " larger than " +
                           std::to_string(MAX_RELAYED_FIELD_BYTES) + " bytes from " + headset_id);
      continue;
    }
    rec.reported[field.name] = *it;
  }
  // A status message that lacks seek_id or seek_phase clears them, so a finished seek does not
  // linger in the record; other messages leave them.
  if (m.contains("status")) {
    if (!m.contains("seek_id")) rec.reported.erase("seek_id");
    if (!m.contains("seek_phase")) rec.reported.erase("seek_phase");
  }
}

// changed is true only when content differs: a report with the same assets and updated_at produces
// no inventory event, though the stored pointer is still replaced, which renews status_text's
// cached inventory text.
bool HeadsetManager::store_reports(HeadsetStatus& rec, ParsedReports reports) {
  bool changed = false;
  if (reports.inventory) {
    changed = !rec.inventory || rec.inventory->assets != reports.inventory->assets ||
              rec.inventory->updated_at != reports.inventory->updated_at;
    rec.inventory = std::make_shared<const InventoryReport>(std::move(*reports.inventory));
  }
  if (reports.storage) {
    // The || short-circuits, so storage is compared only when the inventory did not already
    // change.
    changed = changed || !rec.storage || rec.storage->total_bytes != reports.storage->total_bytes ||
              rec.storage->free_bytes != reports.storage->free_bytes;
    rec.storage = std::move(reports.storage);
  }
  return changed;
}

std::optional<HeadsetManager::AppliedStatus> HeadsetManager::apply_to_record(
    const std::string& headset_id, const json& m, double now, ParsedReports reports) {
  AppliedStatus applied;
  std::lock_guard lock(mutex_);
  auto rec_it = headset_status_.find(headset_id);
  if (rec_it == headset_status_.end()) return std::nullopt;
  HeadsetStatus& rec = rec_it->second;

  copy_reported_fields(rec, headset_id, m, applied.type_warnings);
  rec.last_seen = now;
  // Cleared on every message; a listener may set it again during this same message.
  rec.sync_error_ms.reset();
  // Taken from one counter for all headsets under mutex_, so a larger number always means a later
  // parsed report.
  if (reports.inventory || reports.storage) rec.reports_version = ++last_reports_version_;
  if (store_reports(rec, std::move(reports))) {
    applied.inventory_event = {
        {"event", "headset_inventory"},
        {"headset", headset_id},
        {"label", label_locked(headset_id)},
        {"asset_count", rec.inventory ? json(rec.inventory->assets.size()) : json(nullptr)},
        {"reported_at", rec.inventory ? json(rec.inventory->reported_at) : json(nullptr)},
        {"storage", rec.storage ? rec.storage->to_json() : json(nullptr)}};
  }
  // Sending charging replaces the earlier value with whatever parse_charging makes of it; leaving
  // it out keeps the earlier one.
  if (auto it = m.find("charging"); it != m.end()) rec.charging = parse_charging(*it);

  // Only a value accepted from this very message moves the offset: a mistyped one leaves the
  // offset as it was rather than pairing the previous clock reading with this receive time.
  if (auto it = m.find("quest_system_time_ms"); it != m.end() && it->is_number()) {
    // Each sample is server milliseconds minus the headset's: now 1000.5 s and
    // quest_system_time_ms 1000450 give 1000500 − 1000450 = 50. add_offset_sample turns the
    // headset's window into the stored offset; operator[] creates the window on first use.
    applied.clock_offset = add_offset_sample(
        offset_windows_[headset_id], now * 1000.0 - it->get<double>(), now, offset_settings_);
    clock_offsets_[headset_id] = *applied.clock_offset;
  }

  const json& r = rec.reported;
  // sync_error_ms starts null; apply_status fills it, show_part and can_join after the listeners
  // have run.
  applied.status_event = {{"event", "headset_status"},
                          {"headset", headset_id},
                          {"label", label_locked(headset_id)},
                          {"status", value_or_null(r, "status")},
                          {"battery", value_or_null(r, "battery")},
                          {"language", value_or_null(r, "language")},
                          {"current_time", value_or_null(r, "current_time")},
                          {"clips_ready", value_or_null(r, "clips_ready")},
                          {"charging", opt_json(rec.charging)},
                          {"caps", value_or_null(r, "caps")},
                          {"seek_id", value_or_null(r, "seek_id")},
                          {"seek_phase", value_or_null(r, "seek_phase")},
                          {"seek_latency_ms", value_or_null(r, "seek_latency_ms")},
                          {"sync_error_ms", nullptr}};
  return applied;
}

void HeadsetManager::tell_listeners_of(const std::string& headset_id, const json& m, double now,
                                       const AppliedStatus& applied) {
  // Runs with no lock held, in the order the listener interface lists: seek reply, inventory
  // event, sync report, then on_report.
  if (carries_seek_reply(m))
    for (HeadsetListener* listener : listeners_) listener->on_seek_reply(headset_id, m);
  if (!applied.inventory_event.is_null()) dashboard_.push(applied.inventory_event);
  if (auto it = m.find("sync"); it != m.end())
    for (HeadsetListener* listener : listeners_) listener->on_sync_report(headset_id, *it);
  if (applied.clock_offset)
    log_.debug("Clock offset " + headset_id + ": " + fixed(*applied.clock_offset, 1) + "ms");
  for (HeadsetListener* listener : listeners_) listener->on_report(headset_id, m, now);
}

// ---- sends

bool HeadsetManager::send_command(const std::string& headset_id, const Command& command) {
  http::WsPtr ws;
  std::string label;
  {
    std::lock_guard lock(mutex_);
    // Ids in headsets_ are unique, so at most one socket matches.
    for (const auto& [id, conn] : headsets_)
      if (id == headset_id) ws = conn;
    label = label_locked(headset_id);
  }
  if (!ws) {
    log_.warning("Command failed — headset not connected: " + headset_id);
    return false;
  }
  // The log line shows the command name apart from its other members, cut to 80 bytes; the frame
  // sent is the full command.
  Command rest = command;
  // A command without a "command" member is logged as "?".
  std::string name = "?";
  if (auto it = rest.find("command"); it != rest.end()) {
    name = it->is_string() ? it->get<std::string>() : it->dump();
    rest.erase("command");
  }
  log_.info("Command → " + label + ": " + name + " " + clipped(command_text(rest), 80));
  try {
    ws->send_text(command_text(command));
    return true;
  } catch (const std::exception& e) {
    log_.warning("Failed to send to headset " + headset_id + ": " + e.what());
    return false;
  }
}

SendResults HeadsetManager::send_to(const std::vector<std::pair<std::string, http::WsPtr>>& targets,
                                    const Command& command, const char* failure_prefix) {
  SendResults results;
  results.reserve(targets.size());
  if (targets.empty()) return results;
  // One serialised frame shared by every connection.
  auto frame = std::make_shared<const std::string>(command_text(command));
  // A failed send is logged and recorded as false; the others still go out, and the results keep
  // the targets' order.
  for (const auto& [id, ws] : targets) {
    try {
      ws->send(frame);
      results.emplace_back(id, true);
    } catch (const std::exception& e) {
      log_.warning(std::string(failure_prefix) + id + ": " + e.what());
      results.emplace_back(id, false);
    }
  }
  return results;
}

SendResults HeadsetManager::broadcast(const Command& command) {
  std::vector<std::pair<std::string, http::WsPtr>> targets;
  {
    std::lock_guard lock(mutex_);
    // A copy, so sends run without the lock, and a socket that connects meanwhile is not included.
    targets = headsets_;
  }
  return send_to(targets, command, "Broadcast failed for ");
}

std::vector<std::pair<std::string, http::WsPtr>> HeadsetManager::eligible_targets_locked() const {
  // Without a set every connected headset is eligible; ids in the set that are not connected are
  // skipped.
  if (!eligible_headset_ids_) return headsets_;
  std::vector<std::pair<std::string, http::WsPtr>> out;
  for (const auto& entry : headsets_)
    if (eligible_headset_ids_->contains(entry.first)) out.push_back(entry);
  return out;
}

SendResults HeadsetManager::broadcast_to_eligible(const Command& command) {
  std::vector<std::pair<std::string, http::WsPtr>> targets;
  {
    std::lock_guard lock(mutex_);
    targets = eligible_targets_locked();
  }
  return send_to(targets, command, "Broadcast (eligible) failed for ");
}

std::vector<std::string> HeadsetManager::eligible_recipient_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& entry : eligible_targets_locked()) ids.push_back(entry.first);
  return ids;
}

// ---- play session

void HeadsetManager::begin_playback_eligibility(const std::vector<std::string>& headset_ids) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier set; repeated ids collapse.
  eligible_headset_ids_ = std::set<std::string>(headset_ids.begin(), headset_ids.end());
}

void HeadsetManager::add_to_playback_eligibility(const std::string& headset_id) {
  std::lock_guard lock(mutex_);
  // Only while a set exists: without one every headset is already eligible.
  if (eligible_headset_ids_) eligible_headset_ids_->insert(headset_id);
}

void HeadsetManager::begin_play_session() {
  std::string id = content::random_uuid4();
  std::lock_guard lock(mutex_);
  session_id_ = std::move(id);
}

// Afterwards broadcast_to_eligible reaches every connected headset again, and session_id is
// nullopt.
void HeadsetManager::clear_playback_eligibility() {
  std::lock_guard lock(mutex_);
  eligible_headset_ids_.reset();
  session_id_.reset();
}

std::optional<std::string> HeadsetManager::session_id() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}

std::optional<std::set<std::string>> HeadsetManager::eligible_snapshot() const {
  std::lock_guard lock(mutex_);
  return eligible_headset_ids_;
}

// ---- readers

json HeadsetManager::status_json() const {
  std::lock_guard lock(mutex_);
  json out = json::object();
  // Disconnected headsets are included; clock_offset_ms is null until the first numeric
  // quest_system_time_ms.
  for (const auto& [id, rec] : headset_status_) {
    json record = rec.to_json();
    auto offset = clock_offsets_.find(id);
    record["clock_offset_ms"] =
        offset == clock_offsets_.end() ? json(nullptr) : json(offset->second);
    out[id] = std::move(record);
  }
  return out;
}

// Builds the {"headsets": …} text from the same records status_json reads, but reuses each
// headset's serialised inventory while its report is the same shared object, so an unchanged large
// inventory is not serialised on every call. mutex_ and inventory_text_mutex_ are never held
// together.
std::string HeadsetManager::status_text() const {
  struct Row {
    std::string headset_id;
    json record;  // its inventory null
    std::shared_ptr<const InventoryReport> inventory;
  };
  std::vector<Row> rows;
  {
    std::lock_guard lock(mutex_);
    rows.reserve(headset_status_.size());
    for (const auto& [id, rec] : headset_status_) {
      // Rows are copied under mutex_ with the inventory held by its pointer, so the rest of the
      // work runs without that lock.
      Row row{id, rec.to_json_without_inventory(), rec.inventory};
      auto offset = clock_offsets_.find(id);
      row.record["clock_offset_ms"] =
          offset == clock_offsets_.end() ? json(nullptr) : json(offset->second);
      rows.push_back(std::move(row));
    }
  }

  // The inventory texts: kept while the headset's report is the same object.
  std::vector<std::shared_ptr<const std::string>> inventory_texts(rows.size());
  {
    std::lock_guard lock(inventory_text_mutex_);
    std::map<std::string, InventoryText> kept;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i].inventory) continue;
      auto it = inventory_texts_.find(rows[i].headset_id);
      // Pointer equality, not content: a new report object always misses the cache.
      if (it != inventory_texts_.end() && it->second.inventory == rows[i].inventory) {
        inventory_texts[i] = it->second.text;
        kept.emplace(rows[i].headset_id, it->second);
      }
    }
    // Entries whose headset has no inventory, or a newer one, are dropped here.
    inventory_texts_ = std::move(kept);
  }
  std::size_t size = 16;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].inventory && !inventory_texts[i]) {
      // Serialised without any lock; two callers may both do it and store the same text.
      inventory_texts[i] =
          std::make_shared<const std::string>(http::to_wire_json(rows[i].inventory->to_json()));
      std::lock_guard lock(inventory_text_mutex_);
      inventory_texts_[rows[i].headset_id] = {rows[i].inventory, inventory_texts[i]};
    }
    if (inventory_texts[i]) size += inventory_texts[i]->size();
  }

  // As the tree would be dumped: members in key order, the inventory's text in its place.
  std::string out;
  // The 1024 bytes per row leave room for the members other than the inventory.
  out.reserve(size + rows.size() * 1024);
  out += "{\"headsets\":{";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    out += http::to_wire_json(json(rows[i].headset_id));
    out += ":{";
    bool first = true;
    for (const auto& [key, value] : rows[i].record.items()) {
      if (!std::exchange(first, false)) out += ',';
      out += http::to_wire_json(json(key));
      out += ':';
      // to_json_without_inventory always sets the inventory key, so each record with an inventory
      // has this slot.
      if (key == "inventory" && inventory_texts[i])
        out += *inventory_texts[i];
      else
        out += http::to_wire_json(value);
    }
    out += '}';
  }
  out += "}}";
  return out;
}

std::map<std::string, HeadsetStatus> HeadsetManager::statuses() const {
  std::lock_guard lock(mutex_);
  return headset_status_;
}

// Copies only the named reported fields and not warned_fields; the inventory is shared, not
// copied. A null only means all records; ids without a record are skipped.
std::map<std::string, HeadsetStatus> HeadsetManager::statuses(
    const std::vector<std::string>& reported_fields, const std::vector<std::string>* only) const {
  std::map<std::string, HeadsetStatus> out;
  const auto copy = [&](const std::string& id, const HeadsetStatus& rec) {
    HeadsetStatus& to = out[id];
    to.connected = rec.connected;
    to.connected_at = rec.connected_at;
    to.last_seen = rec.last_seen;
    to.label = rec.label;
    for (const auto& field : reported_fields)
      if (auto it = rec.reported.find(field); it != rec.reported.end()) to.reported[field] = *it;
    to.inventory = rec.inventory;
    to.storage = rec.storage;
    to.reports_version = rec.reports_version;
    to.charging = rec.charging;
    to.sync = rec.sync;
    to.sync_error_ms = rec.sync_error_ms;
    to.show_part = rec.show_part;
    to.can_join = rec.can_join;
  };
  std::lock_guard lock(mutex_);
  if (only == nullptr) {
    for (const auto& [id, rec] : headset_status_) copy(id, rec);
  } else {
    for (const auto& id : *only)
      if (auto it = headset_status_.find(id); it != headset_status_.end()) copy(id, it->second);
  }
  return out;
}

std::optional<HeadsetStatus> HeadsetManager::status(const std::string& headset_id) const {
  std::lock_guard lock(mutex_);
  auto it = headset_status_.find(headset_id);
  if (it == headset_status_.end()) return std::nullopt;
  return it->second;
}

std::string HeadsetManager::label(const std::string& headset_id) const {
  std::lock_guard lock(mutex_);
  return label_locked(headset_id);
}

json HeadsetManager::reported_field(const std::string& headset_id, const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = headset_status_.find(headset_id);
  if (it == headset_status_.end()) return nullptr;
  auto field = it->second.reported.find(key);
  // A missing headset, a missing key and a reported null all give null.
  return field == it->second.reported.end() ? json(nullptr) : *field;
}

bool HeadsetManager::is_playing(const std::string& headset_id) const {
  std::lock_guard lock(mutex_);
  auto it = headset_status_.find(headset_id);
  return it != headset_status_.end() && it->second.playing();
}

// Returns the label for the caller's messages, nullopt when the headset has no record and nothing
// is stored.
std::optional<std::string> HeadsetManager::store_sync_report(const std::string& headset_id,
                                                             json report) {
  std::lock_guard lock(mutex_);
  auto it = headset_status_.find(headset_id);
  if (it == headset_status_.end()) return std::nullopt;
  it->second.sync = std::move(report);
  return label_locked(headset_id);
}

void HeadsetManager::set_sync_error(const std::string& headset_id, std::optional<double> error_ms) {
  std::lock_guard lock(mutex_);
  auto it = headset_status_.find(headset_id);
  // nullopt clears the error; apply_status copies a set value into the status event.
  if (it != headset_status_.end()) it->second.sync_error_ms = error_ms;
}

void HeadsetManager::set_show_part(const std::string& headset_id, json part, bool can_join) {
  std::lock_guard lock(mutex_);
  auto it = headset_status_.find(headset_id);
  if (it == headset_status_.end()) return;
  it->second.show_part = std::move(part);
  it->second.can_join = can_join;
}

void HeadsetManager::clear_seek_telemetry(const std::string& headset_id) {
  std::lock_guard lock(mutex_);
  auto it = headset_status_.find(headset_id);
  if (it == headset_status_.end()) return;
  // Clears the seek fields without waiting for the headset's next status message.
  it->second.reported.erase("seek_id");
  it->second.reported.erase("seek_phase");
}

std::map<std::string, double> HeadsetManager::clock_offsets() const {
  std::lock_guard lock(mutex_);
  return clock_offsets_;
}

std::map<std::string, ClockOffsetWindow> HeadsetManager::clock_offset_windows() const {
  std::lock_guard lock(mutex_);
  return offset_windows_;
}

// nullopt until the headset has sent a numeric quest_system_time_ms.
std::optional<double> HeadsetManager::clock_offset(const std::string& headset_id) const {
  std::lock_guard lock(mutex_);
  auto it = clock_offsets_.find(headset_id);
  if (it == clock_offsets_.end()) return std::nullopt;
  return it->second;
}

// In connection order, a replaced connection keeping its place.
std::vector<std::string> HeadsetManager::connected_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& entry : headsets_) ids.push_back(entry.first);
  return ids;
}

std::size_t HeadsetManager::connected_count() const {
  std::lock_guard lock(mutex_);
  return headsets_.size();
}

bool HeadsetManager::is_connected(const std::string& headset_id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(headsets_.begin(), headsets_.end(),
                     [&](const auto& e) { return e.first == headset_id; });
}

std::optional<std::string> HeadsetManager::peer_address(const std::string& headset_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, ws] : headsets_)
    if (id == headset_id) return ws->request().remote_address;
  return std::nullopt;
}

// Changes only the live record, not the configuration file and not the headset; false when there
// is no record.
bool HeadsetManager::set_label_and_language(const std::string& headset_id, const std::string& label,
                                            const std::string& language) {
  std::lock_guard lock(mutex_);
  auto it = headset_status_.find(headset_id);
  if (it == headset_status_.end()) return false;
  it->second.label = label;
  it->second.reported["language"] = language;
  return true;
}

}  // namespace olv::headsets
