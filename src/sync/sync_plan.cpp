/*
 * Turns one headset's reconciliation into a sync plan, judges whether that plan may be sent,
 * builds the sync_start and sync_cancel commands, and validates the player's sync reports.
 * build_headset_plan fills the plan through add_plan_rows, which sends rows without a fingerprint
 * to skipped. assess_readiness then reads the same reconciliation and plan and sorts its findings
 * into blockers, warnings and info. STATE_NAMES is the one table behind state text in both
 * directions. parse_sync_report uses that table and report_count to reject a malformed report
 * before it keeps any field.
 */
#include "sync/sync_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "text/ascii.hpp"
#include "text/fold.hpp"
#include "text/json_input.hpp"

namespace olv::sync {

using catalogues::DesiredRow;
using catalogues::Reconciliation;
using content::MalformedDataError;

namespace {

// Maps an empty optional to JSON null, so absent fields still appear as keys instead of being left
// out.
template <class T>
json opt_json(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

const char* const NO_FINGERPRINT_MESSAGE =
    "no SHA-256/size recorded - analyze or relink this Headset Media in the Media Library";
const char* const NOT_IN_LIBRARY_MESSAGE =
    "referenced by a catalogue but missing from the Media Library";

// Appends one PlanAsset per row, in row order, each tagged with the given action. A row lacking
// either the SHA-256 or the size goes to skipped as no_fingerprint and never reaches url_for. A
// recorded size of 0 still counts as present.
void add_plan_rows(SyncPlan& plan, const std::vector<DesiredRow>& rows, const char* action,
                   const AssetUrlFor& url_for) {
  for (const auto& row : rows) {
    if (!row.sha256 || !row.size_bytes) {
      plan.skipped.push_back(
          {row.clip_id, row.language, row.label, "no_fingerprint", NO_FINGERPRINT_MESSAGE});
      continue;
    }
    PlanAsset asset;
    asset.clip_id = row.clip_id;
    asset.language = row.language;
    // With no runtime file name recorded, the language code is used as the file name, so a 'fr'
    // row with an empty runtime_filename is sent as 'fr'.
    asset.filename = row.runtime_filename.empty() ? row.language : row.runtime_filename;
    asset.size_bytes = *row.size_bytes;
    asset.sha256 = *row.sha256;
    asset.url = url_for(row.clip_id, row.language, *row.sha256);
    asset.action = action;
    asset.label = row.label;
    asset.display_name = row.display_name;
    plan.assets.push_back(std::move(asset));
  }
}

// A non-negative whole number (3 or 3.0) or null; booleans and fractions are malformed.
std::optional<std::uint64_t> report_count(const json& payload, const char* field) {
  // A missing key and an explicit null both mean unreported. Any other value that whole_count
  // rejects throws, and the message names the field.
  auto it = payload.find(field);
  if (it == payload.end() || it->is_null()) return std::nullopt;
  if (const auto count = text::whole_count(*it)) return count;
  throw MalformedDataError(std::string("sync '") + field +
                           "' must be a non-negative integer or null");
}

// The battery as a whole-number percentage, rounded toward zero; unknown unless a number.
std::optional<std::int64_t> battery_percent(const json& battery) {
  // JSON booleans and strings are not numbers here, so they fall through to unknown. An unsigned
  // value above the int64 maximum is capped at that maximum instead of wrapping to a negative
  // number.
  if (battery.is_number_integer()) {
    if (battery.is_number_unsigned()) {
      auto value = battery.get<std::uint64_t>();
      return static_cast<std::int64_t>(
          std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
    }
    return battery.get<std::int64_t>();
  }
  if (battery.is_number_float()) {
    const double value = battery.get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    // Truncation drops the fraction toward zero: 87.9 gives 87 and -0.5 gives 0. The clamp keeps
    // the cast inside the int64 range. NaN and infinities were already turned away above.
    const double clamped = std::clamp(std::trunc(value), -9.0e18, 9.0e18);
    return static_cast<std::int64_t>(clamped);
  }
  return std::nullopt;
}

}  // namespace

namespace {

struct StateName {
  SyncState state;
  std::string_view name;
  bool reported;  // the player sends it
};

// The array length must match the enum: a state left out would print as unknown and could never be
// parsed. Studio-only states are listed with reported false, so a player report that claims one is
// rejected.
constexpr std::array<StateName, 12> STATE_NAMES = {{
    {SyncState::queued, "queued", false},
    {SyncState::sent, "sent", false},
    {SyncState::idle, "idle", true},
    {SyncState::preparing, "preparing", true},
    {SyncState::transferring, "transferring", true},
    {SyncState::verifying, "verifying", true},
    {SyncState::waiting, "waiting", true},
    {SyncState::cancelling, "cancelling", false},
    {SyncState::disconnected, "disconnected", false},
    {SyncState::complete, "complete", true},
    {SyncState::failed, "failed", true},
    {SyncState::cancelled, "cancelled", true},
}};

}  // namespace

// Linear search over the table; a value with no entry yields "unknown" instead of failing.
std::string_view to_string(SyncState state) {
  for (const auto& n : STATE_NAMES)
    if (n.state == state) return n.name;
  return "unknown";
}

// Only rows with reported set are candidates, so "queued" or "sent" from a player give nullopt
// even though to_string produces them.
std::optional<SyncState> parse_player_sync_state(std::string_view text) {
  for (const auto& n : STATE_NAMES)
    if (n.reported && n.name == text) return n.state;
  return std::nullopt;
}

bool is_terminal(SyncState state) {
  return state == SyncState::complete || state == SyncState::failed ||
         state == SyncState::cancelled;
}

// queued is not in flight, and neither are idle, disconnected or the terminal states.
// assess_readiness adds queued back by hand when it decides whether a job is active.
bool is_in_flight(SyncState state) {
  switch (state) {
    case SyncState::sent:
    case SyncState::preparing:
    case SyncState::transferring:
    case SyncState::verifying:
    case SyncState::waiting:
    case SyncState::cancelling:
      return true;
    default:
      return false;
  }
}

// Inserts a comma before each digit whose distance from the end is a multiple of three. For 12345
// (five digits), index 2 is three from the end, which gives "12,345". Three digits or fewer get no
// comma.
std::string group_thousands(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  // size / 3 is an upper bound on the number of commas, for example 2 for seven digits.
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// ---- the plan

Command PlanAsset::wire_json() const {
  // Command is an ordered JSON type, so the keys reach the player in exactly this order.
  return Command{{"clip_id", clip_id},       {"language", language}, {"filename", filename},
                 {"size_bytes", size_bytes}, {"sha256", sha256},     {"url", url}};
}

json PlanAsset::display_json() const {
  return {
      {"clip_id", clip_id},       {"language", language}, {"filename", filename},
      {"size_bytes", size_bytes}, {"sha256", sha256},     {"url", url},
      {"action", action},         {"label", label},       {"display_name", opt_json(display_name)}};
}

json PlanRemoval::to_json() const {
  return {{"clip_id", clip_id},
          {"language", language},
          {"label", label},
          {"installed_size_bytes", opt_json(installed_size_bytes)}};
}

json SkippedAsset::to_json() const {
  return {{"clip_id", clip_id},
          {"language", language},
          {"label", label},
          {"reason", reason},
          {"message", message}};
}

// Each list is converted in its stored order. The byte totals are copied as build_headset_plan
// computed them and are not recounted here.
json SyncPlan::to_json() const {
  json out_assets = json::array();
  for (const auto& asset : assets) out_assets.push_back(asset.display_json());
  json out_remove = json::array();
  for (const auto& removal : remove) out_remove.push_back(removal.to_json());
  json out_skipped = json::array();
  for (const auto& skip : skipped) out_skipped.push_back(skip.to_json());
  return {{"assets", std::move(out_assets)},
          {"remove", std::move(out_remove)},
          {"skipped", std::move(out_skipped)},
          {"bytes_to_transfer", bytes_to_transfer},
          {"bytes_to_free", bytes_to_free}};
}

// Fills the plan in a fixed order: adds, then updates, then unavailable rows as skipped, then
// removals. The byte totals are summed only after all assets are in. A removal with an unknown
// installed size counts as 0, so removals of 300 bytes and of unknown size give a bytes_to_free of
// 300.
SyncPlan build_headset_plan(const Reconciliation& reconciliation, const AssetUrlFor& url_for) {
  SyncPlan plan;
  add_plan_rows(plan, reconciliation.to_add, "add", url_for);
  add_plan_rows(plan, reconciliation.to_update, "update", url_for);
  // Unavailable rows land in skipped after any no_fingerprint rows from the two add_plan_rows
  // calls.
  for (const auto& row : reconciliation.unavailable)
    plan.skipped.push_back(
        {row.clip_id, row.language, row.label, "not_in_library", NOT_IN_LIBRARY_MESSAGE});
  for (const auto& row : reconciliation.pending_removal)
    plan.remove.push_back({row.clip_id, row.language, row.label, row.installed_size_bytes});
  for (const auto& asset : plan.assets) plan.bytes_to_transfer += asset.size_bytes;
  for (const auto& removal : plan.remove)
    plan.bytes_to_free += removal.installed_size_bytes.value_or(0);
  return plan;
}

// ---- commands

Command sync_start_command(const std::string& sync_id, const SyncPlan& plan) {
  Command assets = Command::array();
  for (const auto& asset : plan.assets) assets.push_back(asset.wire_json());
  Command remove = Command::array();
  // Removals go out as clip_id and language only; the label and the installed size stay in the
  // plan.
  for (const auto& removal : plan.remove)
    remove.push_back(Command{{"clip_id", removal.clip_id}, {"language", removal.language}});
  return Command{{"command", "sync_start"},
                 {"sync_id", sync_id},
                 {"assets", std::move(assets)},
                 {"remove", std::move(remove)}};
}

Command sync_cancel_command(const std::string& sync_id) {
  return Command{{"command", "sync_cancel"}, {"sync_id", sync_id}};
}

// ---- readiness

json Readiness::to_json() const {
  // Shared converter for the three entry lists; each list keeps the order in which the checks
  // appended to it.
  auto entries = [](const std::vector<ReadinessEntry>& list) {
    json out = json::array();
    for (const auto& entry : list) out.push_back(entry.to_json());
    return out;
  };
  return {{"ready", ready},
          {"nothing_to_do", nothing_to_do},
          {"blockers", entries(blockers)},
          {"warnings", entries(warnings)},
          {"info", entries(info)},
          {"battery", opt_json(battery)},
          {"charging", opt_json(charging)}};
}

// Checks run in a fixed order: connection, inventory and active job, then storage, battery,
// charging and skipped assets. Only blockers and an empty plan keep ready false; warnings and info
// never do.
Readiness assess_readiness(const Reconciliation& reconciliation, const SyncPlan& plan,
                           bool connected, const json& battery, std::optional<bool> charging,
                           const std::optional<SyncState>& active_job_state) {
  Readiness r;
  r.charging = charging;
  if (!connected) r.blockers.push_back({"not_connected", "Headset is not connected"});
  if (!reconciliation.inventory_known)
    r.blockers.push_back({"inventory_unknown",
                          "Inventory not reported - press Refresh and wait for the Player's "
                          "inventory report before syncing"});
  // An active job blocks while it is queued or in flight. A terminal, idle or disconnected job
  // does not block.
  if (active_job_state &&
      (*active_job_state == SyncState::queued || is_in_flight(*active_job_state)))
    r.blockers.push_back({"sync_in_progress", "A sync is already running on this headset"});

  r.nothing_to_do = plan.empty();

  // Storage is checked only when something is to be downloaded, so a plan that only removes assets
  // never gets a storage blocker or warning.
  if (!plan.assets.empty()) {
    const auto& storage = reconciliation.storage;
    // The required figure comes from the reconciliation's storage, not from
    // plan.bytes_to_transfer.
    const std::uint64_t required = storage.required_free_bytes;
    if (!storage.free_bytes) {
      r.warnings.push_back(
          {"storage_unknown", "Free storage not reported - cannot preflight space"});
    } else if (*storage.free_bytes < required) {
      r.blockers.push_back(
          {"insufficient_storage", "Insufficient storage: needs " + group_thousands(required) +
                                       " bytes free, " + group_thousands(*storage.free_bytes) +
                                       " available"});
    } else {
      // Cannot go below zero, because this branch runs only when free_bytes is at least the
      // required amount.
      const std::uint64_t free_after = *storage.free_bytes - required;
      // The margin is the larger of 1 GiB and 5% of total storage, truncated. With a total of
      // 64,000,000,000 bytes the share is 3,200,000,000. Free space of 10,000,000,000 less
      // 8,000,000,000 required leaves 2,000,000,000, which warns. With the total unknown the share
      // is 0 and the margin is 1 GiB.
      const auto share = static_cast<std::uint64_t>(std::trunc(
          static_cast<double>(storage.total_bytes.value_or(0)) * STORAGE_MARGIN_FRACTION));
      const std::uint64_t margin = std::max(STORAGE_MARGIN_MIN_BYTES, share);
      if (free_after < margin)
        r.warnings.push_back({"low_storage_margin", "Low free-space margin after sync (about " +
                                                        group_thousands(free_after) +
                                                        " bytes left)"});
    }
  }

  // The percentage is stored even when there is nothing to do, but the battery findings below
  // apply only to a plan with work.
  r.battery = battery_percent(battery);
  if (!r.nothing_to_do) {
    if (!r.battery) {
      r.info.push_back({"battery_unknown", "Battery level not reported"});
    } else if (charging == true) {
      if (*r.battery <= VERY_LOW_BATTERY_PCT)
        r.info.push_back({"very_low_battery_charging",
                          "Battery " + std::to_string(*r.battery) + "% but charging"});
    } else if (*r.battery <= LOW_BATTERY_PCT) {
      r.warnings.push_back({"low_battery", "Battery " + std::to_string(*r.battery) +
                                               "% and not charging - plug the headset in "
                                               "before a long transfer"});
    }
  }
  // Added whatever the plan, and after any very_low_battery_charging entry.
  if (charging == true) r.info.push_back({"charging", "Charging"});

  // Each skipped asset becomes a warning whose code is "skipped_" plus its reason, such as
  // skipped_not_in_library. The label falls back to the clip id when it is empty.
  for (const auto& skip : plan.skipped) {
    const std::string& label = skip.label.empty() ? skip.clip_id : skip.label;
    r.warnings.push_back(
        {"skipped_" + skip.reason, label + " \u2013 " + skip.language + ": " + skip.message});
  }

  r.ready = r.blockers.empty() && !r.nothing_to_do;
  return r;
}

// ---- reports

json SyncReport::to_json() const {
  // current_asset stays JSON null when absent, and a missing filename inside it is null as well,
  // so the output always carries every key.
  json asset = nullptr;
  if (current_asset)
    asset = {{"clip_id", current_asset->clip_id},
             {"language", current_asset->language},
             {"filename", opt_json(current_asset->filename)}};
  return {{"state", to_string(state)},
          {"sync_id", opt_json(sync_id)},
          {"current_asset", std::move(asset)},
          {"bytes_received", opt_json(bytes_received)},
          {"bytes_total", opt_json(bytes_total)},
          {"rate_bps", opt_json(rate_bps)},
          {"completed_assets", opt_json(completed_assets)},
          {"total_assets", opt_json(total_assets)},
          {"error", opt_json(error)},
          {"retries", opt_json(retries)},
          {"errors", opt_json(errors)}};
}

// Fields are checked in a fixed order: state, sync_id, current_asset, error, then the counts. The
// first failure throws, so the message names the earliest bad field.
SyncReport parse_sync_report(const json& payload) {
  if (!payload.is_object()) throw MalformedDataError("sync report must be an object");
  SyncReport report;

  std::optional<SyncState> state;
  // The state text is trimmed and lower-cased before matching, so " Transferring " is accepted. A
  // state that is not a string, or a Studio-only state such as queued, ends in the throw below.
  if (auto it = payload.find("state"); it != payload.end() && it->is_string())
    state = parse_player_sync_state(
        text::ascii_lower(text::trim_space(it->get_ref<const std::string&>())));
  if (!state)
    throw MalformedDataError(
        "sync 'state' must be one of idle, preparing, transferring, verifying, waiting, "
        "complete, failed, cancelled");
  report.state = *state;

  // Absent and null both leave sync_id empty; any other type that is not a string is an error.
  if (auto it = payload.find("sync_id"); it != payload.end() && !it->is_null()) {
    if (!it->is_string()) throw MalformedDataError("sync 'sync_id' must be a string or null");
    report.sync_id = it->get<std::string>();
  }

  if (auto it = payload.find("current_asset"); it != payload.end() && !it->is_null()) {
    // clip_id is looked up only on an object. The combined test then rejects a non-object and a
    // missing, non-string or blank clip_id, all with one message.
    auto clip_id = it->is_object() ? it->find("clip_id") : it->end();
    if (!it->is_object() || clip_id == it->end() || !clip_id->is_string() ||
        content::is_blank(clip_id->get_ref<const std::string&>()))
      throw MalformedDataError("sync 'current_asset' must be an object with clip_id/language");
    SyncReportAsset asset;
    asset.clip_id = clip_id->get<std::string>();
    auto language = it->find("language");
    // A missing language is passed on as JSON null, and normalize_language_code decides what that
    // becomes.
    asset.language =
        catalogues::normalize_language_code(language == it->end() ? json() : *language);
    // A filename that is not a string is dropped silently instead of being rejected.
    if (auto filename = it->find("filename"); filename != it->end() && filename->is_string())
      asset.filename = filename->get<std::string>();
    report.current_asset = std::move(asset);
  }

  // Any non-null error is kept: a string as it is, any other value as its JSON text, so {"code":5}
  // becomes the string {"code":5}.
  if (auto it = payload.find("error"); it != payload.end() && !it->is_null())
    report.error = it->is_string() ? it->get<std::string>() : it->dump();

  // Each count throws on its own, so when two counts are bad the message names bytes_received
  // before bytes_total.
  report.bytes_received = report_count(payload, "bytes_received");
  report.bytes_total = report_count(payload, "bytes_total");
  report.rate_bps = report_count(payload, "rate_bps");
  report.completed_assets = report_count(payload, "completed_assets");
  report.total_assets = report_count(payload, "total_assets");
  report.retries = report_count(payload, "retries");
  report.errors = report_count(payload, "errors");
  return report;
}

}  // namespace olv::sync
