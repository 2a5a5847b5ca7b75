#pragma once
// Bit-level helpers for floats shared by the order, the hash and the key encoding.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace drelm {

// The IEEE 754 total order as a signed integer: b ^ ((b >> 63) as unsigned >> 1).
inline std::int64_t float_total_key(double x) {
  auto b = std::bit_cast<std::int64_t>(x);
  auto flip = static_cast<std::uint64_t>(b >> 63) >> 1;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(b) ^ flip);
}

// The canonical 64-bit word of a float in the hash feed: every NaN gives 0x7FF8000000000000;
// otherwise -0.0 becomes +0.0 and the word is m | (((e - 1075) mod 2048) << 52) | (s << 63),
// with e the biased exponent, m the 52-bit fraction (shifted left by one and cut back to 52 bits
// when e is 0) and s 1 for a number >= 0.
inline std::uint64_t canonical_f64_word(double x) {
  if (std::isnan(x)) return 0x7FF8000000000000ULL;
  x = x + 0.0;
  auto bits = std::bit_cast<std::uint64_t>(x);
  std::uint64_t e = (bits >> 52) & 0x7FF;
  std::uint64_t m = bits & 0xFFFFFFFFFFFFFULL;
  if (e == 0) m = (m << 1) & 0xFFFFFFFFFFFFFULL;
  std::uint64_t s = (bits >> 63) == 0 ? 1 : 0;
  std::uint64_t exp = (e - 1075) & 0x7FF;  // unsigned: wraps like the modulus
  return m | (exp << 52) | (s << 63);
}

// The same decomposition in 32-bit precision: m (23 bits) | (((e - 150) mod 256) << 23) |
// (s << 31); every NaN gives 0x7FC00000.
inline std::uint64_t canonical_f32_word(float x) {
  if (std::isnan(x)) return 0x7FC00000ULL;
  x = x + 0.0f;
  auto bits = std::bit_cast<std::uint32_t>(x);
  std::uint32_t e = (bits >> 23) & 0xFF;
  std::uint32_t m = bits & 0x7FFFFF;
  if (e == 0) m = (m << 1) & 0x7FFFFF;
  std::uint32_t s = (bits >> 31) == 0 ? 1 : 0;
  std::uint32_t exp = (e - 150) & 0xFF;
  return m | (exp << 23) | (s << 31);
}

}  // namespace drelm

namespace drelm {

// A double rounded to the nearest float, overflowing to the infinities as IEEE 754 does, without
// relying on an out-of-range conversion.
inline float narrow_to_f32(double x) {
  constexpr double kMax = 0x1.fffffep127;       // the largest float
  constexpr double kOverflow = kMax + 0x1p103;  // plus half an ulp: rounds to infinity
  if (std::isnan(x)) return static_cast<float>(x);
  if (x >= kOverflow) return std::numeric_limits<float>::infinity();
  if (x <= -kOverflow) return -std::numeric_limits<float>::infinity();
  if (x > kMax) return static_cast<float>(kMax);
  if (x < -kMax) return static_cast<float>(-kMax);
  return static_cast<float>(x);
}

}  // namespace drelm
