// Version and build identity of the running program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace olv::core {

inline constexpr std::string_view OLVANTA_VERSION = "1.0.0-rc.5";
extern const std::string_view RELEASE_NOTES;

// What a release build compiles in.  Any member may be missing.
struct BuildRecord {
  std::optional<std::string> version;
  std::optional<std::string> numeric_version;
  std::optional<bool> is_prerelease;
  std::optional<std::string> source_commit;
  std::optional<std::string> source_commit_short;
  std::optional<std::string> source_branch;
  std::optional<bool> source_dirty;
  std::optional<std::int64_t> build_number;
  std::optional<std::string> build_time_utc;
};

struct BuildIdentity {
  std::string version;
  std::optional<std::string> numeric_version;
  bool is_prerelease = false;
  std::optional<std::string> source_commit;
  std::optional<std::string> source_commit_short;
  std::optional<std::string> source_branch;
  bool source_dirty = false;
  std::optional<std::int64_t> build_number;
  std::optional<std::string> build_time_utc;
  std::optional<std::string> build_id;
  bool from_build = false;

  nlohmann::json to_json() const;
};

struct VersionInfo {
  BuildIdentity identity;
  std::string git_sha;  // short commit id, or "unknown"
};

// The record compiled into this build, if it was built with one.
std::optional<BuildRecord> compiled_build_record();

// Pure: the identity from a record (or none) and the version string.
BuildIdentity build_identity_from(const std::optional<BuildRecord>& record, std::string_view version);

// The short commit id: from the identity, else git_sha.txt in the program folder, else the
// source-control tool asked with the time-out, else "unknown".  Also fills source_commit_short
// from it when the identity has no commit.  Never throws.
VersionInfo resolve_version_info(BuildIdentity identity, const std::filesystem::path& program_dir,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace olv::core
