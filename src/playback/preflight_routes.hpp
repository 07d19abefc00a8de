// POST /program/preflight: the pre-show check of a clip over the records the Studio keeps.
#pragma once

#include <cstdint>

#include "core/paths.hpp"
#include "http/http.hpp"
#include "playback/preflight.hpp"

namespace olv::headsets {
class HeadsetManager;
class HeadsetConfigFile;
}  // namespace olv::headsets
namespace olv::scent {
class ScentService;
}

namespace olv::playback {

// What the check reads; every member outlives the routes.
struct PreflightDeps {
  const core::Paths& paths;
  const headsets::HeadsetManager& headsets;
  const headsets::HeadsetConfigFile& headset_config;
  scent::ScentService& scent;
  PreflightSettings settings;
};

// The check of the clip with that number, now (worker thread: it reads the library and the
// program configuration).  404 for an unknown number, 409 for a number two clips claim.
nlohmann::json preflight_clip(const PreflightDeps& deps, std::int64_t clip_number, double now_s);

void register_preflight_routes(http::Router& router, const PreflightDeps& deps);

}  // namespace olv::playback
