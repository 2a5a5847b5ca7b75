/*
 * Tests the range extraction and the tuple check of bounds.cpp. Hand-written filters go through
 * expect_bound, which compares the single lower and upper bound found for `x` with expected
 * values. Generated filters are judged by evaluation instead: a key that eval_expr accepts must
 * lie inside the range extract_bound gave, though the range may also hold keys the filters reject.
 * tuple_in_range is tested apart from these, on bounds written out by hand.
 */
#include "expr/bounds.hpp"

#include <random>

#include "expr/test_support.hpp"

namespace drelm::test {
namespace {

Expr x() { return Expr::binding(Symbol("x")); }
Expr cmp(const Op& op, Expr a, Expr b) {
  // push_back moves both expressions in, where a braced list would copy them.
  std::vector<Expr> args;
  args.push_back(std::move(a));
  args.push_back(std::move(b));
  return Expr::apply(op, std::move(args));
}
Expr c(DataValue v) { return Expr::constant(std::move(v)); }

KeyBounds bound(std::vector<Expr> filters) {
  const std::vector<Symbol> vars = {Symbol("x")};
  return extract_bound(filters, vars);
}

void expect_bound(std::vector<Expr> filters, const DataValue& lo, const DataValue& hi) {
  // Taken before the filters are moved away, since the messages below still need it.
  const std::string text = expr_text(filters.empty() ? Expr() : filters[0]);
  const KeyBounds b = bound(std::move(filters));
  ASSERT_EQ(b.lower.size(), 1u);
  EXPECT_TRUE(same_value(b.lower[0], lo)) << text << ": " << data_value_text(b.lower[0]);
  EXPECT_TRUE(same_value(b.upper[0], hi)) << text << ": " << data_value_text(b.upper[0]);
  // The kind is part of the bound: Int 4 and Float 4.0 are equal as numbers but sit at different
  // places in the value order.
  EXPECT_EQ(b.lower[0].kind(), lo.kind()) << text;
  EXPECT_EQ(b.upper[0].kind(), hi.kind()) << text;
}

TEST(Bounds, Shapes) {
  const DataValue bot = DataValue::bot();
  expect_bound({cmp(OP_GT, x(), c(I(5)))}, I(5), bot);
  // The bound is inclusive although the comparison is strict. It is a Float because Float 5.0
  // sorts after Int 5, and `x <= 5`, which takes the same path, accepts both.
  expect_bound({cmp(OP_LT, x(), c(I(5)))}, N(), F(5.0));
  expect_bound({cmp(OP_GE, x(), c(F(2.5)))}, F(2.5), bot);
  // With the constant on the left the sides swap: 3 <= x bounds x from below.
  expect_bound({cmp(OP_LE, c(I(3)), x())}, I(3), bot);
  expect_bound({cmp(OP_GE, c(S("m")), x())}, N(), S("m"));
  // Lower Int 3 lies above upper Float 1.0, so the crossed pair collapses to the empty range.
  expect_bound({cmp(OP_GE, x(), c(I(3))), cmp(OP_LE, x(), c(I(1)))}, bot, bot);
  // Bounds only tighten from filter to filter: the lower one goes from Null to 1 to 4, and the
  // upper one stays at 9.0 once set.
  expect_bound({cmp(OP_GE, x(), c(I(1))), cmp(OP_LE, x(), c(I(9))), cmp(OP_GE, x(), c(I(4)))}, I(4),
               F(9.0));
  // A zero lower bound includes -0.0; a zero upper bound includes +0.0 and Int 0.
  expect_bound({cmp(OP_GE, x(), c(I(0)))}, F(-0.0), bot);
  expect_bound({cmp(OP_GE, x(), c(F(0.0)))}, F(-0.0), bot);
  expect_bound({cmp(OP_LE, x(), c(F(-0.0)))}, N(), F(0.0));
  // Integral floats beyond the Int range and infinities stay floats.
  expect_bound({cmp(OP_GE, x(), c(F(-1e19)))}, F(-1e19), bot);
  expect_bound({cmp(OP_GE, x(), c(F(-kInf)))}, F(-kInf), bot);
  // Int 4 satisfies x >= 4.0 and sorts before Float 4.0, so a Float bound would lose it.
  expect_bound({cmp(OP_GE, x(), c(F(4.0)))}, I(4), bot);
  // Beyond 2^53 the least Int that rounds to the float bounds it.
  expect_bound({cmp(OP_GE, x(), c(F(1152921504606846976.0)))}, I(1152921504606846976 - 64), bot);
  // starts_with covers every string with the prefix.
  expect_bound({cmp(OP_STARTS_WITH, x(), c(S("ab")))}, S("ab"), S("ac"));
  // U+10FFFF cannot be raised, so it is dropped and `a` becomes `b`.
  expect_bound({cmp(OP_STARTS_WITH, x(), c(S("a\U0010FFFF")))}, S("a\U0010FFFF"), S("b"));
  // An empty prefix has no character to raise, which leaves the range open above.
  expect_bound({cmp(OP_STARTS_WITH, x(), c(S("")))}, S(""), bot);
  // Here `x` is the prefix and not the text searched, so nothing is known about its range.
  expect_bound({cmp(OP_STARTS_WITH, c(S("ab")), x())}, N(), bot);
  // Shapes that give nothing.
  expect_bound({cmp(OP_EQ, x(), c(I(1)))}, N(), bot);
  expect_bound({cmp(OP_GE, Expr::binding(Symbol("y")), c(I(1)))}, N(), bot);
  expect_bound({cmp(OP_GE, x(), Expr::binding(Symbol("y")))}, N(), bot);
}

TEST(Bounds, Failures) {
  try {
    // This symbol carries a span and the one in bound() is built without, so the error is reached
    // only if symbols compare equal regardless of span.
    bound({cmp(OP_STARTS_WITH, Expr::binding(Symbol("x", SourceSpan{3, 1})), c(I(1)))});
    ADD_FAILURE();
  } catch (const ErrorReport& e) {
    EXPECT_EQ(e.code(), "eval::bad_string_range_scan");
    EXPECT_EQ(e.message(), "Cannot prefix scan with 1");
    EXPECT_EQ(e.help(), "A string argument is required");
  }
  try {
    // An unbound call throws before its arguments are looked at, so it need not mention `x`.
    bound({Expr::unbound_apply("nope", {})});
    ADD_FAILURE();
  } catch (const ErrorReport& e) {
    EXPECT_EQ(e.code(), "eval::no_implementation");
  }
}

// Generated keys against generated filters: every key that passes the filters by evaluation
// lies inside the extracted range.
TEST(Bounds, NeverNarrowerThanTheFilter) {
  // The fixed seed repeats the same rounds on each run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  // Values at the edges of the Int/Float conversion. For example, Int 9007199254740993 is 2^53 + 1
  // and becomes 2^53 as a double, so it compares equal to a Float it differs from.
  const std::vector<DataValue> pool = {I(0),
                                       I(-1),
                                       I(1),
                                       I(5),
                                       I(9007199254740993),
                                       I(INT64_MIN),
                                       I(INT64_MAX),
                                       F(0.0),
                                       F(-0.0),
                                       F(5.0),
                                       F(4.5),
                                       F(-1e19),
                                       F(1e19),
                                       F(kInf),
                                       F(-kInf),
                                       F(kNaN),
                                       F(9007199254740992.0),
                                       F(-2.5),
                                       F(1152921504606846976.0),
                                       I(1152921504606846975),
                                       F(-kNaN),
                                       F(9223372036854774784.0),
                                       F(-9223372036854775808.0),
                                       I(INT64_MAX - 1),
                                       F(5e-324)};
  const std::vector<DataValue> strings = {S(""),    S("a"),  S("ab"),
                                          S("abc"), S("ac"), S("ab\U0010FFFFz"),
                                          S("b"),   S("aa"), S("ab\U0010FFFF")};
  const Op* ops[] = {&OP_GE, &OP_GT, &OP_LE, &OP_LT};
  const std::vector<Symbol> vars = {Symbol("x")};
  const BindingMap bm = {{Symbol("x"), 0}};
  for (int round = 0; round < 3000; ++round) {
    // Every third round uses strings and the others numbers; one domain never mixes the two.
    const bool text = round % 3 == 0;
    // The tricky values plus a few drawn for this round.
    std::vector<DataValue> domain = text ? strings : pool;
    for (int k = 0; k < 4; ++k) {
      if (text) {
        std::string s;
        for (std::uint64_t n = rng() % 4; n > 0; --n)
          s.push_back(static_cast<char>('a' + rng() % 3));
        domain.push_back(S(s));
      } else if (rng() % 2 == 0) {
        domain.push_back(I(static_cast<std::int64_t>(rng() % 21) - 10));
      } else {
        // Quarter steps from -5.0 to 5.0, exact in binary; a draw of 30 gives 10 / 4 = 2.5. Whole
        // results can meet the small Ints drawn above.
        domain.push_back(F(static_cast<double>(static_cast<std::int64_t>(rng() % 41) - 20) / 4.0));
      }
    }
    std::vector<Expr> filters;
    const int nf = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < nf; ++k) {
      // Constants come from the same domain as the keys, so keys often fall exactly on a bound.
      const DataValue& v = domain[rng() % domain.size()];
      // Limited to text rounds, because a numeric prefix makes extract_bound throw.
      if (text && rng() % 2 == 0) {
        filters.push_back(cmp(OP_STARTS_WITH, x(), c(v)));
      } else if (rng() % 2 == 0) {
        filters.push_back(cmp(*ops[rng() % 4], x(), c(v)));
      } else {
        filters.push_back(cmp(*ops[rng() % 4], c(v), x()));
      }
    }
    const KeyBounds b = extract_bound(filters, vars);
    for (const DataValue& key : domain) {
      bool passes = true;
      // A copy of each filter gets its binding indices, which evaluation needs to find `x` in
      // column 0 of the row.
      for (Expr f : filters) {
        fill_binding_indices(f, bm);
        const std::vector<DataValue> row = {key};
        passes = passes && eval_expr(f, row).get_bool();
      }
      // Rejected keys prove nothing, as a range may be wider than its filters: x > 5 has the lower
      // bound Int 5, which fails the filter itself.
      if (!passes) continue;
      EXPECT_TRUE(data_value_cmp(b.lower[0], key) <= 0 && data_value_cmp(key, b.upper[0]) <= 0)
          << data_value_text(key) << " passes " << expr_text(filters[0]) << " but lies outside ["
          << data_value_text(b.lower[0]) << ", " << data_value_text(b.upper[0]) << "]";
    }
  }
}

// Key and value are compared as one list. (1, 3) ties with the lower bound on 1 and fails on 3 <
// 5; (2, 7) clears it at 2 > 1, then ties with the upper bound on 2 and passes on 7 < 9.
TEST(Bounds, TupleInRange) {
  const std::vector<DataValue> lo = {I(1), I(5)};
  const std::vector<DataValue> hi = {I(2), I(9)};
  const std::vector<DataValue> k1 = {I(1)}, v1 = {I(3)};
  const std::vector<DataValue> k2 = {I(2)}, v2 = {I(7)};
  EXPECT_FALSE(tuple_in_range(k1, v1, lo, hi));
  EXPECT_TRUE(tuple_in_range(k2, v2, lo, hi));
  // With the prefix followed by Bot, every tuple beginning with the prefix passes, except one
  // whose value after the prefix is Bot with more values behind it.
  const std::vector<DataValue> prefix = {I(1)};
  const std::vector<DataValue> prefix_bot = {I(1), DataValue::bot()};
  const std::vector<DataValue> none;
  const std::vector<DataValue> anyv = {S("z"), I(4)};
  const std::vector<DataValue> botv = {DataValue::bot(), I(1)};
  const std::vector<DataValue> onlybot = {DataValue::bot()};
  // "z" sorts below Bot, which settles the upper check before the 4 is read.
  EXPECT_TRUE(tuple_in_range(prefix, anyv, prefix, prefix_bot));
  EXPECT_TRUE(tuple_in_range(prefix, none, prefix, prefix_bot));
  EXPECT_TRUE(tuple_in_range(prefix, onlybot, prefix, prefix_bot));
  EXPECT_FALSE(tuple_in_range(prefix, botv, prefix, prefix_bot));
  // A tuple agreeing with the upper bound everywhere but longer lies above it.
  EXPECT_FALSE(tuple_in_range(k2, v2, lo, k2));
  // A proper prefix of the lower bound lies below it.
  EXPECT_FALSE(tuple_in_range(k1, none, lo, hi));
}

}  // namespace
}  // namespace drelm::test
