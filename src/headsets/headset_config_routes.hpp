// Routes of the headset configuration: names and languages, headset profiles, and the log files
// that headsets upload.
#pragma once

namespace olv::app {
class App;
}

namespace olv::headsets {

void register_headset_config_routes(app::App& app);

}  // namespace olv::headsets
