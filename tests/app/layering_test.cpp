// The house rule of the source tree: a folder includes only folders below it (app and shell, the
// composition root and the launcher, may include everything).  Read from the #include lines.
#include <gtest/gtest.h>
#include "build_dirs.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace olv::test {
namespace {

namespace fs = std::filesystem;

// Lowest first; a folder may include the folders before it.
const std::vector<std::string> FLOORS = {
    "text",       "platform", "core",     "http",     "content", "library", "scent", "headsets",
    "catalogues", "sync",     "playback", "shows",    "portable", "updater", "pages",   "app",
    "shell"};

TEST(Layering, EveryIncludeGoesDownwards) {
  std::map<std::string, std::size_t> floor;
  for (std::size_t i = 0; i < FLOORS.size(); ++i) floor[FLOORS[i]] = i;
  const std::regex include_line(R"re(^\s*#\s*include\s+"([^/"]+)/)re");
  const fs::path src = fs::path(OLVANTA_SOURCE_DIR) / "src";
  std::vector<std::string> faults;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    ++files;
    const std::string folder = fs::relative(entry.path(), src).begin()->string();
    auto own = floor.find(folder);
    if (own == floor.end()) {
      faults.push_back(folder + ": a folder outside the house plan");
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include_line)) continue;
      const std::string target = m[1];
      auto other = floor.find(target);
      if (other == floor.end()) continue;  // generated headers and the like
      if (folder == "app" || folder == "shell" || other->second <= own->second) continue;
      faults.push_back(fs::relative(entry.path(), src).string() + ":" + std::to_string(number) +
                       " includes " + target + "/");
    }
  }
  EXPECT_GT(files, 50u) << "the source tree was not found at " << src;
  for (const auto& fault : faults) ADD_FAILURE() << fault;
}

}  // namespace
}  // namespace olv::test
