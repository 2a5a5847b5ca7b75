// Analysis of full-text queries (contract in query_analysis.hpp).
#include "fts/query_analysis.hpp"

#include <type_traits>

namespace drelm {
namespace {

// Works from the bottom up: each member is flattened before it is looked at, so the items of a
// same-kind child are already flat and free of empties and can be spliced in unchecked. And(And(a,
// b), c) becomes And(a, b, c).
template <class Group>
FtsQueryExpr flatten_group(Group g) {
  std::vector<FtsQueryExpr> items;
  for (auto& member : g.items) {
    FtsQueryExpr f = fts_expr_flatten(std::move(member));
    // The kind is tested after flattening, so an Or with a single And member, which unwraps to
    // that And, also merges into an And parent.
    if (auto* same = std::get_if<Group>(&f.node)) {
      for (auto& inner : same->items) items.push_back(std::move(inner));
    } else if (!fts_expr_is_empty(f)) {
      items.push_back(std::move(f));
    }
  }
  // With no members left the empty group is returned, and a parent group then drops it through
  // `fts_expr_is_empty`.
  if (items.size() == 1) return std::move(items.front());
  return FtsQueryExpr{Group{std::move(items)}};
}

}  // namespace

void fts_literal_tokenize(const FtsQueryLiteral& lit, const TokenPipeline& pipeline,
                          std::vector<FtsQueryLiteral>& out) {
  if (lit.prefix) {
    out.push_back(lit);
    return;
  }
  auto stream = pipeline.analyse_text(lit.text);
  while (stream->move_next()) {
    out.push_back(FtsQueryLiteral{stream->current_token().text, false, lit.booster});
  }
}

FtsQueryExpr fts_expr_tokenize(FtsQueryExpr expr, const TokenPipeline& pipeline) {
  return std::visit(
      [&](auto&& n) -> FtsQueryExpr {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, FtsQueryLiteral>) {
          std::vector<FtsQueryLiteral> lits;
          fts_literal_tokenize(n, pipeline, lits);
          // Text without tokens, such as "?!", falls through to an And with no items. That counts
          // as empty, so the later flattening can remove it.
          if (lits.size() == 1) return FtsQueryExpr{std::move(lits.front())};
          FtsQueryExpr::And all;
          for (auto& l : lits) all.items.push_back(FtsQueryExpr{std::move(l)});
          return FtsQueryExpr{std::move(all)};
        } else if constexpr (std::is_same_v<T, FtsQueryNear>) {
          // The terms stay one flat list, so a literal that splits in two adds a term while the
          // distance is kept as given.
          FtsQueryNear out;
          out.distance = n.distance;
          for (const auto& l : n.terms) fts_literal_tokenize(l, pipeline, out.terms);
          return FtsQueryExpr{std::move(out)};
        } else {
          T out;
          if constexpr (std::is_same_v<T, FtsQueryExpr::Not>) {
            // The order of sides carries meaning: the first is the positive side, the second the
            // excluded one.
            for (auto& side : n.sides) out.sides.push_back(fts_expr_tokenize(std::move(side), pipeline));
          } else {
            for (auto& m : n.items) out.items.push_back(fts_expr_tokenize(std::move(m), pipeline));
          }
          return FtsQueryExpr{std::move(out)};
        }
      },
      std::move(expr.node));
}

FtsQueryExpr fts_expr_flatten(FtsQueryExpr expr) {
  if (auto* a = std::get_if<FtsQueryExpr::And>(&expr.node)) return flatten_group(std::move(*a));
  if (auto* o = std::get_if<FtsQueryExpr::Or>(&expr.node)) return flatten_group(std::move(*o));
  if (auto* n = std::get_if<FtsQueryExpr::Not>(&expr.node)) {
    // A Not without exactly two sides is returned as it came, its sides not flattened.
    if (n->sides.size() != 2) return expr;
    FtsQueryExpr pos = fts_expr_flatten(std::move(n->sides[0]));
    FtsQueryExpr neg = fts_expr_flatten(std::move(n->sides[1]));
    // A Not whose positive side is empty is kept when the excluded side is not; the enclosing
    // group still drops it, because emptiness follows the positive side.
    if (fts_expr_is_empty(neg)) return pos;
    FtsQueryExpr::Not out;
    out.sides.push_back(std::move(pos));
    out.sides.push_back(std::move(neg));
    return FtsQueryExpr{std::move(out)};
  }
  return expr;
}

// Looks at one level only, apart from following positive sides down: an And holding nothing but
// empty members is not reported as empty. Flatten first to have such members removed.
bool fts_expr_is_empty(const FtsQueryExpr& expr) {
  const FtsQueryExpr* e = &expr;
  while (auto* n = std::get_if<FtsQueryExpr::Not>(&e->node)) {
    if (n->sides.empty()) return true;
    e = &n->sides[0];
  }
  // The comparison is exact, so a negative or NaN booster does not make a literal empty.
  if (auto* l = std::get_if<FtsQueryLiteral>(&e->node)) return l->booster == 0.0 || l->text.empty();
  if (auto* n = std::get_if<FtsQueryNear>(&e->node)) return n->terms.empty();
  if (auto* a = std::get_if<FtsQueryExpr::And>(&e->node)) return a->items.empty();
  if (auto* o = std::get_if<FtsQueryExpr::Or>(&e->node)) return o->items.empty();
  return false;
}

FtsScoreMap fts_score_intersect(FtsScoreMap running, const FtsScoreMap& next) {
  FtsScoreMap out;
  if (next.empty()) return out;
  // Keys missing from either map fall out, so the result is never larger than the smaller input.
  for (auto& [key, score] : running) {
    auto it = next.find(key);
    if (it != next.end()) out.emplace(key, score + it->second);
  }
  return out;
}

}  // namespace drelm
