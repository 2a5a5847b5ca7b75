#pragma once
// Full-text queries analysed like the indexed texts: each literal through the index's pipeline,
// then the tree flattened so that nothing empty reaches the search.
//
// An expression is empty when it can match nothing: a literal with booster exactly 0 or empty
// text, a proximity group without literals, an And or Or without members, a Not whose positive
// side is empty. None of these operations fails.
#include <unordered_map>
#include <vector>

#include "drelm/value.hpp"
#include "fts/pipeline.hpp"
#include "syntax/fts_query.hpp"

namespace drelm {

// Appends the literals of `lit`: a prefix literal unchanged (its text is not analysed), any other
// one literal per token of its text, with its booster and no prefix flag.
void fts_literal_tokenize(const FtsQueryLiteral& lit, const TokenPipeline& pipeline,
                          std::vector<FtsQueryLiteral>& out);

// Each literal analysed: one token gives that literal, any other number an And of them; a
// proximity group's literals are all replaced by the literals they give, in order.
FtsQueryExpr fts_expr_tokenize(FtsQueryExpr expr, const TokenPipeline& pipeline);

// Nested Ands (Ors) merged into their parent And (Or), empty members dropped, single members
// unwrapped, and a Not with an empty excluded side replaced by its positive side.
FtsQueryExpr fts_expr_flatten(FtsQueryExpr expr);

bool fts_expr_is_empty(const FtsQueryExpr& expr);

// Scores of base rows by key.
using FtsScoreMap = std::unordered_map<Tuple, double, TupleHash>;

// The keys present in both maps, each with the sum of its two scores.
FtsScoreMap fts_score_intersect(FtsScoreMap running, const FtsScoreMap& next);

}  // namespace drelm
