// Rule bodies: atoms, negations, conjunctions, disjunctions, unifications, searches.
#include <cmath>
#include <iterator>
#include <limits>

#include "data/errors.hpp"
#include "data/relation.hpp"
#include "expr/eval.hpp"
#include "expr/param_trace.hpp"
#include "parse/node_util.hpp"
#include "parse/parse_expr.hpp"
#include "parse/parse_query.hpp"

namespace drelm {

namespace {

using R = GrammarRule;
using Atom = ParsedAtom;

std::vector<Expr> build_args(const ParseNode& apply_args, const ParamMap& params) {
  std::vector<Expr> out;
  out.reserve(apply_args.child_count());
  for (ParseNode c : apply_args.children()) out.push_back(build_expr(c, params));
  return out;
}

using NamedArgs = std::map<std::string, Expr, std::less<>>;

// Adds one "name: expr" (or bare "name", bound to a variable of that name) to `out`; a later
// name replaces an earlier one. Names usually come in order, so the end is tried first.
void add_named_apply_pair(NamedArgs& out, const ParseNode& n, const ParamMap& params) {
  const parse::NodeRange kids = n.children();
  auto it = kids.begin();
  const ParseNode key = *it;
  ++it;
  Expr value = it != kids.end() ? build_expr(*it, params)
                                : make_expr<ExprBinding>(symbol_of(key), std::nullopt);
  const std::string_view name = key.text();
  if (out.empty() || out.rbegin()->first < name) {
    out.emplace_hint(out.end(), name, std::move(value));
  } else {
    out.insert_or_assign(std::string(name), std::move(value));
  }
}

NamedArgs build_named_args(const ParseNode& n, const ParamMap& params) {
  NamedArgs out;
  for (ParseNode c : n.children()) add_named_apply_pair(out, c, params);
  return out;
}

std::optional<ValidityTs> validity_of(const ParseNode& n, std::size_t index, const ParamMap& params,
                                      ValidityTs now) {
  if (n.child_count() <= index) return std::nullopt;
  ParseNode clause = n.child(index);
  return eval_validity_clause(build_expr(clause.child(0), params), now);
}

Atom build_atom(const ParseNode& n, const ParamMap& params, ValidityTs now,
                std::uint32_t& counter) {
  switch (n.rule()) {
    case R::rule_body: {
      Atom::Conjunction c;
      c.inner.reserve(n.child_count());
      for (ParseNode d : n.children())
        c.inner.push_back(build_disjunction(d, params, now, counter));
      c.span = span_of(n);
      return Atom{std::move(c)};
    }
    case R::disjunction:
      return build_disjunction(n, params, now, counter);
    case R::rule_apply:
      return Atom{
          Atom::RuleApply{symbol_of(n.child(0)), build_args(n.child(1), params), span_of(n)}};
    case R::relation_apply: {
      Atom::RelationApply a{relation_symbol(n.child(0)), build_args(n.child(1), params),
                            std::nullopt, span_of(n)};
      a.valid_at = validity_of(n, 2, params, now);
      return Atom{std::move(a)};
    }
    case R::relation_named_apply: {
      Atom::NamedRelationApply a{relation_symbol(n.child(0)), build_named_args(n.child(1), params),
                                 std::nullopt, span_of(n)};
      a.valid_at = validity_of(n, 2, params, now);
      return Atom{std::move(a)};
    }
    case R::search_apply: {
      ParseNode ident = n.child(0);
      std::string_view text = ident.text();
      std::size_t colon = text.find(':');
      if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
        throw report_invalid_search_head(span_of(ident));
      }
      Atom::SearchApply s;
      s.relation = Symbol(ShortStr(text.substr(0, colon)), span_of(ident));
      s.index = Symbol(ShortStr(text.substr(colon + 1)), span_of(ident));
      s.bindings = build_named_args(n.child(1), params);
      std::size_t i = 0;
      for (ParseNode c : n.children()) {
        if (i++ < 2) continue;
        add_named_apply_pair(s.parameters, c, params);
      }
      s.span = span_of(n);
      return Atom{std::move(s)};
    }
    case R::unify:
    case R::unify_multi: {
      ParseNode var = n.child(0);
      Symbol binding = symbol_of(var);
      if (var.text() == "_") {
        binding = Symbol(ShortStr("*^*" + std::to_string(counter++)), span_of(var));
      }
      bool multi = n.rule() == R::unify_multi;
      Expr e = build_expr(n.child(multi ? 2 : 1), params);
      return Atom{Atom::Unification{std::move(binding), std::move(e), multi, span_of(n)}};
    }
    case R::negation: {
      Atom inner = build_atom(n.child(1), params, now, counter);
      return Atom{Atom::Negation{AtomBox(std::move(inner)), span_of(n)}};
    }
    case R::expr:
      return Atom{Atom::Predicate{build_expr(n, params)}};
    default:
      bad_tree_shape(n, "rule body");
  }
}

}  // namespace

ParsedAtom build_disjunction(ParseNode node, const ParamMap& params, ValidityTs now,
                             std::uint32_t& counter) {
  // Most disjunctions are a single atom: built in place, without a list to move it out of.
  const parse::NodeRange kids = node.children();
  if (!kids.empty() && std::next(kids.begin()) == kids.end()) {
    return build_atom(*kids.begin(), params, now, counter);
  }
  std::vector<Atom> atoms;
  atoms.reserve(kids.size());
  for (ParseNode c : kids) {
    if (c.rule() == R::or_op) continue;
    atoms.push_back(build_atom(c, params, now, counter));
  }
  if (atoms.size() == 1) return std::move(atoms.front());
  return Atom{Atom::Disjunction{std::move(atoms), span_of(node)}};
}

std::int64_t datetime_text_to_micros(std::string_view text) {
  auto v = parse_rfc3339_micros(text);
  if (!v) throw adhoc_error("bad datetime: " + std::string(text));
  return *v;
}

ValidityTs eval_validity_clause(const Expr& expr, ValidityTs now) {
  // The time read may be the clock's: what is prepared holds it.
  note_value_dependence();
  SourceSpan span = expr.span();
  DataValue v = eval_to_const(expr);
  if (v.is_int()) return v.get_int();
  if (v.is_float()) {
    double f = v.get_float();
    if (std::isnan(f) || std::round(f) != f) throw report_bad_validity_specification(span);
    return saturating_f64_to_i64(f);
  }
  if (v.is_str()) {
    std::string_view s = v.get_str();
    if (s == "NOW") return now;
    if (s == "END") return std::numeric_limits<std::int64_t>::max();
    auto micros = parse_rfc3339_micros(s);
    if (!micros) throw report_bad_validity_specification(span);
    return *micros;
  }
  throw report_bad_validity_specification(span);
}

}  // namespace drelm
