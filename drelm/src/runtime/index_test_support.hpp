#pragma once
// Helpers of the index tests: catalogue records built by hand, base rows written directly, and
// one-instruction extractors that read a column.
#include <string>
#include <vector>

#include "catalog/relation_handle.hpp"
#include "expr/eval.hpp"
#include "runtime/relation_read.hpp"
#include "runtime/stored_rows.hpp"
#include "runtime/test_support.hpp"

namespace drelm::test {

inline ColumnDef col(std::string name, ColTypeKind kind = ColTypeKind::Any, bool nullable = true) {
  return ColumnDef{std::move(name), NullableColType{ColType::simple(kind), nullable}, nullptr};
}

inline RelationHandle relation(std::string name, std::uint64_t id, std::vector<ColumnDef> keys,
                               std::vector<ColumnDef> non_keys) {
  RelationHandle h;
  h.name = std::move(name);
  h.id = RelationId{id};
  h.metadata.keys = std::move(keys);
  h.metadata.non_keys = std::move(non_keys);
  return h;
}

inline void put_row(ScriptTx& tx, const RelationHandle& h, const Tuple& row) {
  tx.storage().put(encode_key_for_store(h, row), encode_val_for_store(h, row));
}
inline void del_row(ScriptTx& tx, const RelationHandle& h, const Tuple& row) {
  tx.storage().del(encode_key_for_store(h, row));
}

// Every row of `h`, key columns then values.
inline std::vector<Tuple> all_rows(const ScriptTx& tx, const RelationHandle& h) {
  auto seq = relation_scan_all(h, tx);
  return drain(*seq);
}

// Code that yields column `pos` of the row.
inline BytecodeList column_code(std::size_t pos) {
  Bytecode b;
  b.kind = Bytecode::Kind::Binding;
  b.tuple_pos = pos;
  return {b};
}

inline DataValue L(std::vector<DataValue> items) { return DataValue::list(std::move(items)); }
inline DataValue F(double f) { return DataValue::from_float(f); }

}  // namespace drelm::test
