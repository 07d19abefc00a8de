// Routes of the network profile (POST /config/network, GET /api/headset/config), and the
// advertisement's place in the start-up hook and the pre-exit sequence.
#pragma once

#include <filesystem>

#include "content/common.hpp"
#include "http/http.hpp"

namespace olv::headsets {

// /config/network (save) and /headset/config (the headsets' network answer); profile_path is
// config/network_profile.json.
void register_network_routes(http::Router& router, const std::filesystem::path& profile_path,
                             content::DocumentLocks& locks);

}  // namespace olv::headsets
