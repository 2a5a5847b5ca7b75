#include "runtime/spill_buffer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalog/index_manifest.hpp"
#include "catalog/test_support.hpp"
#include "data/value_msgpack.hpp"
#include "runtime/test_support.hpp"

namespace drelm {
namespace {

using test::I;

TEST(SpillBuffer, GivesRowsBackInOrderOnEitherPath) {
  struct Case {
    SpillLimits limits;
    std::size_t rows;
    bool spills;
  };
  const Case cases[] = {
      {{}, 10, false},
      {{3, 4}, 3, false},
      {{3, 4}, 20, true},  // full batches and a partial last one
      {{0, 1}, 5, true},
  };
  for (const Case& c : cases) {
    SpillBuffer buf(c.limits);
    for (std::size_t i = 0; i < c.rows; ++i) {
      buf.push({I(static_cast<std::int64_t>(i)), DataValue::vec(Vector(std::vector<float>{1.5f})),
                DataValue::list({DataValue::str("x"), DataValue::null()})});
    }
    EXPECT_EQ(buf.size(), c.rows);
    std::size_t n = 0;
    while (auto row = buf.pop()) {
      ASSERT_EQ(row->size(), 3u);
      EXPECT_EQ((*row)[0], I(static_cast<std::int64_t>(n)));
      EXPECT_EQ((*row)[1], DataValue::vec(Vector(std::vector<float>{1.5f})));
      ++n;
    }
    EXPECT_EQ(n, c.rows);
    EXPECT_EQ(buf.spilled(), c.spills);
  }
}

// Vectors in the row buffer: one code byte, the byte count (not the element count) as 8 bytes
// little-endian, then the elements' bytes.
TEST(SerialForms, VectorInRowBuffer) {
  std::string out;
  spill_encode_row({DataValue::vec(Vector(std::vector<float>{1.0f, 2.0f, 3.0f}))}, out);
  // Row header (8 bytes), the vector tag, then the 21 bytes of the form.
  ASSERT_EQ(out.size(), 8u + 1u + 21u);
  EXPECT_EQ(out.substr(9, 9), test::B("00 0C 00 00 00 00 00 00 00"));
  EXPECT_EQ(out.substr(18, 4), test::B("00 00 80 3F"));
  std::string_view in(out);
  EXPECT_EQ(spill_decode_row(in), (Tuple{DataValue::vec(Vector(std::vector<float>{1, 2, 3}))}));

  std::string bad = out;
  bad[9] = 2;
  std::string_view b(bad);
  EXPECT_EQ(test::failure([&] { spill_decode_row(b); }),
            "invalid value: integer `2`, expected vector representation");
  std::string_view cut = std::string_view(out).substr(0, 12);
  EXPECT_NE(test::failure([&] { spill_decode_row(cut); }), "no error");
}

TEST(SerialForms, VectorInMessagePackAndJson) {
  struct Case {
    Vector v;
    std::string bytes;
  };
  const Case cases[] = {
      {Vector(std::vector<float>{}), test::B("81 A3 'Vec' 92 00 C4 00")},
      {Vector(std::vector<double>{}), test::B("81 A3 'Vec' 92 01 C4 00")},
      {Vector(std::vector<float>{1.0f}), test::B("81 A3 'Vec' 92 00 C4 04 00 00 80 3F")},
  };
  for (const Case& c : cases) {
    std::string out;
    MsgpackWriter w(out);
    data_value_to_msgpack(DataValue::vec(c.v), w);
    EXPECT_EQ(test::hex(out), test::hex(c.bytes));
    MsgpackReader r(out);
    EXPECT_EQ(data_value_from_msgpack(r), DataValue::vec(c.v));
  }
  EXPECT_EQ(data_value_to_tagged_json(DataValue::vec(Vector(std::vector<float>{1.0f}))).dump(),
            R"({"Vec":[0,[0,0,128,63]]})");
  // Only the code: an invalid length 1.
  std::string one = test::B("81 A3 'Vec' 91 00");
  MsgpackReader r(one);
  EXPECT_EQ(test::failure([&] { data_value_from_msgpack(r); }),
            "invalid length 1, expected vector representation");
}

// The filter list of an index manifest: the same list and entry bytes in both forms, with the
// field key and the entry headers told apart.
TEST(SerialForms, FilterLists) {
  auto filters_field = [](const std::vector<TokenizerConfig>& filters, bool map) {
    FtsIndexManifest m;
    m.filters = filters;
    std::string out;
    MsgpackWriter w(out, map);
    fts_index_manifest_to_msgpack(m, w);
    // The field follows the tokenizer, which is the last but one field.
    std::string tok;
    MsgpackWriter tw(tok, map);
    tokenizer_config_to_msgpack(m.tokenizer, tw);
    return out.substr(out.find(tok) + tok.size());
  };
  EXPECT_EQ(test::hex(filters_field({}, false)), "90");
  EXPECT_EQ(test::hex(filters_field({}, true)), test::hex(test::B("A7 'filters' 90")));
  const std::vector<TokenizerConfig> five{{"Lower", {}}};
  EXPECT_EQ(test::hex(filters_field(five, false)), test::hex(test::B("91 92 A5 'Lower' 90")));
  EXPECT_EQ(test::hex(filters_field(five, true)),
            test::hex(test::B("A7 'filters' 91 82 A4 'name' A5 'Lower' A4 'args' 90")));
  EXPECT_EQ(filters_field(std::vector<TokenizerConfig>(15, {"a", {}}), false).substr(0, 1), "\x9F");
  EXPECT_EQ(
      test::hex(filters_field(std::vector<TokenizerConfig>(16, {"a", {}}), false).substr(0, 3)),
      "DC 00 10");
  const std::vector<TokenizerConfig> long_name{{std::string(32, 'n'), {}}};
  EXPECT_EQ(test::hex(filters_field(long_name, false).substr(0, 4)), "91 92 D9 20");
}

}  // namespace
}  // namespace drelm
