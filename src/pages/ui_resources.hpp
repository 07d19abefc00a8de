// The page assets the Studio serves and whether each is present in the program folder.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace olv::pages {

struct UiAsset {
  std::string name;  // path below the ui folder
  bool present = false;
  std::uint64_t size_bytes = 0;
};

std::string ui_asset_mode();  // "files" until pages are embedded into the binary
std::vector<UiAsset> ui_asset_inventory(const std::filesystem::path& ui_dir);
nlohmann::json ui_assets_json(const std::vector<UiAsset>& assets);

}  // namespace olv::pages
