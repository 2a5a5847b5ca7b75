// Normalisation: negation pushed inward, bodies expanded into disjunctive normal form with every
// application argument a distinct plain variable, heads made distinct, atoms reordered.
#include <algorithm>
#include <cstdint>
#include <set>

#include "data/errors.hpp"
#include "expr/param_trace.hpp"
#include "query/compiler.hpp"

namespace drelm {

namespace {

using Conj = std::vector<BodyAtom>;
using Dnf = std::vector<Conj>;

// Turns each inline rule into one or more flat conjunctions whose atoms are ordered for
// evaluation. normalize_program sends a rule body through nnf, which pushes negation down to
// single atoms, then through to_dnf, which expands it into conjunctions with plain variables as
// arguments, and gives each conjunction to reorder_rule_body. The order is fixed, as the
// conversion throws on a negation that still wraps a conjunction or disjunction. Expressions are
// moved out of the parsed tree on the way, so a body can be converted only once. Fixed rules skip
// all of this.
ErrorReport too_many_conjunctions(SourceSpan span) {
  return make_kind_report(
      {.name = "TooManyConjunctions",
       .code = "eval::too_many_conjunctions",
       .message =
           "Rule body expands into more than " + std::to_string(kMaxConjunctions) + " conjunctions",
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
  // The order of the branches matters for a unification, which has both a span and an expression:
  // its own span wins.
  return std::visit(
      [](const auto& n) -> SourceSpan {
        if constexpr (requires { n.span; }) {
          return n.span;
        } else if constexpr (requires { n.spec; }) {
          return n.spec.span;
        } else {
          return n.expr.span();
        }
      },
      a.node);
}

// Removes or lowers one negation according to what it wraps. Predicates absorb it into their
// expression, a double negation cancels out, and De Morgan's laws swap conjunction and
// disjunction: not (a, not b) becomes (not a) or b. Unifications and searches are refused. Rule
// and relation applications reach the last line and keep their negation.
ParsedAtom nnf_negation(ParsedAtom::Negation neg) {
  ParsedAtom& inner = neg.inner.get();
  if (auto* p = std::get_if<ParsedAtom::Predicate>(&inner.node))
    return ParsedAtom{ParsedAtom::Predicate{negate_expr(std::move(p->expr), neg.span)}};
  if (auto* n = std::get_if<ParsedAtom::Negation>(&inner.node))
    return nnf(std::move(n->inner.get()));
  if (auto* c = std::get_if<ParsedAtom::Conjunction>(&inner.node)) {
    ParsedAtom::Disjunction out{{}, c->span};
    for (ParsedAtom& m : c->inner) {
      // Taken first, because the next line moves the member away.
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

  // Called before each rule, so generated names depend on that rule alone. Two rules may both use
  // *1, while all conjunctions of one rule draw on the same count and cannot clash.
  void reset() { counter_ = 0; }

  // The node's type picks the overload of convert. Negated is false here; only the overload for
  // negations passes true, and it does so straight to an application.
  Dnf to_dnf(ParsedAtom& atom) {
    return std::visit([&](auto& n) { return convert(n, false); }, atom.node);
  }

 private:
  // The prefix ~ marks a column whose value is ignored, and * a variable tied to an expression by
  // an added unification. Both share one counter, so names run like ~1, *2, *3.
  Symbol fresh(std::string_view prefix, SourceSpan span) {
    ++counter_;
    return Symbol(ShortStr(std::string(prefix) + std::to_string(counter_)), span);
  }

  // Arguments to distinct plain variables, with the unifications that bind the new ones.
  std::vector<Symbol> plain_args(std::vector<Expr>& args, Conj& atoms) {
    // For the arguments (x, _, x, y + 1) the result is x, ~1, *2, *3, with the unifications *2 = x
    // and *3 = y + 1 added to atoms.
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
    // Unifications come before the application they serve. A constant argument is thus bound by
    // the time the application is reached, whereas for p(x, x) the unification *1 = x cannot be
    // placed until p has bound x, and reorder_rule_body moves it behind.
    atoms.push_back(
        BodyAtom{RuleAtom{RuleSymbol::plain(r.name), std::move(args), r.span, negated}});
    return {std::move(atoms)};
  }

  Dnf convert(ParsedAtom::RelationApply& r, bool negated) {
    Conj atoms;
    auto args = plain_args(r.args, atoms);
    atoms.push_back(BodyAtom{RelationAtom{r.name, std::move(args), r.valid_at, r.span, negated}});
    return {std::move(atoms)};
  }

  Dnf convert(ParsedAtom::NamedRelationApply& r, bool negated) {
    // Rewrites named fields to positional arguments with the help of the catalog. With columns id,
    // name and age, the fields {name: n} become (~1, n, ~2), which then goes through the
    // positional overload.
    RelationHandle handle = tx_.get_relation(r.name.view());
    std::set<std::string, std::less<>> columns;
    for (const auto& c : handle.metadata.keys) columns.insert(c.name);
    for (const auto& c : handle.metadata.non_keys) columns.insert(c.name);
    // Without this check a misspelt field would be dropped silently, since the loops below look up
    // only columns that exist.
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
    // Only applications can carry a negation into the normal form. After nnf no other kind is left
    // under one, so the throw below guards against a body that did not pass through it.
    if (auto* r = std::get_if<ParsedAtom::RuleApply>(&inner.node)) return convert(*r, true);
    if (auto* r = std::get_if<ParsedAtom::RelationApply>(&inner.node)) return convert(*r, true);
    if (auto* r = std::get_if<ParsedAtom::NamedRelationApply>(&inner.node))
      return convert(*r, true);
    throw report_unsafe_negation(n.span);
  }

  Dnf convert(ParsedAtom::Unification& u, bool) {
    return {Conj{BodyAtom{UnifyAtom{u.binding, std::move(u.expr), u.is_multi, u.span}}}};
  }

  // A variable parameter: a plain variable as it is, else a fresh variable bound to it.
  Symbol variable_param(Expr e, Conj& atoms) {
    if (e.is_binding()) return e.as_binding().var;
    SourceSpan span = e.span();
    Symbol v = fresh("*", span);
    atoms.push_back(BodyAtom{UnifyAtom{v, std::move(e), false, span}});
    return v;
  }

  Dnf convert(ParsedAtom::SearchApply& s, bool) {
    RelationHandle base = tx_.get_relation(s.relation.view());
    // Access is checked on the base relation before the index name is looked up, so a caller
    // without read access gets the access error whether or not the index exists.
    base.ensure_access(AccessOp::ReadRows);
    SearchSpec spec;
    spec.span = s.span;
    std::string idx(s.index.view());
    // The three index maps are tried in a fixed order, and the first that has the name decides the
    // kind of search and which parameters are accepted below.
    if (auto it = base.hnsw_indices.find(idx); it != base.hnsw_indices.end()) {
      spec.kind = SearchKind::Hnsw;
      spec.index = *it->second.relation;
      spec.manifest = it->second.manifest;
    } else if (auto f = base.fts_indices.find(idx); f != base.fts_indices.end()) {
      spec.kind = SearchKind::Fts;
      spec.index = *f->second.relation;
      spec.manifest = f->second.manifest;
    } else if (auto l = base.lsh_indices.find(idx); l != base.lsh_indices.end()) {
      spec.kind = SearchKind::Lsh;
      spec.index = *l->second.relation;
      spec.inverse = *l->second.inverse;
      spec.manifest = l->second.manifest;
    } else {
      throw report_eval_index_not_found(base.name, idx, s.span);
    }
    Conj atoms;
    std::set<Symbol> seen;
    // Adds exactly one variable for a column, under the same rules as plain_args. Called for keys
    // and then values, it keeps spec.bindings in step with the base relation's columns. Each
    // binding used is erased, so whatever remains afterwards names no column.
    auto bind_column = [&](const ColumnDef& c) {
      auto it = s.bindings.find(c.name);
      if (it == s.bindings.end()) {
        spec.bindings.push_back(fresh("~", s.span));
        return;
      }
      Expr e = std::move(it->second);
      s.bindings.erase(it);
      if (e.is_binding()) {
        const Symbol& var = e.as_binding().var;
        if (var.view() == "_") {
          spec.bindings.push_back(fresh("~", var.span()));
        } else if (seen.insert(var).second) {
          spec.bindings.push_back(var);
        } else {
          Symbol v = fresh("*", var.span());
          atoms.push_back(BodyAtom{UnifyAtom{v, Expr::binding(var), false, var.span()}});
          spec.bindings.push_back(std::move(v));
        }
        return;
      }
      SourceSpan span = e.span();
      Symbol v = fresh("*", span);
      atoms.push_back(BodyAtom{UnifyAtom{v, std::move(e), false, span}});
      spec.bindings.push_back(std::move(v));
    };
    for (const auto& c : base.metadata.keys) bind_column(c);
    for (const auto& c : base.metadata.non_keys) bind_column(c);
    if (!s.bindings.empty())
      throw report_named_field_not_found(base.name, s.bindings.begin()->first, s.span);
    // Moved only now, since the loops and the error above still read its columns and name.
    spec.base = std::move(base);

    auto& params = s.parameters;
    // Removes the parameter it returns. Each kind of search takes the ones it knows, and anything
    // still in the map at the end is reported as unknown.
    auto take = [&](std::string_view name) -> std::optional<Expr> {
      auto it = params.find(name);
      if (it == params.end()) return std::nullopt;
      Expr e = std::move(it->second);
      params.erase(it);
      return e;
    };
    auto required = [&](std::string_view name) {
      std::optional<Expr> e = take(name);
      if (e) return std::move(*e);
      if (spec.kind == SearchKind::Lsh)
        throw report_lsh_required_missing(std::string(name), s.span);
      throw report_hnsw_required_missing(std::string(name), s.span);
    };
    // An option's value; a bare parameter is read without making the preparation depend on
    // its value, its mark noted so that a kept plan sets the option from each run's value.
    auto set_option = [&](Expr e, SearchOption option, auto&& fail) {
      DataValue v;
      // A constant with no parameter mark, or with a mark from kRefoldMark up, takes the other
      // path and is folded to a value for good.
      if (e.is_const() && e.as_const().param != 0 && e.as_const().param < kRefoldMark) {
        spec.option_params.push_back({option, e.as_const().param});
        v = std::move(e.as_const().val);
      } else {
        v = eval_to_const(std::move(e));
      }
      if (!set_search_option(spec, option, v)) throw fail(v);
    };
    auto report_at = [&](ErrorReport (*err)(SourceSpan)) {
      return [err, &s](const DataValue&) { return err(s.span); };
    };
    auto optional_var = [&](std::string_view name, std::optional<Symbol>& out) {
      if (auto e = take(name)) out = variable_param(std::move(*e), atoms);
    };
    switch (spec.kind) {
      case SearchKind::Hnsw: {
        // Parameters are taken in a fixed order, which settles the error when several are wrong:
        // with query and k both missing, query is the one reported. The order also fixes the
        // numbering of fresh variables.
        spec.query = variable_param(required("query"), atoms);
        set_option(required("k"), SearchOption::K, report_at(report_expected_pos_int_for_hnsw_k));
        set_option(required("ef"), SearchOption::Ef,
                   report_at(report_expected_pos_int_for_hnsw_ef));
        if (auto r = take("radius"))
          set_option(std::move(*r), SearchOption::Radius,
                     report_at(report_expected_float_for_hnsw_radius));
        // The filter stays an expression and is neither folded nor bound to a variable here.
        spec.filter = take("filter");
        optional_var("bind_field", spec.bind_field);
        optional_var("bind_field_idx", spec.bind_field_idx);
        optional_var("bind_distance", spec.bind_distance);
        optional_var("bind_vector", spec.bind_vector);
        if (!params.empty()) {
          std::string left = "{";
          for (const auto& [name, e] : params)
            left += (left.size() > 1 ? ", \"" : "\"") + name + "\": " + expr_text(e);
          throw adhoc_error("Unexpected parameters for HNSW: " + left + "}");
        }
        break;
      }
      case SearchKind::Fts: {
        spec.query = variable_param(required("query"), atoms);
        set_option(required("k"), SearchOption::K, report_at(report_expected_pos_int_for_fts_k));
        if (auto sk = take("score_kind")) {
          set_option(std::move(*sk), SearchOption::ScoreKind, [](const DataValue& v) {
            if (!v.is_str()) return adhoc_error("Score kind for FTS must be a string");
            return adhoc_error("Unknown score kind for FTS: " + std::string(v.get_str()));
          });
        }
        spec.filter = take("filter");
        optional_var("bind_score", spec.bind_score);
        if (!params.empty()) {
          std::vector<std::string> names;
          for (const auto& [name, _] : params) names.push_back(name);
          throw adhoc_error("Unknown parameters for FTS: " + string_list_text(names));
        }
        break;
      }
      case SearchKind::Lsh: {
        spec.query = variable_param(required("query"), atoms);
        // For this kind only the query is required; without k the option keeps what the spec
        // starts with.
        if (auto k = take("k"))
          set_option(std::move(*k), SearchOption::K, report_at(report_expected_pos_int_for_fts_k));
        spec.filter = take("filter");
        if (!params.empty()) {
          std::vector<std::string> names;
          for (const auto& [name, _] : params) names.push_back(name);
          throw report_extra_parameters_for_lsh_search(std::move(names), s.span);
        }
        break;
      }
    }
    // Added after the unifications, so a query given as a constant is already bound to its fresh
    // variable when reorder_rule_body meets the search.
    atoms.push_back(BodyAtom{SearchAtom{std::move(spec)}});
    return {std::move(atoms)};
  }

  Dnf convert(ParsedAtom::Disjunction& d, bool) {
    Dnf out;
    for (ParsedAtom& m : d.inner) {
      Dnf part = to_dnf(m);
      // Alternatives add up: members of 2 and 3 conjunctions give 5. The check comes before the
      // append, and a total equal to the limit still passes.
      if (out.size() + part.size() > kMaxConjunctions) throw too_many_conjunctions(d.span);
      for (Conj& c : part) out.push_back(std::move(c));
    }
    return out;
  }

  Dnf convert(ParsedAtom::Conjunction& c, bool) {
    // Needs at least one member, as front() on an empty vector is undefined.
    Dnf acc = to_dnf(c.inner.front());
    for (std::size_t i = 1; i < c.inner.size(); ++i) {
      Dnf part = to_dnf(c.inner[i]);
      // A single conjunction is appended to each one gathered so far. Their number does not grow,
      // so neither the limit check nor a rebuilt list is needed.
      if (part.size() == 1) {
        for (Conj& a : acc)
          for (const BodyAtom& b : part.front()) a.push_back(b);
        continue;
      }
      // Alternatives multiply: (a or b), (c or d) gives ac, ad, bc and bd. The product is checked
      // before anything is reserved or copied, so a body that expands too far fails early.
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
      // The body's atoms are wrapped in one conjunction so that nnf and to_dnf each have a single
      // root to work on.
      ParsedAtom body = nnf(ParsedAtom{ParsedAtom::Conjunction{std::move(rule.body), rule.span}});
      Dnf dnf = norm.to_dnf(body);
      // A repeated head variable becomes an alias bound to the first occurrence.
      std::map<Symbol, std::vector<Symbol>> aliases;
      std::vector<Symbol> head;
      std::int32_t alias_counter = -1;
      // Heads end up with distinct variables. For the head x, y, x the result is x, y, ***0, as
      // the counter starts at -1 and is raised before use, and ***0 is noted under x.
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
        // Every conjunction becomes a rule of its own under the same head, so each needs its own
        // copy of the alias unifications. They go last, behind the atoms that can bind the
        // original variable.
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

// The variables bound so far, with tests over them. For an empty list has_all is true and has_any
// is false, so an expression without variables counts as bound.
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

// Null means either a positive application or an atom of another kind, so a null here does not
// imply that positive_args returns something.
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

namespace {

// What a deferred atom waits for: the variables it needs bound (for a search only its query),
// and what placing it binds.
struct Waiting {
  SymbolSet needs;
  std::vector<Symbol> binds;
  // Counts distinct variables, because needs is a set: an expression that uses x twice waits for x
  // once.
  std::size_t missing = 0;
  bool placed = false;
};

Waiting waiting_for(const BodyAtom& atom) {
  Waiting w;
  if (const auto* args = negated_args(atom)) {
    // Every argument counts, including ignored ones. The fresh variable behind the blank in not
    // q(x, _) is bound by no other atom, so such a negation never becomes ready in a sweep and is
    // placed by the last loop of reorder_rule_body.
    w.needs.insert(args->begin(), args->end());
  } else if (const auto* p = std::get_if<PredicateAtom>(&atom.node)) {
    w.needs = Binder::vars(p->expr);
  } else if (const auto* u = std::get_if<UnifyAtom>(&atom.node)) {
    w.needs = Binder::vars(u->expr);
    w.binds.push_back(u->binding);
  } else if (const auto* s = std::get_if<SearchAtom>(&atom.node)) {
    w.needs.insert(s->spec.query);
    w.binds = s->spec.outputs();
  }
  return w;
}

}  // namespace

// Anchors (positive applications, and unifications and searches whose inputs are bound where
// they stand) keep their order. After each anchor the deferred atoms are swept in their order,
// and each one whose variables are bound by then is placed (binding what it binds). Instead of
// testing every deferred atom after every anchor, each one counts the variables it still waits
// for, and the sweep visits only those whose count reached zero, in their order: the result is
// that of the sweeps, at a cost near the size of the body.
NormalRule reorder_rule_body(NormalRule rule) {
  std::vector<BodyAtom> anchors;
  std::vector<BodyAtom> deferred;
  Binder b;
  // The first pass only sorts atoms into the two lists. In y = x + 1, p(x) the unification meets
  // an unbound x and is deferred, and p becomes an anchor. What a deferred atom would bind is not
  // noted, so a later unification or search that relies on it is deferred as well.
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
    } else if (auto* s = std::get_if<SearchAtom>(&atom.node)) {
      if (b.bound.contains(s->spec.query)) {
        b.bind_args(s->spec.outputs());
        anchors.push_back(std::move(atom));
      } else {
        deferred.push_back(std::move(atom));
      }
    } else {
      deferred.push_back(std::move(atom));
    }
  }
  // The second pass binds again in the order of placement. Left filled, the set would make bind
  // return at once and no deferred atom would ever be counted down.
  b.bound.clear();

  std::vector<Waiting> waits;
  waits.reserve(deferred.size());
  // Maps a variable to the positions in deferred that need it, so binding one touches only those
  // atoms.
  std::map<Symbol, std::vector<std::size_t>> waiters;
  std::set<std::size_t> ready;  // positions in `deferred` whose variables are all bound
  for (std::size_t i = 0; i < deferred.size(); ++i) {
    Waiting w = waiting_for(deferred[i]);
    w.missing = w.needs.size();
    for (const Symbol& v : w.needs) waiters[v].push_back(i);
    // An atom without variables, such as a constant predicate, is ready at once and is placed in
    // the sweep after the first anchor.
    if (w.missing == 0) ready.insert(i);
    waits.push_back(std::move(w));
  }
  auto bind = [&](const Symbol& v) {
    // A variable counts only the first time it is bound. Counting it again would take missing
    // below zero, and as an unsigned number it would wrap around.
    if (!b.bound.insert(v).second) return;
    auto it = waiters.find(v);
    if (it == waiters.end()) return;
    for (std::size_t i : it->second)
      if (--waits[i].missing == 0 && !waits[i].placed) ready.insert(i);
  };

  std::vector<BodyAtom> result;
  result.reserve(anchors.size() + deferred.size());
  for (BodyAtom& anchor : anchors) {
    if (const auto* args = positive_args(anchor)) {
      for (const Symbol& v : *args) bind(v);
    } else if (const auto* s = std::get_if<SearchAtom>(&anchor.node)) {
      for (const Symbol& v : s->spec.outputs()) bind(v);
    } else {
      bind(std::get<UnifyAtom>(anchor.node).binding);
    }
    // Moved only after its variables were read above, since the lookups point into the atom
    // itself.
    result.push_back(std::move(anchor));
    // One sweep: the ready atoms from the front; one made ready behind the cursor waits for the
    // next sweep, as the sweep has passed it already.
    std::size_t cursor = 0;
    for (auto next = ready.lower_bound(cursor); next != ready.end();
         next = ready.lower_bound(cursor)) {
      // Copied out before the erase makes the iterator invalid. Say atom 0 needs y and atom 1
      // binds y from x: once x is bound, atom 1 is placed and the cursor becomes 2, so atom 0, now
      // ready, is left for the sweep after the next anchor.
      const std::size_t i = *next;
      ready.erase(next);
      cursor = i + 1;
      waits[i].placed = true;
      result.push_back(std::move(deferred[i]));
      for (const Symbol& v : waits[i].binds) bind(v);
    }
  }
  // Handles what no sweep could place. A negated application is accepted at the end of the body if
  // at least one argument is bound: not q(x, _) passes once x is bound, while not q(_, _) is
  // refused as unsafe. Any other atom left here is reported for an unbound variable.
  for (std::size_t i = 0; i < deferred.size(); ++i) {
    if (waits[i].placed) continue;
    BodyAtom& atom = deferred[i];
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
