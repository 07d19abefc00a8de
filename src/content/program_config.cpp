/*
 * Turns a parsed JSON object into the program configuration record and back, and loads and saves
 * it on disk. program_config_from_dict checks the schema version first, then the allowed keys,
 * then each member in a fixed order, and throws MalformedDataError at the first failure. Saving
 * builds the canonical object and runs it back through that same validator before anything is
 * written. default_program_config keeps the struct defaults and fills in only the reference
 * folder.
 */
#include "content/program_config.hpp"

#include <cstdint>
#include <string_view>

namespace olv::content {

namespace {

// `dotted_field` names the member in messages ("http.port"); `key` is its name inside `parent`.
int require_port(const json& parent, std::string_view key, std::string_view dotted_field) {
  const std::string field(dotted_field);
  const auto it = parent.find(key);
  // Floating values such as 80.0 are refused here, because is_number_integer is false for them.
  if (it == parent.end() || !it->is_number_integer()) {
    throw MalformedDataError("'" + field + "' must be an integer");
  }
  // Unsigned and signed values are each read in their own type, so a huge unsigned number cannot
  // wrap into range. For example, 70000 and 0 both fail, while 8765 passes.
  const bool in_range = it->is_number_unsigned()
                            ? it->get<std::uint64_t>() >= 1 && it->get<std::uint64_t>() <= 65535
                            : it->get<std::int64_t>() >= 1 && it->get<std::int64_t>() <= 65535;
  if (!in_range) throw MalformedDataError("'" + field + "' must be between 1 and 65535");
  // The range check above ensures the value fits in int.
  return static_cast<int>(it->get<std::int64_t>());
}

const json& require_object(const json& data, std::string_view key) {
  const auto it = data.find(key);
  if (it == data.end() || !it->is_object()) {
    throw MalformedDataError("'" + std::string(key) + "' must be an object");
  }
  return *it;
}

}  // namespace

ProgramConfig program_config_from_dict(const json& data) {
  ProgramConfig config;
  config.schema_version = require_schema_version(data, OVC_SUPPORTED_SCHEMA_VERSION);
  // This allowed-key list must match the keys program_config_to_dict writes. Otherwise
  // save_program_config would refuse every record.
  reject_unknown_keys(data,
                      {"schema_version", "transport", "reference_clips_path", "scent_cartridge",
                       "scent_bridge", "http"},
                      "'.ovc' document");
  config.transport = require_non_empty_str(data, "transport");
  config.reference_clips_path = require_non_empty_str(data, "reference_clips_path");
  config.scent_cartridge = require_str_dict(data, "scent_cartridge");

  // The nested objects are checked only after the top-level strings, so a bad transport is
  // reported before any scent_bridge problem.
  const json& bridge = require_object(data, "scent_bridge");
  reject_unknown_keys(bridge, {"udp_host", "udp_port", "site", "device"}, "'scent_bridge'");
  config.scent_bridge.udp_host = require_non_empty_str(bridge, "udp_host");
  config.scent_bridge.udp_port = require_port(bridge, "udp_port", "scent_bridge.udp_port");
  config.scent_bridge.site = require_non_empty_str(bridge, "site");
  config.scent_bridge.device = require_non_empty_str(bridge, "device");

  const json& http = require_object(data, "http");
  reject_unknown_keys(http, {"port"}, "'http'");
  config.http.port = require_port(http, "port", "http.port");
  return config;
}

json program_config_to_dict(const ProgramConfig& config) {
  // Every member is always written. The scent_cartridge map becomes a JSON object keyed by channel
  // code.
  return json{
      {"schema_version", config.schema_version},
      {"transport", config.transport},
      {"reference_clips_path", config.reference_clips_path},
      {"scent_cartridge", json(config.scent_cartridge)},
      {"scent_bridge",
       {{"udp_host", config.scent_bridge.udp_host},
        {"udp_port", config.scent_bridge.udp_port},
        {"site", config.scent_bridge.site},
        {"device", config.scent_bridge.device}}},
      {"http", {{"port", config.http.port}}},
  };
}

ProgramConfig load_program_config(const std::filesystem::path& path) {
  return program_config_from_dict(load_json_document(path));
}

void save_program_config(const std::filesystem::path& path, const ProgramConfig& config) {
  const json data = program_config_to_dict(config);
  // A file that its own loader refuses would break every later request; refuse it here instead.
  program_config_from_dict(data);
  // This line is reached only when the check above did not throw, so a refused record leaves the
  // existing file as it was.
  atomic_write_text(path, dumps_canonical(data));
}

ProgramConfig default_program_config(const std::filesystem::path& data_dir) {
  ProgramConfig config;
  // A relative data_dir is resolved against the current working directory. Every other member
  // keeps its struct default.
  config.reference_clips_path = std::filesystem::absolute(data_dir / "reference_clips").string();
  return config;
}

}  // namespace olv::content
