/*
 * Holds the checks both update programs apply: which environment settings survive a restart,
 * whether a package may be installed, and whether a version text is fit for the package tools.
 * Each check returns at its first failing rule.
 */
#include "updater/helper_protocol.hpp"

namespace olv::updater {

bool is_restart_setting(std::string_view setting) {
  const auto eq = setting.find('=');
  // A setting with no '=' or with an empty value, such as "OLVANTA_X=", is never passed on.
  if (eq == std::string_view::npos || eq + 1 == setting.size()) return false;
  const std::string_view name = setting.substr(0, eq);
  for (char c : setting.substr(eq + 1))
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  if (name == "PROGRAMDATA" || name == "XDG_DATA_HOME") return true;
  // Size 8 is the bare prefix "OLVANTA_" with no name after it.
  if (!name.starts_with("OLVANTA_") || name.size() == 8 || name == "OLVANTA_RESTART_OF")
    return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::optional<std::string> release_refusal(const PackageFacts& f) {
  if (f.name != STUDIO_PACKAGE_NAME) return "not a package of the Studio (" + f.name + ")";
  if (f.version != f.expected_version)
    return "version " + f.version + " is not the verified " + f.expected_version;
  if (f.installed_version && !f.newer_than_installed)
    return "version " + f.version + " is not newer than the installed " + *f.installed_version;
  return std::nullopt;
}

bool is_version_text(std::string_view v) {
  if (v.empty() || v.size() > 100 || v.front() < '0' || v.front() > '9') return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          c == '.' || c == '+' || c == '~' || c == ':' || c == '-'))
      return false;
  return true;
}

}  // namespace olv::updater
