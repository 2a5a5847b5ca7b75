/*
 * Implements helpers shared by the built-ins: number conversion, UTF-8 reading and writing,
 * bytewise operations, random numbers and cancellation. The random generator and the cancel flag
 * pointer are kept per thread, so neither needs a lock. A BuiltinCancelScope sets that pointer for
 * its lifetime, and watch_cancel reads it before a large value is built.
 */
#include "expr/builtin_util.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "data/errors.hpp"

namespace drelm {

void fail(std::string message) { throw adhoc_error(std::move(message)); }

std::int64_t saturating_i64(double f) {
  // NaN fails both range checks below and would reach the cast, which is undefined for it.
  if (std::isnan(f)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, since -2^63 itself fits.
  if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

std::optional<std::int64_t> integer_arg(const DataValue& v) {
  if (v.is_int()) return v.get_int();
  if (v.is_float()) {
    const double f = v.get_float();
    // Infinities pass this test, because rounding leaves them unchanged, and then saturate.
    if (std::isnan(f) || std::round(f) != f) return std::nullopt;
    return saturating_i64(f);
  }
  return std::nullopt;
}

// Counts from the first nonzero digit to the point, then adds the exponent: "12.5e3" gives 3 + (2
// - 1 - 0) = 4, and "0.05" gives 1 - 3 = -2.
std::int64_t leading_power_of_ten(std::string_view s) {
  constexpr std::int64_t kCap = std::int64_t{1} << 40;
  const std::size_t e = s.find_first_of("eE");
  const std::string_view mantissa = s.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view x = s.substr(e + 1);
    bool neg = false;
    if (!x.empty() && (x[0] == '+' || x[0] == '-')) {
      neg = x[0] == '-';
      x.remove_prefix(1);
    }
    // Capping at each digit keeps a long exponent from overflowing the Int.
    for (char c : x) exponent = std::min(kCap, exponent * 10 + (c - '0'));
    if (neg) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return 0;
  const auto pos = static_cast<std::int64_t>(first);
  const auto int_digits = static_cast<std::int64_t>(point);
  return exponent + (pos < int_digits ? int_digits - 1 - pos : int_digits - pos);
}

char32_t utf8_next(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is shortened, so no byte past the end is read.
  if (i + n > s.size()) n = s.size() - i;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

std::size_t utf8_count(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte except continuation bytes (10xxxxxx).
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The caller must pass a scalar value, as surrogates are not rejected; prefix_successor steps over
// them.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void combine_bytes(std::string& a, std::string_view b, BitOp op) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i], y = b[i];
    a[i] = static_cast<char>(op == BitOp::And ? (x & y) : op == BitOp::Or ? (x | y) : (x ^ y));
  }
}

// The reference belongs to the calling thread and must not be handed to another.
std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return rng;
}

// The shift leaves 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53.
double rand_unit() { return static_cast<double>(thread_rng()() >> 11) * 0x1.0p-53; }

namespace {
thread_local const std::atomic<bool>* builtin_cancel = nullptr;
}  // namespace

// Saves the previous flag before replacing it. The flag must outlive the scope, and nested scopes
// must end in reverse order for the right one to return.
BuiltinCancelScope::BuiltinCancelScope(const std::atomic<bool>* flag) : outer_(builtin_cancel) {
  builtin_cancel = flag;
}

BuiltinCancelScope::~BuiltinCancelScope() { builtin_cancel = outer_; }

void watch_cancel(std::size_t bytes) {
  constexpr std::size_t kLarge = std::size_t{1} << 20;
  // Size is tested first, so small values skip the atomic read.
  if (bytes >= kLarge && builtin_cancel != nullptr &&
      builtin_cancel->load(std::memory_order_relaxed)) {
    throw report_process_killed();
  }
}

}  // namespace drelm
