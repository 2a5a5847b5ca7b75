// "ReorderSort": ranks the rows of its input by a key and emits a window of them.
#include <algorithm>
#include <limits>

#include "data/errors.hpp"
#include "fixed_rule/fixed_rules.hpp"
#include "query/fixed_rule.hpp"

namespace drelm {

namespace {

// Holds the whole input in memory, because no rank is known until every key has been read.
class ReorderSort final : public RunnableFixedRule {
 public:
  std::size_t output_arity(const FixedRuleOptions& options, std::span<const Symbol>,
                           SourceSpan span) const override {
    auto it = options.find("out");
    if (it == options.end())
      throw report_cannot_determine_arity("ReorderSort", "option 'out' not provided", span);
    const Expr& out = it->second;
    // A list reaches this point either folded to a constant or as an unevaluated `OP_LIST` call,
    // as when it names bindings; `run` accepts the same two forms. The extra column is the rank.
    if (out.is_const() && out.as_const().val.is_list())
      return out.as_const().val.get_list().size() + 1;
    if (out.is_apply_of("OP_LIST")) return out.as_apply().args.size() + 1;
    throw report_cannot_determine_arity("ReorderSort", "invalid option 'out' given, expect a list",
                                        span);
  }

  void run(const FixedRuleContext& ctx, RegularTempStore& out) const override {
    const auto& bindings = ctx.input_bindings(0);
    Expr out_expr = ctx.expr_option("out", std::nullopt);
    std::vector<Expr> outs;
    if (out_expr.is_const() && out_expr.as_const().val.is_list()) {
      for (const DataValue& v : out_expr.as_const().val.get_list()) outs.push_back(Expr::constant(v));
    } else if (out_expr.is_apply_of("OP_LIST")) {
      outs = out_expr.as_apply().args;
    } else {
      throw report_wrong_fixed_rule_option_error("out", ctx.app().span, "ReorderSort",
                                                 "This option must evaluate to a list");
    }
    // Without `sort_by` every key is null, so all rows tie: they keep their input order and share
    // rank 1 unless `break_ties` is set.
    Expr sort_by = ctx.expr_option("sort_by", Expr::constant(DataValue()));
    bool descending = ctx.bool_option("descending", false);
    bool break_ties = ctx.bool_option("break_ties", false);
    std::uint64_t skip = ctx.non_negative_integer_option("skip", 0);
    std::uint64_t take = ctx.non_negative_integer_option("take", 0);

    BindingMap map;
    // Maps each binding to its column in the input row. This must come before compilation, and a
    // name that is not bound fails here.
    for (std::size_t i = 0; i < bindings.size(); ++i) map.emplace(bindings[i], i);
    fill_binding_indices(sort_by, map);
    for (Expr& e : outs) fill_binding_indices(e, map);
    BytecodeList key_code = compile_expr(sort_by);
    std::vector<BytecodeList> out_code;
    for (const Expr& e : outs) out_code.push_back(compile_expr(e));

    struct Item {
      Tuple values;
      DataValue key;
    };
    std::vector<Item> items;
    std::vector<DataValue> stack;
    TupleIterBox rows = ctx.input_rows(0);
    Tuple row;
    while (rows->next(row)) {
      // The key and the output values are computed while the row is at hand, since `row` is reused
      // for the next one.
      Item item{{}, eval_bytecode(key_code, row, stack)};
      for (const auto& code : out_code) item.values.push_back(eval_bytecode(code, row, stack));
      items.push_back(std::move(item));
      if (items.size() % 1024 == 0) ctx.check_cancel();
    }
    ctx.check_cancel();
    // Descending order swaps the operands instead of reversing the result, so tied rows keep their
    // input order in both directions.
    std::ranges::stable_sort(items, [&](const Item& a, const Item& b) {
      return descending ? b.key < a.key : a.key < b.key;
    });
    // Stops at the largest value instead of wrapping round: a huge `skip` plus `take` would
    // otherwise give a small end and cut the window short.
    std::uint64_t end = skip > std::numeric_limits<std::uint64_t>::max() - take
                            ? std::numeric_limits<std::uint64_t>::max()
                            : skip + take;
    DataValue prev = DataValue::bot();
    std::uint64_t group_rank = 0;
    std::uint64_t i = 1;
    for (Item& item : items) {
      // Runs before the window test so that skipped rows still move the rank on. Keys 5, 5, 7 give
      // group ranks 1, 1, 3.
      if (!(item.key == prev)) {
        group_rank = i;
        prev = item.key;
      }
      // The window is the positions above `skip` up to `end`; skip 1 and take 1 emit position 2
      // alone. With the default `take` of 0 it is empty.
      if (i > end) break;
      if (i > skip) {
        Tuple t;
        t.reserve(item.values.size() + 1);
        t.push_back(DataValue::from_int(static_cast<std::int64_t>(break_ties ? i : group_rank)));
        for (DataValue& v : item.values) t.push_back(std::move(v));
        out.put(std::move(t));
        if (i % 1024 == 0) ctx.check_cancel();
      }
      ++i;
    }
  }
};

}  // namespace

std::shared_ptr<const FixedRule> reorder_sort_rule() {
  static const auto rule = std::make_shared<ReorderSort>();
  return rule;
}

}  // namespace drelm
