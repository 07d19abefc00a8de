// Routes of headset connectivity: the headset and dashboard WebSockets, /headsets/status and
// /headset/command, the health figure and the pre-exit log request.
#pragma once

#include "http/http.hpp"

namespace olv::headsets {

class HeadsetManager;

void register_headset_routes(http::Router& router, HeadsetManager& headsets);

// The send_log request of the pre-exit sequence, to every connected headset.
void request_headset_logs(HeadsetManager& headsets);

}  // namespace olv::headsets
