// The update manifest the vendor publishes, its validation, and the rules for the addresses the
// updater may fetch from.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace olv::updater {

inline constexpr int SUPPORTED_SCHEMA_VERSION = 1;
inline constexpr std::string_view UPDATE_CHANNEL = "stable";

// A manifest or an address that fails validation.  The message is one of the short reasons
// below; it never repeats manifest content.
class ManifestInvalid : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* MANIFEST_URL_NOT_ALLOWED =
    "manifest url must be https (or an explicit localhost dev override)";

struct UpdateManifest {
  std::string latest_version;
  std::optional<std::string> minimum_version;
  std::string download_url;
  std::string sha256;  // lower case
  std::optional<std::string> release_notes_url;
  bool mandatory = false;
};

// True when the address's host, lower-cased, is 127.0.0.1, localhost or ::1 (any scheme, any
// port); false for an address that does not parse and for every other host.
bool is_localhost_url(std::string_view url);

// The local-development allowance: the configured manifest address was overridden away from the
// build's default and names a local host.  Only then may the manifest and the download use plain
// http, and only to a local host.
bool local_development_allowance(std::string_view manifest_url, std::string_view default_url);

// An address the updater may fetch: https, or plain http to a local host under the allowance.
bool is_allowed_fetch_url(std::string_view url, bool allow_insecure_local);

// The validated manifest; throws ManifestInvalid with the first reason that applies, in this
// order: not an object, schema_version, channel, latest_version (type, then form),
// minimum_version (type, then form), download_url (type, then scheme), sha256,
// release_notes_url.
UpdateManifest parse_manifest(const nlohmann::json& raw, bool allow_insecure_download_url);

}  // namespace olv::updater
