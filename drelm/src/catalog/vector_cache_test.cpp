// The HNSW vector cache, the three distances and the MinHash seeds.
#include "catalog/vector_cache.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <random>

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

// Measuring many vectors at once must give each exactly (to the bit) what measuring it alone
// gives: the sums of a batch are side by side, never reordered. Lengths that do and do not fill
// whole groups of four elements, batches that fill a pass of sixteen vectors in every way (a
// last group of one to four) and run past it, values of very different magnitudes (so that any
// other order of addition would round differently).
TEST(VectorDistance, BatchesEqualSingleMeasurementsBitForBit) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> mantissa(-1, 1);
  std::uniform_int_distribution<int> exponent(-20, 20);
  auto draw = [&](std::size_t n) {
    std::vector<float> v(n);
    for (auto& x : v) x = std::ldexp(mantissa(rng), exponent(rng));
    return v;
  };
  for (const HnswDistance d :
       {HnswDistance::L2, HnswDistance::InnerProduct, HnswDistance::Cosine}) {
    for (const std::size_t n : {1, 3, 4, 7, 128, 130}) {
      for (const std::size_t m : {1, 2, 3, 4, 5, 6, 8, 9, 12, 13, 16, 17, 19, 33}) {
        const std::vector<float> q = draw(n);
        std::vector<std::vector<float>> vs;
        std::vector<const float*> ptrs;
        for (std::size_t j = 0; j < m; ++j) vs.push_back(draw(n));
        for (const auto& v : vs) ptrs.push_back(v.data());
        std::vector<double> out(m);
        vector_distances(d, q.data(), ptrs, n, out.data());
        for (std::size_t j = 0; j < m; ++j) {
          const double alone = vector_distance(d, f32(q), f32(vs[j]));
          EXPECT_EQ(std::bit_cast<std::uint64_t>(out[j]), std::bit_cast<std::uint64_t>(alone))
              << hnsw_distance_name(d) << " n " << n << " of " << m << " at " << j;
        }
      }
    }
  }
}

// A floor never lies above the exact distance, whatever the magnitudes (subnormal squares, sums
// near the top of single precision), stays within a few parts in a hundred thousand of it for
// ordinary values, and is -infinity where nothing can be bounded.
TEST(VectorDistance, FloorsStayBelowExactDistances) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> mantissa(-1, 1);
  struct Regime {
    int lo, hi;  // binary exponents of the elements
    bool tight;  // ordinary values: the floor is within 1e-4 of the distance
  };
  const Regime regimes[] = {
      {-3, 3, true}, {-20, 20, false}, {-149, -120, false}, {-80, -60, false}, {55, 60, false}};
  for (const auto& r : regimes) {
    std::uniform_int_distribution<int> exponent(r.lo, r.hi);
    auto draw = [&](std::size_t n) {
      std::vector<float> v(n);
      for (auto& x : v) x = std::ldexp(mantissa(rng), exponent(rng));
      return v;
    };
    for (const std::size_t n : {1, 5, 16, 20, 128, 130}) {
      const std::vector<float> q = draw(n);
      std::vector<std::vector<float>> vs;
      for (int j = 0; j < 40; ++j) vs.push_back(draw(n));
      vs.push_back(q);  // distance 0
      std::vector<const float*> ptrs;
      for (const auto& v : vs) ptrs.push_back(v.data());
      std::vector<double> floors(vs.size()), exact(vs.size());
      vector_distance_floors(HnswDistance::L2, q.data(), ptrs, n, floors.data());
      vector_distances(HnswDistance::L2, q.data(), ptrs, n, exact.data());
      for (std::size_t j = 0; j < vs.size(); ++j) {
        SCOPED_TRACE("exponents " + std::to_string(r.lo) + " n " + std::to_string(n) + " at " +
                     std::to_string(j));
        if (!std::isfinite(exact[j])) {
          EXPECT_FALSE(floors[j] > exact[j]);
          continue;
        }
        EXPECT_LE(floors[j], exact[j]);
        if (r.tight) {
          EXPECT_GE(floors[j], exact[j] * (1 - 1e-4) - 1e-30);
        }
      }
    }
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> q{1, 2, 3};
  const std::vector<std::vector<float>> odd{{nan, 0, 0}, {inf, 0, 0}, {3e38f, -3e38f, 0}};
  for (const auto& v : odd) {
    const float* p = v.data();
    double floor = 0;
    vector_distance_floors(HnswDistance::L2, q.data(), std::span(&p, 1), 3, &floor);
    EXPECT_EQ(floor, -HUGE_VAL);
  }
  for (const HnswDistance d : {HnswDistance::InnerProduct, HnswDistance::Cosine}) {
    const float* p = q.data();
    double floor = 0;
    vector_distance_floors(d, q.data(), std::span(&p, 1), 3, &floor);
    EXPECT_EQ(floor, -HUGE_VAL);
  }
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
