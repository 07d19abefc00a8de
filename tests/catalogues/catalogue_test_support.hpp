// Small helpers of the catalogue store tests: clip records, a temporary folder and the outcome of
// a call (error kind and message).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "catalogues/cms_catalogues.hpp"

namespace olv::catalogues::test {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "olv-cat-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

struct Outcome {
  std::optional<std::type_index> kind;
  std::string message;
};

inline Outcome outcome_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const content::CmsSchemaError& error) {
    return {std::type_index(typeid(error)), error.what()};
  }
  return {};
}

struct AssetSpec {
  std::string language;
  std::string filename;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> sha256;
};

inline content::MediaClip make_clip(std::string clip_id, std::optional<std::int64_t> number,
                                       std::string display_name, std::vector<AssetSpec> assets) {
  content::MediaClip clip;
  clip.clip_id = std::move(clip_id);
  clip.clip_number = number;
  clip.display_name = std::move(display_name);
  for (auto& a : assets) {
    clip.languages.push_back(
        {a.language, "/media/" + a.filename, a.filename, a.size_bytes, a.sha256});
  }
  return clip;
}

}  // namespace olv::catalogues::test
