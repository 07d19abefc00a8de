// A folder that stands for one simulated headset's storage: <root>/<clip_id>/<LANG>[.ext], the
// layout the player keeps.  Scanned into the inventory and storage reports the player sends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

namespace olv::sim {

class StorageFolder {
 public:
  explicit StorageFolder(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  // {"assets": [{clip_id, language, filename, size_bytes, sha256, state}], "updated_at"}; the
  // stamp is the newest file time, so an unchanged folder reports the same inventory.
  nlohmann::json inventory();
  // {"total_bytes", "free_bytes"} of the file system holding the folder.
  nlohmann::json storage() const;
  // Clip ids with at least one file.
  nlohmann::json clips_ready();

 private:
  std::string digest_of(const std::filesystem::path& file, std::uintmax_t size,
                        std::filesystem::file_time_type mtime);

  std::filesystem::path root_;
  // Hashes are computed once per file version.
  std::map<std::string, std::tuple<std::uintmax_t, std::filesystem::file_time_type, std::string>>
      digests_;
};

std::string sha256_file(const std::filesystem::path& file);

}  // namespace olv::sim
