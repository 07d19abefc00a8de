/*
 * Saves and loads the venue network profile as an ordered JSON document, and builds the answer
 * that is sent to headsets. Saving protects the password before an atomic write; loading checks
 * the type of each field and opens the password with unprotect_text; the answer carries the
 * password as plain text.
 */
#include "headsets/network_profile.hpp"

#include <fstream>
#include <iterator>

#include "content/common.hpp"
#include "headsets/headset_config_file.hpp"
#include "platform/protected_text.hpp"

namespace olv::headsets {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using content::MalformedDataError;

namespace {

std::string text_field(const ojson& doc, const char* key) {
  auto it = doc.find(key);
  // A missing key and a JSON null both give empty text; any other non-string value, such as a
  // number, throws.
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string())
    throw MalformedDataError(std::string("network profile: '") + key + "' must be text");
  return it->get<std::string>();
}

}  // namespace

void save_network_profile(const fs::path& path, const NetworkProfile& profile) {
  ojson doc;
  doc["target_ssid"] = profile.target_ssid;
  // An empty password stays empty rather than being protected, so loading returns it empty as
  // well.
  doc["target_password"] = profile.target_password.empty()
                               ? std::string()
                               : platform::protect_text(profile.target_password);
  doc["friendly_name"] = profile.friendly_name;
  doc["use_network_lock"] = profile.use_network_lock;
  fs::create_directories(path.parent_path());
  content::atomic_write_text(path,
                                doc.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n");
}

std::optional<NetworkProfile> load_network_profile(const fs::path& path) {
  std::error_code ec;
  // An error while checking for the file is treated like its absence rather than thrown.
  if (!fs::exists(path, ec)) return std::nullopt;
  const ojson doc = read_ordered_document(path);
  NetworkProfile profile;
  profile.target_ssid = text_field(doc, "target_ssid");
  profile.target_password = platform::unprotect_text(text_field(doc, "target_password"));
  profile.friendly_name = text_field(doc, "friendly_name");
  // An absent or null use_network_lock keeps the default of false.
  if (auto it = doc.find("use_network_lock"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean())
      throw MalformedDataError("network profile: 'use_network_lock' must be true or false");
    profile.use_network_lock = it->get<bool>();
  }
  return profile;
}

ojson headset_config_answer(const std::optional<NetworkProfile>& profile,
                            const std::string& server_ip) {
  ojson answer;
  answer["configured"] = profile.has_value();
  if (profile) {
    answer["target_ssid"] = profile->target_ssid;
    answer["target_password"] = profile->target_password;
    answer["friendly_name"] = profile->friendly_name;
    answer["use_network_lock"] = profile->use_network_lock;
  } else {
    answer["target_ssid"] = nullptr;
    answer["target_password"] = nullptr;
    answer["friendly_name"] = nullptr;
    answer["use_network_lock"] = false;
  }
  answer["server_ip"] = server_ip;
  return answer;
}

}  // namespace olv::headsets
