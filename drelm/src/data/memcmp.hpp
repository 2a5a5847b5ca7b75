#pragma once
// The order-preserving byte encoding of values and the stored keys of tuples.
//
// A stored key is the relation id (8 bytes, big-endian) followed by the encoding of each key
// column. Each value encodes as a tag byte and a self-delimiting payload, so that the bytewise
// order of two encodings is the value order, except that Vec keys sort between the booleans and
// the numbers, Validity keys before Json keys, and Vec elements compare by their raw bits. The
// tag bytes and payload layouts are fixed by the stored data.
//
// Decoding trusts its input (keys come only from the encoder); a key that breaks the format is a
// corrupt store and raises an internal error without reading beyond the given bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "drelm/value.hpp"

namespace drelm {

using RelationIdValue = std::uint64_t;
// The largest relation id (2^48 itself is allowed).
inline constexpr RelationIdValue kMaxRelationIdValue = RelationIdValue{1} << 48;
// `id` unchanged; refuses one above kMaxRelationIdValue with "StoredRelId overflow: <id>".
RelationIdValue checked_relation_id_value(std::uint64_t id);

namespace key_tag {
inline constexpr std::uint8_t kNull = 0x01, kFalse = 0x02, kTrue = 0x03, kVec = 0x04, kNum = 0x05,
                              kStr = 0x06, kBytes = 0x07, kUuid = 0x08, kRegex = 0x09, kList = 0x0A,
                              kSet = 0x0B, kValidity = 0x0C, kJson = 0x0D, kBot = 0xFF;
}

// Appends the encoding of one value; refuses lists and sets nested more than 1023 deep (the
// decoder takes a deeper key for a corrupt one).
void encode_value_key(std::string& buf, const DataValue& v);
// Appends `bytes` in 9-byte groups (8 bytes and a marker 0xFF; the last group padded with zeros
// and marked 0xF7 + count).
void encode_byte_groups(std::string& buf, std::string_view bytes);

// Decodes the value at the start of `in` and advances `in` past it.
DataValue decode_value_key(std::string_view& in);
// The value at the start and the rest of the bytes.
std::pair<DataValue, std::string_view> decode_value_key_split(std::string_view in);
// Decodes one run of 9-byte groups at the start of `in`, advancing it.
std::string decode_byte_groups(std::string_view& in);

// The relation id followed by the encodings of `values`; the second form writes them into `out`
// in place of what it held.
std::string encode_tuple_key(RelationIdValue id, std::span<const DataValue> values);
void encode_tuple_key_into(std::string& out, RelationIdValue id, std::span<const DataValue> values);
inline std::string encode_key_prefix(RelationIdValue id, std::span<const DataValue> values) {
  return encode_tuple_key(id, values);
}
// The key columns of a stored key (without the relation id). `hint` cells are reserved. The
// second form appends them to `out`.
Tuple decode_tuple_key(std::string_view key, std::size_t hint = 0);
void decode_tuple_key_into(Tuple& out, std::string_view key, std::size_t hint = 0);
// The relation id at the start of a key; a key shorter than 8 bytes is corrupt, an id above
// kMaxRelationIdValue is refused as by checked_relation_id_value.
RelationIdValue key_relation_id(std::string_view key);

// One step of a time-travel scan over a key whose last column is a Validity.
struct ValiditySeek {
  std::optional<Tuple> row;  // the visible row's key columns, or nothing
  std::string next_key;      // where the scan seeks next
};
ValiditySeek validity_seek_step(std::string_view key, std::int64_t valid_at,
                                std::optional<std::size_t> hint = std::nullopt);
inline ValiditySeek decode_tuple_from_kv(std::string_view key, std::int64_t valid_at,
                                         std::optional<std::size_t> hint = std::nullopt) {
  return validity_seek_step(key, valid_at, hint);
}

}  // namespace drelm
