/*
 * Query trees are built with short helper functions, analysed and flattened, and then printed in a
 * compact form so that whole trees can be compared as strings. The table runs tokenizing and
 * flattening together, in that order, because flattening is what removes the empty groups
 * tokenizing leaves behind. Separate checks cover emptiness and the joining of score maps.
 */
#include "fts/query_analysis.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "fts/test_support.hpp"

namespace drelm {
namespace {

using fts_test::cfg;
using E = FtsQueryExpr;

// Takes the booster before the prefix flag, the reverse of the order in `FtsQueryLiteral`, so that
// most cases can leave both out.
E lit(std::string text, double booster = 1.0, bool prefix = false) {
  return E{FtsQueryLiteral{std::move(text), prefix, booster}};
}
E all(std::vector<E> items) { return E{E::And{std::move(items)}}; }
E any(std::vector<E> items) { return E{E::Or{std::move(items)}}; }
E neg(E pos, E excluded) {
  E::Not n;
  n.sides.push_back(std::move(pos));
  n.sides.push_back(std::move(excluded));
  return E{std::move(n)};
}

// A compact text form: literals as 'text'^booster with * for prefixes.
std::string show(const E& e) {
  if (auto* l = std::get_if<FtsQueryLiteral>(&e.node)) {
    std::string s = "'" + l->text + "'" + (l->prefix ? "*" : "");
    // The booster is cut to a whole number, so 2.5 would print as ^2; the cases here use whole
    // boosters. A booster of 1 is not printed.
    if (l->booster != 1.0) s += "^" + std::to_string(static_cast<int>(l->booster));
    return s;
  }
  auto group = [](const char* name, const std::vector<E>& items) {
    std::string s = std::string(name) + "(";
    for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + show(items[i]);
    return s + ")";
  };
  if (auto* n = std::get_if<FtsQueryNear>(&e.node)) {
    std::vector<E> items;
    for (const auto& t : n->terms) items.push_back(E{t});
    // The temporary string behind `c_str()` lives until the whole return expression is done, and
    // `group` copies the name, so the pointer stays valid long enough.
    return group(("NEAR/" + std::to_string(n->distance)).c_str(), items);
  }
  if (auto* a = std::get_if<E::And>(&e.node)) return group("AND", a->items);
  if (auto* o = std::get_if<E::Or>(&e.node)) return group("OR", o->items);
  // Not is the alternative left over; `std::get` would throw if the variant gained another kind
  // not handled above.
  return group("NOT", std::get<E::Not>(e.node).sides);
}

TEST(QueryAnalysis, TokenizeAndFlatten) {
  auto p = build_token_pipeline(cfg("Simple"), std::vector{cfg("Lowercase")});
  E near{FtsQueryNear{{FtsQueryLiteral{"New York", false, 1.0}, FtsQueryLiteral{"big city", false, 1.0}}, 3}};
  struct Case {
    const char* name;
    E in;
    std::string want;
  };
  // The array is not const because the loop moves each tree out of it. Several cases depend on
  // both steps: "x y" first becomes And(x, y), which then merges into its parent And to give three
  // members. The prefix literal keeps its capital H, since it bypasses the Lowercase filter.
  Case cases[] = {
      {"split", lit("Hello World", 2), "AND('hello'^2, 'world'^2)"},
      {"single", lit("Hello"), "'hello'"},
      {"prefix as written", lit("Hel", 1, true), "'Hel'*"},
      {"punctuation alone", lit("?!"), "AND()"},
      {"punctuation in and", all({lit("?!"), lit("a")}), "'a'"},
      {"booster zero in or", any({lit("foo", 0), lit("bar")}), "'bar'"},
      {"near", std::move(near), "NEAR/3('new', 'york', 'big', 'city')"},
      {"nested and", all({all({lit("a"), lit("b")}), lit("c")}), "AND('a', 'b', 'c')"},
      {"or in and", all({any({lit("a"), lit("b")}), lit("c")}), "AND(OR('a', 'b'), 'c')"},
      {"nested or", any({any({lit("a"), lit("b")}), lit("c")}), "OR('a', 'b', 'c')"},
      {"not empty excluded", neg(lit("foo"), lit("..")), "'foo'"},
      {"not empty positive", neg(lit(".."), lit("foo")), "NOT(AND(), 'foo')"},
      {"phrase in and", all({lit("x y"), lit("z")}), "AND('x', 'y', 'z')"},
  };
  for (auto& c : cases) {
    E out = fts_expr_flatten(fts_expr_tokenize(std::move(c.in), *p));
    EXPECT_EQ(show(out), c.want) << c.name;
  }
  // The same tree prints as NOT(AND(), 'foo') in the table: flattening keeps it, yet it counts as
  // empty.
  EXPECT_TRUE(fts_expr_is_empty(fts_expr_flatten(fts_expr_tokenize(neg(lit(".."), lit("foo")), *p))));
  EXPECT_TRUE(fts_expr_is_empty(lit("x", 0)));
  // NaN compares unequal to 0, so this literal is kept.
  EXPECT_FALSE(fts_expr_is_empty(lit("x", std::nan(""))));
}

TEST(QueryAnalysis, ScoreIntersect) {
  auto k = [](int i) { return Tuple{DataValue::from_int(i)}; };
  FtsScoreMap running{{k(1), 1.0}, {k(2), 2.0}};
  FtsScoreMap next{{k(2), 0.5}, {k(3), 4.0}};
  // Key 2 is the one shared by both maps: 2.0 + 0.5 = 2.5.
  EXPECT_EQ(fts_score_intersect(running, next), (FtsScoreMap{{k(2), 2.5}}));
  EXPECT_TRUE(fts_score_intersect(running, {}).empty());
}

}  // namespace
}  // namespace drelm
