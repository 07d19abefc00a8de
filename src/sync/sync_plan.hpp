// One headset's sync plan built from its reconciliation, the readiness check before a sync, the
// sync_start / sync_cancel commands sent to the headset player, and the player's sync report and
// charging flag as they arrive in its status messages.
//
// All pure: no I/O and no state.  Nothing here marks an asset installed, current or removed; only
// a later inventory report does that.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogues/cms_catalogues.hpp"
#include "catalogues/reconciliation.hpp"

namespace olv::sync {

using json = nlohmann::json;
// Commands keep their field order on the wire.
using Command = nlohmann::ordered_json;

// ---- states

// The states of a sync job: the eight the player reports, and the Studio's own (`queued` before
// dispatch, `sent` until the first report, `cancelling` after a cancel, `disconnected` when the
// headset went away mid-job).  Text only at the JSON edge: to_string and parse_player_sync_state.
enum class SyncState {
  queued,
  sent,
  idle,
  preparing,
  transferring,
  verifying,
  waiting,
  cancelling,
  disconnected,
  complete,
  failed,
  cancelled,
};

std::string_view to_string(SyncState state);
// One of the eight states the player reports (exact, lower case); nullopt for anything else.
std::optional<SyncState> parse_player_sync_state(std::string_view text);

// complete, failed, cancelled.
bool is_terminal(SyncState state);
// A job out with the headset: sent, preparing, transferring, verifying, waiting, cancelling.
bool is_in_flight(SyncState state);

// ---- readiness constants

inline constexpr int LOW_BATTERY_PCT = 20;       // at or below, not charging: warning
inline constexpr int VERY_LOW_BATTERY_PCT = 10;  // at or below while charging: information
inline constexpr std::uint64_t STORAGE_MARGIN_MIN_BYTES = 1073741824;  // 1 GiB
inline constexpr double STORAGE_MARGIN_FRACTION = 0.05;

// ---- the plan

// One file the headset is to download.
struct PlanAsset {
  std::string clip_id;
  std::string language;  // canonical code
  std::string filename;  // the player's runtime file name
  std::uint64_t size_bytes = 0;
  std::string sha256;  // 64 lower-case hex characters
  std::string url;     // version-bound asset URL for this headset
  std::string action;  // "add" or "update"
  std::string label;   // operator label of the clip, empty when none
  std::optional<std::string> display_name;

  catalogues::AssetKey key() const { return {clip_id, language}; }
  // clip_id, language, filename, size_bytes, sha256, url: what the player receives.
  Command wire_json() const;
  // The wire form plus action, label and display_name: what the pages show.
  json display_json() const;
  bool operator==(const PlanAsset&) const = default;
};

// An installed asset the operator asked to remove and no assigned catalogue requires.
struct PlanRemoval {
  std::string clip_id;
  std::string language;
  std::string label;
  std::optional<std::uint64_t> installed_size_bytes;

  catalogues::AssetKey key() const { return {clip_id, language}; }
  json to_json() const;
  bool operator==(const PlanRemoval&) const = default;
};

// A desired asset that cannot be transferred.
struct SkippedAsset {
  std::string clip_id;
  std::string language;
  std::string label;
  std::string reason;  // "no_fingerprint" or "not_in_library"
  std::string message;

  json to_json() const;
  bool operator==(const SkippedAsset&) const = default;
};

struct SyncPlan {
  std::vector<PlanAsset> assets;  // to_add, then to_update, in reconciliation order
  std::vector<PlanRemoval> remove;
  std::vector<SkippedAsset> skipped;
  std::uint64_t bytes_to_transfer = 0;
  std::uint64_t bytes_to_free = 0;  // known installed sizes of the removals

  bool empty() const { return assets.empty() && remove.empty(); }
  // Assets in their display form, with remove, skipped and the byte figures.
  json to_json() const;
  bool operator==(const SyncPlan&) const = default;
};

// The asset URL for (clip id, language, sha256) as this headset reaches the Studio.
using AssetUrlFor = std::function<std::string(
    const std::string& clip_id, const std::string& language, const std::string& sha256)>;

SyncPlan build_headset_plan(const catalogues::Reconciliation& reconciliation,
                            const AssetUrlFor& url_for);

// ---- commands to the player

// {"command": "sync_start", "sync_id", "assets" (wire forms, plan order), "remove" (clip_id and
// language only)}.
Command sync_start_command(const std::string& sync_id, const SyncPlan& plan);
// {"command": "sync_cancel", "sync_id"}: always the id of the job being cancelled.
Command sync_cancel_command(const std::string& sync_id);

// ---- readiness

struct ReadinessEntry {
  std::string code;
  std::string message;

  json to_json() const { return {{"code", code}, {"message", message}}; }
  bool operator==(const ReadinessEntry&) const = default;
};

struct Readiness {
  bool ready = false;  // no blockers and something to do
  bool nothing_to_do = false;
  std::vector<ReadinessEntry> blockers;  // prevent sending sync_start
  std::vector<ReadinessEntry> warnings;  // the operator must acknowledge them
  std::vector<ReadinessEntry> info;      // display only
  std::optional<std::int64_t> battery;   // whole-number percentage
  std::optional<bool> charging;

  json to_json() const;
};

// `battery` is the live value as reported (any type); `charging` the parsed flag;
// `active_job_state` the state of the headset's queued or in-flight job, if any.
Readiness assess_readiness(const catalogues::Reconciliation& reconciliation, const SyncPlan& plan,
                           bool connected, const json& battery, std::optional<bool> charging,
                           const std::optional<SyncState>& active_job_state);

// ---- reports from the player

struct SyncReportAsset {
  std::string clip_id;   // exactly as sent
  std::string language;  // canonical code
  std::optional<std::string> filename;

  catalogues::AssetKey key() const { return {clip_id, language}; }
  bool operator==(const SyncReportAsset&) const = default;
};

// A validated sync report: exactly these eleven fields.
struct SyncReport {
  SyncState state = SyncState::idle;  // one the player reports
  std::optional<std::string> sync_id;
  std::optional<SyncReportAsset> current_asset;
  std::optional<std::uint64_t> bytes_received;
  std::optional<std::uint64_t> bytes_total;
  std::optional<std::uint64_t> rate_bps;
  std::optional<std::uint64_t> completed_assets;
  std::optional<std::uint64_t> total_assets;
  std::optional<std::string> error;
  std::optional<std::uint64_t> retries;
  std::optional<std::uint64_t> errors;

  json to_json() const;
  bool operator==(const SyncReport&) const = default;
};

// Validates the `sync` object of a status message; content::MalformedDataError naming the
// first problem otherwise.  A malformed report is rejected whole.
SyncReport parse_sync_report(const json& payload);

// 1234567 -> "1,234,567".
std::string group_thousands(std::uint64_t value);

}  // namespace olv::sync
