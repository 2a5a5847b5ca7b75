// Derived fields of new HNSW and MinHash-LSH manifests.
#include "catalog/index_create.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "catalog/test_support.hpp"
#include "catalog/vector_cache.hpp"

namespace drelm {
namespace {

TEST(IndexCreate, HnswDerivedFields) {
  HnswIndexConfig p;
  p.base_relation = "docs";
  p.index_name = "emb";
  p.m_neighbours = 16;
  const HnswIndexManifest m = make_hnsw_manifest(p, {});
  EXPECT_EQ(m.m_max, 16u);
  EXPECT_EQ(m.m_max0, 32u);
  EXPECT_EQ(m.level_multiplier, 0.36067376022224085);
  EXPECT_EQ(m.base_relation, "docs");

  p.m_neighbours = 2;
  EXPECT_EQ(make_hnsw_manifest(p, {}).level_multiplier, 1 / std::log(2.0));
  for (std::uint64_t bad : {0, 1}) {
    p.m_neighbours = bad;
    EXPECT_EQ(test::error_of([&] { make_hnsw_manifest(p, {}); }),
              "HNSW index option m_neighbours must be at least 2, got " + std::to_string(bad));
  }
}

TEST(IndexCreate, MinHashBandsAndRows) {
  struct Case {
    double threshold;
    std::uint64_t num_perm;
    std::uint64_t bands, rows;
  };
  const Case cases[] = {{0.9, 200, 8, 25}, {0.5, 128, 25, 5}, {0.5, 1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threshold) + " " + std::to_string(c.num_perm));
    auto [b, r] = minhash_lsh_bands(c.threshold, c.num_perm, 1, 1);
    EXPECT_EQ(b, c.bands);
    EXPECT_EQ(r, c.rows);
  }
  EXPECT_NE(test::error_of([] { minhash_lsh_bands(1.0, 10, 1, 1); }), "no error");
  EXPECT_NE(test::error_of([] { minhash_lsh_bands(0.0, 10, 1, 1); }), "no error");
  EXPECT_NE(test::error_of([] { minhash_lsh_bands(0.5, 0, 1, 1); }), "no error");
  EXPECT_NE(test::error_of([] { minhash_lsh_bands(0.5, 10, 0, 1); }), "no error");
  // A count past the bound is refused at once rather than searched.
  EXPECT_EQ(test::error_of([] { minhash_lsh_bands(0.5, 2'000'000'000, 1, 1); }),
            "MinHash-LSH n_perm must be at most 4096, got 2000000000");
}

// The search that tries every pair b * r <= n, for every n up to `max_n` at once: the pairs of n
// are those of n - 1 and those with b * r == n, and of equal errors the first pair in (b, r)
// order wins, as in a search over b and then r.
std::vector<std::pair<std::uint64_t, std::uint64_t>> exhaustive_bands(double t, std::uint64_t max_n,
                                                                      double wp, double wn) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out(max_n + 1);
  std::pair<std::uint64_t, std::uint64_t> best{1, 1};
  double best_error = std::numeric_limits<double>::infinity();
  for (std::uint64_t n = 1; n <= max_n; ++n) {
    for (std::uint64_t b = 1; b <= n; ++b) {
      if (n % b != 0) continue;
      const std::pair<std::uint64_t, std::uint64_t> p{b, n / b};
      const double error = wp * lsh_false_positive_probability(t, p.first, p.second) +
                           wn * lsh_false_negative_probability(t, p.first, p.second);
      if (error < best_error || (error == best_error && p < best)) {
        best_error = error;
        best = p;
      }
    }
    out[n] = best;
  }
  return out;
}

TEST(IndexCreate, MinHashBandSearchAgreesWithTryingEveryPair) {
  struct Case {
    double threshold, wp, wn;
  };
  // The default threshold and weights, and others as index options give them (the weights
  // normalised to sum 1).
  const Case cases[] = {{0.9, 0.5, 0.5}, {0.99, 0.5, 0.5}, {0.3, 0.25, 0.75}};
  // Every small n, a spread of larger ones and the bound, where the walk is longest.
  std::vector<std::uint64_t> ns;
  for (std::uint64_t n = 1; n <= 48; ++n) ns.push_back(n);
  for (std::uint64_t n : {97, 509, 1000, 2048, 3001, 4095, 4096}) ns.push_back(n);
  for (const auto& c : cases) {
    const auto expected = exhaustive_bands(c.threshold, kMaxMinHashPermutations, c.wp, c.wn);
    for (std::uint64_t n : ns) {
      SCOPED_TRACE(std::to_string(c.threshold) + " " + std::to_string(c.wp) + " n " +
                   std::to_string(n));
      EXPECT_EQ(minhash_lsh_bands(c.threshold, n, c.wp, c.wn), expected[n]);
    }
  }
}

TEST(IndexCreate, MinHashManifestAndSeeds) {
  MinHashLshIndexConfig p;
  p.base_relation = "docs";
  p.index_name = "near";
  p.n_perm = 200;
  p.target_threshold = 0.9;
  std::mt19937 rng(7);
  const MinHashLshIndexManifest m = make_minhash_lsh_manifest(p, rng);
  EXPECT_EQ(m.n_bands, 8u);
  EXPECT_EQ(m.n_rows_in_band, 25u);
  EXPECT_EQ(m.num_perm, 200u);
  EXPECT_EQ(m.threshold, 0.9);
  ASSERT_EQ(m.perms.size(), 800u);
  const std::vector<std::uint32_t> seeds = minhash_seeds_from_bytes(m.perms);
  EXPECT_EQ(minhash_seed_bytes(seeds), m.perms);
  // Every index draws its own seeds.
  EXPECT_NE(make_minhash_lsh_manifest(p, rng).perms, m.perms);

  p.n_gram = 0;
  EXPECT_EQ(test::error_of([&] { make_minhash_lsh_manifest(p, rng); }),
            "MinHash-LSH n_gram must be at least 1");

  const std::uint32_t seed[] = {0x01020380};
  EXPECT_EQ(minhash_seed_bytes(seed), (std::vector<std::uint8_t>{0x80, 0x03, 0x02, 0x01}));
}

}  // namespace
}  // namespace drelm
