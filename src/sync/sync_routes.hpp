#pragma once

#include "http/http.hpp"
#include "sync/sync_service.hpp"

namespace olv::sync {

// /sync/preview, /sync/readiness, /sync/start, the run endpoints and the asset URLs.
void register_sync_routes(http::Router& router, SyncService& service);

}  // namespace olv::sync
