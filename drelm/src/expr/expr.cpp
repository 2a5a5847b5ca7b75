/*
 * Builds expression nodes and walks them: printing, comparing, collecting variables, splitting
 * conjunctions and rewriting regular-expression arguments. The factories wrap one record each in
 * the node variant, and the walkers switch on kind() and recurse through arguments and clauses.
 * Printing appends to one shared output string. Reports come either from the catalogued shorthands
 * or, for bad index fields, from adhoc_error.
 */
#include "expr/expr.hpp"

#include "drelm/error.hpp"
#include "expr/eval_errors.hpp"

namespace drelm {

// The constant null, built in place (no temporary value to move).
Expr::Expr() : node(std::in_place_index<1>) {}
Expr::Expr(Node n) : node(std::move(n)) {}

Expr Expr::binding(Symbol var, std::optional<std::size_t> tuple_pos) {
  return Expr(ExprBinding{std::move(var), tuple_pos});
}
// The record's param is not named here, so it keeps its default of 0, the mark of a literal.
Expr Expr::constant(DataValue val, SourceSpan span) {
  return Expr(ExprConst{std::move(val), span});
}
// Only the address of `op` is kept, so the operator must outlive the expression. The argument
// count is not checked here.
Expr Expr::apply(const Op& op, std::vector<Expr> args, SourceSpan span) {
  return Expr(ExprApply{&op, std::move(args), span});
}
Expr Expr::unbound_apply(std::string name, std::vector<Expr> args, SourceSpan span) {
  return Expr(ExprUnboundApply{std::move(name), std::move(args), span});
}
Expr Expr::cond(std::vector<CondClause> clauses, SourceSpan span) {
  return Expr(ExprCond{std::move(clauses), span});
}

// The kind is tested first because as_apply throws std::bad_variant_access on another variant.
bool Expr::is_apply_of(std::string_view op_name) const {
  return is_apply() && is_op(as_apply().op, op_name);
}

SourceSpan Expr::span() const {
  switch (kind()) {
    case Kind::Binding:
      return as_binding().var.span();
    case Kind::Const:
      return as_const().span;
    case Kind::Apply:
      return as_apply().span;
    case Kind::UnboundApply:
      return as_unbound_apply().span;
    case Kind::Cond:
      return as_cond().span;
  }
  // Not reached for the five kinds. A variant left without a value by an exception has an index
  // that matches no case and ends up here.
  return {};
}

std::string Expr::to_string() const { return expr_text(*this); }

namespace {

// Calls back into expr_text for each argument. An empty list prints the bare name, so a call
// without arguments reads "now" and not "now()".
void args_text(std::string_view name, const std::vector<Expr>& args, std::string& out) {
  out.append(name);
  if (args.empty()) return;
  out.push_back('(');
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out.append(", ");
    expr_text(args[i], out);
  }
  out.push_back(')');
}

}  // namespace

void expr_text(const Expr& e, std::string& out) {
  switch (e.kind()) {
    case Expr::Kind::Binding:
      out.append(e.as_binding().var.view());
      return;
    case Expr::Kind::Const:
      data_value_text(e.as_const().val, out);
      return;
    case Expr::Kind::Apply:
      args_text(e.as_apply().op->script, e.as_apply().args, out);
      return;
    case Expr::Kind::UnboundApply:
      args_text(e.as_unbound_apply().op, e.as_unbound_apply().args, out);
      return;
    case Expr::Kind::Cond: {
      const auto& clauses = e.as_cond().clauses;
      out.append("cond");
      if (clauses.empty()) return;
      out.push_back('(');
      // Clause boundaries are not marked; condition and value simply alternate, so two clauses
      // print as four arguments.
      for (std::size_t i = 0; i < clauses.size(); ++i) {
        if (i) out.append(", ");
        expr_text(clauses[i].cond, out);
        out.append(", ");
        expr_text(clauses[i].value, out);
      }
      out.push_back(')');
      return;
    }
  }
}

std::string expr_text(const Expr& e) {
  std::string out;
  expr_text(e, out);
  return out;
}

namespace {

bool all_same(const std::vector<Expr>& a, const std::vector<Expr>& b) {
  // The length test comes first so that indexing `b` by the positions of `a` stays in range.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!expr_same(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

bool expr_same(const Expr& a, const Expr& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Expr::Kind::Binding:
      return a.as_binding().var == b.as_binding().var &&
             a.as_binding().tuple_pos == b.as_binding().tuple_pos;
    case Expr::Kind::Const:
      // Only the value counts: constants that differ in span or param still compare equal.
      return a.as_const().val == b.as_const().val;
    case Expr::Kind::Apply:
      // Operators are compared by stored name, not by the address of their record.
      return a.as_apply().op->name == b.as_apply().op->name &&
             all_same(a.as_apply().args, b.as_apply().args);
    case Expr::Kind::UnboundApply:
      return a.as_unbound_apply().op == b.as_unbound_apply().op &&
             all_same(a.as_unbound_apply().args, b.as_unbound_apply().args);
    case Expr::Kind::Cond: {
      const auto& x = a.as_cond().clauses;
      const auto& y = b.as_cond().clauses;
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!expr_same(x[i].cond, y[i].cond) || !expr_same(x[i].value, y[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

void collect_expr_bindings(const Expr& e, std::set<Symbol>& out) {
  switch (e.kind()) {
    case Expr::Kind::Binding:
      out.insert(e.as_binding().var);
      return;
    case Expr::Kind::Const:
      return;
    case Expr::Kind::Apply:
      for (const Expr& a : e.as_apply().args) collect_expr_bindings(a, out);
      return;
    case Expr::Kind::UnboundApply:
      throw report_no_implementation(e.as_unbound_apply().op, e.as_unbound_apply().span);
    case Expr::Kind::Cond:
      for (const CondClause& c : e.as_cond().clauses) {
        collect_expr_bindings(c.cond, out);
        collect_expr_bindings(c.value, out);
      }
      return;
  }
}

// Returns copies and splits one level only: and(a, and(b, c)) gives two conjuncts. An OP_AND
// without arguments gives an empty list, so callers must accept zero conjuncts.
std::vector<Expr> to_conjunction(const Expr& e) {
  if (e.is_apply_of("OP_AND")) return e.as_apply().args;
  return {e};
}

// Order and duplicates are kept, and an empty list literal gives an empty result. The first
// element that is not a variable throws, discarding the names gathered so far.
std::vector<Symbol> to_var_list(const Expr& e) {
  if (e.is_binding()) return {e.as_binding().var};
  if (e.is_apply()) {
    const ExprApply& a = e.as_apply();
    if (!is_op(a.op, "OP_LIST")) {
      throw adhoc_error("Invalid fields op: " + std::string(a.op->name) + " for " + expr_text(e));
    }
    std::vector<Symbol> out;
    for (const Expr& arg : a.args) {
      if (!arg.is_binding()) throw adhoc_error("Invalid field element: " + expr_text(arg));
      out.push_back(arg.as_binding().var);
    }
    return out;
  }
  throw adhoc_error("Invalid fields: " + expr_text(e));
}

Expr negate_expr(Expr e, SourceSpan span) {
  std::vector<Expr> args;
  args.push_back(std::move(e));
  return Expr::apply(OP_NEGATE, std::move(args), span);
}

void post_process_args(const Op& op, std::vector<Expr>& args) {
  // The trailing underscore matters: OP_REGEX itself does not match. There is no test for an
  // argument already wrapped, so a second call would produce regex(regex(A)); run this once per
  // new application.
  if (!op.name.starts_with("OP_REGEX_") || args.size() < 2) return;
  // Read before the move below, which leaves args[1] with unspecified contents.
  const SourceSpan span = args[1].span();
  std::vector<Expr> inner;
  inner.push_back(std::move(args[1]));
  args[1] = Expr::apply(OP_REGEX, std::move(inner), span);
}

}  // namespace drelm
