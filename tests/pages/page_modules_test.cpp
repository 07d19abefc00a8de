// The page files of the source tree as the browser meets them: each page loads exactly one module
// entry and nothing inline, every module it reaches is on the closed asset list (a file off the
// list is answered 404 and the page dies on load), and the service worker never stands between a
// page and its modules.
#include <gtest/gtest.h>
#include "build_dirs.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pages/ui_resources.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;

const fs::path UI_DIR = fs::path(OLVANTA_SOURCE_DIR) / "ui";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The asset a module specifier names, seen from the asset `from`; "" for a bare specifier, which
// a browser cannot load without an import map.
std::string resolve(const std::string& from, const std::string& specifier) {
  if (specifier.starts_with("/")) return fs::path(specifier.substr(1)).lexically_normal().generic_string();
  if (!specifier.starts_with("./") && !specifier.starts_with("../")) return "";
  return (fs::path(from).parent_path() / specifier).lexically_normal().generic_string();
}

// Static imports and re-exports, side-effect imports, dynamic and type imports, workers, and any
// other module address the code names.
std::vector<std::string> specifiers(const std::string& code) {
  static const std::regex patterns[] = {
      std::regex(R"re(\bfrom\s*"([^"]+)")re"),
      std::regex(R"re(\bimport\s*"([^"]+)")re"),
      std::regex(R"re(\bimport\(\s*"([^"]+)"\s*\))re"),
      std::regex(R"re(\bnew\s+(?:Shared)?Worker\(\s*"([^"]+)")re"),
      std::regex(R"re(\bimportScripts\(\s*"([^"]+)")re"),
      // an address kept in a constant, as for a worker
      std::regex(R"re("(/static/[^"]+\.js)")re"),
  };
  // Line comments show how a module is used from elsewhere; they load nothing.  (Type imports in
  // JSDoc blocks are kept: the type check follows them.)
  std::string text;
  std::istringstream lines(code);
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line.compare(first, 2, "//") != 0) text += line + "\n";
  }
  std::vector<std::string> found;
  for (const auto& pattern : patterns)
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
      // Only a module's name: texts such as "moved from " + where are no imports.
      if (ends_with((*it)[1].str(), ".js")) found.push_back((*it)[1]);
  return found;
}

std::vector<std::string> listed_pages() {
  std::vector<std::string> pages;
  for (auto name : pages::PAGE_ASSETS)
    if (ends_with(name, ".html")) pages.emplace_back(name);
  return pages;
}

struct ScriptElement {
  std::string attributes;
  std::string content;
};

// Found by plain search: a page's inline code can be long, too long for a backtracking regex.
std::vector<ScriptElement> script_elements(const std::string& html) {
  std::vector<ScriptElement> found;
  for (std::size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
    const std::size_t open_end = html.find('>', at);
    const std::size_t close = html.find("</script>", at);
    if (open_end == std::string::npos || close == std::string::npos || close < open_end) break;
    found.push_back({html.substr(at + 7, open_end - at - 7), html.substr(open_end + 1, close - open_end - 1)});
  }
  return found;
}

TEST(PageModules, EachPageLoadsOneModuleEntryAndNothingInline) {
  const std::regex module_entry(R"re(^\s+type="module"\s+src="(/static/[a-z_]+/main\.js)"\s*$)re");
  // onclick="…" and the like call page globals, which modules no longer make.
  const std::regex handler_attribute(R"re(<[a-z][^<>]*\son[a-z]+\s*=)re", std::regex::icase);
  for (const auto& page : listed_pages()) {
    SCOPED_TRACE(page);
    const std::string html = read_text(UI_DIR / page);
    const auto scripts = script_elements(html);
    ASSERT_EQ(scripts.size(), 1u) << "script elements";
    std::smatch entry;
    ASSERT_TRUE(std::regex_match(scripts[0].attributes, entry, module_entry)) << scripts[0].attributes;
    EXPECT_TRUE(scripts[0].content.empty()) << "inline code beside the entry";
    EXPECT_TRUE(pages::is_ui_asset(resolve(page, entry[1]))) << entry[1] << " is not on the asset list";
    EXPECT_FALSE(std::regex_search(html, handler_attribute)) << "an inline event handler";
  }
}

TEST(PageModules, EveryModuleAPageReachesIsListedAndPresent) {
  std::vector<std::string> faults;
  std::set<std::string> reached;
  auto follow = [&](const std::string& from, const std::string& code) {
    for (const auto& specifier : specifiers(code)) {
      const std::string name = resolve(from, specifier);
      if (name.empty() || !pages::is_ui_asset(name) || !fs::is_regular_file(UI_DIR / name))
        faults.push_back(from + " loads \"" + specifier + "\", which is not a listed page file");
      else
        reached.insert(name);
    }
  };
  const std::regex script_src(R"re(<script\b[^>]*\bsrc="([^"]+)")re", std::regex::icase);
  for (const auto& page : listed_pages()) {
    const std::string html = read_text(UI_DIR / page);
    for (std::sregex_iterator it(html.begin(), html.end(), script_src), end; it != end; ++it) {
      const std::string name = resolve(page, (*it)[1]);
      if (!pages::is_ui_asset(name)) faults.push_back(page + " loads " + std::string((*it)[1]) + ", which is not listed");
    }
  }
  for (auto name : pages::UI_ASSETS) {
    if (!ends_with(name, ".js") || !fs::is_regular_file(UI_DIR / name)) continue;
    follow(std::string(name), read_text(UI_DIR / name));
  }
  EXPECT_EQ(faults, std::vector<std::string>{});
  // The shared modules are reached through the pages' imports, not through globals.
  for (const char* shared : {"static/frame.js", "static/shutdown.js", "static/collapse.js", "static/contracts.js"})
    EXPECT_TRUE(reached.contains(shared)) << shared << " is imported by no module";
}

TEST(PageModules, ServiceWorkerLeavesEveryRequestToTheNetwork) {
  // A fetch handler could answer a module from a cache older than the page that imports it.
  const std::string worker = read_text(UI_DIR / "sw.js");
  ASSERT_FALSE(worker.empty());
  EXPECT_FALSE(std::regex_search(worker, std::regex(R"re(addEventListener\(\s*["']fetch["'])re")));
  EXPECT_FALSE(std::regex_search(worker, std::regex(R"re(\bonfetch\b)re")));
}

}  // namespace
}  // namespace olv::test
