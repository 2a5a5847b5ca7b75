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
#include "syntax/index_config.hpp"

namespace drelm {

// The manifest of `config` with `vec_fields` (the positions of its vector columns in a base row),
// m_max = m, m_max0 = 2m and level_multiplier = 1 / ln m. Refuses an m_neighbours below 2, whose
// multiplier would not be finite, with an ad-hoc report.
HnswIndexManifest make_hnsw_manifest(const HnswIndexConfig& config,
                                     std::vector<std::uint64_t> vec_fields);

// The probability integrals of a band layout, by tanh-sinh quadrature to an absolute error of
// 0.001: FP the integral of 1 - (1 - s^r)^b over [0, t], FN that of 1 - (1 - (1 - s^r)^b) over
// [t, 1].
double lsh_false_positive_probability(double t, std::uint64_t b, std::uint64_t r);
double lsh_false_negative_probability(double t, std::uint64_t b, std::uint64_t r);

// The band and row counts (b, r) for a target Jaccard threshold t in (0, 1) and n requested
// permutations: among b = 1..n and r = 1..n/b, the pair minimising
// false_positive_weight * FP(t, b, r) + false_negative_weight * FN(t, b, r); the first pair (the
// smaller b, then the smaller r) wins ties.
// The search walks each b's best r from the previous b's, measuring a few pairs per b rather than
// all n ln n; a test holds it to the answer of trying every pair.
// Refuses a threshold outside (0, 1), n of 0 or above kMaxMinHashPermutations (each row's
// signature holds n hashes and each creation draws n seeds) and weights that are not positive.
inline constexpr std::uint64_t kMaxMinHashPermutations = 4096;
std::pair<std::uint64_t, std::uint64_t> minhash_lsh_bands(double threshold, std::uint64_t num_perm,
                                                          double false_positive_weight,
                                                          double false_negative_weight);

// The `perms` bytes of `seeds`: each seed as 4 bytes, least significant first.
std::vector<std::uint8_t> minhash_seed_bytes(std::span<const std::uint32_t> seeds);

inline std::pair<std::uint64_t, std::uint64_t> lsh_choose_bands_and_rows(double t, std::uint64_t n,
                                                                         double w_fp, double w_fn) {
  return minhash_lsh_bands(t, n, w_fp, w_fn);
}

// The manifest of `config` with the bands and rows chosen for its target threshold, n_perm and
// weights, num_perm = bands * rows, and that many seeds drawn from `rng`. Refuses an n_gram of 0
// and the inputs minhash_lsh_bands refuses.
MinHashLshIndexManifest make_minhash_lsh_manifest(const MinHashLshIndexConfig& config,
                                                  std::mt19937& rng);

}  // namespace drelm
