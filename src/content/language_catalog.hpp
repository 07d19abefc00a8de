// The fixed list of language codes the pages offer. Adding a language is a change to the one
// table in language_catalog.cpp.
#pragma once

#include <string>
#include <vector>

namespace olv::content {

struct Language {
  std::string code;  // stable operational code, upper case; what documents store
  std::string name;  // English display name, for the pages only

  bool operator==(const Language&) const = default;
};

// Every row in declaration order.
const std::vector<Language>& language_catalog();

// Every row in the order the pages show them: by name, ascending code-point order. The only
// place that ordering rule lives.
std::vector<Language> languages_for_display();

}  // namespace olv::content
