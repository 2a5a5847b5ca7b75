// Derived fields of new index manifests (contract in index_create.hpp).
#include "catalog/index_create.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "drelm/error.hpp"

namespace drelm {
namespace {

// Tanh-sinh (double-exponential) quadrature of f over [a, c] to an absolute error of 0.001,
// refining the step up to seven times (at most 385 evaluations). Values that are not finite
// count as 0.
double tanh_sinh(const std::function<double(double)>& f, double a, double c) {
  const double h = (c - a) / 2;
  const double m = (a + c) / 2;
  auto g = [&](double x) {
    const double y = f(h * x + m);
    return std::isfinite(y) ? y : 0.0;
  };
  const double target = 0.25 * 0.001 / h;
  constexpr double kHalfPi = 1.5707963267948966;
  double estimate = 2 * kHalfPi * g(0);
  std::size_t count = 1;
  double prev_diff = std::numeric_limits<double>::max();
  for (int level = 1; level <= 7; ++level) {
    const double step = level == 1 ? 1.0 : std::ldexp(1.0, 1 - level);
    double sum = 0;
    std::size_t nodes = 0;
    for (double t = step; t < 3.0 + step / 2; t += level == 1 ? step : 2 * step) {
      if (level > 1 && t >= 3.0) break;
      const double u = kHalfPi * std::sinh(t);
      const double x = std::tanh(u);
      const double w = step * kHalfPi * std::cosh(t) / (std::cosh(u) * std::cosh(u));
      sum += w * (g(x) + g(-x));
      ++nodes;
    }
    count += 2 * nodes;
    const double diff = std::fabs(estimate / 2 - sum);
    estimate = estimate / 2 + sum;
    if (count > 13) {
      if (diff == 0) break;
      const double q = std::log(diff) / std::log(prev_diff);
      const double error = q > 1.9 && q < 2.1 ? diff * diff : diff;
      if (error < target) break;
    }
    prev_diff = diff;
  }
  return h * estimate;
}

}  // namespace

double lsh_false_positive_probability(double t, std::uint64_t b, std::uint64_t r) {
  const auto bd = static_cast<double>(b);
  const auto rd = static_cast<double>(r);
  return tanh_sinh([&](double s) { return 1 - std::pow(1 - std::pow(s, rd), bd); }, 0, t);
}

double lsh_false_negative_probability(double t, std::uint64_t b, std::uint64_t r) {
  const auto bd = static_cast<double>(b);
  const auto rd = static_cast<double>(r);
  return tanh_sinh([&](double s) { return 1 - (1 - std::pow(1 - std::pow(s, rd), bd)); }, t, 1);
}

HnswIndexManifest make_hnsw_manifest(const HnswIndexConfig& c,
                                     std::vector<std::uint64_t> vec_fields) {
  if (c.m_neighbours < 2) {
    throw adhoc_error("HNSW index option m_neighbours must be at least 2, got " +
                      std::to_string(c.m_neighbours));
  }
  HnswIndexManifest m;
  m.base_relation = c.base_relation;
  m.index_name = c.index_name;
  m.vec_dim = c.vec_dim;
  m.dtype = c.dtype;
  m.vec_fields = std::move(vec_fields);
  m.distance = c.distance;
  m.ef_construction = c.ef_construction;
  m.m_neighbours = c.m_neighbours;
  m.m_max = c.m_neighbours;
  m.m_max0 = 2 * c.m_neighbours;
  m.level_multiplier = 1.0 / std::log(static_cast<double>(c.m_neighbours));
  m.index_filter = c.index_filter;
  m.extend_candidates = c.extend_candidates;
  m.keep_pruned_connections = c.keep_pruned_connections;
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
  if (n > kMaxMinHashPermutations) {
    throw adhoc_error("MinHash-LSH n_perm must be at most " +
                      std::to_string(kMaxMinHashPermutations) + ", got " + std::to_string(n));
  }
  auto error_of = [&](std::uint64_t b, std::uint64_t r) {
    return wp * lsh_false_positive_probability(t, b, r) +
           wn * lsh_false_negative_probability(t, b, r);
  };
  // For each b the error falls and then rises along r, up to small steps where the quadrature
  // refines, and its best r moves little from one b to the next: start from the previous b's
  // best r (capped by n / b) and walk downhill, looking up to kLook pairs ahead so that a step
  // does not stop the walk, and down first so that of equal errors the smaller r wins. That
  // measures a few pairs per b, where trying every r would measure n ln n pairs in all.
  constexpr std::uint64_t kLook = 4;
  std::pair<std::uint64_t, std::uint64_t> best{1, 1};
  double best_error = std::numeric_limits<double>::infinity();
  std::uint64_t r = 1;
  for (std::uint64_t b = 1; b <= n; ++b) {
    const std::uint64_t r_max = n / b;
    r = std::min(r, r_max);
    double error = error_of(b, r);
    bool lowered = false;
    for (bool stepped = true; stepped;) {
      stepped = false;
      for (std::uint64_t k = 1; k <= kLook && k < r; ++k) {
        const double below = error_of(b, r - k);
        if (below <= error) {
          r -= k;
          error = below;
          stepped = lowered = true;
          break;
        }
      }
    }
    for (bool stepped = !lowered; stepped;) {
      stepped = false;
      for (std::uint64_t k = 1; k <= kLook && r + k <= r_max; ++k) {
        const double above = error_of(b, r + k);
        if (above < error) {
          r += k;
          error = above;
          stepped = true;
          break;
        }
      }
    }
    if (error < best_error) {
      best_error = error;
      best = {b, r};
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

MinHashLshIndexManifest make_minhash_lsh_manifest(const MinHashLshIndexConfig& c,
                                                  std::mt19937& rng) {
  if (c.n_gram == 0) throw adhoc_error("MinHash-LSH n_gram must be at least 1");
  auto [bands, rows] = minhash_lsh_bands(c.target_threshold, c.n_perm, c.false_positive_weight,
                                         c.false_negative_weight);
  MinHashLshIndexManifest m;
  m.base_relation = c.base_relation;
  m.index_name = c.index_name;
  m.extractor = c.extractor;
  m.n_gram = c.n_gram;
  m.tokenizer = c.tokenizer;
  m.filters = c.filters;
  m.num_perm = bands * rows;
  m.n_bands = bands;
  m.n_rows_in_band = rows;
  m.threshold = c.target_threshold;
  std::vector<std::uint32_t> seeds(m.num_perm);
  for (std::uint32_t& s : seeds) s = static_cast<std::uint32_t>(rng());
  m.perms = minhash_seed_bytes(seeds);
  return m;
}

}  // namespace drelm
