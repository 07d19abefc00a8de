#include "pages/ui_resources.hpp"

namespace olv::pages {

namespace {
const std::vector<std::string>& required_assets() {
  static const std::vector<std::string> names = {"studio.html"};
  return names;
}
}  // namespace

std::string ui_asset_mode() { return "files"; }

std::vector<UiAsset> ui_asset_inventory(const std::filesystem::path& ui_dir) {
  std::vector<UiAsset> out;
  for (const auto& name : required_assets()) {
    UiAsset a;
    a.name = name;
    std::error_code ec;
    auto p = ui_dir / name;
    a.present = std::filesystem::is_regular_file(p, ec);
    if (a.present) a.size_bytes = std::filesystem::file_size(p, ec);
    out.push_back(std::move(a));
  }
  return out;
}

nlohmann::json ui_assets_json(const std::vector<UiAsset>& assets) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& a : assets)
    rows.push_back({{"name", a.name}, {"present", a.present}, {"size_bytes", a.size_bytes}});
  return rows;
}

}  // namespace olv::pages
