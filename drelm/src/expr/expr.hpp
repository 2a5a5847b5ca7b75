// The engine's expression tree.
//
// Contract:
// - `Expr` is one of five variants, in this order (the stored form numbers them so):
//   Binding, Const, Apply, UnboundApply, Cond.
// - An expression owns its arguments, clauses, names and values; a copy is deep except the `op`
//   of an Apply, which points at a static record (op.hpp).
// - `tuple_pos` is unset in every expression the parser builds; `fill_binding_indices`
//   (eval.hpp) sets it.
// - An Apply's argument count satisfies its operator's arity; the parser checks it once.
// - An UnboundApply (a function name no operator has) can be printed, stored, copied and read
//   back; compiling, evaluating, resolving or collecting its bindings fails with
//   eval::no_implementation.
// - The parser's conditionals end with a clause whose condition is the constant true.
// The stored (MessagePack) form belongs to the catalogue codec, which walks `node` and rebuilds
// applications with `op_from_stored_name` (op.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "drelm/value.hpp"
#include "expr/op.hpp"

namespace drelm {

class Expr;
struct CondClause;

struct ExprBinding {
  Symbol var;
  std::optional<std::size_t> tuple_pos;
};
struct ExprConst {
  DataValue val;
  SourceSpan span;
  std::uint32_t param = 0;  // what it stands for (expr/param_trace.hpp); 0 for a literal
};
struct ExprApply {
  const Op* op = nullptr;
  std::vector<Expr> args;
  SourceSpan span;
};
struct ExprUnboundApply {
  std::string op;  // the name as written
  std::vector<Expr> args;
  SourceSpan span;
};
struct ExprCond {
  std::vector<CondClause> clauses;
  SourceSpan span;
};

class Expr {
 public:
  using Node = std::variant<ExprBinding, ExprConst, ExprApply, ExprUnboundApply, ExprCond>;
  enum class Kind : std::uint8_t { Binding = 0, Const = 1, Apply = 2, UnboundApply = 3, Cond = 4 };

  Node node;

  Expr();        // the constant null
  Expr(Node n);  // NOLINT: implicit from any variant record
  // The record of kind T built in place from its fields.
  template <class T, class... Args>
  explicit Expr(std::in_place_type_t<T> kind, Args&&... args)
      : node(kind, std::forward<Args>(args)...) {}

  static Expr binding(Symbol var, std::optional<std::size_t> tuple_pos = std::nullopt);
  static Expr constant(DataValue val, SourceSpan span = {});
  static Expr apply(const Op& op, std::vector<Expr> args, SourceSpan span = {});
  static Expr unbound_apply(std::string name, std::vector<Expr> args, SourceSpan span = {});
  static Expr cond(std::vector<CondClause> clauses, SourceSpan span = {});

  Kind kind() const { return static_cast<Kind>(node.index()); }
  bool is_binding() const { return kind() == Kind::Binding; }
  bool is_const() const { return kind() == Kind::Const; }
  bool is_apply() const { return kind() == Kind::Apply; }
  // Whether this is an Apply of the operator named `op_name` ("OP_AND").
  bool is_apply_of(std::string_view op_name) const;

  // Preconditions: the matching kind.
  const ExprBinding& as_binding() const { return std::get<ExprBinding>(node); }
  ExprBinding& as_binding() { return std::get<ExprBinding>(node); }
  const ExprConst& as_const() const { return std::get<ExprConst>(node); }
  ExprConst& as_const() { return std::get<ExprConst>(node); }
  const ExprApply& as_apply() const { return std::get<ExprApply>(node); }
  ExprApply& as_apply() { return std::get<ExprApply>(node); }
  const ExprUnboundApply& as_unbound_apply() const { return std::get<ExprUnboundApply>(node); }
  const ExprCond& as_cond() const { return std::get<ExprCond>(node); }
  ExprCond& as_cond() { return std::get<ExprCond>(node); }

  // The source span: the variable's span for a Binding, the node's own otherwise.
  SourceSpan span() const;

  // The display form (see expr_text).
  std::string to_string() const;
};

struct CondClause {
  Expr cond;
  Expr value;
};

// Display form: a binding by name, a constant in the value's display form, an application as
// its script name (an UnboundApply as the name written) followed by "(" args joined by ", " ")"
// (bare name without arguments), a conditional as "cond" with all conditions and values in one
// flattened argument list. Spans and positions never appear.
void expr_text(const Expr& e, std::string& out);
std::string expr_text(const Expr& e);

// Structural equality, spans ignored (tuple positions, operator names, values compared).
bool expr_same(const Expr& a, const Expr& b);

// Adds every variable the expression reads to `out`, in tree order. Throws
// eval::no_implementation at an UnboundApply (what was added stays).
void collect_expr_bindings(const Expr& e, std::set<Symbol>& out);

// The conjuncts of a filter: the arguments of a top-level OP_AND, or the whole expression.
std::vector<Expr> to_conjunction(const Expr& e);

// Variable names of an index definition: a binding, or a list literal of bindings. Throws an
// ad-hoc report ("Invalid field element: {}", "Invalid fields op: {} for {}", "Invalid fields:
// {}").
std::vector<Symbol> to_var_list(const Expr& e);

// OP_NEGATE applied to `e`, with `span`; no folding.
Expr negate_expr(Expr e, SourceSpan span);

// The regular-expression rewrite of a new application: for an operator whose name begins
// "OP_REGEX_" and at least two arguments, the second argument A becomes OP_REGEX(A) with A's
// span. Other operators and shorter lists are left alone.
void post_process_args(const Op& op, std::vector<Expr>& args);

}  // namespace drelm
