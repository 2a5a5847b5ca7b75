// The three distances over runs of elements (contract in vector_cache.hpp). Every sum is
// accumulated in the element type, element by element from the first, so that each result is
// the same to the last bit however many vectors are measured together: several vectors at once
// only put their sums side by side (one SIMD lane each), never reorder a sum.
#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "catalog/vector_cache.hpp"

namespace drelm {
namespace {

using F4 = float __attribute__((vector_size(16)));

template <class T>
struct Sums {
  T dot{}, qq{}, vv{};  // L2: dot holds the sum of squared differences
};

// One element of query q and vector x; T is an element or a lane of four.
template <HnswDistance K, class T>
inline void step(Sums<T>& s, T q, T x) {
  if constexpr (K == HnswDistance::L2) {
    const T diff = q - x;
    s.dot += diff * diff;
  } else if constexpr (K == HnswDistance::InnerProduct) {
    s.dot += q * x;
  } else {
    s.dot += q * x;
    s.qq += q * q;
    s.vv += x * x;
  }
}

template <HnswDistance K, class T>
inline double finish(const Sums<T>& s) {
  if constexpr (K == HnswDistance::L2) {
    return static_cast<double>(s.dot);
  } else if constexpr (K == HnswDistance::InnerProduct) {
    return 1.0 - static_cast<double>(s.dot);
  } else {
    return 1.0 - static_cast<double>(s.dot) /
                     std::sqrt(static_cast<double>(s.qq) * static_cast<double>(s.vv));
  }
}

template <HnswDistance K, class T>
double one(const T* q, const T* v, std::size_t n) {
  Sums<T> s;
  for (std::size_t i = 0; i < n; ++i) step<K, T>(s, q[i], v[i]);
  return finish<K, T>(s);
}

inline F4 load4(const float* p) {
  F4 out;
  std::memcpy(&out, p, sizeof out);
  return out;
}

// Elements i .. i+3 of four vectors, regrouped so that e[k] holds element i+k of each.
inline void transpose(const float* const* v, std::size_t i, F4 e[4]) {
  const F4 a = load4(v[0] + i), b = load4(v[1] + i), c = load4(v[2] + i), d = load4(v[3] + i);
  const F4 ab_lo = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const F4 ab_hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const F4 cd_lo = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const F4 cd_hi = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  e[0] = __builtin_shufflevector(ab_lo, cd_lo, 0, 1, 4, 5);
  e[1] = __builtin_shufflevector(ab_lo, cd_lo, 2, 3, 6, 7);
  e[2] = __builtin_shufflevector(ab_hi, cd_hi, 0, 1, 4, 5);
  e[3] = __builtin_shufflevector(ab_hi, cd_hi, 2, 3, 6, 7);
}

// G groups of four F32 vectors, one lane each; independent groups overlap in the processor.
template <HnswDistance K, int G>
void f32_groups(const float* q, const float* const* v, std::size_t n, double* out) {
  Sums<F4> s[G];
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const F4 qs[4] = {F4{q[i], q[i], q[i], q[i]}, F4{q[i + 1], q[i + 1], q[i + 1], q[i + 1]},
                      F4{q[i + 2], q[i + 2], q[i + 2], q[i + 2]},
                      F4{q[i + 3], q[i + 3], q[i + 3], q[i + 3]}};
    for (int g = 0; g < G; ++g) {
      F4 e[4];
      transpose(v + 4 * g, i, e);
      for (int k = 0; k < 4; ++k) step<K, F4>(s[g], qs[k], e[k]);
    }
  }
  for (int g = 0; g < G; ++g) {
    for (int j = 0; j < 4; ++j) {
      Sums<float> lane{s[g].dot[j], s[g].qq[j], s[g].vv[j]};
      const float* x = v[4 * g + j];
      for (std::size_t k = i; k < n; ++k) step<K, float>(lane, q[k], x[k]);
      out[4 * g + j] = finish<K, float>(lane);
    }
  }
}

#if defined(__x86_64__)
const bool kWide = __builtin_cpu_supports("avx2");

// Elements i .. i+7 of eight vectors, regrouped so that e[k] holds element i+k of each (lanes 0-3
// from v[0..3], 4-7 from v[4..7]): each half of a register takes the same four elements of two
// vectors, then the four registers of each run of four elements are transposed in their halves.
__attribute__((target("avx2"))) inline void transpose8(const float* const* v, std::size_t i,
                                                       __m256 e[8]) {
  for (std::size_t h = 0; h < 2; ++h) {
    const std::size_t at = i + 4 * h;
    __m256 r[4];
    for (int j = 0; j < 4; ++j) {
      r[j] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(v[j] + at)),
                                  _mm_loadu_ps(v[j + 4] + at), 1);
    }
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    e[4 * h] = _mm256_shuffle_ps(t0, t2, 0x44);
    e[4 * h + 1] = _mm256_shuffle_ps(t0, t2, 0xEE);
    e[4 * h + 2] = _mm256_shuffle_ps(t1, t3, 0x44);
    e[4 * h + 3] = _mm256_shuffle_ps(t1, t3, 0xEE);
  }
}

// f32_groups with G groups of eight vectors, one lane each, for processors that have eight
// lanes: the same operations on each lane in the same order (no fused multiply-add, which would
// round differently), with half the instructions.
template <HnswDistance K, int G>
__attribute__((target("avx2"))) void f32_groups8(const float* q, const float* const* v,
                                                 std::size_t n, double* out) {
  __m256 dot[G], qq[G], vv[G];
  for (int g = 0; g < G; ++g) dot[g] = qq[g] = vv[g] = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int g = 0; g < G; ++g) {
      __m256 e[8];
      transpose8(v + 8 * g, i, e);
      for (std::size_t k = 0; k < 8; ++k) {
        const __m256 qk = _mm256_broadcast_ss(q + i + k);
        if constexpr (K == HnswDistance::L2) {
          const __m256 diff = _mm256_sub_ps(qk, e[k]);
          dot[g] = _mm256_add_ps(dot[g], _mm256_mul_ps(diff, diff));
        } else if constexpr (K == HnswDistance::InnerProduct) {
          dot[g] = _mm256_add_ps(dot[g], _mm256_mul_ps(qk, e[k]));
        } else {
          dot[g] = _mm256_add_ps(dot[g], _mm256_mul_ps(qk, e[k]));
          qq[g] = _mm256_add_ps(qq[g], _mm256_mul_ps(qk, qk));
          vv[g] = _mm256_add_ps(vv[g], _mm256_mul_ps(e[k], e[k]));
        }
      }
    }
  }
  for (int g = 0; g < G; ++g) {
    alignas(32) float d8[8], q8[8], v8[8];
    _mm256_store_ps(d8, dot[g]);
    _mm256_store_ps(q8, qq[g]);
    _mm256_store_ps(v8, vv[g]);
    for (int j = 0; j < 8; ++j) {
      Sums<float> lane{d8[j], q8[j], v8[j]};
      const float* x = v[8 * g + j];
      for (std::size_t k = i; k < n; ++k) step<K, float>(lane, q[k], x[k]);
      out[8 * g + j] = finish<K, float>(lane);
    }
  }
}
#endif

// `measure(from, into, groups)` over `count` vectors (at most sixteen) in groups of `width`: a
// count that is not a multiple of the width fills its last group by repeating the last vector (a
// lane's sums do not depend on the others).
template <std::size_t Width, class Measure>
inline void in_groups(const float* const* v, std::size_t count, double* out, Measure measure) {
  const std::size_t groups = (count + Width - 1) / Width;
  const float* lanes[16];
  double sums[16];
  const float* const* from = v;
  double* into = out;
  if (count != Width * groups) {
    for (std::size_t j = 0; j < Width * groups; ++j) lanes[j] = v[std::min(j, count - 1)];
    from = lanes;
    into = sums;
  }
  measure(from, into, groups);
  if (into != out) std::copy(sums, sums + count, out);
}

// Up to sixteen vectors in one pass over the elements: their sums form one chain of additions
// per group of four (of eight where the processor has eight lanes), so a pass costs about the
// same whether it measures one group or four.
template <HnswDistance K>
void f32_pass(const float* q, const float* const* v, std::size_t count, std::size_t n,
              double* out) {
  if (count == 1) {
    out[0] = one<K, float>(q, v[0], n);
    return;
  }
#if defined(__x86_64__)
  if (kWide && count > 4) {
    return in_groups<8>(v, count, out, [&](const float* const* from, double* into, std::size_t g) {
      if (g == 1) {
        f32_groups8<K, 1>(q, from, n, into);
      } else {
        f32_groups8<K, 2>(q, from, n, into);
      }
    });
  }
#endif
  in_groups<4>(v, count, out, [&](const float* const* from, double* into, std::size_t g) {
    switch (g) {
      case 1:
        return f32_groups<K, 1>(q, from, n, into);
      case 2:
        return f32_groups<K, 2>(q, from, n, into);
      case 3:
        return f32_groups<K, 3>(q, from, n, into);
      default:
        return f32_groups<K, 4>(q, from, n, into);
    }
  });
}

template <HnswDistance K>
void f32_all(const float* q, std::span<const float* const> vs, std::size_t n, double* out) {
  for (std::size_t at = 0; at < vs.size(); at += 16) {
    f32_pass<K>(q, vs.data() + at, std::min<std::size_t>(16, vs.size() - at), n, out + at);
  }
}

template <HnswDistance K>
void f64_all(const double* q, std::span<const double* const> vs, std::size_t n, double* out) {
  for (std::size_t at = 0; at < vs.size(); ++at) out[at] = one<K, double>(q, vs[at], n);
}

// The sum of squared differences in any order: four lanes of four, then the rest in turn.
float l2_any_order(const float* q, const float* x, std::size_t n) {
  F4 a0{}, a1{}, a2{}, a3{};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const F4 d0 = load4(q + i) - load4(x + i);
    const F4 d1 = load4(q + i + 4) - load4(x + i + 4);
    const F4 d2 = load4(q + i + 8) - load4(x + i + 8);
    const F4 d3 = load4(q + i + 12) - load4(x + i + 12);
    a0 += d0 * d0;
    a1 += d1 * d1;
    a2 += d2 * d2;
    a3 += d3 * d3;
  }
  for (; i + 4 <= n; i += 4) {
    const F4 d0 = load4(q + i) - load4(x + i);
    a0 += d0 * d0;
  }
  const F4 a = (a0 + a1) + (a2 + a3);
  float s = (a[0] + a[1]) + (a[2] + a[3]);
  for (; i < n; ++i) {
    const float d = q[i] - x[i];
    s += d * d;
  }
  return s;
}

// Floors scaled by `scale` less `slack` (see vector_distance_floors); `sum` gives the sum of
// squared differences in any order.
template <float (*Sum)(const float*, const float*, std::size_t)>
inline void scaled_floors(const float* q, std::span<const float* const> vs, std::size_t n,
                          double scale, double slack, double* out) {
  for (std::size_t j = 0; j < vs.size(); ++j) {
    const float s = Sum(q, vs[j], n);
    out[j] = std::isfinite(s) ? static_cast<double>(s) * scale - slack : -HUGE_VAL;
  }
}

#if defined(__x86_64__)
using F8 = float __attribute__((vector_size(32)));

// l2_any_order eight lanes wide, for processors that have them.
__attribute__((target("avx2"))) inline F8 load8(const float* p) {
  F8 out;
  std::memcpy(&out, p, sizeof out);
  return out;
}

__attribute__((target("avx2"))) float l2_any_order_wide(const float* q, const float* x,
                                                        std::size_t n) {
  F8 a0{}, a1{}, a2{}, a3{};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const F8 d0 = load8(q + i) - load8(x + i);
    const F8 d1 = load8(q + i + 8) - load8(x + i + 8);
    const F8 d2 = load8(q + i + 16) - load8(x + i + 16);
    const F8 d3 = load8(q + i + 24) - load8(x + i + 24);
    a0 += d0 * d0;
    a1 += d1 * d1;
    a2 += d2 * d2;
    a3 += d3 * d3;
  }
  for (; i + 8 <= n; i += 8) {
    const F8 d0 = load8(q + i) - load8(x + i);
    a0 += d0 * d0;
  }
  const F8 a = (a0 + a1) + (a2 + a3);
  float s = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
  for (; i < n; ++i) {
    const float d = q[i] - x[i];
    s += d * d;
  }
  return s;
}

__attribute__((target("avx2"))) void scaled_floors_wide(const float* q,
                                                        std::span<const float* const> vs,
                                                        std::size_t n, double scale, double slack,
                                                        double* out) {
  scaled_floors<l2_any_order_wide>(q, vs, n, scale, slack, out);
}
#endif

}  // namespace

void vector_distance_floors(HnswDistance d, const float* q, std::span<const float* const> vs,
                            std::size_t n, double* out) {
  // Past a few thousand elements the bound below grows loose, and then meaningless.
  if (d != HnswDistance::L2 || n > (std::size_t{1} << 16)) {
    std::fill(out, out + vs.size(), -HUGE_VAL);
    return;
  }
  // Each product and sum of single precision rounds by at most u = 2^-24 of its value, or by
  // half the smallest subnormal where it underflows. Every term is at least zero, so a sum of n
  // terms in any order lies within gamma = (n + 2) u / (1 - (n + 2) u) of the exact sum, beside
  // an absolute 3n half-subnormals: the exact-order sum is at least the other one times
  // (1 - gamma) / (1 + gamma), which 1 - 3 gamma stays below.
  const double u = std::ldexp(1.0, -24);
  const double gamma = (static_cast<double>(n) + 2) * u / (1 - (static_cast<double>(n) + 2) * u);
  const double scale = 1 - 3 * gamma;
  const double slack = 4 * static_cast<double>(n) * std::ldexp(1.0, -149);
#if defined(__x86_64__)
  if (kWide) return scaled_floors_wide(q, vs, n, scale, slack, out);
#endif
  scaled_floors<l2_any_order>(q, vs, n, scale, slack, out);
}

void vector_distances(HnswDistance d, const float* q, std::span<const float* const> vs,
                      std::size_t n, double* out) {
  switch (d) {
    case HnswDistance::L2:
      return f32_all<HnswDistance::L2>(q, vs, n, out);
    case HnswDistance::InnerProduct:
      return f32_all<HnswDistance::InnerProduct>(q, vs, n, out);
    case HnswDistance::Cosine:
      return f32_all<HnswDistance::Cosine>(q, vs, n, out);
  }
}

void vector_distances(HnswDistance d, const double* q, std::span<const double* const> vs,
                      std::size_t n, double* out) {
  switch (d) {
    case HnswDistance::L2:
      return f64_all<HnswDistance::L2>(q, vs, n, out);
    case HnswDistance::InnerProduct:
      return f64_all<HnswDistance::InnerProduct>(q, vs, n, out);
    case HnswDistance::Cosine:
      return f64_all<HnswDistance::Cosine>(q, vs, n, out);
  }
}

}  // namespace drelm
