/*
 * Converts cartridge profiles between JSON objects and the in-memory record, and reads them from
 * or writes them to files. Parsing checks the schema version first, then refuses unknown members,
 * a blank name and non-string cartridge values; saving feeds the serialized record back through
 * the parser before the atomic write.
 */
#include "content/cartridge_profile.hpp"

namespace olv::content {

CartridgeProfile cartridge_profile_from_dict(const json& data) {
  CartridgeProfile profile;
  // Checked before unknown keys, so a document of another schema is reported by its version rather
  // than by its new fields.
  profile.schema_version = require_schema_version(data, OVS_SUPPORTED_SCHEMA_VERSION);
  reject_unknown_keys(data, {"schema_version", "name", "scent_cartridge"}, "'.ovs' document");
  profile.name = require_non_empty_str(data, "name");
  profile.scent_cartridge = require_str_dict(data, "scent_cartridge");
  return profile;
}

json cartridge_profile_to_dict(const CartridgeProfile& profile) {
  return json{
      {"schema_version", profile.schema_version},
      {"name", profile.name},
      {"scent_cartridge", json(profile.scent_cartridge)},
  };
}

CartridgeProfile load_cartridge_profile(const std::filesystem::path& path) {
  return cartridge_profile_from_dict(load_json_document(path));
}

void save_cartridge_profile(const std::filesystem::path& path, const CartridgeProfile& profile) {
  const json data = cartridge_profile_to_dict(profile);
  cartridge_profile_from_dict(data);  // never write a file its own loader refuses
  atomic_write_text(path, dumps_canonical(data));
}

}  // namespace olv::content
