// What the Studio and its root-owned update helper agree on: the helper's word on its standard
// output and the settings it passes on to the Studio it starts.  Shared by both programs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace olv::updater {

// One line each: "verified" once the package passed the helper's checks (it writes nothing to
// the Studio after it), "failed: <reason>" when it refuses the package.
inline constexpr std::string_view HELPER_VERIFIED_LINE = "verified";
inline constexpr std::string_view HELPER_FAILED_PREFIX = "failed: ";

// Whether the helper passes a NAME=VALUE setting on to the new Studio: PROGRAMDATA,
// XDG_DATA_HOME or OLVANTA_* (upper-case letters, digits, underscores) other than
// OLVANTA_RESTART_OF, with a value free of control characters.
bool is_restart_setting(std::string_view setting);

// The names of the verified package and its signature in the caller's updates folder, the only
// files the helper reads on the caller's behalf.
inline constexpr std::string_view INSTALLER_FILE_NAME = "Olvanta_Setup_pending.deb";
inline constexpr std::string_view SIGNATURE_SUFFIX = ".p7s";
inline constexpr std::string_view UPDATES_FOLDER_NAME = "updates";
inline constexpr std::string_view STUDIO_PACKAGE_NAME = "olvanta-studio";

// Where the helper keeps the outcome of the last installation it went through with, for the
// Studio it starts: {"version": text, "installed": bool, "reason": text or null}.
inline constexpr std::string_view LAST_INSTALL_RECORD = "/var/lib/olvanta-studio/last-update.json";

// What the helper learnt of the package it is asked to install.
struct PackageFacts {
  std::string name;                              // the package's own name
  std::string version;                           // the package's own version
  std::string expected_version;                  // the version the Studio verified
  std::optional<std::string> installed_version;  // none when the Studio is not installed
  bool newer_than_installed = false;             // dpkg --compare-versions version gt installed
};
// Why the package must not be installed, or nullopt: only the Studio's own package, at the
// version the Studio verified, strictly newer than the installed one.
std::optional<std::string> release_refusal(const PackageFacts& facts);

// Whether a version text may be passed to the package tools: non-empty, at most 100
// characters of letters, digits and . + ~ : -, beginning with a digit.
bool is_version_text(std::string_view version);

}  // namespace olv::updater
