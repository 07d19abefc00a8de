// The headset registry: the Studio's side of each headset's WebSocket at /ws/headset/{headset_id}.
// It registers headsets, keeps a live status record and a clock offset per headset, corrects
// playback drift, tracks when a play session has finished on every participant, and sends
// commands to one headset, to all, or to the participants of the current play session.
//
// WebSocket work runs on the event loop.  The maps are also read (and renamed into) from worker
// threads, so they sit behind one mutex that is never held across a send, a file access or a
// call into another subsystem.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalogues/inventory_reports.hpp"
#include "headsets/headset_config_access.hpp"
#include "http/http.hpp"
#include "core/events.hpp"
#include "core/page_events.hpp"
#include "core/logging.hpp"
#include "sync/sync_plan.hpp"

namespace olv::headsets {


using json = nlohmann::json;
// Commands keep their field order on the wire.
using Command = nlohmann::ordered_json;
// Per headset, whether a send went out; in registration order.
using SendResults = std::vector<std::pair<std::string, bool>>;
json results_json(const SendResults& results);

// Drift correction and completion thresholds.
inline constexpr double DRIFT_THRESHOLD_S = 0.5;
inline constexpr double DRIFT_SEEK_COOLDOWN_S = 5.0;
inline constexpr double DRIFT_GRACE_AFTER_START_S = 4.0;

// What the registry asks of the program scheduler and the coordinated seek.  Every member may be
// left unset: no scheduler means "not running", no seek means "nothing pending".  Set once,
// before the server runs; called on the event loop without the registry's lock held.
struct PlaybackHooks {
  std::function<bool()> scheduler_running;
  std::function<double()> scheduler_elapsed_s;
  std::function<std::string()> loaded_clip_name;
  std::function<void()> stop_scheduler;
  std::function<bool()> waiting_room_held;
  // A message that carries a seek_ready or seek_failed object (keys lower-cased).
  std::function<void(const std::string& headset_id, const json& message)> seek_on_report;
  std::function<void(const std::string& headset_id)> seek_on_disconnect;
  // A pending seek has the headset as participant, or the message says it is seeking.
  std::function<bool(const std::string& headset_id, const json& message)> seek_suspends_drift;
  // A pending seek has the headset as participant, or the message reports a phase of a seek
  // issued in this play session.
  std::function<bool(const std::string& headset_id, const json& message)>
      seek_suppresses_completion;
};

// The sync job a report applied to, as the registry reports it.
struct SyncJobUpdate {
  std::string run_id;
  std::string sync_id;
  std::string state;
  bool terminal = false;
  std::optional<std::string> error;
  std::size_t assets = 0;   // assets of the plan
  std::uint64_t bytes = 0;  // bytes to transfer
  json progress;            // the job progress shown to the pages
};

// What the registry asks of content sync.  Unset: a sync report object is stored as sent and
// nothing else happens.
struct SyncHooks {
  // Validates a sync report; throws content::MalformedDataError.
  std::function<json(const json& payload)> parse_sync_report;
  // Hands a parsed report to the coordinator; the job it applied to, if any.
  std::function<std::optional<SyncJobUpdate>(const std::string& headset_id, const json& report)>
      apply_sync_report;
  // A headset's connection closed; true when a job was affected.
  std::function<bool(const std::string& headset_id)> headset_disconnected;
  // Start the next queued jobs.
  std::function<void()> dispatch;
};

// The charging flag of a status message is read by the sync rules.
using sync::parse_charging;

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
  std::optional<catalogues::InventoryReport> inventory;
  std::optional<catalogues::StorageReport> storage;
  std::optional<bool> charging;
  json sync = nullptr;  // the last sync report
  // Fields of an unexpected type already warned about since this registration.
  std::set<std::string> warned_fields;

  // "playing" only when the reported status is exactly that text.
  bool playing() const;
  // The reported language when it is text, else "EN".
  std::string language() const;
  json to_json() const;
};

class HeadsetManager {
 public:
  using Clock = std::function<double()>;  // wall clock, epoch seconds

  static constexpr std::size_t MAX_FRAME_BYTES = 4u << 20;

  HeadsetManager(HeadsetConfigAccess& config, core::PageEvents& dashboard,
                 core::EventLog& events, Clock clock = {});
  HeadsetManager(const HeadsetManager&) = delete;
  HeadsetManager& operator=(const HeadsetManager&) = delete;

  void set_playback_hooks(PlaybackHooks hooks) { playback_ = std::move(hooks); }
  void set_sync_hooks(SyncHooks hooks) { sync_ = std::move(hooks); }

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
  void begin_play_session(const std::vector<std::string>& headset_ids);
  void clear_playback_eligibility();
  // Stamps for drift grace and cool-down (start command, seek epochs).
  void mark_play_at_sent(const std::string& headset_id, double when);
  void mark_seek_sent(const std::string& headset_id, double when);
  std::optional<std::string> session_id() const;
  std::optional<std::set<std::string>> eligible_snapshot() const;
  std::set<std::string> session_waiting() const;

  // Applies one inbound status message (keys in any case) to a registered headset.
  void update_status(const std::string& headset_id, const json& message);

  // ---- readers (any thread)
  json status_json() const;  // headset id -> live status record, disconnected ones included
  std::optional<HeadsetStatus> status(const std::string& headset_id) const;
  // Every live status record, disconnected ones included, copied under the lock.
  std::map<std::string, HeadsetStatus> statuses() const;
  // The live label, or the id when there is none.
  std::string label(const std::string& headset_id) const;
  // One reported field of the live status (keys lower-cased), null when absent.
  json reported_field(const std::string& headset_id, const std::string& key) const;
  // Forgets the headset's seek telemetry (seek_id and seek_phase).
  void clear_seek_telemetry(const std::string& headset_id);
  std::map<std::string, double> clock_offsets() const;
  std::optional<double> clock_offset(const std::string& headset_id) const;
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
  void apply_status(const std::string& headset_id, const json& lowered);
  void correct_drift(const std::string& headset_id, const json& message, double now);
  void track_completion(const std::string& headset_id, const json& message);
  void try_completion();
  void ingest_sync(const std::string& headset_id, const json& payload);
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
  PlaybackHooks playback_;
  SyncHooks sync_;
  core::Logger log_{"olvanta.headsets"};

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, http::WsPtr>> headsets_;  // connected, registration order
  std::map<std::string, HeadsetStatus> headset_status_;
  std::map<std::string, double> clock_offsets_;
  std::map<std::string, double> last_seek_sent_;
  std::map<std::string, double> play_at_sent_;
  std::set<std::string> session_waiting_;
  std::map<std::string, bool> session_seen_playing_;
  std::optional<std::string> session_id_;
  std::optional<std::set<std::string>> eligible_headset_ids_;
  std::unordered_map<std::uint64_t, Connection> connections_;  // by connection id
};

}  // namespace olv::headsets
