/*
 * Splits the work into a plan and its use. The build functions match relation columns to result
 * headers by name and return extractors in relation column order; the apply functions then run
 * those extractors over single rows. Nothing is kept between calls, and each extractor carries its
 * column's type, so applying one needs no column definitions.
 */
#include "query/mutation/extractors.hpp"

#include "data/errors.hpp"
#include "expr/eval.hpp"

namespace drelm {
namespace {

std::optional<ColumnExtractor> find_extractor(const ColumnDef& col,
                                              std::span<const ColumnDef> option_columns,
                                              std::span<const Symbol> bindings,
                                              std::span<const Symbol> headers) {
  // Binding i belongs to option column i, so the walk ends with the shorter list. With option
  // columns id, text bound to a, b and headers b, a, column id reads position 1.
  for (std::size_t i = 0; i < option_columns.size() && i < bindings.size(); ++i) {
    if (option_columns[i].name != col.name) continue;
    for (std::size_t h = 0; h < headers.size(); ++h) {
      if (headers[h] == bindings[i]) return ColumnExtractor{h, nullptr, col.typing};
    }
  }
  // Reached also when the option names the column but its binding is no header, so a default
  // covers that case too.
  if (col.default_gen) return ColumnExtractor{std::nullopt, col.default_gen, col.typing};
  return std::nullopt;
}

ColumnExtractor column_extractor_for(const ColumnDef& col,
                                     std::span<const ColumnDef> option_columns,
                                     std::span<const Symbol> bindings,
                                     std::span<const Symbol> headers) {
  auto e = find_extractor(col, option_columns, bindings, headers);
  if (!e) throw report_unable_to_make_extractor(col.name);
  return *e;
}

}  // namespace

std::vector<ColumnExtractor> build_column_extractors(std::span<const ColumnDef> relation_columns,
                                                     std::span<const ColumnDef> option_columns,
                                                     std::span<const Symbol> bindings,
                                                     std::span<const Symbol> headers) {
  std::vector<ColumnExtractor> out;
  out.reserve(relation_columns.size());
  for (const ColumnDef& col : relation_columns) {
    out.push_back(column_extractor_for(col, option_columns, bindings, headers));
  }
  return out;
}

std::vector<std::optional<ColumnExtractor>> build_update_extractors(
    std::span<const ColumnDef> relation_columns, std::span<const ColumnDef> option_columns,
    std::span<const Symbol> bindings, std::span<const Symbol> headers) {
  std::vector<std::optional<ColumnExtractor>> out;
  for (const ColumnDef& col : relation_columns) {
    bool named = false;
    for (const ColumnDef& o : option_columns) named = named || o.name == col.name;
    // The empty entry keeps position i standing for relation column i. An unnamed column's default
    // is not consulted, whereas a named column without a header still falls back to its default or
    // throws.
    if (!named) {
      out.emplace_back();
    } else {
      out.push_back(column_extractor_for(col, option_columns, bindings, headers));
    }
  }
  return out;
}

DataValue apply_extractor(const ColumnExtractor& e, std::span<const DataValue> row,
                          ValidityTs script_time) {
  try {
    DataValue v;
    // The source depends on the extractor alone: a null in the row stays the input and does not
    // bring in the default.
    if (e.input_pos) {
      // Positions come from the headers, not from the row, so position 2 needs a row of at least
      // three values.
      if (*e.input_pos >= row.size()) internal_error("result row shorter than its headers");
      v = row[*e.input_pos];
    } else {
      v = eval_expr(*e.default_gen);
    }
    return coerce_to_col_type(e.typing, std::move(v), script_time);
  } catch (const ErrorReport& err) {
    throw wrap_err_processing_tuple(err, row);
  }
}

Tuple extract_row(std::span<const ColumnExtractor> extractors, std::span<const DataValue> row,
                  ValidityTs script_time) {
  Tuple out;
  extract_row_into(out, extractors, row, script_time);
  return out;
}

void extract_row_into(Tuple& out, std::span<const ColumnExtractor> extractors,
                      std::span<const DataValue> row, ValidityTs script_time) {
  // `row` must not view `out`, since clearing destroys those values. If an extractor throws, `out`
  // is left with the values before it.
  out.clear();
  out.reserve(extractors.size());
  for (const ColumnExtractor& e : extractors) out.push_back(apply_extractor(e, row, script_time));
}

}  // namespace drelm
