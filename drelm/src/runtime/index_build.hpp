// What the four index creations share: refusing temporary base relations, creating index
// relations, buffering the base rows, and recording the index in the base handle.
//
// Indices live in stored relations named "<base>:<index>" (a MinHash-LSH index also
// "<base>:<index>:inv") and are written through the storage transaction, so a temporary base
// relation (whose rows and entry live in the script's temporary store) cannot carry one: every
// creation refuses it before reading anything.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "catalog/relation_handle.hpp"
#include "expr/eval.hpp"
#include "runtime/script_tx.hpp"
#include "runtime/spill_buffer.hpp"

namespace drelm {

// Throws "Cannot create index on temporary relation <name>" for a temporary name.
void refuse_temp_index_base(std::string_view base_name);

// Creates the relation "<base>:<index>" with these columns (`index` may itself hold ":").
RelationHandle create_index_relation(ScriptTx& tx, std::string_view base, std::string_view index,
                                     std::vector<ColumnDef> keys, std::vector<ColumnDef> non_keys);

// Every row of the base relation, in key order, in a spill buffer.
void buffer_base_rows(const ScriptTx& tx, const RelationHandle& base, SpillBuffer& out);

// For each index column, its position in a base row: the first key column of that name, else
// the first non-key column (k + j). A name in neither is an internal error.
std::vector<std::uint64_t> index_column_positions(std::span<const ColumnDef> index_columns,
                                                  const StoredRelationMetadata& base);

// The values of `row` at `positions`, in order.
Tuple project_row(std::span<const DataValue> row, std::span<const std::uint64_t> positions);

// An index expression (an extractor or a filter) parsed with no parameters, its columns resolved
// to positions in a base row of `base` (key columns, then non-key columns), compiled. Parse,
// binding and compile errors are thrown unchanged.
BytecodeList compile_index_expr(std::string_view text, const StoredRelationMetadata& base);

// The base column of `name` (key columns first), or null.
const ColumnDef* find_base_column(const StoredRelationMetadata& meta, std::string_view name,
                                  std::size_t* position = nullptr);

}  // namespace drelm
