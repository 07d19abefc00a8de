// Routes of the headset configuration: names and languages, headset profiles, and the log files
// that headsets upload.
#pragma once

#include <filesystem>
#include <string>

#include "http/http.hpp"

namespace olv::headsets {

class HeadsetConfigFile;
class HeadsetManager;

struct HeadsetConfigRoutesDeps {
  HeadsetConfigFile& config;
  HeadsetManager& headsets;
  std::filesystem::path logs_dir;  // uploaded logs go to its day folders
  std::string session_id;          // named in each uploaded log's file
};

void register_headset_config_routes(http::Router& router, const HeadsetConfigRoutesDeps& deps);

}  // namespace olv::headsets
