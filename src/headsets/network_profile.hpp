// The venue's network profile handed to the headsets (config/network_profile.json): the Wi-Fi
// network they should join, its password, the venue's name and the network-lock flag.  The
// password is stored protected with the machine key and opened only to answer a headset.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace olv::headsets {

struct NetworkProfile {
  std::string target_ssid;
  std::string target_password;  // plain, in memory only
  std::string friendly_name;
  bool use_network_lock = false;
  bool operator==(const NetworkProfile&) const = default;
};

// Writes the document whole ({target_ssid, target_password, friendly_name, use_network_lock} in
// that order, indented by 2, non-ASCII as is), atomically, creating the folder; the password is
// stored in protected form (an empty one stays empty).  Throws platform::ProtectedTextError when
// the machine key cannot be used.
void save_network_profile(const std::filesystem::path& path, const NetworkProfile& profile);

// The saved profile, nullopt when there is none; a missing key takes its default.  The password
// comes back plain, whether it was stored protected or (from an older document) as plain text.
// Throws content::MalformedDataError for a document that is not a JSON object or holds a
// value of the wrong type, platform::ProtectedTextError when the password cannot be opened.
std::optional<NetworkProfile> load_network_profile(const std::filesystem::path& path);

// The answer of GET /api/headset/config, fields in order: configured, target_ssid,
// target_password, friendly_name, use_network_lock, server_ip.
nlohmann::ordered_json headset_config_answer(const std::optional<NetworkProfile>& profile,
                                             const std::string& server_ip);

}  // namespace olv::headsets
