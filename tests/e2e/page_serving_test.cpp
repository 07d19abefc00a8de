// The page routes of the real Studio, from the program folder's files and from the bundle
// compiled into the program: every listed asset with its type, entity tags and 304s, refusals
// of names outside the list, and the release self-test's report of the bundle.
#include <gtest/gtest.h>
#include "build_dirs.hpp"

#include <nlohmann/json.hpp>

#include "pages/ui_resources.hpp"
#include "support/studio_process.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path UI_DIR = fs::path(OLVANTA_SOURCE_DIR) / "ui";

struct Served {
  const char* path;
  const char* asset;
  const char* type;
};
// Every page and static file the pages load, as the browser asks for it.
const std::vector<Served> SERVED = {
    {"/", "ui.html", "text/html; charset=utf-8"},
    {"/studio", "ui_studio.html", "text/html; charset=utf-8"},
    {"/library", "ui_library.html", "text/html; charset=utf-8"},
    {"/headsets", "ui_headsets.html", "text/html; charset=utf-8"},
    {"/cartridge", "ui_cartridge.html", "text/html; charset=utf-8"},
    {"/network", "ui_network.html", "text/html; charset=utf-8"},
    {"/sw.js", "sw.js", "application/javascript; charset=utf-8"},
    {"/static/collapse.js", "static/collapse.js", "text/javascript; charset=utf-8"},
    {"/static/shutdown.js", "static/shutdown.js", "text/javascript; charset=utf-8"},
    {"/static/frame.js", "static/frame.js", "text/javascript; charset=utf-8"},
    {"/static/frame.css", "static/frame.css", "text/css; charset=utf-8"},
    {"/static/Olvanta_Logo.png", "static/Olvanta_Logo.png", "image/png"},
    {"/static/Olvanta_Logo_Dark.png", "static/Olvanta_Logo_Dark.png", "image/png"},
    {"/static/icons/icon-192.png", "static/icons/icon-192.png", "image/png"},
    {"/static/icons/icon-512.png", "static/icons/icon-512.png", "image/png"},
};

class PageServing : public ::testing::TestWithParam<const char*> {
 protected:
  // The parameter is OLVANTA_UI_EMBEDDED: "" leaves it unset (files mode of a development run).
  std::map<std::string, std::string> env() const {
    if (std::string(GetParam()).empty()) return {};
    return {{"OLVANTA_UI_EMBEDDED", GetParam()}};
  }
  const char* expected_mode() const {
    return std::string(GetParam()) == "1" ? "embedded" : "files";
  }
  TempDir tmp;
};

TEST_P(PageServing, EveryAssetWithItsTypeAndTheSameBytesInBothModes) {
  StudioProcess studio(tmp.path(), {.env = env()});
  EXPECT_EQ(json::parse(http_get(studio.url("/config/mode")).body)["ui_asset_mode"],
            expected_mode());
  for (const auto& s : SERVED) {
    SCOPED_TRACE(s.path);
    auto answer = http_get(studio.url(s.path));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), s.type);
    EXPECT_EQ(answer.body, read_bytes(UI_DIR / s.asset));
  }
  // Every listed static file, the pages' modules included, byte for byte as in the source tree,
  // with its type, and confirmed with the Studio at every use.
  for (auto listed : pages::STATIC_ASSETS) {
    const std::string name(listed);
    SCOPED_TRACE(name);
    auto answer = http_get(studio.url("/" + name));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, read_bytes(UI_DIR / name));
    EXPECT_EQ(answer.header("content-type"), pages::ui_content_type(name));
    EXPECT_EQ(answer.header("cache-control"), "no-cache");
    if (name.ends_with(".js")) EXPECT_EQ(answer.header("content-type"), "text/javascript; charset=utf-8");
  }
  // The manifest is answered as a JSON document, the same in both modes.
  auto manifest = http_get(studio.url("/manifest.json"));
  ASSERT_EQ(manifest.status, 200);
  const json served = json::parse(manifest.body);
  EXPECT_EQ(served, json::parse(read_bytes(UI_DIR / "manifest.json")));
  for (const auto& icon : served["icons"])
    EXPECT_EQ(http_get(studio.url(icon["src"].get<std::string>())).status, 200) << icon["src"];
}

TEST_P(PageServing, EntityTagsAnswerNotModifiedOnlyForAnExactMatch) {
  StudioProcess studio(tmp.path(), {.env = env()});
  for (const char* path : {"/static/collapse.js", "/static/Olvanta_Logo_Dark.png"}) {
    SCOPED_TRACE(path);
    auto first = http_get(studio.url(path));
    ASSERT_EQ(first.status, 200);
    const std::string tag = first.header("etag");
    EXPECT_EQ(tag, pages::ui_entity_tag(first.body));
    EXPECT_EQ(first.header("content-length"), std::to_string(first.body.size()));

    auto again = http_call({"GET", studio.url(path), "", {"If-None-Match: " + tag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.header("etag"), tag);
    EXPECT_TRUE(again.body.empty());

    for (const std::string& other :
         {"W/" + tag, tag + ", \"0000\"", std::string("\"0000\""), std::string("*")}) {
      auto full = http_call({"GET", studio.url(path), "", {"If-None-Match: " + other}});
      EXPECT_EQ(full.status, 200) << other;
      EXPECT_EQ(full.body, first.body) << other;
    }
  }
  // Pages carry no entity tag.
  EXPECT_EQ(http_get(studio.url("/studio")).header("etag"), "");
}

TEST_P(PageServing, NamesOutsideTheListAreNotFound) {
  StudioProcess studio(tmp.path(), {.env = env()});
  for (const char* path : {"/static/other.js", "/static/..%2Fui.html", "/static/%2e%2e/ui.html",
                           "/static/%2e%2e/%2e%2e/CMakeLists.txt", "/static/icons",
                           "/static/collapse.js%00.png", "/static/frame.js/"}) {
    SCOPED_TRACE(path);
    auto answer = http_get(studio.url(path));
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(json::parse(answer.body), (json{{"detail", "Not Found"}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PageServing, ::testing::Values("", "1"), [](const auto& info) {
  return std::string(info.param).empty() ? "Files" : "Embedded";
});

TEST(PageServingSelftest, ReportsTheEmbeddedBundleAndItsInventory) {
  TempDir tmp;
  auto report = tmp.path() / "report.json";
  ChildProcess run({studio_binary().string(), "--release-selftest", report.string()},
                   {{"OLVANTA_UI_EMBEDDED", "1"}}, tmp.path() / "run.out");
  ASSERT_TRUE(run.wait_exit(10s).has_value());
  auto doc = json::parse(read_file(report));
  EXPECT_EQ(doc["ui_asset_mode"], "embedded");
  ASSERT_TRUE(doc["ui_bundle"].is_object());
  EXPECT_TRUE(doc["ui_bundle"]["generated_at_utc"].get<std::string>().ends_with("Z"));
  EXPECT_TRUE(doc["ui_bundle"].contains("source_commit"));
  // The bundle holds every listed page file of the source tree, and only those.
  const auto& rows = doc["ui_assets"];
  ASSERT_EQ(rows.size(), pages::UI_ASSETS.size());
  std::size_t present = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string name(pages::UI_ASSETS[i]);
    EXPECT_EQ(rows[i]["name"], name);
    EXPECT_EQ(rows[i]["mode"], "embedded");
    EXPECT_EQ(rows[i]["present"], fs::exists(UI_DIR / name)) << name;
    if (rows[i]["present"] == true) {
      ++present;
      EXPECT_EQ(rows[i]["sha256"], pages::sha256_hex(read_bytes(UI_DIR / name))) << name;
    }
  }
  EXPECT_EQ(doc["ui_bundle"]["asset_count"], present);
  EXPECT_EQ(doc["all_assets_present"], present == rows.size());
}

}  // namespace
}  // namespace olv::test
