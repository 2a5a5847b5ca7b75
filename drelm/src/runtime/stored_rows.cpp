/*
 * Builds the keys and values under which rows are stored, both opening with the relation's id so
 * that one relation's rows lie together in key order. The `_into` functions encode into a caller's
 * buffer, and `encode_key_for_store` and `encode_val_for_store` wrap them with a new one. The
 * remaining functions read a relation's record for column positions, column names and indices.
 */
#include "runtime/stored_rows.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "data/errors.hpp"
#include "data/memcmp.hpp"
#include "data/msgpack.hpp"
#include "data/value_msgpack.hpp"

namespace drelm {

RelationId relation_id_decode(ByteView bytes) {
  return checked_relation_id(key_relation_id(bytes));
}

RelationId relation_id_next(RelationId id) { return checked_relation_id(id.id + 1); }

// With no values the encoding is the id alone, a prefix of the relation's row keys, so it sorts
// before them.
Bytes relation_id_bytes(RelationId id) { return encode_tuple_key(id.id, {}); }

Bytes relation_id_upper_bytes(RelationId id) { return encode_tuple_key(id.id + 1, {}); }

namespace {

// Starts `out` over with the relation id as 8 big-endian bytes.
void start_with_id(Bytes& out, const RelationHandle& handle) {
  // On a little-endian machine the swap puts the highest byte first, so comparing bytes orders ids
  // by number: 5 becomes seven zero bytes, then 0x05.
  const std::uint64_t be = std::byteswap(handle.id.id);
  char bytes[8];
  std::memcpy(bytes, &be, 8);
  out.assign(bytes, 8);
}

}  // namespace

Bytes encode_key_for_store(const RelationHandle& handle, std::span<const DataValue> tuple,
                           SourceSpan span) {
  Bytes out;
  encode_key_for_store_into(out, handle, tuple, span);
  return out;
}

Bytes encode_val_for_store(const RelationHandle& handle, std::span<const DataValue> tuple) {
  Bytes out;
  encode_val_for_store_into(out, handle, tuple);
  return out;
}

void encode_key_for_store_into(Bytes& out, const RelationHandle& handle,
                               std::span<const DataValue> tuple, SourceSpan span) {
  // Cleared before the arity check, so that a refused row does not leave the previous row's key in
  // a reused buffer.
  out.clear();
  const std::size_t k = handle.metadata.keys.size();
  if (tuple.size() < k) {
    throw report_stored_rel_arity_mismatch(handle.name, k + handle.metadata.non_keys.size(),
                                           tuple.size(), span);
  }
  start_with_id(out, handle);
  out.reserve(8 + 14 * k);  // most keys fit: one allocation where the buffer is new
  try {
    for (const DataValue& v : tuple.first(k)) encode_value_key(out, v);
  } catch (...) {
    // The id and the columns encoded so far would look like a key prefix, so they are dropped
    // before the error goes on.
    out.clear();
    throw;
  }
}

void encode_val_for_store_into(Bytes& out, const RelationHandle& handle,
                               std::span<const DataValue> tuple) {
  // The `min` keeps the offset inside the tuple. With two key columns, a row of two values gives
  // no values here, and the result is the id and an empty array.
  const auto values = tuple.subspan(std::min(handle.metadata.keys.size(), tuple.size()));
  start_with_id(out, handle);
  out.reserve(12 + 14 * values.size());
  MsgpackWriter w(out);
  try {
    values_to_msgpack(values, w);
  } catch (...) {
    out.clear();
    throw;
  }
}

Bytes encode_val_only_for_store(const RelationHandle& handle, std::span<const DataValue> values) {
  return drelm::encode_val_only_for_store(handle.id.id, values);
}

Bytes encode_partial_key_for_store(const RelationHandle& handle,
                                   std::span<const DataValue> values) {
  return encode_tuple_key(handle.id.id, values);
}

std::map<Symbol, std::size_t> build_column_position_map(const StoredRelationMetadata& metadata) {
  std::map<Symbol, std::size_t> out;
  std::size_t pos = 0;
  for (const auto* cols : {&metadata.keys, &metadata.non_keys}) {
    // `pos` runs on across both lists: keys a, b and non-key c get 0, 1 and 2. A repeated name
    // keeps its last position.
    for (const ColumnDef& col : *cols) out.insert_or_assign(Symbol(ShortStr(col.name)), pos++);
  }
  return out;
}

std::vector<std::string> column_name_texts(const StoredRelationMetadata& metadata) {
  std::vector<std::string> out;
  for (const auto* cols : {&metadata.keys, &metadata.non_keys}) {
    for (const ColumnDef& c : *cols) out.push_back(c.name);
  }
  return out;
}

bool relation_has_index(const RelationHandle& handle, std::string_view name) {
  const std::string key(name);
  return handle.indices.contains(key) || handle.hnsw_indices.contains(key) ||
         handle.fts_indices.contains(key) || handle.lsh_indices.contains(key);
}

bool relation_has_indices(const RelationHandle& handle) {
  return !handle.indices.empty() || !handle.hnsw_indices.empty() || !handle.fts_indices.empty() ||
         !handle.lsh_indices.empty();
}

std::string index_relation_name(std::string_view base, std::string_view index) {
  std::string out(base);
  out += ':';
  out += index;
  return out;
}

}  // namespace drelm
