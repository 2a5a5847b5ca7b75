// How each column of a relation gets its value from a result row: from the result column whose
// header is the column's binding, or from the column's default expression; coerced to the
// column's type at the script's time.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "data/relation.hpp"
#include "drelm/value.hpp"
#include "storage/mod.hpp"  // ValidityTs

namespace drelm {

struct ColumnExtractor {
  std::optional<std::size_t> input_pos;     // a position in the result row, or
  std::shared_ptr<const Expr> default_gen;  // the default expression
  NullableColType typing;
};

// One extractor per relation column: the option column of that name whose binding is among
// `headers` gives its header's position; else the column's default; else
// UnableToMakeExtractor ("cannot make extractor for column <name>").
std::vector<ColumnExtractor> build_column_extractors(std::span<const ColumnDef> relation_columns,
                                                     std::span<const ColumnDef> option_columns,
                                                     std::span<const Symbol> bindings,
                                                     std::span<const Symbol> headers);

// For `:update`: an entry only for the non-key columns the option names (built as above).
std::vector<std::optional<ColumnExtractor>> build_update_extractors(
    std::span<const ColumnDef> relation_columns, std::span<const ColumnDef> option_columns,
    std::span<const Symbol> bindings, std::span<const Symbol> headers);

// One extractor's value for a row; a failure carries "when processing tuple <row>".
DataValue apply_extractor(const ColumnExtractor& e, std::span<const DataValue> row,
                          ValidityTs script_time);
// The values of every extractor, in order.
Tuple extract_row(std::span<const ColumnExtractor> extractors, std::span<const DataValue> row,
                  ValidityTs script_time);
// The same written over `out`, whose storage is reused from row to row.
void extract_row_into(Tuple& out, std::span<const ColumnExtractor> extractors,
                      std::span<const DataValue> row, ValidityTs script_time);

}  // namespace drelm
