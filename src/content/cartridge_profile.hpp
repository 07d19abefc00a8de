// Cartridge profiles (config/cartridge_profiles/<file name>.ovs): named, reusable copies of a
// cartridge assignment.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "content/common.hpp"

namespace olv::content {

inline constexpr int OVS_SUPPORTED_SCHEMA_VERSION = 1;

struct CartridgeProfile {
  int schema_version = OVS_SUPPORTED_SCHEMA_VERSION;
  std::string name;  // as the operator entered it, any script
  std::map<std::string, std::string> scent_cartridge;

  bool operator==(const CartridgeProfile&) const = default;
};

CartridgeProfile cartridge_profile_from_dict(const json& data);
json cartridge_profile_to_dict(const CartridgeProfile& profile);
CartridgeProfile load_cartridge_profile(const std::filesystem::path& path);
// Refuses (MalformedDataError) a record that would not load back, then replaces the file.
void save_cartridge_profile(const std::filesystem::path& path, const CartridgeProfile& profile);

}  // namespace olv::content
