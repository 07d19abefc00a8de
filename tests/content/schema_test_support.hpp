// Small helpers shared by the stored-document tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "content/common.hpp"
#include "support/temp_folder.hpp"

namespace olv::content::test {

using olv::test::read_bytes;
using olv::test::TempFolder;
using olv::test::write_bytes;

// What a call threw: the exact error kind and its message, or nothing.
struct Outcome {
  std::optional<std::type_index> kind;
  std::string message;
};

inline Outcome outcome_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const CmsSchemaError& error) {
    return {std::type_index(typeid(error)), error.what()};
  }
  return {};
}

// Files in `folder` whose name ends in ".tmp".
inline int count_temporary_files(const std::filesystem::path& folder) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp") ++count;
  }
  return count;
}

}  // namespace olv::content::test
