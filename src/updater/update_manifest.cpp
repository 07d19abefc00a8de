/*
 * Validates the vendor's update manifest JSON into an UpdateManifest and decides which addresses
 * the updater may fetch. parse_manifest checks the fields in a fixed order and throws
 * ManifestInvalid at the first failure. It relies on parse_version for the form of each version
 * and on is_allowed_fetch_url for the download address. is_localhost_url reads the host through
 * libcurl's URL parser rather than by matching strings. local_development_allowance and
 * is_allowed_fetch_url build on it so that plain http is allowed only for an overridden address
 * that names a local host.
 */
#include "updater/update_manifest.hpp"

#include <curl/curl.h>

#include <memory>

#include "text/ascii.hpp"
#include "updater/update_version.hpp"

namespace olv::updater {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text::iequals(text.substr(0, prefix.size()), prefix);
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Uses the version parser as a validator: only VersionError counts as a malformed version, and any
// other exception still propagates.
bool strict_version(const std::string& text) {
  try {
    parse_version(text);
    return true;
  } catch (const VersionError&) {
    return false;
  }
}

// A key that holds JSON null counts as absent, so optional fields may be sent as null.
bool present(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && !it->is_null();
}

}  // namespace

bool is_localhost_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return false;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return false;
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr)
    return false;
  std::string name = text::ascii_lower(host);
  curl_free(host);
  // libcurl returns an IPv6 host in brackets, as in "[::1]"; removing them lets it match "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  return name == "127.0.0.1" || name == "localhost" || name == "::1";
}

// Both conditions are required: the default address never grants the allowance, even if it names a
// local host, and an override to a remote host never does.
bool local_development_allowance(std::string_view manifest_url, std::string_view default_url) {
  return manifest_url != default_url && is_localhost_url(manifest_url);
}

bool is_allowed_fetch_url(std::string_view url, bool allow_insecure_local) {
  if (starts_with_nocase(url, "https://")) return true;
  return allow_insecure_local && starts_with_nocase(url, "http://") && is_localhost_url(url);
}

UpdateManifest parse_manifest(const nlohmann::json& raw, bool allow_insecure_download_url) {
  if (!raw.is_object()) throw ManifestInvalid("manifest is not a JSON object");

  // A boolean is not a schema version, even where a language would count true as 1.
  auto schema = raw.find("schema_version");
  // The comparison with SUPPORTED_SCHEMA_VERSION is numeric, so the is_number test is what turns a
  // boolean away.
  if (schema == raw.end() || !schema->is_number() || *schema != SUPPORTED_SCHEMA_VERSION)
    throw ManifestInvalid("unsupported or missing schema_version");

  auto channel = raw.find("channel");
  if (channel == raw.end() || !channel->is_string() ||
      channel->get<std::string>() != UPDATE_CHANNEL)
    throw ManifestInvalid("unsupported or missing channel");

  UpdateManifest m;
  auto latest = raw.find("latest_version");
  if (latest == raw.end() || !latest->is_string())
    throw ManifestInvalid("latest_version missing or not a string");
  m.latest_version = latest->get<std::string>();
  if (!strict_version(m.latest_version))
    throw ManifestInvalid("latest_version does not parse as MAJOR.MINOR.PATCH");

  if (present(raw, "minimum_version")) {
    const auto& minimum = raw["minimum_version"];
    if (!minimum.is_string()) throw ManifestInvalid("minimum_version present but not a string");
    m.minimum_version = minimum.get<std::string>();
    if (!strict_version(*m.minimum_version))
      throw ManifestInvalid("minimum_version does not parse as MAJOR.MINOR.PATCH");
  }

  auto download = raw.find("download_url");
  if (download == raw.end() || !download->is_string())
    throw ManifestInvalid("download_url missing or not a string");
  m.download_url = download->get<std::string>();
  if (!is_allowed_fetch_url(m.download_url, allow_insecure_download_url))
    throw ManifestInvalid("download_url must be https (or an explicit localhost dev override)");

  auto sha = raw.find("sha256");
  if (sha == raw.end() || !sha->is_string() || !is_hex64(sha->get<std::string>()))
    throw ManifestInvalid("sha256 missing or not exactly 64 hex characters");
  m.sha256 = text::ascii_lower(sha->get<std::string>());

  if (present(raw, "release_notes_url")) {
    const auto& notes = raw["release_notes_url"];
    if (!notes.is_string() || !notes.get<std::string>().starts_with("https://"))
      throw ManifestInvalid("release_notes_url present but not https");
    m.release_notes_url = notes.get<std::string>();
  }

  // Anything other than a JSON true, whether absent, null or the string "true", leaves mandatory
  // false and does not fail validation.
  auto mandatory = raw.find("mandatory");
  m.mandatory = mandatory != raw.end() && mandatory->is_boolean() && mandatory->get<bool>();
  return m;
}

}  // namespace olv::updater
