// Key ranges drawn from filters, and the check of a meet-store entry against them.
//
// Contract: a range is never narrower than its filters. Bounds are inclusive; Null is "no lower
// limit", Bot "no upper limit", and Bot..Bot the empty range. Numeric bounds are chosen so that
// every number the comparison accepts lies inside the range under the value order (an Int sorts
// before an equal Float, -0.0 before Int 0).
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "drelm/value.hpp"
#include "expr/expr.hpp"

namespace drelm {

struct KeyBounds {
  std::vector<DataValue> lower;
  std::vector<DataValue> upper;
};

// One lower and one upper bound per variable of `vars`, from the comparisons (ge, gt, le, lt)
// of a variable with a constant and `starts_with(var, "text")` among `filters`. Throws
// eval::bad_string_range_scan for a non-string prefix and eval::no_implementation for an
// UnboundApply filter.
KeyBounds extract_bound(std::span<const Expr> filters, std::span<const Symbol> vars);

// Whether the tuple `key` followed by `value` lies in [lower, upper] in the order of value lists
// (a proper prefix first). Reads in place; never fails.
bool tuple_in_range(std::span<const DataValue> key, std::span<const DataValue> value,
                    std::span<const DataValue> lower, std::span<const DataValue> upper);

}  // namespace drelm
