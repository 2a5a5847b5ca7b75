#include "runtime/stored_rows.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "data/memcmp.hpp"
#include "data/test_hex.hpp"
#include "runtime/test_support.hpp"
#include "storage/rows.hpp"

namespace drelm {
namespace {

using test::I;
using test::S;

ColumnDef col(std::string name) {
  return ColumnDef{std::move(name), {ColType::simple(ColTypeKind::Int), false}, nullptr};
}

RelationHandle rel_abc() {
  RelationHandle h;
  h.name = "r";
  h.id = RelationId{5};
  h.metadata.keys = {col("a"), col("b")};
  h.metadata.non_keys = {col("c")};
  return h;
}

TEST(StoredRows, KeysAndValues) {
  RelationHandle h = rel_abc();
  const Tuple full{I(1), I(2), I(3)};
  Bytes key = encode_key_for_store(h, full);
  EXPECT_EQ(key.substr(0, 8), std::string("\0\0\0\0\0\0\0\x05", 8));
  EXPECT_EQ(encode_key_for_store(h, Tuple{I(1), I(2)}), key);
  // Exactly the key columns: the value is the id and the empty array.
  EXPECT_EQ(encode_val_for_store(h, Tuple{I(1), I(2)}), std::string("\0\0\0\0\0\0\0\x05\x90", 9));
  // A longer tuple keeps every value after the key in the value.
  Tuple back;
  decode_value_into_tuple(back, encode_val_for_store(h, Tuple{I(1), I(2), I(3), I(4)}));
  EXPECT_EQ(back, (Tuple{I(3), I(4)}));
  Tuple unchanged{I(1)};
  decode_value_into_tuple(unchanged, "");
  EXPECT_EQ(unchanged, (Tuple{I(1)}));

  EXPECT_EQ(test::failure([&] { encode_key_for_store(h, Tuple{I(1)}); }),
            "Arity mismatch for stored relation r: expect 3, got 1");
}

// The row encoders that reuse a buffer write the bytes of the value layer's own encoders,
// whatever the buffer held before, and leave it empty when they fail.
TEST(StoredRows, EncodingIntoAReusedBuffer) {
  RelationHandle h = rel_abc();
  h.id = RelationId{0x0102030405ULL};
  const std::string long_text(300, 'x');
  const std::vector<Tuple> rows = {
      {I(1), I(2), I(3)},
      {I(-7), S("key text"), S(long_text)},
      {DataValue::null(), DataValue::from_float(2.5),
       DataValue::list({I(1), S("a"), DataValue::list({})})},
      {I(0), I(0)},
      {S(long_text), DataValue::boolean(true), I(9), S("extra column")},
  };
  Bytes key(1000, 'k'), value(1000, 'v');
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const Tuple& row = rows[i];
    encode_key_for_store_into(key, h, row);
    EXPECT_EQ(key, encode_tuple_key(h.id.id, std::span<const DataValue>(row).first(2)));
    encode_val_for_store_into(value, h, row);
    EXPECT_EQ(value, drelm::encode_val_for_store(h.id.id, 2, row));
  }

  EXPECT_EQ(test::failure([&] { encode_key_for_store_into(key, h, Tuple{I(1)}); }),
            "Arity mismatch for stored relation r: expect 3, got 1");
  EXPECT_TRUE(key.empty());
  value = "stale";
  const Tuple with_regex = {I(1), I(2), *DataValue::compile_regex("a+", nullptr)};
  EXPECT_NE(test::failure([&] { encode_val_for_store_into(value, h, with_regex); }), "no error");
  EXPECT_TRUE(value.empty());
}

// Rows decoded one after another onto one list of values, as a relation read into memory
// holds them; a key or value that does not decode leaves the list as it was.
TEST(StoredRows, RowsAppendedToOneList) {
  RelationHandle h = rel_abc();
  const Tuple first{I(1), I(-2), S("ü漢👍 a text past a short string's bytes")};
  const Tuple second{I(7), I(1), S("é")};
  std::vector<DataValue> out;
  for (const Tuple& row : {first, second})
    decode_row_append(encode_key_for_store(h, row), encode_val_for_store(h, row), out);
  Tuple both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(out, both);
  const Bytes key = encode_key_for_store(h, first);
  const Bytes value = encode_val_for_store(h, first);
  const std::pair<Bytes, Bytes> bad[] = {
      {key.substr(0, 5), value},                 // a key shorter than its id
      {key.substr(0, key.size() - 3), value},    // a key cut inside a value
      {key, value.substr(0, value.size() - 4)},  // a value cut inside its text
  };
  for (const auto& [k, v] : bad) {
    EXPECT_ANY_THROW(decode_row_append(k, v, out));
    EXPECT_EQ(out, both);
  }
}

TEST(StoredRows, IdsAndNames) {
  EXPECT_EQ(relation_id_decode(std::string("\0\x01\0\0\0\0\0\0", 8)).id, kMaxRelationId);
  EXPECT_EQ(test::failure([] { relation_id_next(RelationId{kMaxRelationId}); }),
            "StoredRelId overflow: 281474976710657");
  EXPECT_EQ(relation_id_bytes(RelationId{7}), std::string("\0\0\0\0\0\0\0\x07", 8));

  RelationHandle h = rel_abc();
  auto map = build_column_position_map(h);
  EXPECT_EQ(map.at(Symbol("a")), 0u);
  EXPECT_EQ(map.at(Symbol("b")), 1u);
  EXPECT_EQ(map.at(Symbol("c")), 2u);

  h.fts_indices["words"] = FtsIndexEntry{};
  EXPECT_TRUE(relation_has_index(h, "words"));
  EXPECT_FALSE(relation_has_index(h, "r"));
  EXPECT_EQ(index_relation_name("docs", "idx"), "docs:idx");
}

}  // namespace
}  // namespace drelm
