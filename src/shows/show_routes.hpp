// GET /shows, /shows/{show_id} and /shows/{show_id}/export: thin adapters over the show log.
#pragma once

#include "http/http.hpp"
#include "shows/show_log.hpp"

namespace olv::shows {

void register_show_routes(http::Router& router, const ShowLog& shows);

}  // namespace olv::shows
