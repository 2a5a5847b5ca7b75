/*
 * Runs the comparison, logic and type-test built-ins by name and checks their values and exact
 * messages. The first test is a table of single calls, in which a failing row has std::nullopt and
 * the expected text. The second crosses all the type tests with sample values and compares each
 * answer with the set of names that should hold, so a test that accepts too much is caught as well
 * as one that accepts too little.
 */
#include <set>

#include "expr/test_support.hpp"

namespace drelm::test {
namespace {

// The fixed start of the message; each failing row appends the text of its two operands.
const std::string kCmp = "comparison can only be done between the same datatypes, got ";

// Several rows come in pairs that show where the rules part: 1 equals 1.0 but [1] does not equal
// [1.0], and 0.0 differs from -0.0 as Floats while Int 0 equals -0.0.
TEST(BuiltinsCompare, Table) {
  // One NaN serves both regimes: against a Float it is ordered and lies above 1.0, against an Int
  // each order comparison is false.
  const DataValue nan = F(kNaN);
  // A UUID equals itself but has no order, so the same value is used in a passing 'eq' row and a
  // failing 'gt' row.
  const DataValue u = DataValue::uuid(UuidWrapper{});
  // In the 'and' and 'or' rows the position of the wrong kind matters: after the deciding value it
  // is ignored, before it the call fails.
  run_cases({
      {"eq", {I(1), F(1.0)}, B(true)},
      {"eq", {L({I(1)}), L({F(1.0)})}, B(false)},
      {"eq", {F(0.0), F(-0.0)}, B(false)},
      {"eq", {I(0), F(-0.0)}, B(true)},
      {"eq", {nan, nan}, B(true)},
      {"eq", {nan, I(1)}, B(false)},
      {"neq", {nan, I(1)}, B(true)},
      {"eq", {I(9007199254740993), F(9007199254740992.0)}, B(true)},
      {"eq", {S("1"), I(1)}, B(false)},
      {"eq", {u, u}, B(true)},
      {"eq", {V64({0.0}), V64({-0.0})}, B(true)},
      {"eq", {V32({1}), V64({1})}, B(false)},
      {"ge", {F(0.0), F(-0.0)}, B(true)},
      {"gt", {F(0.0), F(-0.0)}, B(true)},
      {"le", {F(-0.0), F(0.0)}, B(true)},
      {"ge", {nan, nan}, B(true)},
      {"gt", {nan, nan}, B(false)},
      {"ge", {nan, I(1)}, B(false)},
      {"le", {nan, I(1)}, B(false)},
      {"gt", {nan, F(1.0)}, B(true)},
      {"ge", {I(1), F(1.0)}, B(true)},
      {"gt", {I(1), F(1.0)}, B(false)},
      {"lt", {I(1), F(1.0)}, B(false)},
      {"lt", {L({I(1)}), L({F(1.0)})}, B(true)},
      {"gt", {S("b"), S("a")}, B(true)},
      {"gt", {S("ab"), S("a")}, B(true)},
      {"gt", {N(), N()}, B(false)},
      {"ge", {N(), N()}, B(true)},
      {"lt", {S("a"), I(1)}, std::nullopt, kCmp + "\"a\" and 1"},
      {"gt", {u, u}, std::nullopt, kCmp + data_value_text(u) + " and " + data_value_text(u)},
      {"ge", {J("[1]"), J("[1]")}, std::nullopt, kCmp + "json([1]) and json([1])"},
      {"le", {V32({1}), V32({1})}, std::nullopt, kCmp + "vec([1.0]) and vec([1.0])"},
      {"lt",
       {DataValue::validity(1, true), DataValue::validity(1, true)},
       std::nullopt,
       kCmp + "Validity { timestamp: Reverse(1), retracted: Reverse(true) } and "
              "Validity { timestamp: Reverse(1), retracted: Reverse(true) }"},
      {"and", {}, B(true)},
      {"or", {}, B(false)},
      {"and", {B(true), B(false), S("x")}, B(false)},
      {"and", {B(true), S("x"), B(false)}, std::nullopt, "'and' requires booleans"},
      {"or", {B(false), B(true), I(1)}, B(true)},
      {"or", {I(1)}, std::nullopt, "'or' requires booleans"},
      {"negate", {B(true)}, B(false)},
      {"negate", {I(1)}, std::nullopt, "'negate' requires booleans"},
      {"coalesce", {N(), N()}, N()},
      {"coalesce", {N(), B(false), I(1)}, B(false)},
      {"coalesce", {}, N()},
      {"assert", {B(true), I(1)}, B(true)},
      {"assert", {I(1)}, std::nullopt, "assertion failed: [1]"},
      {"assert", {B(false), S("why")}, std::nullopt, "assertion failed: [false, \"why\"]"},
      {"is_in", {I(2), L({I(1), I(2), I(3)})}, B(true)},
      {"is_in", {I(2), L({})}, B(false)},
      {"is_in", {I(1), L({F(1.0)})}, B(false)},
      {"is_in", {I(1), Set({I(1)})}, std::nullopt, "right hand side of 'is_in' must be a list"},
      {"is_list", {Set({I(1)})}, B(true)},
      {"is_finite", {I(3)}, B(true)},
      {"is_finite", {F(kInf)}, B(false)},
      {"is_finite", {nan}, B(false)},
      {"is_infinite", {F(-kInf)}, B(true)},
      {"is_nan", {F(-kNaN)}, B(true)},
      {"is_nan", {I(1)}, B(false)},
      {"is_vec", {V32({1})}, B(true)},
      {"is_num", {N()}, B(false)},
      {"is_num", {J("1")}, B(false)},
      {"is_int", {I(1)}, B(true)},
      {"is_float", {I(1)}, B(false)},
      {"is_null", {N()}, B(true)},
      {"is_string", {S("")}, B(true)},
      {"is_bytes", {Bytes({1})}, B(true)},
      {"is_uuid", {u}, B(true)},
      {"is_json", {J("{}")}, B(true)},
  });
}

// Every type test against one value of each kind: exactly the listed tests hold.
TEST(BuiltinsCompare, TypeTestsTellEveryKindApart) {
  // A new type test has to be added here and to the rows where it holds; otherwise it is not
  // checked.
  const std::vector<std::string> tests = {
      "is_null",   "is_int",   "is_float", "is_num",  "is_finite", "is_infinite", "is_nan",
      "is_string", "is_bytes", "is_uuid",  "is_json", "is_list",   "is_vec"};
  // The numbers need several rows, because is_finite, is_infinite and is_nan split the Floats
  // between them. Booleans, validities and bot match none of the tests.
  const std::vector<std::pair<DataValue, std::set<std::string>>> rows = {
      {N(), {"is_null"}},
      {B(false), {}},
      {I(0), {"is_int", "is_num", "is_finite"}},
      {F(1.5), {"is_float", "is_num", "is_finite"}},
      {F(kInf), {"is_float", "is_num", "is_infinite"}},
      {F(kNaN), {"is_float", "is_num", "is_nan"}},
      {S("1"), {"is_string"}},
      {Bytes({}), {"is_bytes"}},
      {DataValue::uuid(UuidWrapper{}), {"is_uuid"}},
      {J("\"s\""), {"is_json"}},
      {L({}), {"is_list"}},
      {Set({I(1)}), {"is_list"}},
      {V64({}), {"is_vec"}},
      {DataValue::validity(1, true), {}},
      {DataValue::bot(), {}},
  };
  // Each value meets each test, so names absent from its set are checked to give false.
  for (const auto& [value, holds] : rows) {
    for (const std::string& t : tests) {
      const Outcome o = run(t, {value});
      // A type test must answer for any kind, so an error fails the test, and stopping here
      // protects the dereference below.
      ASSERT_TRUE(o.value) << t << " failed: " << o.error;
      EXPECT_EQ(o.value->get_bool(), holds.contains(t))
          << t << "(" << data_value_text(value) << ")";
    }
  }
}

}  // namespace
}  // namespace drelm::test
