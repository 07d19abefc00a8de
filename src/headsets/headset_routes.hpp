// Routes of headset connectivity: the headset and dashboard WebSockets, /headsets/status and
// /headset/command, the health figure and the pre-exit log request.
#pragma once

namespace olv::app {
class App;
}

namespace olv::headsets {

void register_headset_routes(app::App& app);

}  // namespace olv::headsets
