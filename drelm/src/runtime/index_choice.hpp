// Which plain index, if any, serves the scan of a stored relation inside a rule body.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "catalog/relation_handle.hpp"

namespace drelm {

// The use of one base column at the point of the scan, in column order.
enum class ColumnUse : std::uint8_t {
  Bound = 0,      // known when the scan runs: the scan is joined on it
  Wanted = 1,     // produced by the scan and needed later
  Discarded = 2,  // not needed
};

struct IndexChoice {
  RelationHandle index;                  // the index relation
  std::vector<std::uint64_t> positions;  // per index column, the base column it holds
  bool needs_base_row = false;           // some bound or wanted column is not in the index
};

// Nothing when the relation has no plain index or its first column is bound; otherwise the
// index (walked in name order; the first wins ties) whose leading columns are bound the most,
// if any leads with a bound one. Nothing either `with_validity` (a read at a point in time): an
// index keeps the versions of a key per value of its columns, so the base relation is read.
// Precondition: `uses` holds one entry per column.
std::optional<IndexChoice> choose_index_for_scan(const RelationHandle& base,
                                                 std::span<const ColumnUse> uses,
                                                 bool with_validity);

}  // namespace drelm
