// Vector built-ins: building, random vectors, normalisation and distances.
#include <bit>
#include <cmath>
#include <cstring>
#include <variant>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "data/base64.hpp"
#include "expr/builtin_util.hpp"

namespace drelm {

namespace {

// With no second argument the type is F32. builtin_rand_vec resolves its type here too, so a bad
// type name given to rand_vec is reported under the name 'vec', and the test table relies on that
// wording.
VecElementType element_type(Args args) {
  if (args.size() < 2) return VecElementType::F32;
  if (!args[1].is_str()) fail("'vec' requires a string as second argument");
  const std::string_view t = args[1].get_str();
  if (t == "F32" || t == "Float") return VecElementType::F32;
  if (t == "F64" || t == "Double") return VecElementType::F64;
  fail("'vec' does not recognize type " + std::string(t));
}

double json_number(const nlohmann::json& j) {
  // The unsigned test must come first because nlohmann's is_number_integer also holds for unsigned
  // values. Read as int64, 18446744073709551615 would turn into -1.
  if (j.is_number_unsigned()) return static_cast<double>(j.get<std::uint64_t>());
  if (j.is_number_integer()) return static_cast<double>(j.get<std::int64_t>());
  if (j.is_number_float()) return j.get<double>();
  fail("'vec' requires a list of numbers");
}

template <class T>
Vector from_doubles(std::vector<double> xs) {
  if constexpr (std::is_same_v<T, float>) {
    std::vector<float> out(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) out[i] = static_cast<float>(xs[i]);
    return Vector(std::move(out));
  } else {
    return Vector(std::move(xs));
  }
}

Vector build(VecElementType t, std::vector<double> xs) {
  return t == VecElementType::F32 ? from_doubles<float>(std::move(xs))
                                  : from_doubles<double>(std::move(xs));
}

// Reads packed little-endian elements. The element count is an integer division, so trailing bytes
// that do not fill an element are dropped: 6 bytes give one F32, 8 bytes give two.
Vector from_packed(VecElementType t, std::string_view bytes) {
  if (t == VecElementType::F32) {
    std::vector<float> out(bytes.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::uint32_t u = 0;
      // Running k downwards puts the last byte in the top bits, so 00 00 80 3F becomes 0x3F800000,
      // which is 1.0f, whatever the byte order of the host.
      for (int k = 3; k >= 0; --k) u = (u << 8) | static_cast<unsigned char>(bytes[i * 4 + k]);
      out[i] = std::bit_cast<float>(u);
    }
    return Vector(std::move(out));
  }
  std::vector<double> out(bytes.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint64_t u = 0;
    for (int k = 7; k >= 0; --k) u = (u << 8) | static_cast<unsigned char>(bytes[i * 8 + k]);
    out[i] = std::bit_cast<double>(u);
  }
  return Vector(std::move(out));
}

// Checks the two distance arguments; returns their common element type.
VecElementType check_pair(Args args, std::string_view name) {
  const DataValue& a = args[0];
  const DataValue& b = args[1];
  // The is_vec tests stand first so that get_vec is reached only once both arguments are known to
  // be vectors. A non-vector therefore gets the same message as a type mismatch.
  if (!a.is_vec() || !b.is_vec() || a.get_vec().type() != b.get_vec().type()) {
    fail(fmt::format("'{}' requires two vectors of the same type", name));
  }
  if (a.get_vec().size() != b.get_vec().size()) {
    fail(fmt::format("'{}' requires two vectors of the same length", name));
  }
  return a.get_vec().type();
}

// Sums f(a_i, b_i) in the element precision, widened to double at the end.
template <class F>
double sum_pairs(const Vector& a, const Vector& b, F f) {
  // Needs a check_pair on the two vectors beforehand: the length and the choice of accessor come
  // from a alone, yet b is read with both. For F32 each partial sum is rounded to float, so
  // results differ slightly from summing in double.
  if (a.type() == VecElementType::F32) {
    float s = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) s += f(a.f32()[i], b.f32()[i]);
    return s;
  }
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += f(a.f64()[i], b.f64()[i]);
  return s;
}

}  // namespace

DataValue builtin_vec(Args args) {
  // The type is resolved before the first argument is looked at, so a bad second argument wins:
  // vec(123, 32) complains about the 32.
  const VecElementType t = element_type(args);
  const DataValue& x = args[0];
  if (x.is_str()) {
    auto decoded = base64_decode(x.get_str());
    if (std::holds_alternative<Base64Error>(decoded)) fail("Data is not base64 encoded");
    return DataValue::vec(from_packed(t, std::get<std::string>(decoded)));
  }
  if (x.is_list()) {
    // Elements are collected as doubles for either target type, and build narrows them only at the
    // end.
    std::vector<double> xs;
    xs.reserve(x.get_list().size());
    for (const DataValue& e : x.get_list()) {
      if (!e.is_num()) fail("'vec' requires a list of numbers");
      xs.push_back(e.get_num().as_f64());
    }
    return DataValue::vec(build(t, std::move(xs)));
  }
  if (x.is_vec()) {
    const Vector& v = x.get_vec();
    // A vector that already has the wanted type is returned as it is; otherwise the elements pass
    // through double, so F64 0.1 becomes 0.1f.
    if (v.type() == t) return x;
    std::vector<double> xs(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) xs[i] = v.at(i);
    return DataValue::vec(build(t, std::move(xs)));
  }
  if (x.is_json()) {
    const nlohmann::json& j = x.get_json();
    if (!j.is_array()) fail("'vec' requires a list or a vector");
    std::vector<double> xs;
    xs.reserve(j.size());
    for (const auto& e : j) xs.push_back(json_number(e));
    return DataValue::vec(build(t, std::move(xs)));
  }
  fail("'vec' requires a list or a vector");
}

DataValue builtin_rand_vec(Args args) {
  const auto n = integer_arg(args[0]);
  if (!n) fail("'rand_vec' requires an integer");
  const VecElementType t = element_type(args);
  if (*n < 0) fail("'rand_vec' requires a non-negative length");
  // Both range checks must precede the casts below, where a negative length would wrap to a huge
  // size_t.
  if (*n > kMaxBuiltCollection) fail("'rand_vec' length is too large");
  watch_cancel(static_cast<std::size_t>(*n) * sizeof(double));
  std::vector<double> xs(static_cast<std::size_t>(*n));
  for (double& e : xs) e = rand_unit();
  return DataValue::vec(build(t, std::move(xs)));
}

DataValue builtin_l2_normalize(Args args) {
  if (!args[0].is_vec()) fail("'l2_normalize' requires a vector");
  const Vector& v = args[0].get_vec();
  if (v.type() == VecElementType::F32) {
    float s = 0.0f;
    for (float e : v.f32()) s += e * e;
    // [3, 4] gives s = 25 and norm 5, hence [0.6, 0.8]. A zero vector is not an error: each
    // element becomes 0/0, a NaN. An empty vector stays empty.
    const float norm = std::sqrt(s);
    std::vector<float> out(v.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = v.f32()[i] / norm;
    return DataValue::vec(Vector(std::move(out)));
  }
  double s = 0.0;
  for (double e : v.f64()) s += e * e;
  const double norm = std::sqrt(s);
  std::vector<double> out(v.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = v.f64()[i] / norm;
  return DataValue::vec(Vector(std::move(out)));
}

// The result is the squared distance, with no root taken: (0,0) and (3,4) give 9 + 16 = 25.
DataValue builtin_l2_dist(Args args) {
  check_pair(args, "l2_dist");
  return DataValue::from_float(sum_pairs(args[0].get_vec(), args[1].get_vec(), [](auto x, auto y) {
    const auto d = x - y;
    return d * d;
  }));
}

// One minus the inner product, so equal unit vectors give 0 and two empty vectors, whose sum is 0,
// give 1.
DataValue builtin_ip_dist(Args args) {
  check_pair(args, "ip_dist");
  return DataValue::from_float(
      1.0 - sum_pairs(args[0].get_vec(), args[1].get_vec(), [](auto x, auto y) { return x * y; }));
}

DataValue builtin_cos_dist(Args args) {
  check_pair(args, "cos_dist");
  const Vector& a = args[0].get_vec();
  const Vector& b = args[1].get_vec();
  const double d = sum_pairs(a, b, [](auto x, auto y) { return x * y; });
  const double p = sum_pairs(a, a, [](auto x, auto y) { return x * y; });
  const double q = sum_pairs(b, b, [](auto x, auto y) { return x * y; });
  // For (1,1) and (2,2), d = 4, p = 2 and q = 8, so the result is 1 - 4/sqrt(16) = 0. If either
  // vector is empty or all zeros the quotient is 0/0 and the result is NaN.
  return DataValue::from_float(1.0 - d / std::sqrt(p * q));
}

}  // namespace drelm
