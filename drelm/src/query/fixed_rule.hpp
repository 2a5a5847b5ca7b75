// What a fixed rule's run sees of its application: typed readers of its options, its input
// relations, the transaction and the cancel flag. Fixed rules (drelm/src/fixed_rule) derive from
// `RunnableFixedRule`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "query/eval.hpp"

namespace drelm {

class FixedRuleContext {
 public:
  FixedRuleContext(const FixedGroup& group, const ScriptTx& tx, const EpochStores& stores,
                   CancelFlag cancel)
      : group_(group), tx_(tx), stores_(stores), cancel_(std::move(cancel)) {}

  const FixedRuleApplication& app() const { return group_.app; }
  std::string_view rule_name() const { return group_.app.fixed_name.view(); }

  // The one option reader of every fixed rule. An absent option returns the default, or fails
  // with fixed_rule::arg_not_found. A present one is folded to a constant; a boolean or integer
  // option that does not fold, or folds to the wrong kind, fails with fixed_rule::arg_wrong and
  // the kind's help text; a string option passes its folding error on.
  bool has_option(std::string_view name) const;
  Expr expr_option(std::string_view name, std::optional<Expr> fallback) const;
  SourceSpan option_span(std::string_view name) const;
  std::string string_option(std::string_view name, std::optional<std::string> fallback) const;
  bool bool_option(std::string_view name, std::optional<bool> fallback) const;
  std::int64_t integer_option(std::string_view name, std::optional<std::int64_t> fallback) const;
  std::uint64_t non_negative_integer_option(std::string_view name,
                                            std::optional<std::uint64_t> fallback) const;

  std::size_t input_count() const { return group_.inputs.size(); }
  // The rows of input `i` (fixed_rule::not_enough_args past the last input).
  TupleIterBox input_rows(std::size_t i) const;
  const std::vector<Symbol>& input_bindings(std::size_t i) const;
  SourceSpan input_span(std::size_t i) const;

  const ScriptTx& tx() const { return tx_; }
  // Throws eval::killed when the query was cancelled.
  void check_cancel() const { drelm::check_cancel(cancel_); }

 private:
  const FixedInput& input(std::size_t i) const;
  const Expr* find_option(std::string_view name) const;
  [[noreturn]] void wrong_option(std::string_view name, std::string help) const;

  const FixedGroup& group_;
  const ScriptTx& tx_;
  const EpochStores& stores_;
  CancelFlag cancel_;
};

class RunnableFixedRule : public FixedRule {
 public:
  // Puts the rule's output rows (each of the application's arity) into `out`.
  virtual void run(const FixedRuleContext& ctx, RegularTempStore& out) const = 0;
};

// The rows of a "Constant" application's "data" option.
void run_constant_rule(const FixedRuleContext& ctx, RegularTempStore& out);
// The rows of a `ConstantRowsRule`.
void put_constant_rows(const FixedRuleContext& ctx, const std::vector<Tuple>& rows,
                       RegularTempStore& out);

}  // namespace drelm
