// The answers of the page routes for assets that are missing or damaged, which the real Studio's
// own page files never are.
#include "pages/page_routes.hpp"

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace olv::test {
namespace {

using pages::UiResources;

// With the variable unset, assets come from files_dir rather than from an embedded bundle.
TEST(PageRoutes, MissingPagesAnswerTheirOwnMessage) {
  unsetenv("OLVANTA_UI_EMBEDDED");
  TempFolder tmp;
  write_bytes(tmp.path() / "ui_studio.html", "<p>studio</p>");
  UiResources ui({.files_dir = tmp.path()});

  // The third argument is the message used when the page is absent; here the page exists, so it
  // goes unused.
  auto page = pages::page_response(ui, "ui_studio.html", "unused");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>studio</p>");
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  // A page served from the folder carries no ETag.
  EXPECT_FALSE(page.headers.has("ETag"));

  auto missing = pages::page_response(ui, "ui_headsets.html", "ui_headsets.html not found");
  EXPECT_EQ(missing.status, 404);
  // A missing page answers 404, with its own message wrapped in an h2 heading.
  EXPECT_EQ(missing.body, "<h2>ui_headsets.html not found</h2>");
  EXPECT_EQ(missing.headers.get("Content-Type"), "text/html; charset=utf-8");

  auto asset = pages::static_asset_response(ui, "static/collapse.js", std::nullopt);
  EXPECT_EQ(asset.status, 404);
  // A missing static asset answers 404 with a JSON body instead of an HTML one.
  EXPECT_EQ(asset.body, R"({"detail":"Not Found"})");
}

// A browser keeps a module only as long as the Studio confirms it: after an update a page never
// runs with a module of the release before.
TEST(PageRoutes, PagesAndModulesAreConfirmedAtEveryUse) {
  unsetenv("OLVANTA_UI_EMBEDDED");
  TempFolder tmp;
  write_bytes(tmp.path() / "ui_network.html", "<p>network</p>");
  std::filesystem::create_directories(tmp.path() / "static");
  write_bytes(tmp.path() / "static" / "frame.js", "export const a = 1;\n");
  UiResources ui({.files_dir = tmp.path()});

  auto page = pages::page_response(ui, "ui_network.html", "unused");
  auto module = pages::static_asset_response(ui, "static/frame.js", std::nullopt);
  ASSERT_EQ(module.status, 200);
  // value_or("") makes a missing ETag an empty tag, so the 304 check fails instead of the test
  // stopping.
  const std::string tag(module.headers.get("ETag").value_or(""));
  auto unchanged = pages::static_asset_response(ui, "static/frame.js", tag);
  // Sending back the tag of unchanged bytes gets 304 with no body to resend.
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(module.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  // Page, module and 304 answer all carry no-cache, so the browser revalidates on every use.
  for (const auto* answer : {&page, &module, &unchanged})
    EXPECT_EQ(answer->headers.get("Cache-Control"), "no-cache") << answer->status;

  write_bytes(tmp.path() / "static" / "frame.js", "export const a = 2;\n");
  // The old tag no longer matches the new bytes, so the full module is sent again.
  auto updated = pages::static_asset_response(ui, "static/frame.js", tag);
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.body, "export const a = 2;\n");
}

TEST(PageRoutes, DamagedEmbeddedAssetIsAServerErrorNeverContent) {
  // Switches to the embedded bundle; the folder is left empty.
  setenv("OLVANTA_UI_EMBEDDED", "1", 1);
  TempFolder tmp;
  const std::string good = "<p>home</p>";
  const std::string digest = pages::sha256_hex(good);
  const std::string packed = pages::pack_ui_asset(good);
  const std::string wrong = pages::sha256_hex("other");
  // Only ui.html carries the digest of its bytes; the other two entries carry the digest of
  // "other", so they cannot verify.
  const pages::UiBundleEntry entries[] = {{"ui.html", digest, good.size(), packed},
                                          {"ui_studio.html", wrong, good.size(), packed},
                                          {"static/shutdown.js", wrong, good.size(), packed}};
  const pages::UiBundle bundle{"c", "2026-01-01T00:00:00Z", entries, 3};
  UiResources ui({.files_dir = tmp.path(), .bundle = &bundle});

  EXPECT_EQ(pages::page_response(ui, "ui.html", "x").body, good);
  for (auto answer : {pages::page_response(ui, "ui_studio.html", "x"),
                      pages::static_asset_response(ui, "static/shutdown.js", std::nullopt)}) {
    // A damaged asset answers 500, and its body holds neither the packed content nor any other
    // asset's content.
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body.find("<p>home</p>"), std::string::npos);
    EXPECT_NE(answer.body.find("failed its integrity check"), std::string::npos);
  }
  // Resets the variable so that tests run after this one use the folder again.
  unsetenv("OLVANTA_UI_EMBEDDED");
}

}  // namespace
}  // namespace olv::test
