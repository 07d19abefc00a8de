/*
 * Registers two routes around the headsets' network profile. The POST route checks the body
 * against NETWORK_PROFILE_MODEL and fills a NetworkProfile, using defaults for fields that are
 * absent or null. It writes the profile inside core::saving, holding the document lock for
 * profile_path. The GET route loads the stored profile, which may be empty, and pairs it with a
 * guess at this machine's local address to build the headsets' answer. A failure to protect or
 * read the stored password becomes a 500 that carries the message.
 */
#include "headsets/network_routes.hpp"

#include "content/common.hpp"
#include "core/save_error.hpp"
#include "headsets/network_advertisement.hpp"
#include "headsets/network_profile.hpp"
#include "platform/net_adapters.hpp"
#include "platform/protected_text.hpp"

namespace olv::headsets {

namespace {

using ojson = nlohmann::ordered_json;
using http::Request;
using http::Response;

const http::Model NETWORK_PROFILE_MODEL = {
    {"target_ssid", http::FieldType::String, false, false, ""},
    {"target_password", http::FieldType::String, false, false, ""},
    {"friendly_name", http::FieldType::String, false, false, ""},
    {"use_network_lock", http::FieldType::Boolean, false, false, false},
};

const core::Logger network_log("olvanta.network");

// An optional field sent as null takes its default, as when it is left out.
template <class T>
T field_or(const http::json& body, const char* key, T fallback) {
  // Absent and null are handled alike: {"friendly_name": null} and a body with no friendly_name
  // both give the fallback "".
  auto it = body.find(key);
  return it == body.end() || it->is_null() ? fallback : it->get<T>();
}

}  // namespace

void register_network_routes(http::Router& r, const std::filesystem::path& profile_path,
                             content::DocumentLocks& locks) {
  // profile_path is captured by value because the handler runs after this call returns; locks is
  // captured by reference, so it must outlive the router.
  r.post("/config/network", [&locks, profile_path](Request& req) {
    http::json body = http::validate_model(req, NETWORK_PROFILE_MODEL);
    NetworkProfile profile{field_or<std::string>(body, "target_ssid", ""),
                           field_or<std::string>(body, "target_password", ""),
                           field_or<std::string>(body, "friendly_name", ""),
                           field_or<bool>(body, "use_network_lock", false)};
    try {
      // The write runs inside both core::saving and content::with_document, so it holds the lock
      // for profile_path while it writes.
      core::saving("the network profile", [&] {
        content::with_document(locks, profile_path,
                               [&] { save_network_profile(profile_path, profile); });
      });
    } catch (const platform::ProtectedTextError& e) {
      // Only ProtectedTextError is turned into a 500 with its text here; any other exception
      // thrown by the save passes on unchanged.
      throw http::HttpError(500,
                            std::string("The Wi-Fi password could not be protected: ") + e.what());
    }
    // The password is never logged.
    network_log.info("Network profile saved: ssid='" + profile.target_ssid + "' name='" +
                     profile.friendly_name +
                     "' use_network_lock=" + (profile.use_network_lock ? "True" : "False"));
    // This is reached, and the log line written, only after the save returned without throwing.
    return Response::json({{"ok", true}});
  });

  r.get("/api/headset/config", [profile_path](Request&) {
    const std::string server_ip = platform::best_guess_local_address();
    std::optional<NetworkProfile> profile;
    try {
      profile = load_network_profile(profile_path);
    } catch (const content::CmsSchemaError& e) {
      throw http::HttpError(500, e.what());
    } catch (const platform::ProtectedTextError& e) {
      throw http::HttpError(
          500, std::string("The stored Wi-Fi password could not be read: ") + e.what());
    }
    // dump(-1) gives compact output without ASCII escaping, and error_handler_t::replace puts a
    // replacement character in place of invalid UTF-8 instead of throwing.
    return Response::text(headset_config_answer(profile, server_ip)
                              .dump(-1, ' ', false, ojson::error_handler_t::replace),
                          "application/json");
  });
}

}  // namespace olv::headsets
