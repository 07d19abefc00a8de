/*
 * Holds the fixed table of offered languages and the code normaliser: language_catalog returns the
 * one shared table, languages_for_display returns a name-sorted copy, and the JSON overload of
 * normalize_language_code funnels into the string_view form.
 */
#include "content/language_catalog.hpp"

#include <algorithm>

#include "content/common.hpp"
#include "text/fold.hpp"

namespace olv::content {

const std::vector<Language>& language_catalog() {
  static const std::vector<Language> CATALOG = {
      {"EN", "English"},  {"NL", "Dutch"},   {"ES", "Spanish"}, {"HE", "Hebrew"},
      {"FR", "French"},   {"DE", "German"},  {"IT", "Italian"}, {"PT", "Portuguese"},
      {"JA", "Japanese"}, {"ZH", "Chinese"},
  };
  return CATALOG;
}

std::vector<Language> languages_for_display() {
  // A copy, so sorting leaves the shared table in declaration order.
  std::vector<Language> rows = language_catalog();
  // std::string compares bytes as unsigned char, which for UTF-8 is code-point order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Language& a, const Language& b) { return a.name < b.name; });
  return rows;
}

std::string normalize_language_code(std::string_view value) {
  std::string trimmed = text::trim_space(value);
  if (trimmed.empty()) throw MalformedDataError("language code must be a non-empty string");
  // " en " becomes "EN"; blank or whitespace-only input is refused before case mapping.
  return text::to_upper(trimmed);
}

std::string normalize_language_code(const nlohmann::json& value) {
  // A number or null gets the same message as a blank string.
  if (!value.is_string()) throw MalformedDataError("language code must be a non-empty string");
  return normalize_language_code(std::string_view(value.get_ref<const std::string&>()));
}

}  // namespace olv::content
