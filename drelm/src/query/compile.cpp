// Compilation of rule bodies into left-deep plans, stored-relation applications with index
// choice, the entry's output names and the compile driver.
#include <algorithm>

#include "data/errors.hpp"
#include "query/compiler.hpp"
#include "runtime/index_choice.hpp"

namespace drelm {

namespace {

// Builds the plan of one rule body from left to right: it starts as the unit, and an atom either
// joins a scan onto its right or wraps it in a filter, unification or search. Call atom() in body
// order, then finish() once, as it moves the plan out.
class BodyCompiler {
 public:
  BodyCompiler(CatalogView& tx, const std::map<RuleSymbol, std::size_t>& arities, SourceSpan span)
      : tx_(tx), arities_(arities), plan_(RaNode::unit(span)) {}

  void atom(const BodyAtom& a) {
    std::visit([&](const auto& n) { add(n); }, a.node);
  }

  // Fits the plan to the head: prune to the head's symbols, check that none is missing, then put
  // them in head order. "?[y, x] := *edge[x, y]" scans [x, y] and so ends as Reorder([y, x], ...).
  RaNode finish(const NormalRule& rule) {
    SymbolSet head(rule.head.begin(), rule.head.end());
    prune_bindings(plan_, head);
    auto out = output_bindings(plan_);
    auto same_set = [&](const std::vector<Symbol>& b) {
      return SymbolSet(b.begin(), b.end()) == head && b.size() == head.size();
    };
    // Pruning may leave the root with columns the head lacks, so the plan is wrapped in a join
    // with the unit and pruned again before a missing symbol is looked for.
    if (!same_set(out)) {
      SourceSpan span = plan_.span();
      plan_ = join(std::move(plan_), RaNode::unit(span), {}, {}, span, false);
      prune_bindings(plan_, head);
      out = output_bindings(plan_);
    }
    if (!same_set(out)) {
      SymbolSet have(out.begin(), out.end());
      for (const Symbol& h : head)
        if (!have.contains(h)) {
          auto it = std::ranges::find(rule.head, h);
          throw report_unbound_symbol_in_rule_head(std::string(h.view()), it->span());
        }
    }
    if (out != rule.head) {
      plan_ = RaNode{RaReorder{rule.head, ra_box(std::move(plan_))}};
    }
    return std::move(plan_);
  }

 private:
  static RaNode join(RaNode left, RaNode right, std::vector<Symbol> lk, std::vector<Symbol> rk,
                     SourceSpan span, bool negated) {
    return RaNode{RaJoin{ra_box(std::move(left)),
                         ra_box(std::move(right)),
                         std::move(lk),
                         std::move(rk),
                         {},
                         span,
                         negated}};
  }

  // Names the right-hand copy of a bound variable: "**0", "**1" and so on within one body. Two
  // stars keep them apart from the normaliser's "*1", "~1" and "***0".
  Symbol key_name(SourceSpan span) { return Symbol(ShortStr("**" + std::to_string(counter_++)), span); }

  // In "a[x], b[x, y]" x is already bound at b, so b is scanned as [**0, y] and joined on x = **0,
  // while y is a new binding. Arguments must be distinct, as normalisation leaves them: a repeat
  // would enter lk as if the left side bound it.
  void add(const RuleAtom& r) {
    auto it = arities_.find(r.name);
    if (it == arities_.end())
      throw report_rule_not_found(std::string(r.name.name.view()), r.name.name.span());
    if (it->second != r.args.size())
      throw report_arity_mismatch(std::string(r.name.name.view()), it->second, r.args.size(),
                                  r.span);
    std::vector<Symbol> right, lk, rk;
    for (const Symbol& x : r.args) {
      if (!seen_.contains(x)) {
        // A negated atom binds nothing for later atoms, so its new variables stay out of seen_.
        if (!r.negated) seen_.insert(x);
        right.push_back(x);
      } else {
        lk.push_back(x);
        Symbol k = key_name(x.span());
        right.push_back(k);
        rk.push_back(std::move(k));
      }
    }
    RaNode scan{RaTempStore{std::move(right), r.name, {}, {}, r.span}};
    plan_ = join(std::move(plan_), std::move(scan), std::move(lk), std::move(rk), r.span, r.negated);
  }

  // Plans a stored relation in one of three ways: scan the relation itself, scan an index that
  // holds the needed columns, or scan an index and then fetch the full rows by key.
  void add(const RelationAtom& r) {
    RelationHandle h = tx_.get_relation(r.name.view());
    h.ensure_access(AccessOp::ReadRows);
    std::size_t columns = h.metadata.keys.size() + h.metadata.non_keys.size();
    if (columns != r.args.size())
      throw report_arity_mismatch(h.name, columns, r.args.size(), r.span);
    std::vector<ColumnUse> uses;
    std::vector<Symbol> right;
    std::vector<Symbol> lk, rk;
    for (const Symbol& x : r.args) {
      if (seen_.contains(x)) {
        uses.push_back(ColumnUse::Bound);
        Symbol k = key_name(x.span());
        lk.push_back(x);
        rk.push_back(k);
        right.push_back(std::move(k));
        continue;
      }
      // Wildcards from the normaliser start with "~"; marked as discarded, they need not be
      // present in a chosen index.
      uses.push_back(x.view().starts_with("~") ? ColumnUse::Discarded : ColumnUse::Wanted);
      if (!r.negated) seen_.insert(x);
      right.push_back(x);
    }
    auto choice = choose_index_for_scan(h, uses, r.valid_at.has_value());
    // A negated atom has to test for the absence of a whole match in one join; an index join
    // followed by a base join cannot do that, so this case scans the relation itself.
    if (!choice || (r.negated && choice->needs_base_row)) {
      RaNode scan = stored_relation_node(std::move(right), std::move(h), r.span, r.valid_at);
      plan_ = join(std::move(plan_), std::move(scan), std::move(lk), std::move(rk), r.span,
                   r.negated);
      return;
    }
    // positions[i] is the base column held in index column i: {1, 0} means the index stores column
    // 1, then column 0.
    const auto& mapping = choice->positions;
    if (!choice->needs_base_row) {
      std::vector<Symbol> idx_bindings;
      for (std::uint64_t pos : mapping) idx_bindings.push_back(right[pos]);
      RaNode scan = stored_relation_node(std::move(idx_bindings), choice->index, r.span,
                                         r.valid_at);
      plan_ = join(std::move(plan_), std::move(scan), std::move(lk), std::move(rk), r.span,
                   r.negated);
      return;
    }
    // Index rows first, then the full rows by key.
    std::vector<Symbol> middle;
    // Index columns get fresh names, since the base scan binds the final ones. "b = 1, *ix{a, b,
    // c}" names them **1 (b) and **2 (a), joins b = **1, then joins **2 = a on the base relation,
    // which supplies c.
    std::vector<Symbol> lk1, rk1;
    for (std::uint64_t pos : mapping) {
      Symbol t = key_name(r.args[pos].span());
      if (uses[pos] == ColumnUse::Bound) {
        lk1.push_back(r.args[pos]);
        rk1.push_back(t);
      }
      middle.push_back(std::move(t));
    }
    RaNode idx_scan =
        stored_relation_node(middle, choice->index, r.span, r.valid_at);
    plan_ = join(std::move(plan_), std::move(idx_scan), std::move(lk1), std::move(rk1), r.span,
                 false);
    std::vector<Symbol> lk2, rk2;
    const std::size_t key_count = h.metadata.keys.size();
    for (std::size_t i = 0; i < mapping.size(); ++i) {
      // Keys come first in the column order, so a position below key_count is a key column; these
      // pairs tie an index row to its base row.
      if (mapping[i] < key_count) {
        lk2.push_back(middle[i]);
        rk2.push_back(right[mapping[i]]);
      }
    }
    // Bound columns the index lacks were not tested by the first join; without these pairs, rows
    // with other values there would pass.
    for (std::size_t p = 0; p < uses.size(); ++p) {
      if (uses[p] == ColumnUse::Bound && std::ranges::find(mapping, p) == mapping.end()) {
        lk2.push_back(r.args[p]);
        rk2.push_back(right[p]);
      }
    }
    RaNode base = stored_relation_node(std::move(right), std::move(h), r.span, r.valid_at);
    plan_ = join(std::move(plan_), std::move(base), std::move(lk2), std::move(rk2), r.span, false);
  }

  void add(const PredicateAtom& p) { plan_ = add_filter(std::move(plan_), p.expr); }

  // The first mention of a variable binds it; after that the atom is only a test. "*edge[x, y], x
  // = y" therefore ends as the filter eq(x, y), and the one_many form becomes a membership test.
  void add(const UnifyAtom& u) {
    if (!seen_.contains(u.binding)) {
      seen_.insert(u.binding);
      plan_ =
          RaNode{RaUnify{ra_box(std::move(plan_)), u.binding, u.expr, {}, {}, u.span, u.one_many}};
      return;
    }
    const Op& op = u.one_many ? OP_IS_IN : OP_EQ;
    plan_ = add_filter(std::move(plan_),
                       Expr::apply(op, {Expr::binding(u.binding), u.expr}, u.span));
  }

  void add(const SearchAtom& a) {
    std::vector<Symbol> own;
    std::vector<Expr> equalities;
    for (const Symbol& v : a.spec.outputs()) {
      // The insert fails for a variable bound earlier and also for one repeated among these
      // outputs. Both get a key name here and an equality filter above the search, where that name
      // exists.
      if (seen_.insert(v).second) {
        own.push_back(v);
        continue;
      }
      Symbol k = key_name(v.span());
      equalities.push_back(Expr::apply(OP_EQ, {Expr::binding(v), Expr::binding(k)}, v.span()));
      own.push_back(std::move(k));
    }
    plan_ = RaNode{RaSearch{ra_box(std::move(plan_)), a.spec, std::move(own), {}}};
    if (!equalities.empty())
      plan_ = add_filter(std::move(plan_), Expr::apply(OP_AND, std::move(equalities), a.spec.span));
  }

  CatalogView& tx_;
  const std::map<RuleSymbol, std::size_t>& arities_;
  RaNode plan_;
  SymbolSet seen_;
  std::int32_t counter_ = 0;
};

}  // namespace

// Takes the body order as given, so atoms must already stand after those that bind their inputs,
// as normalisation arranges.
RaNode compile_rule_body(CatalogView& tx, const NormalRule& rule, const RuleSymbol& rule_name,
                         const std::map<RuleSymbol, std::size_t>& arities) {
  BodyCompiler c(tx, arities, rule_name.name.span());
  for (const BodyAtom& a : rule.body) c.atom(a);
  return c.finish(rule);
}

// Negated applications count too, and a third occurrence leaves the count at Many.
std::map<RuleSymbol, ContainedCount> collect_contained_rules(const NormalRule& rule) {
  std::map<RuleSymbol, ContainedCount> out;
  for (const BodyAtom& a : rule.body) {
    if (const auto* r = std::get_if<RuleAtom>(&a.node)) {
      auto [it, inserted] = out.emplace(r->name, ContainedCount::One);
      if (!inserted) it->second = ContainedCount::Many;
    }
  }
  return out;
}

CompiledProgram compile_program(CatalogView& tx, AdornedProgram prog) {
  // Arities of all strata are gathered before a body is compiled, because it may apply rules of
  // another stratum. Rule sets must not be empty, as front() supplies the arity.
  std::map<RuleSymbol, std::size_t> arities;
  for (const auto& stratum : prog) {
    for (const auto& [sym, set] : stratum) {
      arities[sym] = set.is_fixed() ? std::get<1>(set.node).app.arity
                                    : std::get<0>(set.node).front().head.size();
    }
  }
  CompiledProgram out;
  // The strata arrive with the entry's first; walking them backwards gives evaluation order,
  // dependencies before their users.
  for (auto it = prog.rbegin(); it != prog.rend(); ++it) {
    CompiledStratum compiled;
    for (auto& [sym, set] : *it) {
      if (auto* fixed = std::get_if<FixedGroup>(&set.node)) {
        compiled.emplace(sym, CompiledRuleGroup{std::move(*fixed)});
        continue;
      }
      std::vector<CompiledRule> rules;
      for (const NormalRule& rule : std::get<0>(set.node)) {
        RaNode plan = compile_rule_body(tx, rule, sym, arities);
        try {
          fill_plan_binding_indices(plan);
        } catch (const ErrorReport& e) {
          throw e.wrap("error encountered when filling binding indices for " +
                       plan_debug_text(plan, true));
        }
        rules.push_back(
            CompiledRule{rule.aggregations, std::move(plan), collect_contained_rules(rule)});
      }
      compiled.emplace(sym, CompiledRuleGroup{std::move(rules)});
    }
    out.push_back(std::move(compiled));
  }
  return out;
}

// Falls back to "_0", "_1" and so on when the head gives no names, as with "?[] <- [[1, 2]]",
// which yields two. The first attempt's error is dropped; a missing entry is reported by the
// look-up below.
std::vector<Symbol> entry_out_head_or_default(const RuleProgram& prog) {
  try {
    return entry_output_head(prog.rules);
  } catch (const ErrorReport&) {
  }
  auto it = prog.rules.find(Symbol("?"));
  if (it == prog.rules.end()) throw report_no_entry_error();
  std::size_t n = 0;
  if (it->second.is_fixed()) {
    const auto& app = it->second.fixed();
    n = app.implementation ? app.implementation->output_arity(*app.options, app.head, app.span)
                           : app.arity;
  } else {
    n = it->second.rules().back().head.size();
  }
  std::vector<Symbol> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(ShortStr("_" + std::to_string(i)));
  return out;
}

CompiledQuery compile_query(RuleProgram prog, CatalogView& tx) {
  NormalRuleProgram normal = normalize_program(std::move(prog), tx);
  // Copied now because normal is moved into stratify_rules on the next line.
  QueryOutputOptions options = normal.options;
  auto [strata, lifetimes] = stratify_rules(std::move(normal));
  AdornedProgram adorned = magic_rewrite_program(std::move(strata), tx);
  return CompiledQuery{compile_program(tx, std::move(adorned)), std::move(lifetimes),
                       std::move(options)};
}

// ---- forms

std::size_t CompiledRuleGroup::arity() const {
  // aggregations has a slot for each head column, empty where nothing is aggregated, so its size
  // is the arity.
  return is_fixed() ? fixed().app.arity : rules().front().aggregations.size();
}

// One aggregation that is not a meet makes the whole head Normal: [x, min(y), count(z)] is Normal,
// while [x, min(y)] is Meet.
AggrKind aggr_kind(const std::vector<std::optional<HeadAggregation>>& aggregations) {
  bool any = false;
  for (const auto& a : aggregations) {
    if (!a) continue;
    any = true;
    if (!a->aggr.is_meet) return AggrKind::Normal;
  }
  return any ? AggrKind::Meet : AggrKind::None;
}

namespace {

std::string args_text(const std::vector<Symbol>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += args[i].view();
  }
  return out + "]";
}

}  // namespace

std::string body_atom_text(const BodyAtom& atom) {
  return std::visit(
      [](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, RuleAtom>) {
          return (n.negated ? "not " : "") + rule_symbol_text(n.name) + args_text(n.args);
        } else if constexpr (std::is_same_v<T, RelationAtom>) {
          return (n.negated ? "not *" : "*") + std::string(n.name.view()) + args_text(n.args);
        } else if constexpr (std::is_same_v<T, PredicateAtom>) {
          return expr_text(n.expr);
        } else if constexpr (std::is_same_v<T, SearchAtom>) {
          return "~" + n.spec.base.name + ":" + n.spec.index.name + args_text(n.spec.bindings) +
                 "(" + std::string(n.spec.query.view()) + ")";
        } else {
          return std::string(n.binding.view()) + (n.one_many ? " in " : " = ") + expr_text(n.expr);
        }
      },
      atom.node);
}

std::string normal_rule_text(const NormalRule& rule) {
  std::string out = "[";
  for (std::size_t i = 0; i < rule.head.size(); ++i) {
    if (i) out += ", ";
    // Columns beyond the end of aggregations print as plain ones.
    const auto& aggr = i < rule.aggregations.size() ? rule.aggregations[i] : std::nullopt;
    out += aggr ? aggr->aggr.surface_name() + "(" + std::string(rule.head[i].view()) + ")"
                : std::string(rule.head[i].view());
  }
  out += "] := ";
  for (std::size_t i = 0; i < rule.body.size(); ++i) {
    if (i) out += ", ";
    out += body_atom_text(rule.body[i]);
  }
  return out;
}

}  // namespace drelm
