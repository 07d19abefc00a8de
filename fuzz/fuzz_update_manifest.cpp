// The update manifest, the versions it names and the subject of a signing certificate.  The input
// is read as outside JSON and validated with and without the local-development allowance; the
// whole text is also taken as a version and as a certificate subject.  An accepted manifest holds
// only what its rules allow, and every refusal is ManifestInvalid with a fixed reason.
#include <set>

#include "fuzz_support.hpp"
#include "text/ascii.hpp"
#include "text/json_input.hpp"
#include "updater/update_manifest.hpp"
#include "updater/update_signer.hpp"
#include "updater/update_version.hpp"

namespace {

using namespace olv;

const std::set<std::string> REASONS = {
    "manifest is not a JSON object",
    "unsupported or missing schema_version",
    "unsupported or missing channel",
    "latest_version missing or not a string",
    "latest_version does not parse as MAJOR.MINOR.PATCH",
    "minimum_version present but not a string",
    "minimum_version does not parse as MAJOR.MINOR.PATCH",
    "download_url missing or not a string",
    "download_url must be https (or an explicit localhost dev override)",
    "sha256 missing or not exactly 64 hex characters",
    "release_notes_url present but not https",
};

void check_manifest(const nlohmann::json& value, bool allowance) {
  try {
    const auto m = updater::parse_manifest(value, allowance);
    OLV_FUZZ_CHECK(m.sha256.size() == 64 && text::ascii_lower(m.sha256) == m.sha256);
    OLV_FUZZ_CHECK(updater::is_allowed_fetch_url(m.download_url, allowance));
    (void)updater::parse_version(m.latest_version);
    if (m.minimum_version) (void)updater::parse_version(*m.minimum_version);
  } catch (const updater::ManifestInvalid& e) {
    OLV_FUZZ_CHECK(REASONS.count(e.what()) == 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  try {
    const auto value = text::parse_json_input(text);
    check_manifest(value, false);
    check_manifest(value, true);
  } catch (const nlohmann::json::parse_error&) {
  }

  try {
    const auto key = updater::version_sort_key(text);
    OLV_FUZZ_CHECK(key == updater::version_sort_key(std::string(text)));
    OLV_FUZZ_CHECK(!updater::is_newer_version(text, text));
  } catch (const updater::VersionError&) {
    OLV_FUZZ_CHECK(!updater::is_newer_version(text, "0.0.0"));
  }

  for (const auto& [name, value] : updater::parse_subject(text)) {
    OLV_FUZZ_CHECK(text::ascii_upper(name) == name);
    OLV_FUZZ_CHECK(value.size() <= text.size());
  }
  (void)updater::is_olvanta_signer(std::string(text));
  (void)updater::is_localhost_url(text);
  return 0;
}
