// Reading result rows by position, as every store operation does.
#pragma once

#include <cstdint>
#include <string>

#include "drelm/named_rows.hpp"
#include "kg/database.hpp"

namespace nusk::kg_rows {

inline std::string text(const drelm::Tuple& row, std::size_t i) {
  return i < row.size() ? kg_value_to_string(row[i]) : std::string();
}
inline std::int64_t integer(const drelm::Tuple& row, std::size_t i) {
  return i < row.size() ? kg_value_to_i64(row[i]) : 0;
}

}  // namespace nusk::kg_rows
