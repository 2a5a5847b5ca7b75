// A small catalogue for compiler tests: relations by name with "Any" columns.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "data/errors.hpp"
#include "query/catalog_view.hpp"

namespace drelm::testing {

inline ColumnDef any_column(std::string name) {
  return ColumnDef{std::move(name), NullableColType{ColType::simple(ColTypeKind::Any), false}, {}};
}

// The id defaults to 1 for every relation, so a test that tells relations apart by id must pass
// its own.
inline RelationHandle test_relation(std::string name, std::vector<std::string> keys,
                                    std::vector<std::string> values, std::uint64_t id = 1) {
  RelationHandle h;
  h.name = std::move(name);
  h.id = RelationId{id};
  for (auto& k : keys) h.metadata.keys.push_back(any_column(std::move(k)));
  for (auto& v : values) h.metadata.non_keys.push_back(any_column(std::move(v)));
  return h;
}

// Holds the handles in memory. Adding a name that is already held replaces its handle, and a
// lookup returns a copy, so changing the result leaves the catalogue as it was. An unknown name
// throws the stored-relation-not-found error.
class TestCatalog : public CatalogView {
 public:
  void add(RelationHandle h) {
    std::string name = h.name;
    rels_[name] = std::move(h);
  }
  RelationHandle get_relation(std::string_view name) override {
    auto it = rels_.find(std::string(name));
    if (it == rels_.end()) throw report_stored_relation_not_found_error(std::string(name));
    return it->second;
  }

 private:
  std::map<std::string, RelationHandle> rels_;
};

}  // namespace drelm::testing
