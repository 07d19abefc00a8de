/*
 * Checks that languages_for_display orders the catalog by language name, while language_catalog
 * keeps its declared order.
 */
#include "content/language_catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace olv::content {
namespace {

// Reduces rows to their codes so a whole order compares in one assertion.
std::vector<std::string> codes(const std::vector<Language>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.code);
  return out;
}

TEST(LanguageCatalog, DisplayOrderIsByNameAndKeepsEveryRow) {
  EXPECT_EQ(codes(languages_for_display()),
            (std::vector<std::string>{"ZH", "NL", "EN", "FR", "DE", "HE", "IT", "JA", "PT", "ES"}));
  EXPECT_EQ(languages_for_display().front(), (Language{"ZH", "Chinese"}));
  EXPECT_EQ(languages_for_display().back(), (Language{"ES", "Spanish"}));
  // Sorting must not disturb the declared table.
  EXPECT_EQ(codes(language_catalog()),
            (std::vector<std::string>{"EN", "NL", "ES", "HE", "FR", "DE", "IT", "PT", "JA", "ZH"}));
}

}  // namespace
}  // namespace olv::content
