// Full-text query texts to full-text query trees.
//
// Contract: returns the whole tree or throws one ErrorReport (a grammar failure, a bad string
// escape or a number that does not fit), the first in text order. The operator table is built
// once per process; any number of threads may parse at once.
#pragma once

#include <string_view>

#include "syntax/fts_query.hpp"

namespace drelm {

// Operators, loosest first: NOT, AND, OR ("OR", "," or ";"), all left-associative.
// Expressions side by side form an And.
FtsQueryExpr parse_fts_query(std::string_view text);

}  // namespace drelm
