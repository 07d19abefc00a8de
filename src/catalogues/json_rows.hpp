// The JSON forms shared by the catalogue records: an optional value (null when absent) and a list
// of records that each know their own form.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace olv::catalogues {

template <class T>
nlohmann::json opt_json(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

template <class Row>
nlohmann::json rows_json(const std::vector<Row>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : rows) out.push_back(row.to_json());
  return out;
}

}  // namespace olv::catalogues
