/*
 * Finds the writable data folder from PROGRAMDATA, XDG_DATA_HOME or HOME, in that order. Finds the
 * read-only program folder from the executable's location, else the compiled-in source tree.
 */
#include "core/paths.hpp"
#include "build_dirs.hpp"

#include <cstdlib>

#include "platform/self_process.hpp"

namespace olv::core {

Paths resolve_paths() {
  Paths p;
  if (const char* pd = std::getenv("PROGRAMDATA"); pd && *pd) {
    p.data_dir = std::filesystem::path(pd) / "Olvanta";
  } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    p.data_dir = std::filesystem::path(xdg) / "Olvanta";
  } else {
    const char* home = std::getenv("HOME");
    // Without HOME the data folder becomes /tmp/.local/share/Olvanta.
    p.data_dir = std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share" / "Olvanta";
  }
  auto exe = platform::executable_path();
  std::error_code ec;
  // An executable at /opt/x/bin/olvanta gives /opt/x/share/olvanta-studio. An empty exe would
  // instead yield the relative share/olvanta-studio, tested against the working directory, hence
  // the empty check below.
  auto installed = exe.parent_path().parent_path() / "share" / "olvanta-studio";
  if (!exe.empty() && std::filesystem::is_directory(installed, ec)) {
    p.base_dir = installed;
    p.installed = true;
  } else {
    p.base_dir = OLVANTA_SOURCE_DIR;
  }
  p.data_dir = std::filesystem::absolute(p.data_dir, ec);
  return p;
}

}  // namespace olv::core
