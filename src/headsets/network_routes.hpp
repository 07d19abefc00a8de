// Routes of the network profile (POST /config/network, GET /api/headset/config), and the
// advertisement's place in the start-up hook and the pre-exit sequence.
#pragma once

namespace olv::app {
class App;
}

namespace olv::headsets {

void register_network_routes(app::App& app);

}  // namespace olv::headsets
