#include "expr/bounds.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "expr/builtin_util.hpp"
#include "expr/eval_errors.hpp"

namespace drelm {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;

// The least value (in the value order) among the numbers n with n >= c by IEEE comparison.
DataValue numeric_lower(const DataValue& c) {
  if (c.is_int()) {
    // Int c sorts before Float double(c); only zero needs -0.0, which is >= 0 and below Int 0.
    return c.get_int() == 0 ? DataValue::from_float(-0.0) : c;
  }
  const double f = c.get_float();
  if (std::isnan(f)) return c;
  if (f == 0.0) return DataValue::from_float(-0.0);
  // A float outside the Int range (infinities included) or with a fraction bounds as itself.
  if (std::round(f) != f || f < -kTwo63 || f >= kTwo63) return c;
  // The least Int whose double equals f; beyond 2^53 several Ints round to one double.
  std::int64_t hi = static_cast<std::int64_t>(f);
  std::int64_t lo = hi;
  if (std::fabs(f) > 9007199254740992.0) {
    lo = hi < std::numeric_limits<std::int64_t>::min() + 4096
             ? std::numeric_limits<std::int64_t>::min()
             : hi - 4096;
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (static_cast<double>(mid) >= f)
        hi = mid;
      else
        lo = mid + 1;
    }
  }
  return DataValue::from_int(lo);
}

// The greatest value among the numbers n with n <= c: the Float of c (+0.0 for a zero, which
// covers -0.0, Int 0 and +0.0).
DataValue numeric_upper(const DataValue& c) {
  const double f = c.get_num().as_f64();
  if (f == 0.0) return DataValue::from_float(0.0);
  return DataValue::from_float(f);
}

// The least string above every string that begins with `prefix`: its last character raised by
// one (a trailing U+10FFFF dropped first). Nothing when no string is above them all.
std::optional<std::string> prefix_successor(std::string_view prefix) {
  std::u32string chars;
  for (std::size_t i = 0; i < prefix.size();) chars.push_back(utf8_next(prefix, i));
  while (!chars.empty() && chars.back() >= 0x10FFFF) chars.pop_back();
  if (chars.empty()) return std::nullopt;
  char32_t& last = chars.back();
  last = last == 0xD7FF ? 0xE000 : last + 1;
  std::string out;
  for (char32_t cp : chars) append_utf8(out, cp);
  return out;
}

bool is_var(const Expr& e, const Symbol& var) {
  return e.is_binding() && e.as_binding().var == var;
}

DataValue as_lower(const DataValue& c) { return c.is_num() ? numeric_lower(c) : c; }
DataValue as_upper(const DataValue& c) { return c.is_num() ? numeric_upper(c) : c; }

// The candidate bounds one filter gives for `var`.
void candidate(const Expr& f, const Symbol& var, DataValue& lo, DataValue& hi) {
  if (f.kind() == Expr::Kind::UnboundApply) {
    throw report_no_implementation(f.as_unbound_apply().op, f.as_unbound_apply().span);
  }
  if (!f.is_apply() || f.as_apply().args.size() != 2) return;
  const ExprApply& a = f.as_apply();
  const Expr& x = a.args[0];
  const Expr& y = a.args[1];
  const bool greater = is_op(a.op, "OP_GE") || is_op(a.op, "OP_GT");
  const bool less = is_op(a.op, "OP_LE") || is_op(a.op, "OP_LT");
  if (greater || less) {
    if (is_var(x, var) && y.is_const()) {
      // var >= c gives a lower bound, var <= c an upper one.
      if (greater)
        lo = as_lower(y.as_const().val);
      else
        hi = as_upper(y.as_const().val);
    } else if (x.is_const() && is_var(y, var)) {
      if (greater)
        hi = as_upper(x.as_const().val);
      else
        lo = as_lower(x.as_const().val);
    }
    return;
  }
  if (is_op(a.op, "OP_STARTS_WITH") && is_var(x, var) && y.is_const()) {
    const DataValue& c = y.as_const().val;
    if (!c.is_str()) throw report_str_range_scan_error(c, var.span());
    lo = c;
    const auto succ = prefix_successor(c.get_str());
    hi = succ ? DataValue::str(*succ) : DataValue::bot();
  }
}

}  // namespace

KeyBounds extract_bound(std::span<const Expr> filters, std::span<const Symbol> vars) {
  KeyBounds out;
  for (const Symbol& var : vars) {
    DataValue lower;
    DataValue upper = DataValue::bot();
    for (const Expr& f : filters) {
      DataValue lo;
      DataValue hi = DataValue::bot();
      candidate(f, var, lo, hi);
      if (data_value_cmp(lo, lower) >= 0) lower = std::move(lo);
      if (data_value_cmp(hi, upper) < 0) upper = std::move(hi);
      if (data_value_cmp(lower, upper) > 0) {
        lower = DataValue::bot();
        upper = DataValue::bot();
      }
    }
    out.lower.push_back(std::move(lower));
    out.upper.push_back(std::move(upper));
  }
  return out;
}

bool tuple_in_range(std::span<const DataValue> key, std::span<const DataValue> value,
                    std::span<const DataValue> lower, std::span<const DataValue> upper) {
  const std::size_t n = key.size() + value.size();
  const auto at = [&](std::size_t i) -> const DataValue& {
    return i < key.size() ? key[i] : value[i - key.size()];
  };
  // t >= lower
  for (std::size_t i = 0;; ++i) {
    if (i >= n) {
      if (i < lower.size()) return false;  // t is a proper prefix of lower
      break;
    }
    if (i >= lower.size()) break;
    const auto c = data_value_cmp(at(i), lower[i]);
    if (c < 0) return false;
    if (c > 0) break;
  }
  // t <= upper
  for (std::size_t i = 0;; ++i) {
    if (i >= n) return true;
    if (i >= upper.size()) return false;  // upper is a proper prefix of t
    const auto c = data_value_cmp(at(i), upper[i]);
    if (c < 0) return true;
    if (c > 0) return false;
  }
}

}  // namespace drelm
