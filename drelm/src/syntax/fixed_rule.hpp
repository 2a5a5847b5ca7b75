// What the parser and the compiler ask of a fixed rule (a built-in rule implemented in code): the
// check of its options and its arity. The evaluator's fixed rules derive from `FixedRule` and add
// their run (query/fixed_rule.hpp).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "drelm/value.hpp"
#include "expr/expr.hpp"

namespace drelm {

// The options of a fixed-rule application, by name.
using FixedRuleOptions = std::map<std::string, Expr, std::less<>>;

// Both operations throw ErrorReport on failure.
class FixedRule {
 public:
  virtual ~FixedRule() = default;
  // Checks the options and may replace their values. The default accepts them as they are.
  virtual void prepare_options(FixedRuleOptions& options, SourceSpan span) const;
  // The number of output columns for these options and this head.
  virtual std::size_t output_arity(const FixedRuleOptions& options, std::span<const Symbol> head,
                                   SourceSpan span) const = 0;
};

// The database's fixed rules by exact name.
using FixedRuleRegistry = std::map<std::string, std::shared_ptr<const FixedRule>, std::less<>>;

// The built-in "Constant" rule, which constant rules ("<-") apply: "data" must fold to a list of
// rows of one length.
std::shared_ptr<const FixedRule> constant_fixed_rule();

// A "Constant" rule that holds its rows as rows, for rows that are values already (the rows a
// trigger is given): no list wraps them, so their values may nest as deep as a stored value.
// Takes no options; its arity is the head's. The evaluator puts the rows in order.
class ConstantRowsRule final : public FixedRule {
 public:
  explicit ConstantRowsRule(std::shared_ptr<const std::vector<Tuple>> rows)
      : rows_(std::move(rows)) {}
  const std::vector<Tuple>& rows() const { return *rows_; }
  std::size_t output_arity(const FixedRuleOptions& options, std::span<const Symbol> head,
                           SourceSpan span) const override;

 private:
  std::shared_ptr<const std::vector<Tuple>> rows_;
};

}  // namespace drelm
