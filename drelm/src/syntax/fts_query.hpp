// The tree of a full-text query: literals, proximity groups, AND, OR and NOT.
//
// Contract: the tree owns its nodes; literal texts are as written (the index tokenizer splits
// them later). And and Or built from operators have exactly two members; And of expressions
// side by side has two or more.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace drelm {

struct FtsQueryLiteral {
  std::string text;
  bool prefix = false;
  double booster = 1.0;
};

struct FtsQueryNear {
  std::vector<FtsQueryLiteral> terms;  // at least one
  std::uint32_t distance = 10;
};

struct FtsQueryExpr {
  struct And {
    std::vector<FtsQueryExpr> items;
  };
  struct Or {
    std::vector<FtsQueryExpr> items;
  };
  struct Not {
    // [0] the positive side, [1] the excluded side.
    std::vector<FtsQueryExpr> sides;
  };
  std::variant<FtsQueryLiteral, FtsQueryNear, And, Or, Not> node;
};

}  // namespace drelm
