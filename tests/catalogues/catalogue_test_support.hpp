// Clip records for the catalogue tests, with the stored-document helpers (a temporary folder, the
// outcome of a call).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalogues/cms_catalogues.hpp"
#include "content/schema_test_support.hpp"

namespace olv::catalogues::test {

using content::test::Outcome;
using content::test::outcome_of;
using content::test::read_bytes;
using content::test::TempFolder;
using content::test::write_bytes;

// One language asset of a test clip; leaving size or hash empty stands for a value that is not
// known.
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
    // The second field is always "/media/" plus the filename, and the filename is also kept on its
    // own; assets keep the order they were given in.
    clip.languages.push_back(
        {a.language, "/media/" + a.filename, a.filename, a.size_bytes, a.sha256});
  }
  return clip;
}

}  // namespace olv::catalogues::test
