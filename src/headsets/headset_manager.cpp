#include "headsets/headset_manager.hpp"


#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "text/fold.hpp"
#include "content/common.hpp"
#include "core/clock.hpp"
#include "text/ascii.hpp"

namespace olv::headsets {

namespace {

// Fields copied from a status message into the live record, with the type each must have (null
// is always accepted).  A value of another type is ignored with a warning.
enum class Expect { Any, Text, Number, Array, TextArray };
struct CopiedField {
  const char* name;
  Expect expect;
};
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

}  // namespace

json results_json(const SendResults& results) {
  json out = json::object();
  for (const auto& [id, ok] : results) out[id] = ok;
  return out;
}

Command decode_headset_frame(const std::string& text) {
  Command message;
  try {
    message = Command::parse(text);
    // Some players send the status object JSON-encoded a second time.
    if (message.is_string()) message = Command::parse(message.get_ref<const std::string&>());
  } catch (const Command::parse_error& e) {
    throw std::runtime_error(std::string("frame is not valid JSON: ") + e.what());
  }
  if (!message.is_object()) throw std::runtime_error("frame is not a JSON object");
  // A wrapper whose field holds the real message as text: the first such field wins.
  for (const auto& [key, value] : message.items()) {
    if (!value.is_string()) continue;
    const auto& inner_text = value.get_ref<const std::string&>();
    if (!inner_text.starts_with("{")) continue;
    try {
      Command inner = Command::parse(inner_text);
      if (inner.is_object()) return inner;
    } catch (const Command::parse_error&) {
      // not a nested message; keep looking
    }
  }
  return message;
}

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
  return it != reported.end() && it->is_string() && it->get_ref<const std::string&>() == "playing";
}

std::string HeadsetStatus::language() const {
  auto it = reported.find("language");
  return it != reported.end() && it->is_string() ? it->get<std::string>() : std::string("EN");
}

json HeadsetStatus::to_json() const {
  json out = reported;
  out["connected"] = connected;
  out["connected_at"] = connected_at;
  out["last_seen"] = last_seen;
  out["label"] = label;
  out["inventory"] = inventory ? inventory->to_json() : json(nullptr);
  out["storage"] = storage ? storage->to_json() : json(nullptr);
  out["charging"] = opt_json(charging);
  out["sync"] = sync;
  return out;
}

// ---------------------------------------------------------------------------- HeadsetManager

HeadsetManager::HeadsetManager(HeadsetConfigAccess& config, core::PageEvents& dashboard,
                               core::EventLog& events, Clock clock)
    : config_(config),
      dashboard_(dashboard),
      events_(events),
      clock_(clock ? std::move(clock) : Clock(core::wall_seconds)) {}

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

std::string HeadsetManager::label_locked(const std::string& headset_id) const {
  auto it = headset_status_.find(headset_id);
  if (it != headset_status_.end() && !it->second.label.empty()) return it->second.label;
  return headset_id;
}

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
  const std::string headset_id = ws->request().param("headset_id");
  {
    std::lock_guard lock(mutex_);
    connections_[ws->id()] = Connection{headset_id, false};
    // An older connection under this id is not closed here; its close is recognised as stale.
    set_connection_locked(headset_id, ws);
  }

  HeadsetRegistration registration;
  try {
    registration = config_.register_headset(headset_id);
  } catch (const std::exception& e) {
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
    if (it == connections_.end() || it->second.failed) return;
    headset_id = it->second.headset_id;
  }
  try {
    Command message = decode_headset_frame(text);
    std::string own_id = headset_id;
    for (const char* key : {"hostname", "HOSTNAME"}) {
      auto it = message.find(key);
      if (it != message.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        own_id = it->get<std::string>();
        break;
      }
    }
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
  bool was_waiting = false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(headsets_.begin(), headsets_.end(),
                           [&](const auto& e) { return e.first == headset_id; });
    // A stale connection whose id a newer connection has taken changes nothing.
    if (it == headsets_.end() || it->second != ws) return;
    headsets_.erase(it);
    if (auto rec = headset_status_.find(headset_id); rec != headset_status_.end())
      rec->second.connected = false;
    label = label_locked(headset_id);
    was_waiting = session_waiting_.contains(headset_id);
  }
  if (playback_.seek_on_disconnect) playback_.seek_on_disconnect(headset_id);
  if (was_waiting) {
    {
      std::lock_guard lock(mutex_);
      session_waiting_.erase(headset_id);
    }
    try_completion();
  }
  if (sync_.headset_disconnected && sync_.headset_disconnected(headset_id) && sync_.dispatch)
    sync_.dispatch();
  dashboard_.push({{"event", "headset_disconnected"}, {"headset", headset_id}, {"label", label}});
  log_.info("Headset disconnected: '" + label + "' (" + headset_id + ")");
  events_.log_event("headset_disconnected", {{"device_id", headset_id}, {"friendly_name", label}});
}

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
    saved = config_.migrate_headset(old_id, new_id);
  } catch (const std::exception& e) {
    log_.warning("Headset configuration not updated for " + old_id + " → " + new_id + ": " +
                 e.what());
  }
  config_.migrate_catalogue_assignments(old_id, new_id);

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
  dashboard_.push({{"event", "headset_connected"},
                   {"headset", new_id},
                   {"label", label},
                   {"language", language}});
}

// ---- status messages

void HeadsetManager::update_status(const std::string& headset_id, const json& message) {
  if (!message.is_object()) return;
  apply_status(headset_id, lower_case_keys(message));
}

void HeadsetManager::apply_status(const std::string& headset_id, const json& m) {
  const double now = clock_();

  // Parse the reports before taking the lock: they are the only costly part.
  std::optional<catalogues::InventoryReport> inventory;
  std::optional<catalogues::StorageReport> storage;
  if (auto it = m.find("inventory"); it != m.end()) {
    try {
      inventory = catalogues::parse_inventory_report(*it, now);
    } catch (const content::CmsSchemaError& e) {
      log_.warning("Ignoring malformed inventory report from " + headset_id + ": " + e.what());
    }
  }
  if (auto it = m.find("storage"); it != m.end()) {
    try {
      storage = catalogues::parse_storage_report(*it, now);
    } catch (const content::CmsSchemaError& e) {
      log_.warning("Ignoring malformed storage report from " + headset_id + ": " + e.what());
    }
  }

  json status_event;
  json inventory_event;
  std::vector<std::string> type_warnings;
  std::optional<double> offset;
  {
    std::lock_guard lock(mutex_);
    auto rec_it = headset_status_.find(headset_id);
    if (rec_it == headset_status_.end()) return;
    HeadsetStatus& rec = rec_it->second;

    for (const auto& field : COPIED_FIELDS) {
      auto it = m.find(field.name);
      if (it == m.end()) continue;
      if (!has_expected_type(*it, field.expect)) {
        // Warn once per registration and field, so a player that keeps sending it does not
        // flood the log.
        if (rec.warned_fields.insert(field.name).second)
          type_warnings.push_back("Ignoring " + std::string(field.name) +
                                  " of unexpected type from " + headset_id + ": " +
                                  clipped(it->dump(), 80));
        continue;
      }
      rec.reported[field.name] = *it;
    }
    if (m.contains("status")) {
      if (!m.contains("seek_id")) rec.reported.erase("seek_id");
      if (!m.contains("seek_phase")) rec.reported.erase("seek_phase");
    }
    rec.last_seen = now;

    bool inventory_changed = false;
    if (inventory) {
      inventory_changed = !rec.inventory || rec.inventory->assets != inventory->assets ||
                          rec.inventory->updated_at != inventory->updated_at;
      rec.inventory = std::move(inventory);
    }
    if (storage) {
      inventory_changed = inventory_changed || !rec.storage ||
                          rec.storage->total_bytes != storage->total_bytes ||
                          rec.storage->free_bytes != storage->free_bytes;
      rec.storage = std::move(storage);
    }
    if (inventory_changed) {
      inventory_event = {
          {"event", "headset_inventory"},
          {"headset", headset_id},
          {"label", label_locked(headset_id)},
          {"asset_count", rec.inventory ? json(rec.inventory->assets.size()) : json(nullptr)},
          {"reported_at", rec.inventory ? json(rec.inventory->reported_at) : json(nullptr)},
          {"storage", rec.storage ? rec.storage->to_json() : json(nullptr)}};
    }
    if (auto it = m.find("charging"); it != m.end()) rec.charging = parse_charging(*it);

    if (auto it = rec.reported.find("quest_system_time_ms");
        m.contains("quest_system_time_ms") && it != rec.reported.end() && it->is_number()) {
      offset = now * 1000.0 - it->get<double>();
      clock_offsets_[headset_id] = *offset;
    }

    const json& r = rec.reported;
    status_event = {{"event", "headset_status"},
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
                    {"seek_latency_ms", value_or_null(r, "seek_latency_ms")}};
  }
  for (const auto& w : type_warnings) log_.warning(w);

  if (playback_.seek_on_report) {
    auto ready = m.find("seek_ready");
    auto failed = m.find("seek_failed");
    if ((ready != m.end() && ready->is_object()) || (failed != m.end() && failed->is_object()))
      playback_.seek_on_report(headset_id, m);
  }
  if (!inventory_event.is_null()) dashboard_.push(inventory_event);
  if (auto it = m.find("sync"); it != m.end()) ingest_sync(headset_id, *it);
  if (offset) log_.debug("Clock offset " + headset_id + ": " + fixed(*offset, 1) + "ms");

  correct_drift(headset_id, m, now);
  track_completion(headset_id, m);
  dashboard_.push(status_event);
}

void HeadsetManager::ingest_sync(const std::string& headset_id, const json& payload) {
  json report;
  try {
    if (sync_.parse_sync_report) {
      report = sync_.parse_sync_report(payload);
    } else {
      if (!payload.is_object())
        throw content::MalformedDataError("sync report must be an object");
      report = payload;
    }
  } catch (const std::exception& e) {
    log_.warning("Ignoring malformed sync report from " + headset_id + ": " + e.what());
    return;
  }
  std::string label;
  {
    std::lock_guard lock(mutex_);
    auto rec = headset_status_.find(headset_id);
    if (rec == headset_status_.end()) return;
    rec->second.sync = report;
    label = label_locked(headset_id);
  }
  if (!sync_.apply_sync_report) return;
  std::optional<SyncJobUpdate> job = sync_.apply_sync_report(headset_id, report);
  if (!job) return;
  if (job->terminal) {
    std::string line =
        "Sync " + job->state + " on '" + label + "' (" + headset_id + ") sync_id=" + job->sync_id;
    if (job->error) line += " error=" + *job->error;
    log_.info(line);
    const char* event = job->state == "complete" ? "sync_complete"
                        : job->state == "failed" ? "sync_failed"
                                                 : "sync_cancelled";
    events_.log_event(event, {{"device_id", headset_id},
                              {"friendly_name", label},
                              {"sync_id", job->sync_id},
                              {"run_id", job->run_id},
                              {"assets", job->assets},
                              {"bytes", job->bytes},
                              {"error", job->error ? json(*job->error) : json(nullptr)}});
    if (sync_.dispatch) sync_.dispatch();
  }
  dashboard_.push({{"event", "headset_sync"},
                   {"headset", headset_id},
                   {"label", label},
                   {"run_id", job->run_id},
                   {"sync_id", job->sync_id},
                   {"state", job->state},
                   {"progress", job->progress}});
}

void HeadsetManager::correct_drift(const std::string& headset_id, const json& m, double now) {
  auto vt = m.find("video_time_ms");
  if (vt == m.end() || !vt->is_number() || vt->get<double>() <= 0) return;
  double since_start = 0;
  {
    std::lock_guard lock(mutex_);
    auto rec = headset_status_.find(headset_id);
    if (rec == headset_status_.end() || !rec->second.playing()) return;
    auto sent = play_at_sent_.find(headset_id);
    since_start = now - (sent == play_at_sent_.end() ? 0.0 : sent->second);
  }
  if (!playback_.scheduler_running || !playback_.scheduler_running()) return;
  if (since_start < DRIFT_GRACE_AFTER_START_S) return;
  auto seeking = m.find("seeking");
  if (seeking != m.end() && seeking->is_boolean() && seeking->get<bool>()) return;
  if (playback_.seek_suspends_drift && playback_.seek_suspends_drift(headset_id, m)) return;

  const double headset_pos = vt->get<double>() / 1000.0;
  const double server_pos = playback_.scheduler_elapsed_s ? playback_.scheduler_elapsed_s() : 0.0;
  const double drift = std::fabs(headset_pos - server_pos);
  if (drift <= DRIFT_THRESHOLD_S) return;

  std::string label;
  bool cooling_down = false;
  {
    std::lock_guard lock(mutex_);
    label = label_locked(headset_id);
    auto last = last_seek_sent_.find(headset_id);
    cooling_down =
        now - (last == last_seek_sent_.end() ? 0.0 : last->second) < DRIFT_SEEK_COOLDOWN_S;
    if (!cooling_down) last_seek_sent_[headset_id] = now;
  }
  if (cooling_down) {
    log_.debug("Drift detected but cooldown active: " + label + " drift=" + fixed(drift, 2) + "s");
    return;
  }
  log_.warning("Drift detected: " + label + " | server=" + fixed(server_pos, 2) +
               "s headset=" + fixed(headset_pos, 2) + "s drift=" + fixed(drift, 2) +
               "s — sending seek to headset");
  try {
    send_command(headset_id, Command{{"command", "seek"}, {"timecode", server_pos}});
  } catch (const std::exception& e) {
    log_.warning("Failed to send seek to " + label + ": " + e.what());
  }
}

void HeadsetManager::track_completion(const std::string& headset_id, const json& m) {
  {
    std::lock_guard lock(mutex_);
    if (!session_waiting_.contains(headset_id)) return;
  }
  if (playback_.waiting_room_held && playback_.waiting_room_held()) return;
  if (playback_.seek_suppresses_completion && playback_.seek_suppresses_completion(headset_id, m))
    return;
  bool finished = false;
  {
    std::lock_guard lock(mutex_);
    if (!session_waiting_.contains(headset_id)) return;
    auto rec = headset_status_.find(headset_id);
    if (rec != headset_status_.end() && rec->second.playing()) {
      session_seen_playing_[headset_id] = true;
    } else if (session_seen_playing_[headset_id]) {
      session_waiting_.erase(headset_id);
      finished = true;
    }
  }
  if (finished) try_completion();
}

void HeadsetManager::try_completion() {
  {
    std::lock_guard lock(mutex_);
    if (!session_waiting_.empty()) return;
  }
  if (!playback_.scheduler_running || !playback_.scheduler_running()) return;
  const std::string clip =
      playback_.loaded_clip_name ? playback_.loaded_clip_name() : std::string();
  if (playback_.stop_scheduler) playback_.stop_scheduler();
  clear_playback_eligibility();
  log_.info("Program stopped.");
  events_.log_event("clip_stopped", {{"clip", clip}});
  dashboard_.push({{"event", "complete"}, {"clip", clip}});
}

// ---- sends

bool HeadsetManager::send_command(const std::string& headset_id, const Command& command) {
  http::WsPtr ws;
  std::string label;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, conn] : headsets_)
      if (id == headset_id) ws = conn;
    label = label_locked(headset_id);
  }
  if (!ws) {
    log_.warning("Command failed — headset not connected: " + headset_id);
    return false;
  }
  Command rest = command;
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
    targets = headsets_;
  }
  return send_to(targets, command, "Broadcast failed for ");
}

std::vector<std::pair<std::string, http::WsPtr>> HeadsetManager::eligible_targets_locked() const {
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
  eligible_headset_ids_ = std::set<std::string>(headset_ids.begin(), headset_ids.end());
}

void HeadsetManager::begin_play_session(const std::vector<std::string>& headset_ids) {
  std::string id = content::random_uuid4();
  std::lock_guard lock(mutex_);
  session_waiting_ = std::set<std::string>(headset_ids.begin(), headset_ids.end());
  session_seen_playing_.clear();
  for (const auto& h : headset_ids) session_seen_playing_[h] = false;
  session_id_ = std::move(id);
}

void HeadsetManager::clear_playback_eligibility() {
  std::lock_guard lock(mutex_);
  eligible_headset_ids_.reset();
  session_id_.reset();
}

void HeadsetManager::mark_play_at_sent(const std::string& headset_id, double when) {
  std::lock_guard lock(mutex_);
  play_at_sent_[headset_id] = when;
}

void HeadsetManager::mark_seek_sent(const std::string& headset_id, double when) {
  std::lock_guard lock(mutex_);
  last_seek_sent_[headset_id] = when;
}

std::optional<std::string> HeadsetManager::session_id() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}

std::optional<std::set<std::string>> HeadsetManager::eligible_snapshot() const {
  std::lock_guard lock(mutex_);
  return eligible_headset_ids_;
}

std::set<std::string> HeadsetManager::session_waiting() const {
  std::lock_guard lock(mutex_);
  return session_waiting_;
}

// ---- readers

json HeadsetManager::status_json() const {
  std::lock_guard lock(mutex_);
  json out = json::object();
  for (const auto& [id, rec] : headset_status_) out[id] = rec.to_json();
  return out;
}

std::map<std::string, HeadsetStatus> HeadsetManager::statuses() const {
  std::lock_guard lock(mutex_);
  return headset_status_;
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
  return field == it->second.reported.end() ? json(nullptr) : *field;
}

void HeadsetManager::clear_seek_telemetry(const std::string& headset_id) {
  std::lock_guard lock(mutex_);
  auto it = headset_status_.find(headset_id);
  if (it == headset_status_.end()) return;
  it->second.reported.erase("seek_id");
  it->second.reported.erase("seek_phase");
}

std::map<std::string, double> HeadsetManager::clock_offsets() const {
  std::lock_guard lock(mutex_);
  return clock_offsets_;
}

std::optional<double> HeadsetManager::clock_offset(const std::string& headset_id) const {
  std::lock_guard lock(mutex_);
  auto it = clock_offsets_.find(headset_id);
  if (it == clock_offsets_.end()) return std::nullopt;
  return it->second;
}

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
