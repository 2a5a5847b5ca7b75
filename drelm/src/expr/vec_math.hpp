// Element-wise helpers over `Vector`, each producing a new vector in one pass. Operations are
// generic lambdas called with two floats for F32 vectors and two doubles for F64 ones, so every
// element is computed in its vector's precision.
#pragma once

#include <cstddef>
#include <vector>

#include "drelm/value.hpp"

namespace drelm::vecmath {

// f(e) for every element, in the vector's precision.
template <class F>
Vector map(const Vector& v, F f) {
  if (v.type() == VecElementType::F32) {
    std::vector<float> out(v.f32().size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(f(v.f32()[i]));
    return Vector(std::move(out));
  }
  std::vector<double> out(v.f64().size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>(f(v.f64()[i]));
  return Vector(std::move(out));
}

// f(e, s) (or f(s, e) when `scalar_first`) with the number s in the vector's precision.
template <class F>
Vector with_scalar(const Vector& v, double s, bool scalar_first, F f) {
  if (v.type() == VecElementType::F32) {
    const float fs = static_cast<float>(s);
    return map(v, [&](float e) { return scalar_first ? f(fs, e) : f(e, fs); });
  }
  return map(v, [&](double e) { return scalar_first ? f(s, e) : f(e, s); });
}

// Whether two vectors can be combined element-wise: equal lengths, or (when `broadcast`) one of
// them of length 1.
inline bool zip_compatible(const Vector& a, const Vector& b, bool broadcast) {
  return a.size() == b.size() || (broadcast && (a.size() == 1 || b.size() == 1));
}

// f(a_i, b_i): F32 when both are F32, otherwise F64 with the F32 side widened exactly. A
// length-1 side is used against every element of the other. Precondition: zip_compatible.
template <class F>
Vector zip(const Vector& a, const Vector& b, F f) {
  const std::size_t n = a.size() == 1 ? b.size() : a.size();
  const std::size_t sa = a.size() == 1 ? 0 : 1;
  const std::size_t sb = b.size() == 1 ? 0 : 1;
  if (a.type() == VecElementType::F32 && b.type() == VecElementType::F32) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = f(a.f32()[i * sa], b.f32()[i * sb]);
    return Vector(std::move(out));
  }
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = f(a.at(i * sa), b.at(i * sb));
  return Vector(std::move(out));
}

}  // namespace drelm::vecmath
