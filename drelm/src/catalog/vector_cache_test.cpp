// The HNSW vector cache, the three distances and the MinHash seeds.
#include "catalog/vector_cache.hpp"

#include <cmath>

#include "catalog/test_support.hpp"

namespace drelm {
namespace {

Vector f32(std::vector<float> v) { return Vector(std::move(v)); }
Vector f64(std::vector<double> v) { return Vector(std::move(v)); }

TEST(VectorDistance, HandComputedValues) {
  struct Case {
    HnswDistance d;
    std::vector<double> a, b;
    double expected;
  };
  const Case cases[] = {
      {HnswDistance::L2, {1, 2}, {4, 6}, 25},
      {HnswDistance::InnerProduct, {1, 0}, {0.5, 0}, 0.5},
      {HnswDistance::Cosine, {1, 0}, {0, 3}, 1},
      {HnswDistance::Cosine, {2, 0}, {5, 0}, 0},
      {HnswDistance::L2, {0.5, -1}, {0.5, -1}, 0},
      {HnswDistance::InnerProduct, {3, 4}, {3, 4}, 1 - 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(hnsw_distance_name(c.d)));
    EXPECT_EQ(vector_distance(c.d, f64(c.a), f64(c.b)), c.expected);
    std::vector<float> a(c.a.begin(), c.a.end()), b(c.b.begin(), c.b.end());
    EXPECT_EQ(vector_distance(c.d, f32(a), f32(b)), c.expected);
  }
  EXPECT_TRUE(std::isnan(vector_distance(HnswDistance::Cosine, f32({0, 0}), f32({1, 2}))));
}

TEST(VectorDistance, SinglePrecisionSumsThenDoubleArithmetic) {
  // 2^24 + 1 + 1 is 2^24 in single precision: the F32 dot product loses both ones.
  EXPECT_EQ(vector_distance(HnswDistance::InnerProduct, f32({16777216, 1, 1}), f32({1, 1, 1})),
            1.0 - 16777216.0);
  EXPECT_EQ(vector_distance(HnswDistance::InnerProduct, f64({16777216, 1, 1}), f64({1, 1, 1})),
            1.0 - 16777218.0);
  EXPECT_EQ(vector_distance(HnswDistance::L2, f32({16777216, 1, 1}), f32({0, 0, 0})),
            16777216.0 * 16777216.0);
  // The cosine quotient is formed in double precision from the widened single-precision sums.
  const float dot = 0.1f * 0.3f + 0.2f * 0.4f;
  const float aa = 0.1f * 0.1f + 0.2f * 0.2f;
  const float bb = 0.3f * 0.3f + 0.4f * 0.4f;
  EXPECT_EQ(vector_distance(HnswDistance::Cosine, f32({0.1f, 0.2f}), f32({0.3f, 0.4f})),
            1.0 - double(dot) / std::sqrt(double(aa) * double(bb)));
}

TEST(VectorDistance, MismatchedVectorsFail) {
  EXPECT_EQ(test::error_of([] { vector_distance(HnswDistance::L2, f32({1}), f64({1})); }),
            "Cannot compute L2 distance between vec([1.0]) and vec([1.0], \"F64\")");
  EXPECT_EQ(test::error_of([] { vector_distance(HnswDistance::InnerProduct, f32({1}), f64({1})); }),
            "Cannot compute inner product between vec([1.0]) and vec([1.0], \"F64\")");
  EXPECT_EQ(test::error_of([] { vector_distance(HnswDistance::Cosine, f32({1}), f64({1})); }),
            "Cannot compute cosine distance between vec([1.0]) and vec([1.0], \"F64\")");
  EXPECT_EQ(test::error_of([] {
              vector_distance(HnswDistance::L2, f32({1}), f32({1, 2}));
            }),
            "Cannot compute the distance between vectors of lengths 1 and 2");
}

TEST(VectorCache, LoadsEachVectorOnceAndReportsBadRows) {
  // Rows keyed by one integer: [k, a vector, a list holding a vector and a string, a string].
  int lookups = 0;
  BaseRowLookup lookup = [&](std::span<const DataValue> keys) -> std::optional<Tuple> {
    ++lookups;
    if (keys[0].get_int() != 1) return std::nullopt;
    return Tuple{DataValue::from_int(1), DataValue::vec(f32({1, 2})),
                 DataValue::list({DataValue::vec(f32({4, 6})), DataValue::str("s")}),
                 DataValue::str("a")};
  };
  VectorCache cache(HnswDistance::L2);
  const CompoundKey direct{{DataValue::from_int(1)}, 1, -1};
  const CompoundKey in_list{{DataValue::from_int(1)}, 2, 0};
  hnsw_get_vector(cache, direct, lookup);
  hnsw_get_vector(cache, direct, lookup);
  hnsw_get_vector(cache, in_list, lookup);
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(hnsw_cached_vector(cache, direct).f32(), (std::vector<float>{1, 2}));
  EXPECT_EQ(hnsw_key_distance(cache, direct, in_list), 25);
  EXPECT_EQ(hnsw_cached_distance(cache, f32({1, 3}), direct), 1);

  struct Bad {
    CompoundKey key;
    std::string error;
  };
  const Bad bad[] = {
      {{{DataValue::from_int(2)}, 1, -1}, "Cannot find compound key for HNSW: ([2], 1, -1)"},
      {{{DataValue::from_int(1)}, 3, -1}, "Cannot interpret \"a\" as vector"},
      {{{DataValue::from_int(1)}, 1, 0}, "Cannot interpret vec([1.0, 2.0]) as list"},
      {{{DataValue::from_int(1)}, 2, 1}, "Cannot interpret \"s\" as vector"},
      {{{DataValue::from_int(1)}, 2, 2}, "HNSW sub-index 2 lies outside a list of 2 values"},
      {{{DataValue::from_int(1)}, 4, -1}, "HNSW vector field 4 lies outside a row of 4 values"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(test::error_of([&] { hnsw_get_vector(cache, b.key, lookup); }), b.error);
    EXPECT_FALSE(cache.contains(b.key));
  }
  EXPECT_EQ(test::error_of([&] { hnsw_cached_vector(cache, bad[0].key); }),
            "HNSW vector not loaded for key ([2], 1, -1)");
}

TEST(MinHashSeeds, FromBytes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> seeds;
  };
  const Case cases[] = {
      {{0x01, 0x00, 0x00, 0x00, 0xff, 0xee}, {1}},
      {{0x78, 0x56, 0x34, 0x12}, {0x12345678}},
      {{0x80, 0x03, 0x02, 0x01, 0xff, 0xff, 0xff, 0xff}, {0x01020380, 0xffffffff}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(minhash_seeds_from_bytes(c.bytes), c.seeds);
}

}  // namespace
}  // namespace drelm
