// The headset registry: the Studio's side of each headset's WebSocket at /ws/headset/{headset_id}.
// It registers headsets, keeps a live status record and a clock offset per headset, keeps the
// participants of the play session, sends commands to one headset, to all, or to the
// participants, and tells its listeners (headset_listener.hpp) what the headsets report.
//
// WebSocket work runs on the event loop.  The maps are also read (and renamed into) from worker
// threads, so they sit behind one mutex that is never held across a send, a file access or a
// call into a listener or another subsystem.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/page_events.hpp"
#include "headsets/clock_offset.hpp"
#include "headsets/headset_config_access.hpp"
#include "headsets/headset_listener.hpp"
#include "headsets/reports.hpp"
#include "http/http.hpp"

namespace olv::headsets {

using json = nlohmann::json;
// Commands keep their field order on the wire.
using Command = nlohmann::ordered_json;
// Per headset, whether a send went out; in registration order.
using SendResults = std::vector<std::pair<std::string, bool>>;
json results_json(const SendResults& results);

// A frame's text as a status object: JSON, decoded a second time when it holds a JSON text, then
// replaced by the first field (in order) whose text value starts with "{" and decodes to an
// object.  Throws std::runtime_error when the result is not an object.
Command decode_headset_frame(const std::string& text);
// The message with its keys lower-cased (a later key wins over an earlier one that lower-cases
// alike).
json lower_case_keys(Command&& message);
json lower_case_keys(const json& message);

// The live status record of one headset.
struct HeadsetStatus {
  bool connected = true;
  double connected_at = 0;
  double last_seen = 0;
  std::string label;
  // status, battery, current_time, language, clips_ready, and the optional fields as reported
  // (video_time_ms, quest_system_time_ms, caps, seek_id, seek_phase, seek_latency_ms, seeking).
  json reported = json::object();
  // Replaced whole by each report, never changed in place: readers share it without copying.
  std::shared_ptr<const InventoryReport> inventory;
  std::optional<StorageReport> storage;
  // A new number (unique in the registry) each time the inventory or the storage report is
  // replaced; 0 while the record holds neither.  Readers that keep what they made of the reports
  // compare it.
  std::uint64_t reports_version = 0;
  std::optional<bool> charging;
  json sync = nullptr;  // the last sync report
  // Set by the program's session watch from each report while the headset plays the program.
  std::optional<double> sync_error_ms;
  // Set by the program: the headset's part in the running show ("taking_part", "not_playing",
  // "returning", "outside"; null without a show), and whether the operator may bring it in.
  json show_part = nullptr;
  bool can_join = false;
  // Fields of an unexpected type already warned about since this registration.
  std::set<std::string> warned_fields;

  // "playing" only when the reported status is exactly that text.
  bool playing() const;
  // The reported language when it is text, else "EN".
  std::string language() const;
  json to_json() const;
  // to_json with the inventory left null (the rest of the record is small).
  json to_json_without_inventory() const;
};

class HeadsetManager {
 public:
  using Clock = std::function<double()>;  // wall clock, epoch seconds

  static constexpr std::size_t MAX_FRAME_BYTES = 4u << 20;

  HeadsetManager(HeadsetConfigAccess& config, core::PageEvents& dashboard, core::EventLog& events,
                 Clock clock = {});
  HeadsetManager(const HeadsetManager&) = delete;
  HeadsetManager& operator=(const HeadsetManager&) = delete;

  // Before the server runs.  Told in the order added; see headset_listener.hpp.
  void add_listener(HeadsetListener& listener) { listeners_.push_back(&listener); }

  // Handlers for router.websocket("/ws/headset/{headset_id}", ...).
  http::WsHandlers handlers();
  // Connection handlers (event loop), public for tests that drive the registry without sockets.
  void on_open(const http::WsPtr& ws);
  void on_message(const http::WsPtr& ws, std::string&& text);
  void on_binary(const http::WsPtr& ws);
  void on_close(const http::WsPtr& ws);

  // ---- sends (any thread; never block)
  bool send_command(const std::string& headset_id, const Command& command);
  SendResults broadcast(const Command& command);
  // To the connected members of the participant snapshot, or to everyone without a snapshot.
  SendResults broadcast_to_eligible(const Command& command);
  std::vector<std::string> eligible_recipient_ids() const;

  // ---- play session
  void begin_playback_eligibility(const std::vector<std::string>& headset_ids);
  // Adds one headset to an active participant snapshot (one brought into the running show);
  // nothing without a snapshot.
  void add_to_playback_eligibility(const std::string& headset_id);
  // A new play session id (the participants stay those of the eligibility snapshot).
  void begin_play_session();
  // Ends the participant snapshot and the play session.
  void clear_playback_eligibility();
  std::optional<std::string> session_id() const;
  std::optional<std::set<std::string>> eligible_snapshot() const;

  // Applies one inbound status message (keys in any case) to a registered headset.
  void update_status(const std::string& headset_id, const json& message);

  // ---- readers (any thread)
  // headset id -> live status record, disconnected ones included, each with the headset's
  // `clock_offset_ms` (null before its first report of its time).
  json status_json() const;
  // {"headsets": status_json()} as the wire writes it, byte for byte, with each inventory's text
  // kept from one read to the next until the headset reports another (at a large venue the
  // inventories are nearly all of the tens of megabytes).  Nothing is written under the lock.
  std::string status_text() const;
  std::optional<HeadsetStatus> status(const std::string& headset_id) const;
  // Every live status record, disconnected ones included, copied under the lock.
  std::map<std::string, HeadsetStatus> statuses() const;
  // The same with only the named reported fields copied (the others left out of `reported`):
  // readers that need a few of them do not copy every record whole under the lock the event
  // loop takes for each report.  With `only`, the records of those headsets alone.
  std::map<std::string, HeadsetStatus> statuses(const std::vector<std::string>& reported_fields,
                                                const std::vector<std::string>* only) const;
  // The live label, or the id when there is none.
  std::string label(const std::string& headset_id) const;
  // One reported field of the live status (keys lower-cased), null when absent.
  json reported_field(const std::string& headset_id, const std::string& key) const;
  // The live record's reported status is exactly "playing".
  bool is_playing(const std::string& headset_id) const;
  // Forgets the headset's seek telemetry (seek_id and seek_phase).
  void clear_seek_telemetry(const std::string& headset_id);
  // The headset's sync error against the program from the report being applied (its listeners
  // set it; each report starts without one), published with the report's headset_status event.
  void set_sync_error(const std::string& headset_id, std::optional<double> error_ms);
  // The headset's part in the show and whether it may join, kept on its live record (until it
  // registers again) and published with its next headset_status event.
  void set_show_part(const std::string& headset_id, json part, bool can_join);
  // Keeps a validated sync report on the live record; its label, nullopt without a record.
  std::optional<std::string> store_sync_report(const std::string& headset_id, json report);
  std::map<std::string, double> clock_offsets() const;
  std::optional<double> clock_offset(const std::string& headset_id) const;
  // The offset window of each headset that has reported its time, copied under the lock.
  std::map<std::string, ClockOffsetWindow> clock_offset_windows() const;
  std::vector<std::string> connected_ids() const;  // registration order
  std::size_t connected_count() const;
  bool is_connected(const std::string& headset_id) const;
  // The address the headset connects from.
  std::optional<std::string> peer_address(const std::string& headset_id) const;
  // A rename or profile load: sets the live record's label and language; false without one.
  bool set_label_and_language(const std::string& headset_id, const std::string& label,
                              const std::string& language);

 private:
  struct Connection {
    std::string headset_id;
    bool failed = false;           // ended by a malformed frame; further frames are ignored
    std::set<std::string> warned;  // fields already warned about on this connection
  };

  void fail_connection(const http::WsPtr& ws, const std::string& headset_id,
                       const std::string& error);
  void disconnect(const http::WsPtr& ws, const std::string& headset_id);
  void migrate(const http::WsPtr& ws, const std::string& old_id, const std::string& new_id);
  // A status message, in steps: the reports parsed outside the lock, the record changed under
  // it, then the warnings, the listeners and the dashboard events outside it again.
  struct ParsedReports {
    std::optional<InventoryReport> inventory;
    std::optional<StorageReport> storage;
  };
  struct AppliedStatus {
    json status_event;
    json inventory_event;  // null when inventory and storage are unchanged
    std::vector<std::string> type_warnings;
    std::optional<double> clock_offset;  // ms, when the message carried the headset's time
  };
  void apply_status(const std::string& headset_id, const json& lowered);
  ParsedReports parse_reports(const std::string& headset_id, const json& lowered, double now);
  std::optional<AppliedStatus> apply_to_record(const std::string& headset_id, const json& lowered,
                                               double now, ParsedReports reports);
  void tell_listeners_of(const std::string& headset_id, const json& lowered, double now,
                         const AppliedStatus& applied);
  // Under the lock: the reported fields; type warnings are collected, once per field.
  static void copy_reported_fields(HeadsetStatus& rec, const std::string& headset_id,
                                   const json& lowered, std::vector<std::string>& warnings);
  // Under the lock: the new reports replace the old; true when their content changed.
  static bool store_reports(HeadsetStatus& rec, ParsedReports reports);
  SendResults send_to(const std::vector<std::pair<std::string, http::WsPtr>>& targets,
                      const Command& command, const char* failure_prefix);
  // Under the lock.
  std::string label_locked(const std::string& headset_id) const;
  void set_connection_locked(const std::string& headset_id, const http::WsPtr& ws);
  std::vector<std::pair<std::string, http::WsPtr>> eligible_targets_locked() const;

  HeadsetConfigAccess& config_;
  core::PageEvents& dashboard_;
  core::EventLog& events_;
  Clock clock_;
  std::vector<HeadsetListener*> listeners_;  // fixed once the server runs
  core::Logger log_{"olvanta.headsets"};

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, http::WsPtr>> headsets_;  // connected, registration order
  std::map<std::string, HeadsetStatus> headset_status_;
  std::map<std::string, double> clock_offsets_;  // the estimate of each window
  std::map<std::string, ClockOffsetWindow> offset_windows_;
  ClockOffsetSettings offset_settings_;
  std::optional<std::string> session_id_;
  std::optional<std::set<std::string>> eligible_headset_ids_;
  std::unordered_map<std::uint64_t, Connection> connections_;  // by connection id
  std::uint64_t last_reports_version_ = 0;

  // The JSON text of each headset's inventory as status_text last wrote it.
  struct InventoryText {
    std::shared_ptr<const InventoryReport> inventory;
    std::shared_ptr<const std::string> text;
  };
  mutable std::mutex inventory_text_mutex_;
  mutable std::map<std::string, InventoryText> inventory_texts_;
};

}  // namespace olv::headsets
