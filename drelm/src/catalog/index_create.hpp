#pragma once
// The rules by which index creation fills the derived fields of HNSW and MinHash-LSH manifests.
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "catalog/index_manifest.hpp"

namespace drelm {

// What an HNSW index definition gives.
struct HnswIndexParams {
  std::string base_relation;
  std::string index_name;
  std::uint64_t vec_dim = 0;
  VecElementType dtype = VecElementType::F32;
  std::vector<std::uint64_t> vec_fields;
  HnswDistance distance = HnswDistance::L2;
  std::uint64_t ef_construction = 0;
  std::uint64_t m_neighbours = 0;
  std::optional<std::string> index_filter;
  bool extend_candidates = false;
  bool keep_pruned_connections = false;
};

// The manifest with m_max = m, m_max0 = 2m and level_multiplier = 1 / ln m. Refuses an
// m_neighbours below 2, whose multiplier would not be finite, with an ad-hoc report.
HnswIndexManifest make_hnsw_manifest(HnswIndexParams params);

// The probability integrals of a band layout, by tanh-sinh quadrature to an absolute error of
// 0.001: FP the integral of 1 - (1 - s^r)^b over [0, t], FN that of 1 - (1 - (1 - s^r)^b) over
// [t, 1].
double lsh_false_positive_probability(double t, std::uint64_t b, std::uint64_t r);
double lsh_false_negative_probability(double t, std::uint64_t b, std::uint64_t r);

// The band and row counts (b, r) for a target Jaccard threshold t in (0, 1) and n requested
// permutations: among b = 1..n and r = 1..n/b, the pair minimising
// false_positive_weight * FP(t, b, r) + false_negative_weight * FN(t, b, r); the first pair (the
// smaller b, then the smaller r) wins ties.
// Refuses a threshold outside (0, 1), n of 0 and weights that are not positive.
std::pair<std::uint64_t, std::uint64_t> minhash_lsh_bands(double threshold, std::uint64_t num_perm,
                                                          double false_positive_weight,
                                                          double false_negative_weight);

// The `perms` bytes of `seeds`: each seed as 4 bytes, least significant first.
std::vector<std::uint8_t> minhash_seed_bytes(std::span<const std::uint32_t> seeds);

// What a MinHash-LSH index definition gives.
struct MinHashLshIndexParams {
  std::string base_relation;
  std::string index_name;
  std::string extractor;
  std::uint64_t n_gram = 1;
  TokenizerConfig tokenizer;
  std::vector<TokenizerConfig> filters;
  std::uint64_t num_perm = 0;  // requested; the manifest may hold fewer
  double threshold = 0;
  double false_positive_weight = 1;
  double false_negative_weight = 1;
};

// The manifest with the chosen bands and rows, num_perm = bands * rows, and that many seeds
// drawn from `rng`. Refuses an n_gram of 0 and the inputs minhash_lsh_bands refuses.
inline std::pair<std::uint64_t, std::uint64_t> lsh_choose_bands_and_rows(double t, std::uint64_t n,
                                                                         double w_fp, double w_fn) {
  return minhash_lsh_bands(t, n, w_fp, w_fn);
}

MinHashLshIndexManifest make_minhash_lsh_manifest(MinHashLshIndexParams params, std::mt19937& rng);

}  // namespace drelm
