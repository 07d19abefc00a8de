// The operator pages, the manifest, the service worker and the static files they load.  Each
// route asks UiResources by name; clip thumbnails under /static/thumbs are routed by the library
// before these.
#pragma once

#include "http/http.hpp"
#include "pages/ui_resources.hpp"

namespace olv::pages {

// Answers for one listed asset: the page routes are adapters over these.
http::Response page_response(const UiResources& ui, std::string_view name,
                             std::string_view missing_message);
http::Response static_asset_response(const UiResources& ui, std::string_view name,
                                     std::optional<std::string_view> if_none_match);

void register_page_routes(http::Router& router, const UiResources& ui);

}  // namespace olv::pages
