// The fixed list of language codes the pages offer. Adding a language is a change to the one
// table in language_catalog.cpp.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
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

// Trimmed and upper-cased; MalformedDataError "language code must be a non-empty string" for a
// value that is not a string or is blank.
std::string normalize_language_code(const nlohmann::json& value);
std::string normalize_language_code(std::string_view value);
inline std::string normalize_language_code(const std::string& value) {
  return normalize_language_code(std::string_view(value));
}
inline std::string normalize_language_code(const char* value) {
  return normalize_language_code(std::string_view(value));
}

// The text of a headset media asset's key, "<clip id>/<code>"; unambiguous because clip ids hold
// no slash.
inline std::string asset_key_text(std::string_view clip_id, std::string_view language) {
  std::string out(clip_id);
  out += '/';
  out += language;
  return out;
}

}  // namespace olv::content
