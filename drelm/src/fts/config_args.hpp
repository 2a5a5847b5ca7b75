#pragma once
// Reading the positional arguments of tokenizer and filter configurations.
#include <cmath>
#include <cstdint>
#include <optional>

#include "drelm/value.hpp"

namespace drelm {

// The integer of an argument: an Int, or a Float equal to its own rounding (converted with
// saturation); none for anything else (a fraction, NaN, another kind).
inline std::optional<std::int64_t> config_int_arg(const DataValue& v) {
  if (v.is_int()) return v.get_int();
  if (v.is_float()) {
    const double f = v.get_float();
    if (f == std::nearbyint(f)) return saturating_f64_to_i64(f);
  }
  return std::nullopt;
}

}  // namespace drelm
