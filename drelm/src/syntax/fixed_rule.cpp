// The default option check of fixed rules, and the built-in "Constant" rule as far as the parser
// uses it: the check of its "data" option and its arity. Constant rules ("<-") are stored as
// applications of it.
#include "syntax/fixed_rule.hpp"

#include <optional>

#include "data/errors.hpp"
#include "expr/eval.hpp"
#include "expr/param_trace.hpp"

namespace drelm {

void FixedRule::prepare_options(FixedRuleOptions&, SourceSpan) const {}

namespace {

class ConstantRule final : public FixedRule {
 public:
  void prepare_options(FixedRuleOptions& options, SourceSpan span) const override {
    auto it = options.find("data");
    if (it == options.end())
      throw report_fixed_rule_option_not_found_error("data", span, "Constant");
    SourceSpan data_span = it->second.span();
    // Under a trace, data that is not a plain literal is folded again on every run.
    ParamTrace* trace = active_param_trace();
    const bool refold =
        trace != nullptr && !(it->second.is_const() && it->second.as_const().param == 0);
    DataValue data = [&] {
      const ParamTraceHold hold;
      return eval_to_const(it->second);
    }();
    if (!data.is_list()) {
      throw report_wrong_fixed_rule_option_error("data", span, "Constant",
                                                 "a list of lists is required");
    }
    std::optional<std::size_t> first_len;
    for (const DataValue& row : data.get_list()) {
      if (!row.is_list()) throw report_const_rule_row_not_list(row);
      std::size_t len = row.get_list().size();
      if (!first_len) {
        first_len = len;
      } else if (*first_len != len) {
        auto items = row.get_list();
        throw report_const_rule_row_arity_mismatch(*first_len, Tuple(items.begin(), items.end()),
                                                   span);
      }
    }
    Expr folded = Expr::constant(std::move(data), data_span);
    if (refold) {
      folded.as_const().param = kRefoldMark | static_cast<std::uint32_t>(trace->refolds.size());
      trace->refolds.push_back(std::move(it->second));
    }
    it->second = std::move(folded);
  }

  std::size_t output_arity(const FixedRuleOptions& options, std::span<const Symbol> head,
                           SourceSpan span) const override {
    auto it = options.find("data");
    if (it != options.end() && it->second.is_const() && it->second.as_const().val.is_list()) {
      auto rows = it->second.as_const().val.get_list();
      if (!rows.empty() && rows.front().is_list()) return rows.front().get_list().size();
    }
    if (!head.empty()) return head.size();
    throw report_empty_const_rule_error(span);
  }
};

}  // namespace

std::size_t ConstantRowsRule::output_arity(const FixedRuleOptions&, std::span<const Symbol> head,
                                           SourceSpan) const {
  return head.size();
}

std::shared_ptr<const FixedRule> constant_fixed_rule() {
  static const std::shared_ptr<const FixedRule> rule = std::make_shared<ConstantRule>();
  return rule;
}

}  // namespace drelm
