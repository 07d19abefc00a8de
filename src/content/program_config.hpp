// The program configuration document (config/program_config.ovc): the live cartridge
// assignment, the reference video folder and the scent bridge and HTTP settings.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "content/common.hpp"

namespace olv::content {

inline constexpr int OVC_SUPPORTED_SCHEMA_VERSION = 1;

struct ScentBridgeConfig {
  std::string udp_host = "127.0.0.1";
  int udp_port = 5000;
  std::string site = "01";
  std::string device = "FF";

  bool operator==(const ScentBridgeConfig&) const = default;
};

struct HttpConfig {
  int port = 8765;

  bool operator==(const HttpConfig&) const = default;
};

struct ProgramConfig {
  int schema_version = OVC_SUPPORTED_SCHEMA_VERSION;
  std::string transport = "companion";
  std::string reference_clips_path;
  std::map<std::string, std::string> scent_cartridge;  // channel code -> scent name, open keys
  ScentBridgeConfig scent_bridge;
  HttpConfig http;

  bool operator==(const ProgramConfig&) const = default;
};

// Validates a parsed document (first failure wins) and builds the record.
ProgramConfig program_config_from_dict(const json& data);
// The canonical object form; every member always present.
json program_config_to_dict(const ProgramConfig& config);
ProgramConfig load_program_config(const std::filesystem::path& path);
// Refuses (MalformedDataError) a record that would not load back, then replaces the file.
void save_program_config(const std::filesystem::path& path, const ProgramConfig& config);

// The document written on first start; reference_clips_path is data_dir/reference_clips,
// absolute.
ProgramConfig default_program_config(const std::filesystem::path& data_dir);

}  // namespace olv::content
