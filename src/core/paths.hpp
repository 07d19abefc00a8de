// The program folder, the data folder and the layout of the data folder.
#pragma once

#include <filesystem>

namespace olv::core {

struct Paths {
  std::filesystem::path base_dir;  // read-only program folder (pages, git_sha.txt)
  std::filesystem::path data_dir;  // writable per-machine folder
  bool installed = false;          // base_dir is the installed program's share folder

  std::filesystem::path config_dir() const { return data_dir / "config"; }
  std::filesystem::path program_config_path() const { return config_dir() / "program_config.ovc"; }
  std::filesystem::path catalogues_path() const { return config_dir() / "catalogues.json"; }
  std::filesystem::path cartridge_profiles_dir() const { return config_dir() / "cartridge_profiles"; }
  std::filesystem::path clips_dir() const { return data_dir / "clips"; }
  std::filesystem::path reference_clips_dir() const { return data_dir / "reference_clips"; }
  std::filesystem::path thumbs_dir() const { return data_dir / "static" / "thumbs"; }
  std::filesystem::path logs_dir() const { return data_dir / "logs"; }
  std::filesystem::path updates_dir() const { return data_dir / "updates"; }
  std::filesystem::path demo_dir() const { return data_dir / "demo"; }
  std::filesystem::path ui_dir() const { return base_dir / "ui"; }
};

// $PROGRAMDATA/Olvanta when PROGRAMDATA is set, else $XDG_DATA_HOME/Olvanta (~/.local/share).
// The program folder is the installed share folder next to the executable, else the source tree.
Paths resolve_paths();

}  // namespace olv::core
