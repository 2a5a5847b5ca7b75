// Derived fields of new index manifests (contract in index_create.hpp).
#include "catalog/index_create.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include "drelm/error.hpp"

namespace drelm {
namespace {

double simpson(double a, double fa, double b, double fb, double fm) {
  return (b - a) / 6 * (fa + 4 * fm + fb);
}

// Adaptive Simpson quadrature to an absolute error far below the 0.001 the choice needs, so that
// pairs whose errors differ by more than 1e-6 are ranked as exact integrals rank them.
double adaptive(const std::function<double(double)>& f, double a, double fa, double b, double fb,
                double m, double fm, double whole, double eps, int depth) {
  const double lm = (a + m) / 2;
  const double rm = (m + b) / 2;
  const double flm = f(lm);
  const double frm = f(rm);
  const double left = simpson(a, fa, m, fm, flm);
  const double right = simpson(m, fm, b, fb, frm);
  const double diff = left + right - whole;
  if (depth <= 0 || std::fabs(diff) <= 15 * eps) return left + right + diff / 15;
  return adaptive(f, a, fa, m, fm, lm, flm, left, eps / 2, depth - 1) +
         adaptive(f, m, fm, b, fb, rm, frm, right, eps / 2, depth - 1);
}

double integrate(const std::function<double(double)>& f, double a, double b) {
  // Split into segments first: the integrands turn sharply near s = 1 for many rows.
  constexpr int kSegments = 16;
  double total = 0;
  for (int i = 0; i < kSegments; ++i) {
    const double lo = a + (b - a) * i / kSegments;
    const double hi = a + (b - a) * (i + 1) / kSegments;
    const double mid = (lo + hi) / 2;
    const double flo = f(lo), fhi = f(hi), fmid = f(mid);
    total += adaptive(f, lo, flo, hi, fhi, mid, fmid, simpson(lo, flo, hi, fhi, fmid), 1e-8, 40);
  }
  return total;
}

}  // namespace

HnswIndexManifest make_hnsw_manifest(HnswIndexParams p) {
  if (p.m_neighbours < 2) {
    throw adhoc_error("HNSW index option m_neighbours must be at least 2, got " +
                      std::to_string(p.m_neighbours));
  }
  HnswIndexManifest m;
  m.base_relation = std::move(p.base_relation);
  m.index_name = std::move(p.index_name);
  m.vec_dim = p.vec_dim;
  m.dtype = p.dtype;
  m.vec_fields = std::move(p.vec_fields);
  m.distance = p.distance;
  m.ef_construction = p.ef_construction;
  m.m_neighbours = p.m_neighbours;
  m.m_max = p.m_neighbours;
  m.m_max0 = 2 * p.m_neighbours;
  m.level_multiplier = 1.0 / std::log(static_cast<double>(p.m_neighbours));
  m.index_filter = std::move(p.index_filter);
  m.extend_candidates = p.extend_candidates;
  m.keep_pruned_connections = p.keep_pruned_connections;
  return m;
}

std::pair<std::uint64_t, std::uint64_t> minhash_lsh_bands(double t, std::uint64_t n, double wp,
                                                          double wn) {
  if (!(t > 0 && t < 1)) {
    throw adhoc_error("MinHash-LSH threshold must lie strictly between 0 and 1");
  }
  if (n == 0) throw adhoc_error("MinHash-LSH index needs at least one permutation");
  if (!(wp > 0) || !(wn > 0) || !std::isfinite(wp) || !std::isfinite(wn)) {
    throw adhoc_error("MinHash-LSH false positive and false negative weights must be positive");
  }
  std::pair<std::uint64_t, std::uint64_t> best{1, 1};
  double best_error = std::numeric_limits<double>::infinity();
  for (std::uint64_t b = 1; b <= n; ++b) {
    for (std::uint64_t r = 1; r <= n / b; ++r) {
      const auto bd = static_cast<double>(b);
      const auto rd = static_cast<double>(r);
      const double fp =
          integrate([&](double s) { return 1 - std::pow(1 - std::pow(s, rd), bd); }, 0, t);
      const double fn =
          integrate([&](double s) { return std::pow(1 - std::pow(s, rd), bd); }, t, 1);
      const double error = wp * fp + wn * fn;
      if (error < best_error) {
        best_error = error;
        best = {b, r};
      }
    }
  }
  return best;
}

std::vector<std::uint8_t> minhash_seed_bytes(std::span<const std::uint32_t> seeds) {
  std::vector<std::uint8_t> out;
  out.reserve(seeds.size() * 4);
  for (std::uint32_t s : seeds) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(s >> (8 * k)));
  }
  return out;
}

MinHashLshIndexManifest make_minhash_lsh_manifest(MinHashLshIndexParams p, std::mt19937& rng) {
  if (p.n_gram == 0) throw adhoc_error("MinHash-LSH n_gram must be at least 1");
  auto [bands, rows] =
      minhash_lsh_bands(p.threshold, p.num_perm, p.false_positive_weight, p.false_negative_weight);
  MinHashLshIndexManifest m;
  m.base_relation = std::move(p.base_relation);
  m.index_name = std::move(p.index_name);
  m.extractor = std::move(p.extractor);
  m.n_gram = p.n_gram;
  m.tokenizer = std::move(p.tokenizer);
  m.filters = std::move(p.filters);
  m.num_perm = bands * rows;
  m.n_bands = bands;
  m.n_rows_in_band = rows;
  m.threshold = p.threshold;
  std::vector<std::uint32_t> seeds(m.num_perm);
  for (std::uint32_t& s : seeds) s = static_cast<std::uint32_t>(rng());
  m.perms = minhash_seed_bytes(seeds);
  return m;
}

}  // namespace drelm
