// Column types and table schemas of stored relations.
//
// Contract: each builder returns its whole result or throws one ErrorReport. Expressions inside
// types and schemas (list lengths, defaults) are built without parameters.
#pragma once

#include <string_view>
#include <vector>

#include "data/relation.hpp"
#include "parse/peg_tree.hpp"

namespace drelm {

// One `col_type` node. Nullable exactly when the type is followed by its "?" token.
NullableColType build_col_type(parse::ParseNode node);

// One `table_col` node: the column and the variable that feeds it.
struct TableColumn {
  ColumnDef column;
  Symbol binding;
};
TableColumn build_table_col(parse::ParseNode node);

struct TableSchema {
  StoredRelationMetadata metadata;
  std::vector<Symbol> key_bindings;
  std::vector<Symbol> value_bindings;
};
// One `table_schema` node; a column name used twice is parser::dup_name_in_cols.
TableSchema build_table_schema(parse::ParseNode node);

// A text holding one column type and nothing else (trivia around it allowed). A grammar failure
// is a plain report carrying the grammar's rendered error.
NullableColType parse_column_type(std::string_view text);

}  // namespace drelm
