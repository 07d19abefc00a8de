// The active cartridge, its named profiles, the scent catalogue and the operator's manual cues:
// plain functions under the scent routes. Refusals are core::Error kinds carrying the answer's
// detail; everything else that goes wrong is an error of the document layer or the bridge.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "content/common.hpp"
#include "scent/bridge.hpp"
#include "scent/udp_scent.hpp"

namespace olv::scent {

// What the scent endpoints work on. References to objects the application owns.
struct ScentContext {
  std::filesystem::path program_config_path;  // <data>/config/program_config.ovc
  std::filesystem::path profiles_dir;         // <data>/config/cartridge_profiles
  std::filesystem::path resource_dir;  // folder of the page files; holds config/scent_catalog.*
  ScentBridge& bridge;
  BridgeState& bridge_state;
  const ScentSettings& settings;
  content::DocumentLocks& locks;
  LogFn log;  // may be empty
};

// ---- active cartridge

// The program configuration as its document object. 500 when it does not load.
nlohmann::json program_config_document(const ScentContext& ctx);

// Replaces scent_cartridge and saves the configuration, serialised against other changes of the
// document. 400 with the document error when the result does not validate (nothing is written);
// 500 when the stored configuration does not load.
void replace_active_cartridge(ScentContext& ctx, const nlohmann::json& scent_cartridge);

// The scent names offered for the channels: config/scent_catalog.json of the resource folder as
// it stands, else config/scent_catalog.csv ("Scent Name" and "Variant" columns), else the names
// in the active cartridge. 500 for a catalogue file that cannot be used.
nlohmann::json load_scent_catalog(const ScentContext& ctx);

// The entries of a catalogue CSV text, in file order; throws std::runtime_error without the two
// columns.
std::vector<std::string> parse_scent_catalog_csv(std::string_view text);

// ---- profiles

// The file name (without extension) for a profile name: only its letters and digits of any
// script, blanks, underscores and hyphens, with blanks trimmed at both ends. Empty when nothing is
// left or the result would be too long for a file name.
std::string profile_file_name(std::string_view name);

// Whether a name taken from a request path can only name a file inside the profiles folder: not
// empty, no slash, backslash, colon or control character, not dots only.
bool is_profile_key(std::string_view name);

std::vector<std::string> list_profiles(const ScentContext& ctx);
// 404 "Profile '{name}' not found"; 500 "Profile '{name}' is corrupted: {error}".
nlohmann::json load_profile(const ScentContext& ctx, const std::string& name);
// Returns the file name used. 400 "Invalid profile name"; 400 with the document error.
std::string save_profile(ScentContext& ctx, const std::string& name,
                         const nlohmann::json& scent_cartridge);
// 404 "Profile '{name}' not found".
void delete_profile(ScentContext& ctx, const std::string& name);

// ---- manual cues

// Each makes sure the bridge runs first; a bridge that cannot be started is a 500 with its
// message and nothing is sent.
void cue_wake(ScentContext& ctx);  // open, wake
void cue_stop(ScentContext& ctx);  // stop
// Releases the scent named `cell` from the first channel that holds it; returns the channel.
// 400 "Unknown scent '{cell}'"; 500 for a channel key that is not two digits. Both are found
// before anything is sent.
std::string cue_scent(ScentContext& ctx, const std::string& cell, int duration_s);

}  // namespace olv::scent
