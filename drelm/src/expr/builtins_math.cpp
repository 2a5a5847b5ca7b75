// Mathematical functions on numbers and, for most members, element-wise on vectors.
#include <cmath>
#include <limits>

#include "expr/builtin_util.hpp"
#include "expr/vec_math.hpp"

namespace drelm {

namespace {

// Works on the magnitude and restores the sign at the end, so the function stays odd. The inner
// sum equals a + sqrt(a*a + 1) - 1, and log1p keeps precision when that is tiny.
template <class T>
T asinh_formula(T x) {
  const T a = std::fabs(x);
  // Using the reciprocal avoids squaring a large `a`. For zero it's infinite, which makes the
  // quotient zero and the result a zero with the sign of `x`.
  const T r = T(1) / a;
  return std::copysign(std::log1p(a + a / (std::hypot(T(1), r) + r)), x);
}

// Inputs below 1 lie outside the domain and give NaN. Taking two square roots avoids the overflow
// that x * x could cause.
template <class T>
T acosh_formula(T x) {
  if (x < T(1)) return std::numeric_limits<T>::quiet_NaN();
  return std::log(x + std::sqrt(x - T(1)) * std::sqrt(x + T(1)));
}

// Uses 0.5 * ln(1 + 2x / (1 - x)); for 0.5 that is 0.5 * ln(3), about 0.549. Inputs of 1 and -1
// give the infinities, and anything beyond them NaN.
template <class T>
T atanh_formula(T x) {
  return T(0.5) * std::log1p((x + x) / (T(1) - x));
}

// A member that takes a number (as a double) or a vector (element-wise in its precision).
template <class F>
DataValue unary(Args args, const char* message, F f) {
  const DataValue& v = args[0];
  // Integers are widened to double, so the result is a Float even for integer input.
  if (v.is_num()) return DataValue::from_float(f(v.get_num().as_f64()));
  if (v.is_vec()) return DataValue::vec(vecmath::map(v.get_vec(), f));
  fail(message);
}

// A member that takes numbers only.
template <class F>
DataValue numeric(Args args, const char* message, F f) {
  if (!args[0].is_num()) fail(message);
  return DataValue::from_float(f(args[0].get_num().as_f64()));
}

// Integers are returned untouched, since a trip through double could change those above 2^53.
// Floats stay Floats after rounding, and vectors are refused.
template <class F>
DataValue rounding(Args args, const char* message, F f) {
  const DataValue& v = args[0];
  if (v.is_int()) return v;
  if (v.is_float()) return DataValue::from_float(f(v.get_float()));
  fail(message);
}

constexpr double kPi = 3.141592653589793;

// Returns the central angle in radians, so a distance needs multiplying by the sphere's radius.
// From (0, 0) to (0, pi/2), `b` is 0.5, asin(sqrt(0.5)) is pi/4, and doubling gives pi/2.
double haversine_rad(double lat1, double lon1, double lat2, double lon2) {
  const double s = std::sin((lat1 - lat2) * 0.5);
  const double a = s * s;
  const double c = std::cos(lat2) * std::cos(lat1);
  const double t = std::sin((lon1 - lon2) * 0.5);
  const double b = (t * t) * c;
  const double h = std::asin(std::sqrt(b + a));
  return h + h;
}

// Arguments come as lat1, lon1, lat2, lon2. `conv` turns each into the radians that haversine_rad
// expects.
template <class Conv>
DataValue haversine(Args args, const char* message, Conv conv) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (!args[i].is_num()) fail(message);
  }
  return DataValue::from_float(
      haversine_rad(conv(args[0].get_num().as_f64()), conv(args[1].get_num().as_f64()),
                    conv(args[2].get_num().as_f64()), conv(args[3].get_num().as_f64())));
}

}  // namespace

// The generic lambda lets one expression serve both doubles and the vector's element type. The
// name is also pasted into the error message.
#define DRELM_UNARY_MATH(NAME, EXPR)                                                 \
  DataValue builtin_##NAME(Args args) {                                              \
    return unary(args, "'" #NAME "' requires numbers", [](auto x) { return EXPR; }); \
  }

DRELM_UNARY_MATH(exp, std::exp(x))
DRELM_UNARY_MATH(exp2, std::exp2(x))
DRELM_UNARY_MATH(ln, std::log(x))
DRELM_UNARY_MATH(log2, std::log2(x))
DRELM_UNARY_MATH(log10, std::log10(x))
DRELM_UNARY_MATH(sin, std::sin(x))
DRELM_UNARY_MATH(cos, std::cos(x))
DRELM_UNARY_MATH(tan, std::tan(x))
DRELM_UNARY_MATH(asin, std::asin(x))
DRELM_UNARY_MATH(acos, std::acos(x))
DRELM_UNARY_MATH(atan, std::atan(x))
DRELM_UNARY_MATH(sinh, std::sinh(x))
DRELM_UNARY_MATH(cosh, std::cosh(x))
DRELM_UNARY_MATH(tanh, std::tanh(x))
DRELM_UNARY_MATH(asinh, asinh_formula(x))
DRELM_UNARY_MATH(acosh, acosh_formula(x))
DRELM_UNARY_MATH(atanh, atanh_formula(x))
DRELM_UNARY_MATH(sqrt, std::sqrt(x))
#undef DRELM_UNARY_MATH

DataValue builtin_floor(Args args) {
  return rounding(args, "'floor' requires numbers", [](double x) { return std::floor(x); });
}
DataValue builtin_ceil(Args args) {
  return rounding(args, "'ceil' requires numbers", [](double x) { return std::ceil(x); });
}
DataValue builtin_round(Args args) {
  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
  return rounding(args, "'round' requires numbers", [](double x) { return std::round(x); });
}

DataValue builtin_atan2(Args args) {
  if (!args[0].is_num() || !args[1].is_num()) fail("'atan2' requires numbers");
  // The first argument is y and the second x; their separate signs select the quadrant.
  return DataValue::from_float(std::atan2(args[0].get_num().as_f64(), args[1].get_num().as_f64()));
}

DataValue builtin_deg_to_rad(Args args) {
  return numeric(args, "'deg_to_rad' requires numbers", [](double x) { return x * kPi / 180.0; });
}
DataValue builtin_rad_to_deg(Args args) {
  return numeric(args, "'rad_to_deg' requires numbers", [](double x) { return x * 180.0 / kPi; });
}

DataValue builtin_haversine(Args args) {
  return haversine(args, "'haversine' requires numbers", [](double x) { return x; });
}
DataValue builtin_haversine_deg_input(Args args) {
  return haversine(args, "'haversine_deg_input' requires numbers",
                   [](double x) { return x * kPi / 180.0; });
}

}  // namespace drelm
