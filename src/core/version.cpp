/*
 * Merges a release build's compiled-in record (or none) with the version string into a
 * BuildIdentity. resolve_version_info then settles the short commit id from the identity, a
 * git_sha.txt file or the git command, in that order. to_json renders the identity with every key
 * present.
 */
#include "core/version.hpp"

#include <fstream>
#include <iterator>

#include "build_record.hpp"
#include "platform/run_command.hpp"
#include "text/ascii.hpp"

namespace olv::core {

const std::string_view RELEASE_NOTES =
    "Olvanta Studio 1.0.0 release candidate 5\n"
    "- Plays each clip on every connected headset from one common start moment.\n"
    "- Fires scent cues on the Studio's own clock.\n"
    "- Delivers missing media to each headset over the venue network.\n";

namespace {

template <class T>
nlohmann::json opt(const std::optional<T>& v) {
  // A missing value becomes an explicit JSON null rather than an absent key.
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json BuildIdentity::to_json() const {
  return nlohmann::json{{"version", version},
                        {"numeric_version", opt(numeric_version)},
                        {"is_prerelease", is_prerelease},
                        {"source_commit", opt(source_commit)},
                        {"source_commit_short", opt(source_commit_short)},
                        {"source_branch", opt(source_branch)},
                        {"source_dirty", source_dirty},
                        {"build_number", opt(build_number)},
                        {"build_time_utc", opt(build_time_utc)},
                        {"build_id", opt(build_id)},
                        {"from_build", from_build}};
}

std::optional<BuildRecord> compiled_build_record() {
#if OLVANTA_HAS_BUILD_RECORD
  BuildRecord r;
  auto non_empty = [](const char* s) -> std::optional<std::string> {
    if (!s || !*s) return std::nullopt;
    return std::string(s);
  };
  r.source_commit = non_empty(OLVANTA_RECORD_COMMIT);
  r.source_commit_short = non_empty(OLVANTA_RECORD_COMMIT_SHORT);
  r.source_branch = non_empty(OLVANTA_RECORD_BRANCH);
  r.source_dirty = OLVANTA_RECORD_DIRTY != 0;
  r.build_number = OLVANTA_RECORD_BUILD_NUMBER;
  r.build_time_utc = non_empty(OLVANTA_RECORD_BUILD_TIME_UTC);
  // Four dotted numbers: the numeric part of the version and the build number.
  std::string v(OLVANTA_VERSION);
  r.numeric_version = v.substr(0, v.find('-')) + "." + std::to_string(OLVANTA_RECORD_BUILD_NUMBER);
  return r;
#else
  return std::nullopt;
#endif
}

BuildIdentity build_identity_from(const std::optional<BuildRecord>& record,
                                  std::string_view version) {
  BuildIdentity id;
  std::string v(version);
  if (!record) {
    id.version = v;
    // Without a record a '-' marks a prerelease: "1.0.0-rc.5" is one, "1.0.0" is not.
    id.is_prerelease = v.find('-') != std::string::npos;
    id.build_id = "source";
    return id;
  }
  id.version = record->version.value_or(v);
  id.numeric_version = record->numeric_version;
  id.is_prerelease = record->is_prerelease.value_or(id.version.find('-') != std::string::npos);
  id.source_commit = record->source_commit;
  id.source_commit_short = record->source_commit_short;
  // When the record lacks a short commit, it is cut from the first 7 characters of a full commit.
  // A full commit shorter than 7 leaves it empty.
  if (!id.source_commit_short && id.source_commit && id.source_commit->size() >= 7)
    id.source_commit_short = id.source_commit->substr(0, 7);
  id.source_branch = record->source_branch;
  id.source_dirty = record->source_dirty.value_or(false);
  id.build_number = record->build_number;
  id.build_time_utc = record->build_time_utc;
  // Version "1.0.0-rc.5" with short commit "abc1234" gives "1.0.0-rc.5+abc1234". Without a short
  // commit the id is the version alone.
  id.build_id = id.source_commit_short ? id.version + "+" + *id.source_commit_short : id.version;
  id.from_build = true;
  return id;
}

VersionInfo resolve_version_info(BuildIdentity identity, const std::filesystem::path& program_dir,
                                 std::chrono::milliseconds timeout) {
  VersionInfo info;
  std::string sha;
  try {
    if (identity.source_commit_short) {
      sha = *identity.source_commit_short;
    } else {
      std::ifstream in(program_dir / "git_sha.txt");
      if (in)
        sha = text::trim_ascii(
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
      if (sha.empty()) {
        auto r =
            platform::run_command({"git", "rev-parse", "--short", "HEAD"}, timeout, program_dir);
        if (r && r->exit_code == 0) sha = text::trim_ascii(r->output);
      }
    }
  } catch (...) {
    // Any exception from reading the file or running the command discards a partly gathered id, so
    // the result is "unknown" rather than a throw.
    sha.clear();
  }
  if (sha.empty()) sha = "unknown";
  // The looked-up id fills source_commit_short only when the identity has no full commit.
  // "unknown" is never stored there.
  if (!identity.source_commit && sha != "unknown") identity.source_commit_short = sha;
  info.identity = std::move(identity);
  info.git_sha = sha;
  return info;
}

}  // namespace olv::core
