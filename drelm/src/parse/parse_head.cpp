// Rule heads and fixed-rule applications.
#include <set>

#include "data/errors.hpp"
#include "expr/eval.hpp"
#include "parse/node_util.hpp"
#include "parse/parse_expr.hpp"
#include "parse/parse_query.hpp"

namespace drelm {

namespace {

using R = GrammarRule;

// Names the positional bindings of one application: "_" becomes "*_*N"; any other name may be
// bound once across all inputs.
class BindingNamer {
 public:
  Symbol positional(const ParseNode& var) {
    // Each "_" gets a fresh number, so two of them in one application become "*_*0" and "*_*1" and
    // never clash as duplicates.
    if (var.text() == "_") {
      return Symbol(ShortStr("*_*" + std::to_string(counter_++)), span_of(var));
    }
    return named(var);
  }
  Symbol named(const ParseNode& var) {
    // insert reports false in second when the name is already in the set, which makes the second
    // use the one whose span is reported.
    if (!bound_.insert(std::string(var.text())).second) {
      throw report_duplicate_binding_error(span_of(var));
    }
    return symbol_of(var);
  }

 private:
  std::set<std::string, std::less<>> bound_;
  std::int32_t counter_ = 0;
};

// Reads one input relation of a fixed rule. The single child of rel tells the kind of input; its
// own children are the name, then the bindings, then possibly a validity clause. The namer is
// passed in by the caller because names must stay distinct across all inputs.
FixedRuleArg build_fixed_rel(const ParseNode& rel, const ParamMap& params, ValidityTs now,
                             BindingNamer& namer) {
  ParseNode n = rel.child(0);
  std::vector<ParseNode> kids = children_of(n);
  std::optional<ValidityTs> valid_at;
  if (kids.back().rule() == R::validity_clause) {
    valid_at = eval_validity_clause(build_expr(kids.back().child(0), params), now);
    // The clause must leave the list here, or the loops below would treat it as one more binding.
    kids.pop_back();
  }
  switch (n.rule()) {
    case R::fixed_rule_rel:
    case R::fixed_relation_rel: {
      std::vector<Symbol> bindings;
      for (std::size_t i = 1; i < kids.size(); ++i) bindings.push_back(namer.positional(kids[i]));
      if (n.rule() == R::fixed_rule_rel) {
        return FixedRuleArg{
            FixedRuleArg::Rule{symbol_of(kids[0]), std::move(bindings), span_of(n)}};
      }
      return FixedRuleArg{FixedRuleArg::Stored{relation_symbol(kids[0]), std::move(bindings),
                                               valid_at, span_of(n)}};
    }
    case R::fixed_named_relation_rel: {
      std::map<std::string, Symbol, std::less<>> bindings;
      for (std::size_t i = 1; i < kids.size(); ++i) {
        ParseNode col = kids[i].child(0);
        // A column written without a variable binds to its own name: column a alone gives a to a,
        // while a column with a second child takes that child as its variable.
        ParseNode var = kids[i].child_count() > 1 ? kids[i].child(1) : col;
        // A repeated column keeps the variable given last, but each variable still passes through
        // the namer, so repeating one is an error.
        bindings.insert_or_assign(std::string(col.text()), namer.named(var));
      }
      return FixedRuleArg{FixedRuleArg::NamedStored{relation_symbol(kids[0]), std::move(bindings),
                                                    valid_at, span_of(n)}};
    }
    default:
      bad_tree_shape(n, "fixed-rule argument");
  }
}

}  // namespace

// Builds the head name, its variables and their aggregations. head and aggregations run in
// parallel: entry i of one belongs to entry i of the other, and a plain variable adds an empty
// aggregation to keep them in step.
RuleHead build_rule_head(ParseNode node, const ParamMap& params) {
  RuleHead out;
  const std::size_t count = node.child_count();
  // The test for 0 matters because count is unsigned and count - 1 would wrap to a huge size.
  out.head.reserve(count > 0 ? count - 1 : 0);
  out.aggregations.reserve(count > 0 ? count - 1 : 0);
  bool first = true;
  for (ParseNode c : node.children()) {
    if (first) {
      out.name = symbol_of(c);
      first = false;
      continue;
    }
    ParseNode arg = c.child(0);
    if (arg.rule() == R::var) {
      out.head.push_back(symbol_of(arg));
      out.aggregations.emplace_back();
      continue;
    }
    ParseNode name = arg.child(0);
    std::vector<DataValue> extra;
    std::size_t i = 0;
    for (ParseNode e : arg.children()) {
      // Children 0 and 1 are the aggregation's name and its variable; extra constant arguments
      // start at child 2. They are evaluated before the name is looked up, so a bad argument is
      // reported ahead of an unknown aggregation.
      if (i++ < 2) continue;
      extra.push_back(eval_to_const(build_expr(e, params)));
    }
    const Aggregation* aggr = get_aggr(name.text());
    if (aggr == nullptr) throw report_aggr_not_found(std::string(name.text()), span_of(name));
    out.head.push_back(symbol_of(arg.child(1)));
    out.aggregations.emplace_back(HeadAggregation{*aggr, std::move(extra)});
  }
  return out;
}

// Builds the application from three children: head, rule name and arguments. The arguments are
// read before the name is looked up, because the implementation needs the finished options to
// prepare them and to work out its arity.
std::pair<Symbol, FixedRuleApplication> build_fixed_rule_application(
    ParseNode node, const ParamMap& params, const FixedRuleRegistry& fixed_rules, ValidityTs now) {
  RuleHead head = build_rule_head(node.child(0), params);
  for (std::size_t i = 0; i < head.head.size(); ++i) {
    if (head.aggregations[i]) throw report_aggr_infixed_error(head.head[i].span());
  }
  ParseNode name = node.child(1);
  ParseNode args = node.child(2);
  FixedRuleApplication app;
  app.fixed_name = symbol_of(name);
  app.span = span_of(args);
  auto options = std::make_shared<FixedRuleOptions>();
  // One namer serves all arguments, so a variable used in two input relations is refused.
  BindingNamer namer;
  for (ParseNode a : args.children()) {
    if (a.rule() == R::fixed_opt_pair) {
      // An option given twice keeps its last value.
      options->insert_or_assign(std::string(a.child(0).text()), build_expr(a.child(1), params));
    } else {
      app.rule_args.push_back(build_fixed_rel(a, params, now, namer));
    }
  }
  auto found = fixed_rules.find(name.text());
  if (found == fixed_rules.end()) {
    throw report_fixed_rule_not_found_error(std::string(name.text()), span_of(name));
  }
  const FixedRule& impl = *found->second;
  impl.prepare_options(*options, app.span);
  std::size_t arity = impl.output_arity(*options, head.head, span_of(name));
  // An empty head is accepted with whatever arity the rule yields. Otherwise the sizes must match:
  // three head variables for an arity of 2 is an error.
  if (!head.head.empty() && head.head.size() != arity) {
    throw report_fixed_rule_head_arity_mismatch(arity, head.head.size(), app.span);
  }
  app.options = std::move(options);
  app.head = std::move(head.head);
  app.arity = arity;
  app.implementation = found->second;
  return {std::move(head.name), std::move(app)};
}

}  // namespace drelm
