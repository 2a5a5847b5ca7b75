/*
 * Table-driven tests check the registry lookup and both aggregator forms against exact values and
 * error texts. Rows go through two runners: run_folds copies a registry record, makes its normal
 * aggregator, folds the values in order and reads the result, while run_merges makes the meet
 * aggregator and applies a single merge. Both work on a fresh copy of the record for each row, so
 * no state passes from one row to the next. Separate tests cover what a row can't express: the
 * registry as a whole, the spread of random choices, state after a refused fold, and the initial
 * meet values.
 */
#include "expr/aggr.hpp"

#include <map>

#include "expr/test_support.hpp"

namespace drelm::test {
namespace {

// One row for run_folds. Having expect set means the row must succeed; leaving it empty means it
// must throw with exactly the text in error.
struct FoldCase {
  std::string aggr;
  std::vector<DataValue> values;
  std::optional<DataValue> expect;
  std::string error = {};
  // The constant arguments passed to init_normal_aggr, such as the limit of "collect".
  std::vector<DataValue> extra = {};
};

// Runs each row from lookup to result and compares the value, or the error text if the row expects
// a failure.
void run_folds(const std::vector<FoldCase>& cases) {
  for (const FoldCase& fc : cases) {
    const Aggregation* reg = get_aggr(fc.aggr);
    // A name the registry lacks ends the whole run, because ASSERT returns from this function and
    // the lines below dereference reg.
    ASSERT_NE(reg, nullptr) << fc.aggr;
    Aggregation a = *reg;
    EXPECT_EQ(a.normal_aggregator, nullptr);
    std::string error;
    std::optional<DataValue> result;
    // Making the aggregator is inside the try as well, since a bad "collect" limit throws there,
    // before any fold.
    try {
      init_normal_aggr(a, fc.extra);
      for (const DataValue& v : fc.values) a.normal_aggregator->fold(v);
      result = a.normal_aggregator->result();
    } catch (const ErrorReport& e) {
      error = e.message();
      // Errors from aggregations carry a message only, so a code on the report is a failure in
      // itself.
      EXPECT_FALSE(e.code().has_value()) << fc.aggr;
    }
    const std::string label = fc.aggr + tuple_text(fc.values);
    if (fc.expect) {
      // Without the continue, the checks below would dereference an empty result.
      if (!result) {
        ADD_FAILURE() << label << " failed: " << error;
        continue;
      }
      EXPECT_TRUE(same_value(*result, *fc.expect)) << label << " gave " << data_value_text(*result)
                                                   << ", expected " << data_value_text(*fc.expect);
      // The kind is compared apart from the value, so a Set returned in place of a List is
      // noticed.
      EXPECT_EQ(result->kind(), fc.expect->kind()) << label;
      // Pins the number type too: max over 2 and 2.0 must give the integer 2, not the float.
      EXPECT_EQ(result->is_int(), fc.expect->is_int()) << label;
    } else {
      // Only a throw leaves result empty, so this fails for a row that was meant to be refused but
      // was accepted.
      EXPECT_FALSE(result) << label;
      EXPECT_EQ(error, fc.error) << label;
    }
  }
}

// Walks the whole table, so a record added without a matching line in make_normal_aggr, or with a
// meet flag that make_meet_aggr doesn't bear out, fails here.
TEST(Aggr, Registry) {
  EXPECT_EQ(all_aggrs().size(), 25u);
  int meets = 0;
  for (const Aggregation& a : all_aggrs()) {
    // Compares addresses: the surface name must lead back to the very same record, which also
    // rules out two records sharing a name.
    EXPECT_EQ(get_aggr(a.surface_name()), &a);
    // The flag adds 0 or 1, so meets ends as the number of records with a meet form.
    meets += a.is_meet;
    Aggregation copy = a;
    init_meet_aggr(copy);
    // init_meet_aggr is called on all records, and those without the flag must end up with null.
    EXPECT_EQ(copy.meet_aggregator != nullptr, a.is_meet) << a.name;
    // With no extra arguments no record may fail, not even "collect", which then has no limit.
    init_normal_aggr(copy, {});
    EXPECT_NE(copy.normal_aggregator, nullptr) << a.name;
    Aggregation again = copy;  // copies never carry aggregators
    EXPECT_EQ(again.normal_aggregator, nullptr);
  }
  EXPECT_EQ(meets, 11);
  // One name is the beginning of the other, so a lookup that compared only the shared part would
  // confuse them.
  EXPECT_NE(get_aggr("count"), get_aggr("count_unique"));
  EXPECT_EQ(get_aggr("count")->name, "AGGR_COUNT");
  EXPECT_EQ(get_aggr(""), nullptr);
  EXPECT_EQ(get_aggr("counts"), nullptr);
  // Capitals are refused, although the record names themselves are in upper case.
  EXPECT_EQ(get_aggr("COUNT"), nullptr);
  EXPECT_EQ(get_aggr("Sum"), nullptr);
  // The prefixed record name is not a surface name.
  EXPECT_EQ(get_aggr("AGGR_SUM"), nullptr);
}

// Reads each result straight after creation, with no fold between, for all 25 aggregations.
TEST(Aggr, EmptyGroups) {
  // Numeric folds show their starting value, sum 0.0 and product 1.0, while mean, variance and
  // std_dev divide zero by zero and give NaN. Folds that build a collection give an empty List,
  // bitwise ones empty bytes, and those that pick a value give Null. min_cost gives its pair with
  // infinite cost.
  run_folds({
      {"count", {}, I(0)},        {"count_unique", {}, I(0)},  {"group_count", {}, L({})},
      {"sum", {}, F(0.0)},        {"product", {}, F(1.0)},     {"mean", {}, F(kNaN)},
      {"variance", {}, F(kNaN)},  {"std_dev", {}, F(kNaN)},    {"min", {}, N()},
      {"max", {}, N()},           {"and", {}, B(true)},        {"or", {}, B(false)},
      {"bit_and", {}, Bytes({})}, {"bit_or", {}, Bytes({})},   {"bit_xor", {}, Bytes({})},
      {"union", {}, L({})},       {"intersection", {}, L({})}, {"unique", {}, L({})},
      {"collect", {}, L({})},     {"choice", {}, N()},         {"choice_rand", {}, N()},
      {"latest_by", {}, N()},     {"smallest_by", {}, N()},    {"min_cost", {}, L({N(), F(kInf)})},
      {"shortest", {}, N()},
  });
}

// Covers ordinary results, ties, Null and NaN input, argument checks and the wording of refusals.
TEST(Aggr, SmallGroups) {
  // Builds the [value, key] list that latest_by, smallest_by and min_cost take apart.
  const auto pair = [](std::string_view v, DataValue k) { return L({S(v), std::move(k)}); };
  // Order matters in many rows. In the min_cost row with costs 2, 1.5 and 1.5, "y" comes first at
  // 1.5 and the tie doesn't displace it. In the bit_and rows, empty bytes before [ff] are
  // replaced, but after [ff] they are refused. A "collect" limit of 3.0 is accepted as a whole
  // number, while 2.5 is not.
  run_folds({
      {"sum", {I(1), I(2)}, F(3.0)},
      {"sum", {I(1), N()}, std::nullopt, "cannot compute 'sum': encountered value null"},
      {"product", {I(2), F(2.5)}, F(5.0)},
      {"product", {S("x")}, std::nullopt, "cannot compute 'product': encountered value \"x\""},
      {"mean", {I(1), I(2), I(3), I(4)}, F(2.5)},
      {"mean", {B(true)}, std::nullopt, "cannot compute 'mean': encountered value true"},
      {"variance", {I(1), I(2), I(3), I(4)}, F(1.6666666666666667)},
      {"variance", {I(5)}, F(kNaN)},
      {"variance", {N()}, std::nullopt, "cannot compute 'variance': encountered value null"},
      {"std_dev", {I(1), I(2), I(3), I(4)}, F(std::sqrt(1.6666666666666667))},
      {"std_dev", {N()}, std::nullopt, "cannot compute 'std_dev': encountered value null"},
      {"min", {I(3), N(), F(1.5), I(2)}, F(1.5)},
      {"max", {I(2), F(2.0)}, I(2)},
      {"min", {N(), N()}, N()},
      {"min", {S("a")}, S("a")},
      {"min", {S("a"), I(1)}, std::nullopt, "'min' applied to non-numerical values"},
      {"max", {I(1), S("a")}, std::nullopt, "'max' applied to non-numerical values"},
      {"max", {I(1), F(kNaN), I(3)}, I(3)},
      {"choice", {N(), I(7), I(8)}, I(7)},
      {"choice_rand", {I(9)}, I(9)},
      {"count", {I(1), N(), I(1)}, I(3)},
      {"count_unique", {I(1), N(), I(1)}, I(2)},
      {"group_count", {S("b"), S("a"), S("b")}, L({L({S("a"), I(1)}), L({S("b"), I(2)})})},
      {"unique", {I(3), I(1), I(3), I(2)}, L({I(1), I(2), I(3)})},
      {"union", {L({I(3), I(1)}), L({I(2), I(3)})}, L({I(1), I(2), I(3)})},
      {"union", {Set({I(1)})}, std::nullopt, "cannot compute 'union' for value [1]"},
      {"intersection", {L({I(1), I(2), I(3)}), L({I(3), I(2), I(5)})}, L({I(2), I(3)})},
      {"intersection", {I(1)}, std::nullopt, "cannot compute 'intersection' for value 1"},
      {"collect", {I(5), I(6), I(7)}, L({I(5), I(6)}), {}, {I(2)}},
      {"collect", {I(5), I(6), I(7)}, L({I(5), I(6), I(7)})},
      {"collect", {I(5), I(6)}, L({I(5), I(6)}), {}, {F(3.0)}},
      {"collect", {I(5), I(6)}, L({I(5)}), {}, {I(1), S("x")}},
      {"collect",
       {},
       std::nullopt,
       "the argument to 'collect' must be an integer, got 2.5",
       {F(2.5)}},
      {"collect",
       {},
       std::nullopt,
       "the argument to 'collect' must be an integer, got \"3\"",
       {S("3")}},
      {"collect", {}, std::nullopt, "argument to 'collect' must be positive, got 0", {I(0)}},
      {"collect", {}, std::nullopt, "argument to 'collect' must be positive, got -1", {F(-1.0)}},
      {"count", {I(1)}, I(1), {}, {S("ignored"), I(4)}},
      {"and", {B(true), B(true)}, B(true)},
      {"and", {B(true), I(1)}, std::nullopt, "cannot compute 'and' for 1"},
      {"or", {B(false), B(false)}, B(false)},
      {"or", {S("x")}, std::nullopt, "cannot compute 'or' for \"x\""},
      {"bit_xor", {Bytes({0x0f}), Bytes({0xff})}, Bytes({0xf0})},
      {"bit_and", {Bytes({}), Bytes({0xff})}, Bytes({0xff})},
      {"bit_and",
       {Bytes({0xff}), Bytes({})},
       std::nullopt,
       "operands of 'bit_and' must have the same lengths, got [ff] and []"},
      {"bit_or",
       {Bytes({0x01}), Bytes({0x01, 0x02})},
       std::nullopt,
       "operands of 'bit_or' must have the same lengths, got [1] and [1, 2]"},
      {"bit_or", {I(1)}, std::nullopt, "cannot apply 'bit_or' to 1"},
      {"bit_or", {Bytes({0x01, 0x10}), Bytes({0x02, 0x10})}, Bytes({0x03, 0x10})},
      {"bit_and", {Bytes({0x03}), Bytes({0x06})}, Bytes({0x02})},
      {"bit_and", {S("x")}, std::nullopt, "cannot apply 'bit_and' to \"x\""},
      {"bit_xor",
       {Bytes({0x00, 0x1f}), Bytes({0xff})},
       std::nullopt,
       "operands of 'bit_xor' must have the same lengths, got [0, 1f] and [ff]"},
      {"latest_by", {pair("a", I(1)), pair("b", I(3)), pair("c", I(3))}, S("b")},
      {"latest_by", {pair("a", N())}, N()},
      {"smallest_by", {pair("a", I(1)), pair("b", I(3)), pair("c", I(3))}, S("a")},
      {"min_cost", {pair("x", I(2)), pair("y", F(1.5)), pair("z", F(1.5))}, L({S("y"), F(1.5)})},
      {"min_cost", {pair("x", I(2))}, L({S("x"), F(2.0)})},
      {"min_cost", {pair("x", S("cheap"))}, std::nullopt, "Cost must be numeric"},
      {"min_cost", {I(1)}, std::nullopt, "cannot compute 'min_cost' on 1"},
      {"latest_by",
       {L({S("a"), I(1), I(2)})},
       std::nullopt,
       "'latest_by' requires a list of exactly two items as argument"},
      {"smallest_by", {S("a")}, std::nullopt, "cannot compute 'smallest_by' on \"a\""},
      {"latest_by", {S("a")}, std::nullopt, "cannot compute 'latest_by' on \"a\""},
      {"smallest_by",
       {L({})},
       std::nullopt,
       "'smallest_by' requires a list of exactly two items as argument"},
      {"min_cost",
       {L({I(1)})},
       std::nullopt,
       "'min_cost' requires a list of exactly two items as argument"},
      {"shortest", {L({I(1), I(2)}), L({I(3)}), L({I(4)})}, L({I(3)})},
      {"shortest", {S("x")}, std::nullopt, "cannot compute 'shortest' on \"x\""},
  });
}

// Checks the spread statistically, as the outcome of one draw can't be predicted.
TEST(Aggr, ChoiceRandIsUniform) {
  std::map<std::int64_t, int> hits;
  for (int trial = 0; trial < 3000; ++trial) {
    // A fresh copy for each trial restarts the count of values seen; a reused aggregator would
    // treat the next trial as more of the same group.
    Aggregation a = *get_aggr("choice_rand");
    init_normal_aggr(a, {});
    for (std::int64_t v : {1, 2, 3}) a.normal_aggregator->fold(I(v));
    ++hits[a.normal_aggregator->result().get_int()];
  }
  // Each of the three values must have been picked at least once, and nothing else, before the
  // counts are judged.
  ASSERT_EQ(hits.size(), 3u);
  // The spread of one count is about sqrt(3000 * 1/3 * 2/3) = 26, so a floor of 600 lies some 15
  // spreads below the expected 1000 and chance failures are negligible.
  for (const auto& [v, n] : hits) EXPECT_GT(n, 600) << v;  // about 1000 each
}

// Shows that an aggregator stays usable after refusing a value.
TEST(Aggr, FailedFoldKeepsState) {
  Aggregation a = *get_aggr("sum");
  init_normal_aggr(a, {});
  a.normal_aggregator->fold(I(2));
  EXPECT_THROW(a.normal_aggregator->fold(S("x")), ErrorReport);
  a.normal_aggregator->fold(I(3));
  // 2 + 3 with the refused string leaving no trace; the sum is a float even for integer input,
  // hence get_float.
  EXPECT_EQ(a.normal_aggregator->result().get_float(), 5.0);
  // A bad collect limit leaves the record without an aggregator.
  Aggregation c = *get_aggr("collect");
  // A limit of 0 is an integer but not positive, so it gets past the type check and fails the
  // range check.
  const std::vector<DataValue> bad = {I(0)};
  EXPECT_THROW(init_normal_aggr(c, bad), ErrorReport);
  EXPECT_EQ(c.normal_aggregator, nullptr);
}

// One row for run_merges. An empty expect means the merge must throw with the text in error, and
// changed is then not looked at.
struct MergeCase {
  std::string aggr;
  DataValue current;
  DataValue next;
  std::optional<DataValue> expect;  // the current value after the merge
  // The expected return value of merge, true only when the current value was replaced.
  bool changed = false;
  std::string error = {};
};

// Makes the meet aggregator for each row, merges once and checks the new current value together
// with the reported change.
void run_merges(const std::vector<MergeCase>& cases) {
  for (const MergeCase& mc : cases) {
    Aggregation a = *get_aggr(mc.aggr);
    init_meet_aggr(a);
    ASSERT_NE(a.meet_aggregator, nullptr) << mc.aggr;
    // merge writes into its first argument, so it gets a copy and the row keeps the original for
    // the label.
    DataValue cur = mc.current;
    const std::string label =
        mc.aggr + "(" + data_value_text(mc.current) + ", " + data_value_text(mc.next) + ")";
    try {
      const bool changed = a.meet_aggregator->merge(cur, mc.next);
      // An accepted merge is a failure for a row that expects an error, and there is no value to
      // compare it with.
      if (!mc.expect) {
        ADD_FAILURE() << label << " did not fail";
        continue;
      }
      EXPECT_TRUE(same_value(cur, *mc.expect)) << label << " gave " << data_value_text(cur)
                                               << ", expected " << data_value_text(*mc.expect);
      // Tells a Set from a List with the same elements: intersecting List [1, 2] with [2, 3] must
      // leave a Set, while a first List merged into Null stays a List.
      EXPECT_EQ(cur.kind(), mc.expect->kind()) << label;
      // Checked apart from the value, since a merge can leave the right value and still report the
      // wrong flag.
      EXPECT_EQ(changed, mc.changed) << label;
    } catch (const ErrorReport& e) {
      // Reports an unexpected throw with its message; for a row that expects one, the next check
      // compares the text.
      EXPECT_FALSE(mc.expect) << label << " failed: " << e.message();
      EXPECT_EQ(e.message(), mc.error) << label;
    }
  }
}

// For most aggregations there is a row that changes the current value and one that leaves it
// alone, as the returned flag has to be right in both cases.
TEST(MeetAggr, Merges) {
  const auto pair = [](std::string_view v, DataValue k) { return L({S(v), std::move(k)}); };
  // Ties are the delicate rows. min of 3 with 3.0, and min_cost of cost 3 with 3 or 3.0, must keep
  // the current value and report false. For bit_or, 01 with 02 gives 03 and true, but 03 with 01
  // gives 03 and false. A NaN offered to max or min_cost changes nothing.
  run_merges({
      {"or", B(false), B(true), B(true), true},
      {"or", B(true), B(false), B(true), false},
      {"or", B(false), B(false), B(false), false},
      {"and", B(true), B(false), B(false), true},
      {"and", B(false), B(true), B(false), false},
      {"or", B(false), I(1), std::nullopt, false, "cannot compute 'or' for false and 1"},
      {"and", S("a"), B(true), std::nullopt, false, "cannot compute 'and' for \"a\" and true"},
      {"min", I(3), F(2.5), F(2.5), true},
      {"min", I(3), F(3.0), I(3), false},
      {"min", I(3), N(), I(3), false},
      {"min", N(), S("x"), S("x"), true},
      {"min", S("x"), I(1), std::nullopt, false, "'min' applied to non-numerical values"},
      {"max", I(2), I(10), I(10), true},
      {"max", I(2), F(kNaN), I(2), false},
      {"max", S("x"), I(1), std::nullopt, false, "'max' applied to non-numerical values"},
      {"choice", N(), I(5), I(5), true},
      {"choice", I(5), I(6), I(5), false},
      {"choice", N(), N(), N(), false},
      {"bit_or", Bytes({0x01}), Bytes({0x02}), Bytes({0x03}), true},
      {"bit_or", Bytes({0x03}), Bytes({0x01}), Bytes({0x03}), false},
      {"bit_or", Bytes({}), Bytes({0x01, 0x02}), Bytes({0x01, 0x02}), true},
      {"bit_or", Bytes({0x01}), Bytes({0x01, 0x02}), std::nullopt, false,
       "operands of 'bit_or' must have the same lengths, got [1] and [1, 2]"},
      {"bit_and", Bytes({0x03}), Bytes({0x01}), Bytes({0x01}), true},
      {"bit_and", Bytes({0x03}), Bytes({0x03}), Bytes({0x03}), false},
      {"bit_and", I(1), Bytes({0x03}), std::nullopt, false,
       "cannot apply 'bit_and' to (1, decode_base64(\"Aw==\"))"},
      {"union", L({I(1), I(2)}), L({I(2), I(3)}), Set({I(1), I(2), I(3)}), true},
      {"union", Set({I(1), I(2), I(3)}), Set({I(3)}), Set({I(1), I(2), I(3)}), false},
      {"union", Set({}), I(5), std::nullopt, false, "cannot compute 'union' for value 5"},
      {"union", I(1), L({}), std::nullopt, false, "cannot compute 'union' for value []"},
      {"intersection", N(), L({I(1), I(2)}), L({I(1), I(2)}), true},
      {"intersection", L({I(1), I(2)}), L({I(2), I(3)}), Set({I(2)}), true},
      {"intersection", Set({I(2)}), Set({I(2), I(4)}), Set({I(2)}), false},
      {"intersection", Set({I(2)}), N(), Set({I(2)}), false},
      {"intersection", Set({I(2)}), I(4), std::nullopt, false,
       "cannot compute 'intersection' for value 4"},
      {"shortest", L({I(1), I(2), I(3)}), L({I(4), I(5)}), L({I(4), I(5)}), true},
      {"shortest", L({I(4), I(5)}), L({I(6), I(7)}), L({I(4), I(5)}), false},
      {"shortest", N(), L({I(1)}), L({I(1)}), true},
      {"shortest", L({I(1)}), N(), L({I(1)}), false},
      {"shortest", S("x"), L({I(1)}), std::nullopt, false,
       "cannot compute 'shortest' on \"x\" and [1]"},
      {"min_cost", pair("a", I(5)), pair("b", I(3)), pair("b", I(3)), true},
      {"min_cost", pair("b", I(3)), pair("c", I(3)), pair("b", I(3)), false},
      {"min_cost", pair("b", I(3)), pair("d", F(3.0)), pair("b", I(3)), false},
      {"min_cost", pair("b", I(3)), pair("n", F(kNaN)), pair("b", I(3)), false},
      {"min_cost", pair("b", I(3)), L({S("e"), I(1), I(2)}), std::nullopt, false,
       "'min_cost' requires a list of length 2 as argument, got [\"b\", 3], [\"e\", 1, 2]"},
      {"min_cost", pair("b", I(3)), pair("f", S("x")), std::nullopt, false,
       "'min_cost' must have numerical costs"},
      {"min_cost", pair("b", S("x")), pair("f", I(1)), std::nullopt, false,
       "'prev_cost' must have numerical costs"},
      {"min_cost", I(1), pair("f", I(1)), std::nullopt, false,
       "cannot compute 'min_cost' on 1, [\"f\", 1]"},
  });
}

// Pins the value a group holds before its first merge, for all eleven meet aggregations.
TEST(MeetAggr, InitialValues) {
  // The values fall into two sorts: neutral operands such as true for 'and' or the empty Set for
  // 'union', and markers for "nothing yet", such as Null or empty bytes, which merge replaces with
  // the first real value.
  const std::vector<std::pair<std::string, DataValue>> cases = {
      {"and", B(true)},
      {"or", B(false)},
      {"min", N()},
      {"max", N()},
      {"choice", N()},
      {"bit_and", Bytes({})},
      {"bit_or", Bytes({})},
      {"union", Set({})},
      {"intersection", N()},
      {"shortest", N()},
      {"min_cost", L({N(), F(kInf)})},
  };
  for (const auto& [name, expect] : cases) {
    Aggregation a = *get_aggr(name);
    init_meet_aggr(a);
    const DataValue v = a.meet_aggregator->initial_value();
    EXPECT_TRUE(same_value(v, expect)) << name << ": " << data_value_text(v);
    // The kind matters for 'union', which must start as an empty Set and not as an empty List.
    EXPECT_EQ(v.kind(), expect.kind()) << name;
  }
}

}  // namespace
}  // namespace drelm::test
