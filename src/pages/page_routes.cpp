#include "pages/page_routes.hpp"

namespace olv::pages {

using http::Request;
using http::Response;

namespace {

// Only a damaged embedded asset gets here once the asset is known to exist: a server error,
// never partial or unverified content.
Response asset_failure(const UiAssetError& e) {
  if (e.kind() == UiAssetError::Kind::Integrity) return Response::error(500, e.what());
  return Response::error(404, "Not Found");
}

// Every page and asset is checked with the Studio at each use (the entity tag makes that cheap for
// the static files): after an update no page runs a module older than itself, and no module an
// older page.
constexpr const char* REVALIDATE = "no-cache";

struct PageRoute {
  const char* path;
  const char* asset;
  const char* missing;
};

constexpr PageRoute PAGES[] = {
    {"/", "ui.html", "ui.html not found in Olvanta folder"},
    {"/studio", "ui_studio.html", "ui_studio.html not found in Olvanta folder"},
    {"/library", "ui_library.html", "ui_library.html not found in Olvanta folder"},
    {"/headsets", "ui_headsets.html", "ui_headsets.html not found"},
    {"/cartridge", "ui_cartridge.html", "ui_cartridge.html not found in Olvanta folder"},
    {"/network", "ui_network.html", "ui_network.html not found"},
};

}  // namespace

Response page_response(const UiResources& ui, std::string_view name,
                       std::string_view missing_message) {
  if (!ui.exists(name))
    return Response::text("<h2>" + std::string(missing_message) + "</h2>",
                          "text/html; charset=utf-8", 404);
  try {
    auto answer = Response::text(ui.load_text(name), ui_content_type(name));
    answer.headers.set("Cache-Control", REVALIDATE);
    return answer;
  } catch (const UiAssetError& e) {
    return asset_failure(e);
  }
}

Response static_asset_response(const UiResources& ui, std::string_view name,
                               std::optional<std::string_view> if_none_match) {
  if (!ui.exists(name)) return Response::error(404, "Not Found");
  std::string bytes;
  try {
    bytes = ui.load_bytes(name);
  } catch (const UiAssetError& e) {
    return asset_failure(e);
  }
  const std::string tag = ui_entity_tag(bytes);
  // Only an exact match: a weak tag or a list of tags gets the whole asset.
  if (if_none_match && *if_none_match == tag) {
    auto not_modified = Response::empty(304);
    not_modified.headers.set("ETag", tag);
    not_modified.headers.set("Cache-Control", REVALIDATE);
    return not_modified;
  }
  auto answer = Response::text(std::move(bytes), ui_content_type(name));
  answer.headers.set("ETag", tag);
  answer.headers.set("Cache-Control", REVALIDATE);
  return answer;
}

void register_page_routes(http::Router& router, const UiResources& ui) {
  for (const auto& page : PAGES)
    router.get(page.path,
               [&ui, page](Request&) { return page_response(ui, page.asset, page.missing); });

  router.get("/manifest.json", [&ui](Request&) {
    if (!ui.exists("manifest.json")) return Response::json(nlohmann::json::object());
    try {
      return Response::json(nlohmann::json::parse(ui.load_text("manifest.json")));
    } catch (const UiAssetError& e) {
      return asset_failure(e);
    } catch (const nlohmann::json::parse_error& e) {
      return Response::error(500, std::string("manifest.json is not valid JSON: ") + e.what());
    }
  });

  router.get("/sw.js", [&ui](Request&) {
    if (!ui.exists("sw.js")) return Response::text("", ui_content_type("sw.js"));
    try {
      auto answer = Response::text(ui.load_text("sw.js"), ui_content_type("sw.js"));
      answer.headers.set("Cache-Control", REVALIDATE);
      return answer;
    } catch (const UiAssetError& e) {
      return asset_failure(e);
    }
  });

  router.get("/static/{path:path}", [&ui](Request& request) {
    return static_asset_response(ui, "static/" + request.param("path"),
                                 request.header("If-None-Match"));
  });
}

}  // namespace olv::pages
