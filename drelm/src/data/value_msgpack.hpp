#pragma once
// The tagged MessagePack form of values and the value bytes of stored rows.
//
// A value is written as its variant name (Null, Bot) or a one-entry map from the variant name to
// its payload: Bool a boolean; Num {"Int": n} / {"Float": x (float 64)}; Str a text; Bytes a bin;
// Uuid a 16-byte bin; List / Set an array of tagged values (a Set ascending); Vec [code, bin of
// little-endian elements]; Json the document (objects with keys ascending); Validity [ts, flag]
// or, with struct_as_map, {"timestamp": ts, "is_assert": flag}. Regex has no form.
//
// Writing fails, leaving the writer's buffer as it was, for a value that is or holds a Regex
// ("serializing regex") or that nests deeper than the reader can read back. Stored row value
// bytes are the 8-byte big-endian relation id and one array of the non-key values.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "data/msgpack.hpp"
#include "drelm/value.hpp"

namespace drelm {

void data_value_to_msgpack(const DataValue& v, MsgpackWriter& w);
DataValue data_value_from_msgpack(MsgpackReader& r);

// A list of values: an array of tagged values (a bin is taken as a list of its bytes when read).
void values_to_msgpack(std::span<const DataValue> values, MsgpackWriter& w);
std::vector<DataValue> values_from_msgpack(MsgpackReader& r);
// The same values appended to `out` (on failure `out` may hold some of them).
void append_values_from_msgpack(MsgpackReader& r, std::vector<DataValue>& out);

// The tagged JSON form ({"Num": {"Int": 1}}, "Null", ...); a Regex fails with "serializing regex".
nlohmann::json data_value_to_tagged_json(const DataValue& v);

// SHA-256 over the elements' little-endian bytes.
std::array<std::uint8_t, 32> vector_digest(const Vector& v);
inline std::array<std::uint8_t, 32> vector_hash(const Vector& v) { return vector_digest(v); }

// Value bytes of a stored row whose first `num_keys` values are the key columns.
std::string encode_val_for_store(std::uint64_t relation_id, std::size_t num_keys,
                                 std::span<const DataValue> tuple);
// Value bytes holding exactly `values`.
std::string encode_val_only_for_store(std::uint64_t relation_id, std::span<const DataValue> values);
// Appends the values of stored value bytes to `tuple` (empty bytes append nothing). Throws on
// corrupt bytes and leaves `tuple` as it was.
void decode_value_into_tuple(Tuple& tuple, std::string_view value_bytes);

}  // namespace drelm
