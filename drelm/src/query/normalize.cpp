// Normalisation: negation pushed inward, bodies expanded into disjunctive normal form with every
// application argument a distinct plain variable, heads made distinct, atoms reordered.
#include <algorithm>
#include <set>

#include "data/errors.hpp"
#include "query/compiler.hpp"

namespace drelm {

namespace {

using Conj = std::vector<BodyAtom>;
using Dnf = std::vector<Conj>;

ErrorReport too_many_conjunctions(SourceSpan span) {
  return make_kind_report(
      {.name = "TooManyConjunctions",
       .code = "eval::too_many_conjunctions",
       .message = "Rule body expands into more than " + std::to_string(kMaxConjunctions) +
                  " conjunctions",
       .help = std::string("Rewrite the disjunctions of the rule as separate rules"),
       .spans = {span},
       .debug = debug_tuple("TooManyConjunctions", {debug_field(span)})});
}

ParsedAtom nnf(ParsedAtom atom);

ParsedAtom negate_atom(ParsedAtom inner, SourceSpan span) {
  return ParsedAtom{ParsedAtom::Negation{AtomBox(std::move(inner)), span}};
}

// The span of an atom: its own, or its expression's for a predicate.
template <class Atom>
SourceSpan span_of(const Atom& a) {
  return std::visit(
      [](const auto& n) -> SourceSpan {
        if constexpr (requires { n.span; }) {
          return n.span;
        } else {
          return n.expr.span();
        }
      },
      a.node);
}

ParsedAtom nnf_negation(ParsedAtom::Negation neg) {
  ParsedAtom& inner = neg.inner.get();
  if (auto* p = std::get_if<ParsedAtom::Predicate>(&inner.node))
    return ParsedAtom{ParsedAtom::Predicate{negate_expr(std::move(p->expr), neg.span)}};
  if (auto* n = std::get_if<ParsedAtom::Negation>(&inner.node))
    return nnf(std::move(n->inner.get()));
  if (auto* c = std::get_if<ParsedAtom::Conjunction>(&inner.node)) {
    ParsedAtom::Disjunction out{{}, c->span};
    for (ParsedAtom& m : c->inner) {
      SourceSpan s = span_of(m);
      out.inner.push_back(nnf(negate_atom(std::move(m), s)));
    }
    return ParsedAtom{std::move(out)};
  }
  if (auto* d = std::get_if<ParsedAtom::Disjunction>(&inner.node)) {
    ParsedAtom::Conjunction out{{}, d->span};
    for (ParsedAtom& m : d->inner) {
      SourceSpan s = span_of(m);
      out.inner.push_back(nnf(negate_atom(std::move(m), s)));
    }
    return ParsedAtom{std::move(out)};
  }
  if (auto* u = std::get_if<ParsedAtom::Unification>(&inner.node))
    throw report_unsafe_negation(u->span);
  if (auto* s = std::get_if<ParsedAtom::SearchApply>(&inner.node))
    throw report_unsafe_negation(s->span);
  return ParsedAtom{std::move(neg)};
}

ParsedAtom nnf(ParsedAtom atom) {
  if (auto* c = std::get_if<ParsedAtom::Conjunction>(&atom.node)) {
    for (ParsedAtom& m : c->inner) m = nnf(std::move(m));
    return atom;
  }
  if (auto* d = std::get_if<ParsedAtom::Disjunction>(&atom.node)) {
    for (ParsedAtom& m : d->inner) m = nnf(std::move(m));
    return atom;
  }
  if (auto* n = std::get_if<ParsedAtom::Negation>(&atom.node)) return nnf_negation(std::move(*n));
  return atom;
}

class Normalizer {
 public:
  explicit Normalizer(CatalogView& tx) : tx_(tx) {}

  void reset() { counter_ = 0; }

  Dnf to_dnf(ParsedAtom& atom) {
    return std::visit([&](auto& n) { return convert(n, false); }, atom.node);
  }

 private:
  Symbol fresh(std::string_view prefix, SourceSpan span) {
    ++counter_;
    return Symbol(ShortStr(std::string(prefix) + std::to_string(counter_)), span);
  }

  // Arguments to distinct plain variables, with the unifications that bind the new ones.
  std::vector<Symbol> plain_args(std::vector<Expr>& args, Conj& atoms) {
    std::set<Symbol> seen;
    std::vector<Symbol> out;
    out.reserve(args.size());
    for (Expr& e : args) {
      if (e.is_binding()) {
        const Symbol& var = e.as_binding().var;
        if (var.view() == "_") {
          out.push_back(fresh("~", var.span()));
        } else if (seen.insert(var).second) {
          out.push_back(var);
        } else {
          Symbol v = fresh("*", var.span());
          atoms.push_back(BodyAtom{UnifyAtom{v, Expr::binding(var), false, var.span()}});
          out.push_back(std::move(v));
        }
        continue;
      }
      SourceSpan span = e.span();
      Symbol v = fresh("*", span);
      atoms.push_back(BodyAtom{UnifyAtom{v, std::move(e), false, span}});
      out.push_back(std::move(v));
    }
    return out;
  }

  Dnf convert(ParsedAtom::RuleApply& r, bool negated) {
    Conj atoms;
    auto args = plain_args(r.args, atoms);
    atoms.push_back(BodyAtom{RuleAtom{RuleSymbol::plain(r.name), std::move(args), r.span, negated}});
    return {std::move(atoms)};
  }

  Dnf convert(ParsedAtom::RelationApply& r, bool negated) {
    Conj atoms;
    auto args = plain_args(r.args, atoms);
    atoms.push_back(BodyAtom{RelationAtom{r.name, std::move(args), r.valid_at, r.span, negated}});
    return {std::move(atoms)};
  }

  Dnf convert(ParsedAtom::NamedRelationApply& r, bool negated) {
    RelationHandle handle = tx_.get_relation(r.name.view());
    std::set<std::string, std::less<>> columns;
    for (const auto& c : handle.metadata.keys) columns.insert(c.name);
    for (const auto& c : handle.metadata.non_keys) columns.insert(c.name);
    for (const auto& [field, _] : r.args)
      if (!columns.contains(field)) throw report_named_field_not_found(handle.name, field, r.span);
    ParsedAtom::RelationApply positional{r.name, {}, r.valid_at, r.span};
    auto add = [&](const ColumnDef& c) {
      auto it = r.args.find(c.name);
      if (it != r.args.end()) {
        positional.args.push_back(std::move(it->second));
      } else {
        positional.args.push_back(Expr::binding(fresh("~", r.span)));
      }
    };
    for (const auto& c : handle.metadata.keys) add(c);
    for (const auto& c : handle.metadata.non_keys) add(c);
    return convert(positional, negated);
  }

  Dnf convert(ParsedAtom::Predicate& p, bool) {
    partial_eval(p.expr);
    return {Conj{BodyAtom{PredicateAtom{std::move(p.expr)}}}};
  }

  Dnf convert(ParsedAtom::Negation& n, bool) {
    ParsedAtom& inner = n.inner.get();
    if (auto* r = std::get_if<ParsedAtom::RuleApply>(&inner.node)) return convert(*r, true);
    if (auto* r = std::get_if<ParsedAtom::RelationApply>(&inner.node)) return convert(*r, true);
    if (auto* r = std::get_if<ParsedAtom::NamedRelationApply>(&inner.node))
      return convert(*r, true);
    throw report_unsafe_negation(n.span);
  }

  Dnf convert(ParsedAtom::Unification& u, bool) {
    return {Conj{BodyAtom{UnifyAtom{u.binding, std::move(u.expr), u.is_multi, u.span}}}};
  }

  Dnf convert(ParsedAtom::SearchApply& s, bool) {
    throw make_kind_report({.name = "SearchNotAvailable",
                            .code = "eval::search_not_available",
                            .message = "Index search on relation '" +
                                       std::string(s.relation.view()) + "' is not available",
                            .spans = {s.span},
                            .debug = debug_tuple("SearchNotAvailable", {debug_field(s.span)})});
  }

  Dnf convert(ParsedAtom::Disjunction& d, bool) {
    Dnf out;
    for (ParsedAtom& m : d.inner) {
      Dnf part = to_dnf(m);
      if (out.size() + part.size() > kMaxConjunctions) throw too_many_conjunctions(d.span);
      for (Conj& c : part) out.push_back(std::move(c));
    }
    return out;
  }

  Dnf convert(ParsedAtom::Conjunction& c, bool) {
    Dnf acc = to_dnf(c.inner.front());
    for (std::size_t i = 1; i < c.inner.size(); ++i) {
      Dnf part = to_dnf(c.inner[i]);
      if (part.size() == 1) {
        for (Conj& a : acc)
          for (const BodyAtom& b : part.front()) a.push_back(b);
        continue;
      }
      if (acc.size() * part.size() > kMaxConjunctions) throw too_many_conjunctions(c.span);
      Dnf next;
      next.reserve(acc.size() * part.size());
      for (const Conj& a : acc) {
        for (const Conj& b : part) {
          Conj joined = a;
          joined.insert(joined.end(), b.begin(), b.end());
          next.push_back(std::move(joined));
        }
      }
      acc = std::move(next);
    }
    return acc;
  }

  CatalogView& tx_;
  std::uint32_t counter_ = 0;
};

}  // namespace

NormalRuleProgram normalize_program(RuleProgram prog, CatalogView& tx) {
  NormalRuleProgram out;
  out.options = std::move(prog.options);
  out.disable_magic_rewrite = prog.disable_magic_rewrite;
  Normalizer norm(tx);
  for (auto& [name, set] : prog.rules) {
    if (set.is_fixed()) {
      out.rules.emplace(name, NormalRuleSet{FixedGroup{std::get<1>(std::move(set.node)), {}}});
      continue;
    }
    std::vector<NormalRule> rules;
    for (InlineRule& rule : std::get<0>(set.node)) {
      norm.reset();
      ParsedAtom body = nnf(ParsedAtom{ParsedAtom::Conjunction{std::move(rule.body), rule.span}});
      Dnf dnf = norm.to_dnf(body);
      // A repeated head variable becomes an alias bound to the first occurrence.
      std::map<Symbol, std::vector<Symbol>> aliases;
      std::vector<Symbol> head;
      std::int32_t alias_counter = -1;
      for (const Symbol& h : rule.head) {
        auto it = aliases.find(h);
        if (it == aliases.end()) {
          aliases.emplace(h, std::vector<Symbol>{});
          head.push_back(h);
        } else {
          ++alias_counter;
          Symbol alias(ShortStr("***" + std::to_string(alias_counter)), h.span());
          it->second.push_back(alias);
          head.push_back(std::move(alias));
        }
      }
      for (Conj& conj : dnf) {
        for (const auto& [var, list] : aliases)
          for (const Symbol& alias : list)
            conj.push_back(BodyAtom{UnifyAtom{alias, Expr::binding(var), false, alias.span()}});
        rules.push_back(reorder_rule_body(NormalRule{head, rule.aggregations, std::move(conj)}));
      }
    }
    out.rules.emplace(name, NormalRuleSet{std::move(rules)});
  }
  return out;
}

// ---- reordering

namespace {

struct Binder {
  SymbolSet bound;

  static SymbolSet vars(const Expr& e) {
    SymbolSet out;
    collect_expr_bindings(e, out);
    return out;
  }
  bool has_all(const SymbolSet& vs) const {
    return std::ranges::all_of(vs, [&](const Symbol& v) { return bound.contains(v); });
  }
  bool has_all(const std::vector<Symbol>& vs) const {
    return std::ranges::all_of(vs, [&](const Symbol& v) { return bound.contains(v); });
  }
  bool has_any(const std::vector<Symbol>& vs) const {
    return std::ranges::any_of(vs, [&](const Symbol& v) { return bound.contains(v); });
  }
  void bind_args(const std::vector<Symbol>& vs) { bound.insert(vs.begin(), vs.end()); }
};

const std::vector<Symbol>* negated_args(const BodyAtom& a) {
  if (const auto* r = std::get_if<RuleAtom>(&a.node)) return r->negated ? &r->args : nullptr;
  if (const auto* r = std::get_if<RelationAtom>(&a.node)) return r->negated ? &r->args : nullptr;
  return nullptr;
}

const std::vector<Symbol>* positive_args(const BodyAtom& a) {
  if (const auto* r = std::get_if<RuleAtom>(&a.node)) return r->negated ? nullptr : &r->args;
  if (const auto* r = std::get_if<RelationAtom>(&a.node)) return r->negated ? nullptr : &r->args;
  return nullptr;
}

}  // namespace

NormalRule reorder_rule_body(NormalRule rule) {
  std::vector<BodyAtom> anchors;
  std::vector<BodyAtom> deferred;
  Binder b;
  for (BodyAtom& atom : rule.body) {
    if (const auto* args = positive_args(atom)) {
      b.bind_args(*args);
      anchors.push_back(std::move(atom));
    } else if (auto* u = std::get_if<UnifyAtom>(&atom.node)) {
      if (u->expr.is_const() || b.has_all(Binder::vars(u->expr))) {
        b.bound.insert(u->binding);
        anchors.push_back(std::move(atom));
      } else {
        deferred.push_back(std::move(atom));
      }
    } else {
      deferred.push_back(std::move(atom));
    }
  }
  b.bound.clear();
  std::vector<BodyAtom> result;
  result.reserve(anchors.size() + deferred.size());
  std::vector<BodyAtom> sweep;
  for (BodyAtom& anchor : anchors) {
    sweep.swap(deferred);
    deferred.clear();
    if (const auto* args = positive_args(anchor)) {
      b.bind_args(*args);
    } else {
      b.bound.insert(std::get<UnifyAtom>(anchor.node).binding);
    }
    result.push_back(std::move(anchor));
    for (BodyAtom& atom : sweep) {
      bool placed = false;
      if (const auto* args = negated_args(atom)) {
        placed = b.has_all(*args);
      } else if (const auto* p = std::get_if<PredicateAtom>(&atom.node)) {
        placed = b.has_all(Binder::vars(p->expr));
      } else if (const auto* u = std::get_if<UnifyAtom>(&atom.node)) {
        placed = b.has_all(Binder::vars(u->expr));
        if (placed) b.bound.insert(u->binding);
      }
      if (placed) {
        result.push_back(std::move(atom));
      } else {
        deferred.push_back(std::move(atom));
      }
    }
  }
  for (BodyAtom& atom : deferred) {
    if (const auto* args = negated_args(atom)) {
      if (!b.has_any(*args)) throw report_unsafe_negation(span_of(atom));
      result.push_back(std::move(atom));
    } else {
      throw report_unbound_variable(span_of(atom));
    }
  }
  rule.body = std::move(result);
  return rule;
}

}  // namespace drelm
