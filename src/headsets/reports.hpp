// The reports a headset sends inside its status messages (inventory, storage, charging),
// validated into the form the live headset status keeps.  Pure functions: no file, network or
// media access.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "content/common.hpp"

namespace olv::headsets {

using json = nlohmann::json;

// One entry of a headset's inventory.  Only the states "installed" and "verified" count as
// playable media; any other state is kept so the operator can see it.
struct InventoryAsset {
  std::string clip_id;   // trimmed
  std::string language;  // canonical code
  std::optional<std::string> filename;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> sha256;  // 64 lower-case hex characters
  std::string state = "installed";    // trimmed, lower-cased

  json to_json() const;
  bool operator==(const InventoryAsset&) const = default;
};

// What a headset reported it holds.
struct InventoryReport {
  double reported_at = 0;                        // the Studio's clock at receipt, epoch seconds
  std::optional<std::string> updated_at;         // the player's own stamp, never parsed
  std::map<std::string, InventoryAsset> assets;  // asset key text ("<clip id>/<code>") -> entry

  json to_json() const;
  bool operator==(const InventoryReport&) const = default;
};

// Total and free bytes of a headset's storage; a figure the player cannot tell stays unknown.
struct StorageReport {
  double reported_at = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> free_bytes;

  json to_json() const;
  bool operator==(const StorageReport&) const = default;
};

// True for the states that count as installed, playable media.
bool is_installed_state(std::string_view state);

// Validate a report or fail with content::MalformedDataError naming the first problem; a
// partial or guessed report is never produced.
InventoryReport parse_inventory_report(const json& payload, double reported_at);
StorageReport parse_storage_report(const json& payload, double reported_at);

// The `charging` value of a status message: booleans, the integers 0 and 1, and the texts
// "true", "1", "yes", "charging" / "false", "0", "no", "discharging" (trimmed, any case);
// anything else is unknown (nullopt).
std::optional<bool> parse_charging(const json& value);

}  // namespace olv::headsets
