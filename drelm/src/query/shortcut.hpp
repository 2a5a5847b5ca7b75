// Kept queries whose evaluation comes down to one row known beforehand or to one key read of a
// stored relation, answered without setting up an evaluation (stores, epochs, iterators).
//
// Contract:
// - A shortcut is found once for a prepared query that is kept and run again with other
//   values: it points into the query's plan (at constants whose values each run binds), so the
//   query must stay where it is and keep its shape while the shortcut is used.
// - A shortcut's run gives exactly the rows, row order and errors run_prepared_query_again
//   gives for the same values; where this run's values leave that unsure (constant-rule data of
//   another shape), it answers nothing and the caller evaluates as usual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "drelm/value.hpp"
#include "query/eval.hpp"

namespace drelm {

struct QueryShortcut {
  enum class Kind : std::uint8_t { ConstantRow, KeyRead };
  Kind kind = Kind::ConstantRow;
  // ConstantRow: the constant rule's data, at most one row of `arity` values.
  const Expr* data = nullptr;
  std::size_t arity = 0;
  // KeyRead: the relation read, with the value of each key column.
  const RaStored* stored = nullptr;
  std::vector<const DataValue*> key;
  // By output column: the stored row's column `stored_pos`, or `constant` when it is set.
  struct Column {
    std::size_t stored_pos = 0;
    const DataValue* constant = nullptr;
  };
  std::vector<Column> columns;
};

// The shortcut of a prepared query, when it has one.
std::optional<QueryShortcut> find_query_shortcut(const PreparedQuery& query);

// The query's rows (under its headers) through its shortcut, or nothing when this run's values
// do not fit it.
std::optional<std::vector<Tuple>> run_query_shortcut(const ScriptTx& tx,
                                                     const QueryShortcut& shortcut);

}  // namespace drelm
