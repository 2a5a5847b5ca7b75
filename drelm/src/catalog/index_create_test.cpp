// Derived fields of new HNSW and MinHash-LSH manifests.
#include "catalog/index_create.hpp"

#include <cmath>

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
