// Arithmetic built-ins on numbers and vectors. Int arithmetic wraps modulo 2^64 (done in
// unsigned types); float problems give infinities or NaN, never errors.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "expr/builtin_util.hpp"
#include "expr/vec_math.hpp"

namespace drelm {

namespace {

using U64 = std::uint64_t;

// Signed overflow is undefined in C++, so the sum is formed on unsigned values and cast back: the
// largest Int plus 1 becomes the smallest.
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<U64>(a) + static_cast<U64>(b));
}
std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<U64>(a) - static_cast<U64>(b));
}
// The low 64 bits of a product are the same for signed and unsigned operands, so the smallest Int
// times -1 gives the smallest Int again.
std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<U64>(a) * static_cast<U64>(b));
}

enum class Fold { Add, Mul };

// The number rule of ADD and MUL: Ints fold into i, Floats into f, and the result is the Int i
// when f is still the identity (0 by IEEE comparison, or 1.0), else f combined with double(i).
struct NumFold {
  Fold how;
  std::int64_t i;
  double f;
  // Both accumulators start at the identity of the operation, so an empty call gives Int 0 for ADD
  // and Int 1 for MUL.
  explicit NumFold(Fold h) : how(h), i(h == Fold::Add ? 0 : 1), f(h == Fold::Add ? 0.0 : 1.0) {}
  void take(const DataValue& v) {
    if (v.is_int()) {
      // Ints never touch f, so they stay exact however large they are; rounding to double happens
      // at most once, in result().
      i = how == Fold::Add ? wrap_add(i, v.get_int()) : wrap_mul(i, v.get_int());
    } else {
      f = how == Fold::Add ? f + v.get_float() : f * v.get_float();
    }
  }
  DataValue result() const {
    if (how == Fold::Add) {
      // The test is on the value of f, not on whether a Float was seen: 1, 0.5, -0.5 brings f back
      // to 0.0 and yields Int 1. A sum of -0.0 also counts as zero, while NaN compares unequal and
      // is passed on.
      return f == 0.0 ? DataValue::from_int(i) : DataValue::from_float(f + static_cast<double>(i));
    }
    // For 2, 0.5, 2.0 the floats multiply to 1.0 and the result is Int 2; for 2, 1.5 it is Float
    // 3.0.
    return f == 1.0 ? DataValue::from_int(i) : DataValue::from_float(f * static_cast<double>(i));
  }
};

// One step of the running number in vector_fold. Because the pair is collapsed at once, an Int met
// after a Float is converted to double here, not kept aside as in fold_numbers.
DataValue combine_numbers(Fold how, const DataValue& a, const DataValue& b) {
  NumFold n(how);
  n.take(a);
  n.take(b);
  return n.result();
}

// Generic in T so that the same operation runs on float and on double elements without widening
// the float ones.
template <class T>
T apply_fold(Fold how, T x, T y) {
  return how == Fold::Add ? x + y : x * y;
}

// The vector fold of ADD and MUL over all the values (the numbers before the first vector
// included): R starts as the first value and each later value is combined into it.
DataValue vector_fold(Fold how, Args args) {
  // The caller has found a vector among the arguments, so args[0] exists, and whatever stands
  // before the first vector is a number.
  const char* same_len = how == Fold::Add ? "can only add vectors of the same length"
                                          : "can only multiply vectors of the same length";
  const char* non_num =
      how == Fold::Add ? "can only add numbers to vectors" : "can only multiply vectors by numbers";
  DataValue rnum = args[0];
  // Empty until a vector is met. From then on rvec holds the result and rnum is no longer read.
  std::optional<Vector> rvec;
  if (args[0].is_vec()) rvec = args[0].get_vec();
  const auto op = [how](auto x, auto y) { return apply_fold(how, x, y); };
  for (std::size_t k = 1; k < args.size(); ++k) {
    const DataValue& a = args[k];
    if (!rvec) {
      if (a.is_num()) {
        rnum = combine_numbers(how, rnum, a);
      } else {  // the first vector: the running number is applied to each of its elements
        // The flag true puts the scalar on the left of op. 1, 2, {1, 2} reaches this point with
        // rnum 3 and gives {4, 5}.
        rvec = vecmath::with_scalar(a.get_vec(), rnum.get_num().as_f64(), true, op);
      }
    } else if (a.is_num()) {
      *rvec = vecmath::with_scalar(*rvec, a.get_num().as_f64(), false, op);
    } else if (a.is_vec()) {
      // With the flag false a one-element vector is not stretched, so {1, 2} + {1} fails here,
      // unlike in builtin_sub and builtin_div. The check must precede zip.
      if (!vecmath::zip_compatible(*rvec, a.get_vec(), false)) fail(same_len);
      *rvec = vecmath::zip(*rvec, a.get_vec(), op);
    } else {
      // Reached only after a vector has been seen; a wrong kind before the first vector is
      // reported by fold_numbers.
      fail(non_num);
    }
  }
  return rvec ? DataValue::vec(std::move(*rvec)) : rnum;
}

// Folds as plain numbers until a vector turns up. Arguments are checked from left to right, so
// with several wrong ones the first decides the message.
DataValue fold_numbers(Fold how, Args args) {
  NumFold n(how);
  for (const DataValue& v : args) {
    if (v.is_num()) {
      n.take(v);
    } else if (v.is_vec()) {
      // The partial sum in n is dropped and the fold starts again from args[0], since vector_fold
      // combines the values pair by pair in argument order.
      return vector_fold(how, args);
    } else {
      fail(how == Fold::Add ? "addition requires numbers" : "multiplication requires numbers");
    }
  }
  return n.result();
}

}  // namespace

DataValue builtin_add(Args args) { return fold_numbers(Fold::Add, args); }
DataValue builtin_mul(Args args) { return fold_numbers(Fold::Mul, args); }

DataValue builtin_sub(Args args) {
  const DataValue& a = args[0];
  const DataValue& b = args[1];
  const auto minus = [](auto x, auto y) { return x - y; };
  if (a.is_num() && b.is_num()) {
    // Only a pair of Ints stays Int; one Float operand turns both into doubles, so 5 - 3.0 is
    // Float 2.0.
    if (a.is_int() && b.is_int()) return DataValue::from_int(wrap_sub(a.get_int(), b.get_int()));
    return DataValue::from_float(a.get_num().as_f64() - b.get_num().as_f64());
  }
  if (a.is_vec()) {
    if (b.is_num()) {
      return DataValue::vec(vecmath::with_scalar(a.get_vec(), b.get_num().as_f64(), false, minus));
    }
    if (b.is_vec()) {
      // The flag true also admits a one-element right operand, which is applied to each element:
      // {1, 2} - {1} gives {0, 1}.
      if (!vecmath::zip_compatible(a.get_vec(), b.get_vec(), true)) {
        fail("can only subtract vectors of the same length");
      }
      return DataValue::vec(vecmath::zip(a.get_vec(), b.get_vec(), minus));
    }
    fail("can only subtract numbers from vectors");
  }
  if (b.is_vec()) {
    if (!a.is_num()) fail("can only subtract vectors from numbers");
    // -(e - a): equals a - e except for the sign of a zero or NaN result.
    return DataValue::vec(vecmath::with_scalar(b.get_vec(), a.get_num().as_f64(), false,
                                               [](auto e, auto s) { return -(e - s); }));
  }
  fail("subtraction requires numbers");
}

// The quotient of two numbers is a Float even for Ints: 6 / 3 is 2.0. A zero divisor needs no
// check because IEEE division gives 1 / 0 = infinity and 0 / 0 = NaN.
DataValue builtin_div(Args args) {
  const DataValue& a = args[0];
  const DataValue& b = args[1];
  const auto divide = [](auto x, auto y) { return x / y; };
  if (a.is_num() && b.is_num()) {
    return DataValue::from_float(a.get_num().as_f64() / b.get_num().as_f64());
  }
  if (a.is_vec() || b.is_vec()) {
    if (a.is_vec() && b.is_num()) {
      return DataValue::vec(vecmath::with_scalar(a.get_vec(), b.get_num().as_f64(), false, divide));
    }
    if (a.is_num() && b.is_vec()) {
      // Here the flag true matters, as division is not symmetric: 8 / {2, 4} computes 8 / e for
      // each element and gives {4, 2}.
      return DataValue::vec(vecmath::with_scalar(b.get_vec(), a.get_num().as_f64(), true, divide));
    }
    if (a.is_vec() && b.is_vec()) {
      if (!vecmath::zip_compatible(a.get_vec(), b.get_vec(), true)) {
        fail("can only divide vectors of the same length");
      }
      return DataValue::vec(vecmath::zip(a.get_vec(), b.get_vec(), divide));
    }
    fail("can only divide vectors by numbers or vectors");
  }
  fail("division requires numbers");
}

DataValue builtin_mod(Args args) {
  const DataValue& a = args[0];
  const DataValue& b = args[1];
  if (!a.is_num() || !b.is_num()) fail("'mod' requires numbers");
  if (a.is_int() && b.is_int()) {
    // Integer % by zero is undefined, so it must be refused before the division. The Float path
    // needs no such check.
    if (b.get_int() == 0) fail("'mod' requires non-zero divisor");
    if (b.get_int() == -1) {
      // INT64_MIN % -1 traps in hardware; every other dividend has the remainder 0.
      if (a.get_int() == std::numeric_limits<std::int64_t>::min()) {
        fail("'mod' of the smallest integer by -1 overflows");
      }
      return DataValue::from_int(0);
    }
    // C++ division truncates toward zero, so the remainder takes the sign of the dividend: -7 mod
    // 3 is -1 and 7 mod -3 is 1.
    return DataValue::from_int(a.get_int() % b.get_int());
  }
  // One Float operand is enough to come here; fmod then gives NaN for a zero divisor instead of an
  // error.
  return DataValue::from_float(std::fmod(a.get_num().as_f64(), b.get_num().as_f64()));
}

// The base may be a number or a vector, but the exponent must be a number. Two Ints still give a
// Float: 2 to the 3 is 8.0.
DataValue builtin_pow(Args args) {
  const DataValue& a = args[0];
  const DataValue& b = args[1];
  if (!b.is_num()) fail("'pow' requires numbers");
  const double e = b.get_num().as_f64();
  if (a.is_num()) return DataValue::from_float(std::pow(a.get_num().as_f64(), e));
  if (a.is_vec()) {
    if (a.get_vec().type() == VecElementType::F32) {
      // The exponent is narrowed once so that std::pow picks its float overload and the elements
      // stay F32.
      const float ef = static_cast<float>(e);
      return DataValue::vec(vecmath::map(a.get_vec(), [ef](float x) { return std::pow(x, ef); }));
    }
    return DataValue::vec(vecmath::map(a.get_vec(), [e](double x) { return std::pow(x, e); }));
  }
  fail("'pow' requires numbers");
}

DataValue builtin_minus(Args args) {
  const DataValue& v = args[0];
  if (v.is_int()) return DataValue::from_int(wrap_sub(0, v.get_int()));
  if (v.is_float()) return DataValue::from_float(-v.get_float());
  if (v.is_vec()) {
    // Subtracting from zero turns an element 0.0 into 0.0, whereas the scalar branch above negates
    // and gives -0.0. The cast keeps the zero in the element's own type.
    return DataValue::vec(vecmath::map(v.get_vec(), [](auto e) { return decltype(e)(0) - e; }));
  }
  fail("minus can only be applied to numbers");
}

DataValue builtin_abs(Args args) {
  const DataValue& v = args[0];
  if (v.is_int()) {
    const std::int64_t x = v.get_int();
    // The smallest Int has no positive counterpart, so it comes back unchanged.
    return DataValue::from_int(x < 0 ? wrap_sub(0, x) : x);
  }
  if (v.is_float()) return DataValue::from_float(std::fabs(v.get_float()));
  if (v.is_vec())
    return DataValue::vec(vecmath::map(v.get_vec(), [](auto e) { return std::fabs(e); }));
  fail("'abs' requires numbers");
}

DataValue builtin_signum(Args args) {
  const DataValue& v = args[0];
  if (v.is_int()) {
    const std::int64_t x = v.get_int();
    return DataValue::from_int(x > 0 ? 1 : x < 0 ? -1 : 0);
  }
  if (v.is_float()) {
    const double f = v.get_float();
    // NaN must be handled before the sign test, since a NaN can carry a sign bit too.
    if (std::isnan(f)) return DataValue::from_float(std::numeric_limits<double>::quiet_NaN());
    // The sign bit is read instead of comparing with zero, so -0.0 gives -1 while 0.0 gives 0.
    if (std::signbit(f)) return DataValue::from_int(-1);
    return DataValue::from_int(f == 0.0 ? 0 : 1);
  }
  fail("'signum' requires numbers");
}

DataValue builtin_max(Args args) {
  const DataValue* best = nullptr;
  for (const DataValue& v : args) {
    if (!v.is_num()) fail("'max can only be applied to numbers'");
    // The strict comparison keeps the earlier of two equal values. The value order ranks Int 1
    // below Float 1.0, so max(1, 1.0) is 1.0 in either argument order.
    if (!best || data_value_cmp(v, *best) > 0) best = &v;
  }
  // With no arguments the result is the identity of max, negative infinity.
  return best ? *best : DataValue::from_float(-std::numeric_limits<double>::infinity());
}

DataValue builtin_min(Args args) {
  const DataValue* best = nullptr;
  for (const DataValue& v : args) {
    if (!v.is_num()) fail("'min' can only be applied to numbers");
    if (!best || data_value_cmp(v, *best) < 0) best = &v;
  }
  return best ? *best : DataValue::from_float(std::numeric_limits<double>::infinity());
}

}  // namespace drelm
