// HTTP routes of the scent subsystem: configuration, active cartridge, scent catalogue,
// cartridge profiles and manual cues.
#pragma once

#include "http/http.hpp"
#include "scent/cartridge.hpp"

namespace olv::scent {

// GET /config, POST /config/cartridge, GET /config/catalog, GET and POST /config/profiles,
// GET and DELETE /config/profiles/{name}, POST /cue/wake, /cue/stop and /cue/scent. Every
// handler runs on the worker pool. `ctx` must outlive the router.
void register_scent_routes(http::Router& router, ScentContext& ctx);

}  // namespace olv::scent
