/*
 * Turns the JSON reports that a headset sends into typed structs, and renders those structs back
 * to JSON. parse_inventory_report checks the outer object, then passes each asset to parse_asset
 * and keys the result by its clip id and language. parse_storage_report reads two optional byte
 * counts and checks that they agree with each other. Each parser stops at the first problem by
 * throwing MalformedDataError with a message that names the field. The to_json methods write every
 * field, using null for unknown values.
 */
#include "headsets/reports.hpp"

#include "content/language_catalog.hpp"
#include "text/ascii.hpp"
#include "text/fold.hpp"
#include "text/json_input.hpp"

namespace olv::headsets {

using content::MalformedDataError;

namespace {

// An empty optional becomes JSON null, so to_json always writes every key.
json opt_json(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}
json opt_json(const std::optional<std::uint64_t>& v) {
  return v ? json(*v) : json(nullptr);
}

// Only lower-case digits are accepted, so parse_asset lower-cases a digest before checking it.
bool is_hex_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A non-negative whole number (3 or 3.0) or null; booleans and fractions are malformed.
std::optional<std::uint64_t> optional_count(const json& object, const char* field,
                                            const std::string& context) {
  auto it = object.find(field);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (const auto count = text::whole_count(*it)) return count;
  // Absent and null both give nullopt; any other value that whole_count rejects throws, for
  // example "inventory asset #2 'size_bytes' must be a non-negative integer or null".
  throw MalformedDataError(context + " must be a non-negative integer or null");
}

bool non_blank_string(const json& value) {
  return value.is_string() && !content::is_blank(value.get_ref<const std::string&>());
}

InventoryAsset parse_asset(const json& item, std::size_t index) {
  // index is zero-based: the first list entry is reported as "inventory asset #0".
  const std::string where = "inventory asset #" + std::to_string(index);
  if (!item.is_object()) throw MalformedDataError(where + " must be an object");
  InventoryAsset asset;
  auto clip_id = item.find("clip_id");
  if (clip_id == item.end() || !non_blank_string(*clip_id))
    throw MalformedDataError(where + " 'clip_id' must be a non-empty string");
  // The clip id is trimmed only after the blank check, so "  " is refused, not stored as empty.
  asset.clip_id = text::trim_space(clip_id->get_ref<const std::string&>());
  auto language = item.find("language");
  // A missing language key is passed to normalize_language_code as a JSON null.
  asset.language = content::normalize_language_code(language == item.end() ? json() : *language);
  if (auto f = item.find("filename"); f != item.end() && !f->is_null()) {
    if (!f->is_string()) throw MalformedDataError(where + " 'filename' must be a string or null");
    asset.filename = f->get<std::string>();
  }
  // An absent state keeps the default "installed"; a present one must not be blank, and "
  // Verified " is stored as "verified".
  if (auto s = item.find("state"); s != item.end()) {
    if (!non_blank_string(*s))
      throw MalformedDataError(where + " 'state' must be a non-empty string");
    asset.state = text::ascii_lower(text::trim_space(s->get_ref<const std::string&>()));
  }
  asset.size_bytes = optional_count(item, "size_bytes", where + " 'size_bytes'");
  if (auto h = item.find("sha256"); h != item.end() && !h->is_null()) {
    if (!h->is_string()) throw MalformedDataError(where + " 'sha256' must be a string or null");
    // The digest is trimmed and lower-cased before checking, so upper-case hex is accepted.
    std::string digest = text::ascii_lower(text::trim_space(h->get_ref<const std::string&>()));
    if (!is_hex_sha256(digest))
      throw MalformedDataError(where + " 'sha256' must be 64 hex characters");
    asset.sha256 = std::move(digest);
  }
  return asset;
}

}  // namespace

json InventoryAsset::to_json() const {
  return {{"clip_id", clip_id},
          {"language", language},
          {"filename", opt_json(filename)},
          {"size_bytes", opt_json(size_bytes)},
          {"sha256", opt_json(sha256)},
          {"state", state}};
}

json InventoryReport::to_json() const {
  json out_assets = json::object();
  // std::map iteration puts the assets in key order in the output.
  for (const auto& [key, asset] : assets) out_assets[key] = asset.to_json();
  return {
      {"reported_at", reported_at}, {"updated_at", opt_json(updated_at)}, {"assets", out_assets}};
}

json StorageReport::to_json() const {
  return {{"reported_at", reported_at},
          {"total_bytes", opt_json(total_bytes)},
          {"free_bytes", opt_json(free_bytes)}};
}

bool is_installed_state(std::string_view state) {
  // This is an exact comparison; parse_asset has already lower-cased and trimmed states.
  return state == "installed" || state == "verified";
}

InventoryReport parse_inventory_report(const json& payload, double reported_at) {
  if (!payload.is_object()) throw MalformedDataError("inventory report must be an object");
  auto assets = payload.find("assets");
  if (assets == payload.end() || !assets->is_array())
    throw MalformedDataError("inventory report 'assets' must be a list");
  InventoryReport report;
  // The time stamp comes from the caller, not from the payload.
  report.reported_at = reported_at;
  if (auto u = payload.find("updated_at"); u != payload.end() && !u->is_null()) {
    if (!u->is_string())
      throw MalformedDataError("inventory report 'updated_at' must be a string or null");
    report.updated_at = u->get<std::string>();
  }
  for (std::size_t i = 0; i < assets->size(); ++i) {
    // One bad asset aborts the whole report; no partial list is returned.
    InventoryAsset asset = parse_asset((*assets)[i], i);
    // Two entries for one asset collapse to one: the later wins.
    std::string key = content::asset_key_text(asset.clip_id, asset.language);
    report.assets.insert_or_assign(std::move(key), std::move(asset));
  }
  return report;
}

StorageReport parse_storage_report(const json& payload, double reported_at) {
  if (!payload.is_object()) throw MalformedDataError("storage report must be an object");
  StorageReport report;
  report.reported_at = reported_at;
  report.total_bytes = optional_count(payload, "total_bytes", "storage 'total_bytes'");
  report.free_bytes = optional_count(payload, "free_bytes", "storage 'free_bytes'");
  // This check runs only when both counts are known; if either is null, nothing is compared.
  if (report.total_bytes && report.free_bytes && *report.free_bytes > *report.total_bytes)
    throw MalformedDataError("storage 'free_bytes' cannot exceed 'total_bytes'");
  return report;
}

std::optional<bool> parse_charging(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  // Only the integers 0 and 1 count, so 2 gives nullopt; a float such as 1.0 is not an integer
  // here and also ends as nullopt.
  if (value.is_number_integer()) {
    if (value == 0) return false;
    if (value == 1) return true;
    return std::nullopt;
  }
  if (value.is_string()) {
    // For example, " Yes " becomes "yes", which gives true.
    const std::string word =
        text::ascii_lower(text::trim_space(value.get_ref<const std::string&>()));
    if (word == "true" || word == "1" || word == "yes" || word == "charging") return true;
    if (word == "false" || word == "0" || word == "no" || word == "discharging") return false;
  }
  return std::nullopt;
}

}  // namespace olv::headsets
