// Comparison, logic and type-test built-ins.
#include <cmath>
#include <compare>

#include "data/float_bits.hpp"
#include "expr/builtin_util.hpp"

namespace drelm {

namespace {

// True for one Int and one Float in either order. Such pairs share the kind Num but are compared
// as doubles, which makes 1 equal to 1.0 here although the value order separates them.
bool mixed_num(const DataValue& a, const DataValue& b) {
  return (a.is_int() && b.is_float()) || (a.is_float() && b.is_int());
}

// Kinds refused by the four order comparisons; equality still accepts them. Only the outer kind is
// examined, not the elements of a list.
bool orderable(ValueKind k) {
  switch (k) {
    case ValueKind::Uuid:
    case ValueKind::Vec:
    case ValueKind::Json:
    case ValueKind::Validity:
      return false;
    default:
      return true;
  }
}

// Int and Float are both of kind Num, so a mixed pair passes. Since the two kinds must match,
// testing the kind of a covers b as well.
void check_comparable(const DataValue& a, const DataValue& b) {
  if (a.kind() != b.kind() || !orderable(a.kind())) {
    fail("comparison can only be done between the same datatypes, got " + vtext(a) + " and " +
         vtext(b));
  }
}

enum class Cmp { Gt, Ge, Lt, Le };

// T is Int, the float key, double or int depending on the caller. With double operands a NaN makes
// all four comparisons false.
template <class T>
DataValue ordered(T x, T y, Cmp how) {
  switch (how) {
    case Cmp::Gt:
      return DataValue::boolean(x > y);
    case Cmp::Ge:
      return DataValue::boolean(x >= y);
    case Cmp::Lt:
      return DataValue::boolean(x < y);
    case Cmp::Le:
      return DataValue::boolean(x <= y);
  }
  return DataValue::boolean(false);
}

DataValue compare(Args args, Cmp how) {
  const DataValue& a = args[0];
  const DataValue& b = args[1];
  // The common cases first: two Ints numerically, two Floats by IEEE totalOrder.
  if (a.is_int() && b.is_int()) return ordered(a.get_int(), b.get_int(), how);
  // Comparing keys instead of doubles makes every pair of Floats ordered: 0.0 > -0.0, NaN >= NaN
  // and NaN > 1.0 are all true.
  if (a.is_float() && b.is_float()) {
    return ordered(float_total_key(a.get_float()), float_total_key(b.get_float()), how);
  }
  // Pairs of Ints and pairs of Floats have returned already, so the kind check costs them nothing.
  // It must come before data_value_cmp, which would otherwise decide pairs this function refuses.
  check_comparable(a, b);
  // Plain IEEE comparison: NaN against Int 1 is false for all four operators, although NaN against
  // Float 1.0 is greater.
  if (mixed_num(a, b)) return ordered(a.get_num().as_f64(), b.get_num().as_f64(), how);
  // Every other pair by the value order (two Floats by IEEE totalOrder).
  const auto c = data_value_cmp(a, b);
  // The ordering is reduced to -1, 0 or 1 and compared with 0, so the same template serves: "b"
  // against "a" gives 1 > 0.
  return ordered(c < 0 ? -1 : c > 0 ? 1 : 0, 0, how);
}

// The numeric match applies only at the top level: 1 equals 1.0, but [1] and [1.0] go to
// data_value_eq and differ. Large Ints are rounded first, so 9007199254740993 equals
// 9007199254740992.0.
bool values_equal(const DataValue& a, const DataValue& b) {
  if (a.is_int() && b.is_int()) return a.get_int() == b.get_int();
  if (mixed_num(a, b)) return a.get_num().as_f64() == b.get_num().as_f64();
  return data_value_eq(a, b);
}

}  // namespace

// Different kinds are simply unequal, with no error as in the order comparisons.
DataValue builtin_eq(Args args) { return DataValue::boolean(values_equal(args[0], args[1])); }
DataValue builtin_neq(Args args) { return DataValue::boolean(!values_equal(args[0], args[1])); }
DataValue builtin_gt(Args args) { return compare(args, Cmp::Gt); }
DataValue builtin_ge(Args args) { return compare(args, Cmp::Ge); }
DataValue builtin_lt(Args args) { return compare(args, Cmp::Lt); }
DataValue builtin_le(Args args) { return compare(args, Cmp::Le); }

// Stops at the first false, so later arguments are not even checked for kind: true, false, "x"
// gives false, while true, "x", false fails. No arguments give true.
DataValue builtin_and(Args args) {
  for (const DataValue& v : args) {
    if (!v.is_bool()) fail("'and' requires booleans");
    if (!v.get_bool()) return DataValue::boolean(false);
  }
  return DataValue::boolean(true);
}

// The mirror of builtin_and: the first true ends the scan, and no arguments give false.
DataValue builtin_or(Args args) {
  for (const DataValue& v : args) {
    if (!v.is_bool()) fail("'or' requires booleans");
    if (v.get_bool()) return DataValue::boolean(true);
  }
  return DataValue::boolean(false);
}

DataValue builtin_negate(Args args) {
  if (!args[0].is_bool()) fail("'negate' requires booleans");
  return DataValue::boolean(!args[0].get_bool());
}

// Only Null is skipped; false and 0 count as values. Null is returned when nothing else is found.
DataValue builtin_coalesce(Args args) {
  for (const DataValue& v : args) {
    if (!v.is_null()) return v;
  }
  return DataValue();
}

// Only the first argument is tested, and it must be the boolean true; Int 1 fails. The others
// serve to explain the failure in the message.
DataValue builtin_assert(Args args) {
  if (args[0].is_bool() && args[0].get_bool()) return DataValue::boolean(true);
  fail("assertion failed: " + tuple_text(args));
}

DataValue builtin_is_in(Args args) {
  if (!args[1].is_list()) fail("right hand side of 'is_in' must be a list");
  for (const DataValue& v : args[1].get_list()) {
    // Uses the strict value equality, not values_equal, so 1 is not found in [1.0].
    if (data_value_eq(v, args[0])) return DataValue::boolean(true);
  }
  return DataValue::boolean(false);
}

DataValue builtin_is_null(Args args) { return DataValue::boolean(args[0].is_null()); }
DataValue builtin_is_int(Args args) { return DataValue::boolean(args[0].is_int()); }
DataValue builtin_is_float(Args args) { return DataValue::boolean(args[0].is_float()); }
DataValue builtin_is_num(Args args) { return DataValue::boolean(args[0].is_num()); }
// Each Int is finite. Kinds other than numbers give false and not an error, as in the other type
// tests.
DataValue builtin_is_finite(Args args) {
  const DataValue& v = args[0];
  return DataValue::boolean(v.is_int() || (v.is_float() && std::isfinite(v.get_float())));
}
DataValue builtin_is_infinite(Args args) {
  return DataValue::boolean(args[0].is_float() && std::isinf(args[0].get_float()));
}
DataValue builtin_is_nan(Args args) {
  return DataValue::boolean(args[0].is_float() && std::isnan(args[0].get_float()));
}
DataValue builtin_is_string(Args args) { return DataValue::boolean(args[0].is_str()); }
DataValue builtin_is_bytes(Args args) { return DataValue::boolean(args[0].is_bytes()); }
DataValue builtin_is_uuid(Args args) { return DataValue::boolean(args[0].is_uuid()); }
DataValue builtin_is_json(Args args) { return DataValue::boolean(args[0].is_json()); }
// Sets count as lists here, although builtin_is_in refuses a set.
DataValue builtin_is_list(Args args) {
  return DataValue::boolean(args[0].is_list() || args[0].is_set());
}
DataValue builtin_is_vec(Args args) { return DataValue::boolean(args[0].is_vec()); }

}  // namespace drelm
