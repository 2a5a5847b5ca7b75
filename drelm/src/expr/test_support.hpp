// Helpers for the expression tests: short value builders and a table runner that applies a
// built-in by script name to constant arguments.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drelm/error.hpp"
#include "expr/eval.hpp"
#include "expr/expr.hpp"

namespace drelm::test {

inline DataValue I(std::int64_t v) { return DataValue::from_int(v); }
inline DataValue F(double v) { return DataValue::from_float(v); }
inline DataValue S(std::string_view v) { return DataValue::str(v); }
inline DataValue B(bool v) { return DataValue::boolean(v); }
inline DataValue N() { return DataValue(); }
inline DataValue L(std::vector<DataValue> v) { return DataValue::list(std::move(v)); }
inline DataValue Set(std::vector<DataValue> v) { return DataValue::set(std::move(v)); }
inline DataValue J(std::string_view text) { return DataValue::json(nlohmann::json::parse(text)); }
inline DataValue Bytes(std::vector<std::uint8_t> b) {
  return DataValue::bytes(std::span<const std::uint8_t>(b));
}
inline DataValue V32(std::vector<float> v) { return DataValue::vec(Vector(std::move(v))); }
inline DataValue V64(std::vector<double> v) { return DataValue::vec(Vector(std::move(v))); }
inline const double kNaN = std::nan("");
inline const double kInf = INFINITY;

// Equality for expectations: value equality, except that any two NaN floats match.
inline bool same_value(const DataValue& a, const DataValue& b) {
  if (a.is_float() && b.is_float() && std::isnan(a.get_float()) && std::isnan(b.get_float())) {
    return true;
  }
  return data_value_eq(a, b);
}

// An application of the built-in `name` to constant arguments, as the parser builds it.
inline Expr call(std::string_view name, std::vector<DataValue> args) {
  const Op* op = get_op(name);
  EXPECT_NE(op, nullptr) << name;
  std::vector<Expr> exprs;
  for (auto& a : args) exprs.push_back(Expr::constant(std::move(a)));
  post_process_args(*op, exprs);
  return Expr::apply(*op, std::move(exprs));
}

struct Case {
  std::string op;
  std::vector<DataValue> args;
  std::optional<DataValue> expect;  // the value, or
  std::string error = {};           // the built-in's message (help of eval::throw)
};

// The outcome of one call: its value, or the help text of the failure.
struct Outcome {
  std::optional<DataValue> value;
  std::string error;
};

inline Outcome run(std::string_view op, std::vector<DataValue> args) {
  try {
    return {eval_expr(call(op, std::move(args))), {}};
  } catch (const ErrorReport& e) {
    return {std::nullopt, e.code() == "eval::throw" ? e.help().value_or("") : e.message()};
  }
}

inline std::string case_text(const Case& c) {
  std::string s = c.op + tuple_text(c.args);
  return s;
}

inline void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Outcome o = run(c.op, c.args);
    if (c.expect) {
      if (!o.value) {
        ADD_FAILURE() << case_text(c) << " failed: " << o.error;
        continue;
      }
      EXPECT_TRUE(same_value(*o.value, *c.expect))
          << case_text(c) << " gave " << data_value_text(*o.value) << ", expected "
          << data_value_text(*c.expect);
      // Int and Float are different results even when equal in value.
      EXPECT_EQ(o.value->is_int(), c.expect->is_int()) << case_text(c);
    } else {
      EXPECT_FALSE(o.value.has_value())
          << case_text(c) << " gave " << data_value_text(*o.value) << ", expected failure";
      EXPECT_EQ(o.error, c.error) << case_text(c);
    }
  }
}

}  // namespace drelm::test
