// What the compiler needs of the running script: catalogue look-ups. The evaluator implements
// it over the script's transaction; tests implement it over a small catalogue.
#pragma once

#include <string_view>

#include "catalog/relation_handle.hpp"

namespace drelm {

class CatalogView {
 public:
  virtual ~CatalogView() = default;
  // The catalogue record of a relation (names beginning "_" are the script's temporary ones).
  // Throws query::relation_not_found for a missing relation.
  virtual RelationHandle get_relation(std::string_view name) = 0;
};

}  // namespace drelm
