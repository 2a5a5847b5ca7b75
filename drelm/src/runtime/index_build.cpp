/*
 * Turns the column names of an index into positions in a base row, and cuts base rows down to
 * those positions. Base rows are first drained into a spill buffer, so the base scan has ended
 * before a caller works on them. Positions count through the key columns and on into the non-key
 * columns, and index expressions are bound to positions in a base row too.
 */
#include "runtime/index_build.hpp"

#include <cstddef>

#include "drelm/error.hpp"
#include "parse/parse_expr.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/relation_read.hpp"
#include "runtime/script_tx.hpp"
#include "runtime/stored_rows.hpp"

namespace drelm {

void refuse_temp_index_base(std::string_view base_name) {
  if (is_temp_relation_name(base_name)) {
    throw adhoc_error("Cannot create index on temporary relation " + std::string(base_name));
  }
}

RelationHandle create_index_relation(ScriptTx& tx, std::string_view base, std::string_view index,
                                     std::vector<ColumnDef> keys, std::vector<ColumnDef> non_keys) {
  StoredRelationMetadata meta{std::move(keys), std::move(non_keys)};
  return create_relation(tx, Symbol(ShortStr(index_relation_name(base, index))), std::move(meta));
}

void buffer_base_rows(const ScriptTx& tx, const RelationHandle& base, SpillBuffer& out) {
  auto scan = relation_scan_all_once(base, tx);
  std::size_t n = 0;
  while (auto row = scan->next()) {
    // The first cancel check comes at row 1024, so a smaller base is copied without one.
    if (++n % 1024 == 0) check_tx_cancel(tx);
    out.push(std::move(*row));
  }
}

const ColumnDef* find_base_column(const StoredRelationMetadata& meta, std::string_view name,
                                  std::size_t* position) {
  std::size_t pos = 0;
  for (const auto* cols : {&meta.keys, &meta.non_keys}) {
    for (const ColumnDef& c : *cols) {
      if (c.name == name) {
        // Written only on a match: with keys a, b and non-keys c, d, the name c gives 2.
        if (position != nullptr) *position = pos;
        return &c;
      }
      ++pos;
    }
  }
  return nullptr;
}

std::vector<std::uint64_t> index_column_positions(std::span<const ColumnDef> index_columns,
                                                  const StoredRelationMetadata& base) {
  std::vector<std::uint64_t> out;
  out.reserve(index_columns.size());
  for (const ColumnDef& col : index_columns) {
    std::size_t pos = 0;
    // A miss leaves pos at 0, which would otherwise pass for the first key column.
    if (find_base_column(base, col.name, &pos) == nullptr) {
      internal_error("internal error: entered unreachable code");
    }
    out.push_back(pos);
  }
  return out;
}

BytecodeList compile_index_expr(std::string_view text, const StoredRelationMetadata& base) {
  Expr e = parse_expr_text(text, {});
  fill_binding_indices(e, build_column_position_map(base));
  return compile_expr(e);
}

Tuple project_row(std::span<const DataValue> row, std::span<const std::uint64_t> positions) {
  Tuple out;
  out.reserve(positions.size());
  for (std::uint64_t p : positions) {
    // Positions come from metadata, not from the row, so a row with too few values is caught here.
    if (p >= row.size()) internal_error("index position beyond the row");
    out.push_back(row[p]);
  }
  return out;
}

}  // namespace drelm
