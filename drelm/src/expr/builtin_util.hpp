// Shared pieces of the built-in implementations: failure, argument readers, the thread's random
// generator, and the declarations of every implementing function.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "drelm/error.hpp"
#include "drelm/value.hpp"
#include "expr/op_list.hpp"

namespace drelm {

using Args = std::span<const DataValue>;

// Throws the ad-hoc report of `message`, as every failing built-in does.
[[noreturn]] void fail(std::string message);

// A double converted to 64 bits with saturation; NaN gives 0.
std::int64_t saturating_i64(double f);
// An integer argument: an Int, or a Float whose value is integral (NaN is not), saturated.
std::optional<std::int64_t> integer_arg(const DataValue& v);
// The power of ten of the first significant digit of a decimal number text (digits with at most
// one point, then an optional exponent with an optional sign), the exponent saturated; 0 when
// every digit is zero. Tells a decimal that overflows a double from one that underflows.
std::int64_t leading_power_of_ten(std::string_view decimal);
// The display form of a value, as messages quote it.
inline std::string vtext(const DataValue& v) { return data_value_text(v); }

// The scalar value at s[i] of valid UTF-8 text; advances i past it.
char32_t utf8_next(std::string_view s, std::size_t& i);
// The number of scalar values of valid UTF-8 text.
std::size_t utf8_count(std::string_view s);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t cp);

enum class BitOp { And, Or, Xor };
// a[i] = a[i] op b[i] for every i. Precondition: equal lengths.
void combine_bytes(std::string& a, std::string_view b, BitOp op);

// The calling thread's random generator, seeded from the operating system.
std::mt19937_64& thread_rng();
// A double uniformly over the multiples of 2^-53 in [0, 1).
double rand_unit();

// The largest collection a built-in builds from a size or count found in data; a bigger request
// fails instead of exhausting memory.
inline constexpr std::int64_t kMaxBuiltCollection = 1 << 24;

#define DRELM_DECLARE_BUILTIN(REC, name, arity, vararg) DataValue builtin_##name(Args args);
DRELM_FOR_EACH_OP(DRELM_DECLARE_BUILTIN)
#undef DRELM_DECLARE_BUILTIN

// The cancel flag of the evaluation running on this thread while the scope lives (scopes nest;
// none outside one). Built-ins that build large values watch it (watch_cancel), so that a kill
// or a time limit stops a rule that keeps doubling a text within one such step.
class BuiltinCancelScope {
 public:
  explicit BuiltinCancelScope(const std::atomic<bool>* flag);
  ~BuiltinCancelScope();
  BuiltinCancelScope(const BuiltinCancelScope&) = delete;
  BuiltinCancelScope& operator=(const BuiltinCancelScope&) = delete;

 private:
  const std::atomic<bool>* outer_;
};
// Before building a value of about `bytes` bytes: eval::killed when that is large (a megabyte or
// more) and the thread's flag is set.
void watch_cancel(std::size_t bytes);

}  // namespace drelm
