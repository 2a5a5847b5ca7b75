// Keys and values of stored rows, and small queries on a relation's catalogue record.
//
// Layout (fixed by stored data): a row's key is the relation id as 8 big-endian bytes followed by
// the order-preserving encoding of each key column; its value is the same 8 bytes followed by
// one MessagePack array of the non-key columns. Plain index entries have empty values, which
// read back as no non-key columns. A row holds its key columns first, then its non-key columns.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string_view>

#include "catalog/relation_handle.hpp"
#include "data/value_msgpack.hpp"  // decode_value_into_tuple
#include "storage/mod.hpp"

namespace drelm {

// The id in the first 8 bytes (big-endian) of `bytes` (precondition: at least 8). Refuses an id
// above 2^48 with "StoredRelId overflow: <id>".
RelationId relation_id_decode(ByteView bytes);
// id + 1, refused as above when it passes 2^48.
RelationId relation_id_next(RelationId id);
// The 8 big-endian bytes of an id: the lower end of its key range.
Bytes relation_id_bytes(RelationId id);
// The 8 bytes of id + 1: the exclusive upper end of the relation's key range. The largest id
// (2^48) is given the 8 bytes of 2^48 + 1 all the same: no relation has that id.
Bytes relation_id_upper_bytes(RelationId id);

// The key of a row from its first k values (k the key columns); further values are ignored.
// Fewer than k values: StoredRelArityMismatch at `span` (expected arity key plus non-key).
Bytes encode_key_for_store(const RelationHandle& handle, std::span<const DataValue> tuple,
                           SourceSpan span = {});
// The value of a row: the id and every value after the first k (precondition: at least k).
Bytes encode_val_for_store(const RelationHandle& handle, std::span<const DataValue> tuple);
// The same two encodings written over `out`, whose storage is reused: the bytes of a row for
// a loop over many rows without an allocation per row. On a failure `out` holds no key or value.
void encode_key_for_store_into(Bytes& out, const RelationHandle& handle,
                               std::span<const DataValue> tuple, SourceSpan span = {});
void encode_val_for_store_into(Bytes& out, const RelationHandle& handle,
                               std::span<const DataValue> tuple);
// The id and exactly `values`.
Bytes encode_val_only_for_store(const RelationHandle& handle, std::span<const DataValue> values);
// The id and the encodings of `values`, however many: a key prefix.
Bytes encode_partial_key_for_store(const RelationHandle& handle, std::span<const DataValue> values);

// Column name (with the empty span) to position in a row: keys 0..k-1, then non-keys.
std::map<Symbol, std::size_t> build_column_position_map(const StoredRelationMetadata& metadata);
inline std::map<Symbol, std::size_t> build_column_position_map(const RelationHandle& handle) {
  return build_column_position_map(handle.metadata);
}

// The names of the key columns, then of the non-key columns.
std::vector<std::string> column_name_texts(const StoredRelationMetadata& metadata);

// Whether any of the four index maps holds `name`.
bool relation_has_index(const RelationHandle& handle, std::string_view name);
// Whether the relation carries an index of any kind.
bool relation_has_indices(const RelationHandle& handle);

// The name of the relation that holds an index's rows: "<base>:<index>".
std::string index_relation_name(std::string_view base, std::string_view index);

}  // namespace drelm
