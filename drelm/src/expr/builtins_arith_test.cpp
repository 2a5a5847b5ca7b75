/*
 * Calls the arithmetic and math built-ins by name through the shared helpers run_cases and run,
 * and checks the value or the exact error text. A table row gives the name, the arguments and the
 * expected value; a failing row has std::nullopt in its place, followed by the message. Where a
 * table is not precise enough, separate checks follow it: sign bits for zeros inside vectors and a
 * tolerance for computed angles. Expected values taken from the math library pass their inputs
 * through at_run_time first.
 */
#include <cmath>
#include <limits>

#include "expr/test_support.hpp"

namespace drelm::test {
namespace {

// The two ends of the Int range drive the wrapping rows: kMax + 1 must be kMin, and negating kMin
// must give kMin back.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// The double nearest to pi, which the deg_to_rad and atan2 rows expect exactly.
constexpr double kPi = 3.141592653589793;

// Scalar rules, with Int and Float results kept apart: 1 + 0.5 - 0.5 must come back as Int 1, but
// 2 * 1.5 as Float 3.0. The rows expecting NaN need a comparison that takes NaN as equal to NaN.
TEST(BuiltinsArith, Numbers) {
  // The 'mod' rows separate two zero divisors: Int by Int 0 is an error, while a Float on either
  // side gives NaN. The max and min rows swap their arguments to show that 1 and 1.0 are ranked by
  // kind and not by position.
  run_cases({
      {"add", {}, I(0)},
      {"mul", {}, I(1)},
      {"add", {I(1), I(2)}, I(3)},
      {"add", {I(1), F(2.5)}, F(3.5)},
      {"add", {I(kMax), I(1)}, I(kMin)},
      {"mul", {I(kMin), I(-1)}, I(kMin)},
      {"sub", {I(kMin), I(1)}, I(kMax)},
      {"add", {F(0.1), F(0.2)}, F(0.30000000000000004)},
      {"add", {I(1), F(-0.0)}, I(1)},
      {"add", {I(1), F(0.5), F(-0.5)}, I(1)},
      {"add", {I(1), F(kNaN)}, F(kNaN)},
      {"add", {I(1), S("x")}, std::nullopt, "addition requires numbers"},
      {"mul", {I(2), I(3)}, I(6)},
      {"mul", {I(2), F(0.5), F(2.0)}, I(2)},
      {"mul", {I(2), F(1.5)}, F(3.0)},
      {"mul", {S("x")}, std::nullopt, "multiplication requires numbers"},
      {"sub", {I(5), I(3)}, I(2)},
      {"sub", {I(5), F(3.0)}, F(2.0)},
      {"sub", {S("a"), I(1)}, std::nullopt, "subtraction requires numbers"},
      {"div", {I(6), I(3)}, F(2.0)},
      {"div", {I(1), I(0)}, F(kInf)},
      {"div", {I(-1), I(0)}, F(-kInf)},
      {"div", {I(0), I(0)}, F(kNaN)},
      {"div", {S("a"), I(1)}, std::nullopt, "division requires numbers"},
      {"mod", {I(7), I(3)}, I(1)},
      {"mod", {I(-7), I(3)}, I(-1)},
      {"mod", {I(7), I(-3)}, I(1)},
      {"mod", {I(7), I(0)}, std::nullopt, "'mod' requires non-zero divisor"},
      {"mod", {F(7.0), I(0)}, F(kNaN)},
      {"mod", {I(7), F(0.0)}, F(kNaN)},
      {"mod", {F(7.5), I(2)}, F(1.5)},
      {"mod", {I(5), I(-1)}, I(0)},
      {"mod", {I(kMin), I(-1)}, std::nullopt, "'mod' of the smallest integer by -1 overflows"},
      {"mod", {V64({1}), I(2)}, std::nullopt, "'mod' requires numbers"},
      {"pow", {I(2), I(3)}, F(8.0)},
      {"pow", {I(2), S("x")}, std::nullopt, "'pow' requires numbers"},
      {"pow", {I(2), V64({1})}, std::nullopt, "'pow' requires numbers"},
      {"minus", {F(0.0)}, F(-0.0)},
      {"minus", {I(kMin)}, I(kMin)},
      {"minus", {S("x")}, std::nullopt, "minus can only be applied to numbers"},
      {"abs", {I(kMin)}, I(kMin)},
      {"abs", {F(-0.0)}, F(0.0)},
      {"abs", {I(-3)}, I(3)},
      {"abs", {S("x")}, std::nullopt, "'abs' requires numbers"},
      {"signum", {F(-0.0)}, I(-1)},
      {"signum", {F(0.0)}, I(0)},
      {"signum", {F(2.5)}, I(1)},
      {"signum", {I(-7)}, I(-1)},
      {"signum", {F(kNaN)}, F(kNaN)},
      {"signum", {V64({1})}, std::nullopt, "'signum' requires numbers"},
      {"max", {I(1), F(1.0)}, F(1.0)},
      {"max", {F(1.0), I(1)}, F(1.0)},
      {"min", {I(1), F(1.0)}, I(1)},
      {"min", {F(1.0), I(1)}, I(1)},
      {"max", {F(-0.0), F(0.0)}, F(0.0)},
      {"max", {I(1), S("a")}, std::nullopt, "'max can only be applied to numbers'"},
      {"min", {I(1), V64({1})}, std::nullopt, "'min' can only be applied to numbers"},
  });
}

// Covers element types, lengths and which message wins. F32 plus an Int stays F32, F32 plus F64
// becomes F64, and a string before the first vector gives a different error from one after it.
TEST(BuiltinsArith, Vectors) {
  // The length rows differ by operation: a one-element right operand is stretched by sub and div,
  // as in {2, 4} / {2} = {1, 2}, but refused by add and mul.
  run_cases({
      {"add", {V32({1, 2}), I(1)}, V32({2, 3})},
      {"add", {V32({1, 2}), V64({0.5, 0.5})}, V64({1.5, 2.5})},
      {"add", {I(1), I(2), V64({1, 2})}, V64({4, 5})},
      {"add", {V64({1, 2}), V64({1})}, std::nullopt, "can only add vectors of the same length"},
      {"add", {V64({1}), S("x")}, std::nullopt, "can only add numbers to vectors"},
      {"add", {S("x"), V64({1})}, std::nullopt, "addition requires numbers"},
      {"mul", {V64({1, 2}), I(2), V64({3, 4})}, V64({6, 16})},
      {"mul",
       {V64({1, 2}), V64({3})},
       std::nullopt,
       "can only multiply vectors of the same length"},
      {"sub", {V64({1, 2}), V64({1})}, V64({0, 1})},
      {"sub",
       {V64({1, 2}), V64({1, 2, 3})},
       std::nullopt,
       "can only subtract vectors of the same length"},
      {"sub", {I(1), V64({1.0})}, V64({-0.0})},
      {"sub", {V64({1.0}), I(1)}, V64({0.0})},
      {"sub", {V64({1}), S("x")}, std::nullopt, "can only subtract numbers from vectors"},
      {"sub", {S("x"), V64({1})}, std::nullopt, "can only subtract vectors from numbers"},
      {"div", {V64({2, 4}), V64({2})}, V64({1, 2})},
      {"div", {I(8), V64({2, 4})}, V64({4, 2})},
      {"div",
       {V64({2, 4}), V64({1, 2, 3})},
       std::nullopt,
       "can only divide vectors of the same length"},
      {"div", {V64({2}), S("x")}, std::nullopt, "can only divide vectors by numbers or vectors"},
      {"pow", {V32({2}), F(0.5)}, V32({1.4142135f})},
      {"minus", {V64({0.0})}, V64({0.0})},
      {"abs", {V32({-1, 2})}, V32({1, 2})},
  });
  // Vector results keep their element type; -0.0 elements equal 0.0 under value equality, so
  // the sign is checked on the bits.
  const Outcome o = run("sub", {I(1), V64({1.0})});
  // Ends the test here if the call failed, because the next line dereferences the optional.
  ASSERT_TRUE(o.value);
  // The number-minus-vector branch computes -(1 - 1), whose zero carries the sign bit.
  EXPECT_TRUE(std::signbit(o.value->get_vec().f64()[0]));
  // Vector negation is 0 - e, so 0.0 stays positive; negating the element directly would set the
  // sign bit.
  const Outcome m = run("minus", {V64({0.0})});
  EXPECT_FALSE(std::signbit(m.value->get_vec().f64()[0]));
}

// Hands x back through a volatile object, so the compiler cannot treat the result as a known
// constant and has to leave the library call that uses it for run time.
double at_run_time(double x) {
  volatile double v = x;
  return v;
}

// Covers rounding, exponential, trigonometric, hyperbolic and distance functions. Halves round
// away from zero, so 2.5 gives 3.0 and -2.5 gives -3.0. The 0.49999999999999994 row must give 0.0;
// adding 0.5 and taking the floor would give 1.0, because that sum rounds up.
TEST(BuiltinsMath, Table) {
  // The float argument selects the float overload of exp. Widening to double and narrowing again
  // in the row is exact, so the F32 case is compared with the float result.
  const double e32 = static_cast<double>(std::exp(1.0f));
  // The ln row with 9007199254740993 shows the conversion of Ints: that value is 2^53 + 1, which
  // no double holds, so the logarithm taken is that of 2^53. Points outside a function's domain,
  // such as acosh of 0.5, give NaN and not an error.
  run_cases({
      {"floor", {I(3)}, I(3)},
      {"floor", {F(-3.5)}, F(-4.0)},
      {"ceil", {F(-0.5)}, F(-0.0)},
      {"round", {F(2.5)}, F(3.0)},
      {"round", {F(-2.5)}, F(-3.0)},
      {"round", {F(0.49999999999999994)}, F(0.0)},
      {"floor", {V64({1})}, std::nullopt, "'floor' requires numbers"},
      {"ceil", {S("x")}, std::nullopt, "'ceil' requires numbers"},
      {"round", {V64({1})}, std::nullopt, "'round' requires numbers"},
      {"ln", {I(0)}, F(-kInf)},
      {"sqrt", {I(-4)}, F(kNaN)},
      {"ln", {I(9007199254740993)}, F(std::log(9007199254740992.0))},
      {"exp", {V32({0, 1})}, V32({1, static_cast<float>(e32)})},
      {"exp", {V64({})}, V64({})},
      {"exp", {I(1000)}, F(kInf)},
      {"deg_to_rad", {I(180)}, F(kPi)},
      {"rad_to_deg", {F(kPi)}, F(180.0)},
      {"deg_to_rad", {V64({1})}, std::nullopt, "'deg_to_rad' requires numbers"},
      {"rad_to_deg", {S("x")}, std::nullopt, "'rad_to_deg' requires numbers"},
      {"atan2", {I(1), I(0)}, F(kPi / 2)},
      {"atan2", {I(0), I(-1)}, F(kPi)},
      {"atan2", {V64({1}), I(1)}, std::nullopt, "'atan2' requires numbers"},
      {"asinh", {F(-0.0)}, F(-0.0)},
      {"acosh", {I(1)}, F(0.0)},
      {"acosh", {F(0.5)}, F(kNaN)},
      {"atanh", {I(-1)}, F(-kInf)},
      {"atanh", {I(1)}, F(kInf)},
      {"atanh", {I(2)}, F(kNaN)},
      {"asin", {I(2)}, F(kNaN)},
      // Each member on its main path, so that no two functions are swapped.
      {"exp2", {I(3)}, F(8.0)},
      {"log2", {I(8)}, F(3.0)},
      {"log10", {F(1000.0)}, F(3.0)},
      {"ln", {I(1)}, F(0.0)},
      {"sqrt", {I(9)}, F(3.0)},
      {"sin", {F(0.5)}, F(std::sin(at_run_time(0.5)))},
      {"cos", {F(0.5)}, F(std::cos(at_run_time(0.5)))},
      {"tan", {F(0.5)}, F(std::tan(at_run_time(0.5)))},
      {"asin", {F(0.5)}, F(std::asin(at_run_time(0.5)))},
      {"acos", {F(0.5)}, F(std::acos(at_run_time(0.5)))},
      {"atan", {F(0.5)}, F(std::atan(at_run_time(0.5)))},
      {"sinh", {F(0.5)}, F(std::sinh(at_run_time(0.5)))},
      {"cosh", {F(0.5)}, F(std::cosh(at_run_time(0.5)))},
      {"tanh", {F(0.5)}, F(std::tanh(at_run_time(0.5)))},
      // The inverse hyperbolic functions by their own formulas, not the library's.
      // The inverse hyperbolic functions by their own formulas. Expected values call the library
      // at run time: folding them at compile time could round differently.
      {"asinh", {F(0.5)}, F(std::log1p(at_run_time(0.5) + 0.5 / (std::hypot(1.0, 2.0) + 2.0)))},
      {"acosh", {F(2.0)}, F(std::log(at_run_time(2.0) + std::sqrt(1.0) * std::sqrt(3.0)))},
      {"atanh", {F(0.5)}, F(0.5 * std::log1p(at_run_time(2.0)))},
      {"sin", {V64({0.5, 0.0})}, V64({std::sin(at_run_time(0.5)), 0.0})},
      {"sqrt", {V32({4.0f})}, V32({2.0f})},
      {"haversine", {I(0), I(0), I(0), I(0)}, F(0.0)},
      {"haversine", {I(0), I(0), S("x"), I(0)}, std::nullopt, "'haversine' requires numbers"},
      {"haversine_deg_input",
       {I(0), V64({1}), I(0), I(0)},
       std::nullopt,
       "'haversine_deg_input' requires numbers"},
  });
  // Every member of the vector-accepting family names itself when given a wrong kind.
  for (const char* name :
       {"exp", "exp2", "ln", "log2", "log10", "sin", "cos", "tan", "asin", "acos", "atan", "sinh",
        "cosh", "tanh", "asinh", "acosh", "atanh", "sqrt"}) {
    // A string is neither a number nor a vector, so each function must refuse it under its own
    // name.
    EXPECT_EQ(run(name, {S("x")}).error, "'" + std::string(name) + "' requires numbers");
    // Only the kind of the result is checked, since 0.5 lies outside the domain of acosh and gives
    // NaN there.
    EXPECT_TRUE(run(name, {V32({0.5f})}).value->is_vec()) << name;
  }
  // Moving one coordinate a quarter turn away from the origin gives a central angle of pi/2, so
  // the result is an angle in radians and not a length.
  const double h = run("haversine", {I(0), I(0), I(0), F(kPi / 2)}).value->get_float();
  // The same point given in degrees; the output is still in radians.
  const double hd = run("haversine_deg_input", {I(0), I(0), I(0), I(90)}).value->get_float();
  // The result comes from several rounded steps, so a few units in the last place are allowed:
  // near pi/2 neighbouring doubles are about 2.2e-16 apart.
  EXPECT_NEAR(h, kPi / 2, 1e-15);
  EXPECT_NEAR(hd, kPi / 2, 1e-15);
  // asinh is an odd function, so -0.0 must keep its sign; the bit is read directly because 0.0 ==
  // -0.0 holds in C++.
  EXPECT_TRUE(std::signbit(run("asinh", {F(-0.0)}).value->get_float()));
}

}  // namespace
}  // namespace drelm::test
