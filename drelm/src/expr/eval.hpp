// Evaluation of expressions: binding resolution, the compiled instruction form and its stack
// machine, the tree evaluator, constant folding and constant demands.
//
// Contract:
// - Failures are thrown as ErrorReport: eval::throw (a built-in failed; its message is the
//   help), eval::predicate_not_bool, eval::tuple_too_short, eval::unbound,
//   eval::no_implementation, eval::bad_binding, eval::not_constant.
// - Neither evaluator short-circuits an application: every argument is evaluated first.
// - The compiled path is the per-row path: one linear pass, no recursion, and no allocation
//   once the caller's stack has grown (values pushed are copies, which share payloads).
// - Expressions and instruction lists are read-only while evaluated and can be shared between
//   threads; each thread brings its own stack. Folding and resolution change the expression.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "drelm/value.hpp"
#include "expr/expr.hpp"

namespace drelm {

// One instruction of a compiled expression.
struct Bytecode {
  enum class Kind : std::uint8_t { Binding, Const, Apply, JumpIfFalse, Goto };
  static constexpr std::size_t kNoPos = static_cast<std::size_t>(-1);

  Kind kind = Kind::Const;
  std::uint32_t arity = 0;         // Apply
  std::uint32_t param = 0;         // Const: its ExprConst::param
  std::size_t jump_to = 0;         // JumpIfFalse, Goto
  std::size_t tuple_pos = kNoPos;  // Binding; kNoPos when unresolved
  const Op* op = nullptr;          // Apply
  DataValue val;                   // Const
  Symbol var;                      // Binding
  SourceSpan span;                 // Const, Apply, jumps (the conditional's span)
};
using BytecodeList = std::vector<Bytecode>;

// Map from variable to tuple position, ordered by name.
using BindingMap = std::map<Symbol, std::size_t>;

// Sets `tuple_pos` of every binding from `bindings`. Throws eval::bad_binding for a missing
// variable and eval::no_implementation at an UnboundApply; positions set before stay set.
void fill_binding_indices(Expr& e, const BindingMap& bindings);

// The instruction list of `e`; throws eval::no_implementation for an UnboundApply.
BytecodeList compile_expr(const Expr& e);
// Appends the instructions of `e` to `out` (on failure `out` holds a partial list).
void compile_expr_into(const Expr& e, BytecodeList& out);

// Runs `code` against `tuple`, using (and first emptying) `stack`.
DataValue eval_bytecode(std::span<const Bytecode> code, std::span<const DataValue> tuple,
                        std::vector<DataValue>& stack);
// As eval_bytecode, demanding a Bool; anything else is eval::predicate_not_bool at `span`.
bool eval_bytecode_pred(std::span<const Bytecode> code, std::span<const DataValue> tuple,
                        std::vector<DataValue>& stack, SourceSpan span);

// Evaluates the tree directly (used by folding). A conditional with no true clause is Null.
DataValue eval_expr(const Expr& e, std::span<const DataValue> tuple = {});

// Folds constant applications in place (see the contract of each rule in eval.cpp).
void partial_eval(Expr& e);

// The value `e` folds to (as partial_eval would fold it, `e` left unchanged);
// eval::not_constant when folding leaves no constant.
DataValue eval_to_const(const Expr& e);

// Calls `op` on `args`, turning a failure into eval::throw labelled with `span`.
DataValue apply_op(const Op& op, std::span<const DataValue> args, SourceSpan span);

// The names other parts of the engine use for the operations above.
using ExprProgram = BytecodeList;
inline BytecodeList compile_expr_list(const Expr& e) { return compile_expr(e); }
// The compiled evaluator under the name the relational algebra and the indices use.
inline DataValue eval_expr(std::span<const Bytecode> code, std::span<const DataValue> tuple,
                           std::vector<DataValue>& stack) {
  return eval_bytecode(code, tuple, stack);
}
inline DataValue eval_expr_2(std::span<const Bytecode> code, std::span<const DataValue> tuple,
                             std::vector<DataValue>& stack) {
  return eval_bytecode(code, tuple, stack);
}
inline bool eval_predicate(std::span<const Bytecode> code, std::span<const DataValue> tuple,
                           std::vector<DataValue>& stack, SourceSpan span) {
  return eval_bytecode_pred(code, tuple, stack, span);
}
inline std::string fmt_expr(const Expr& e) { return expr_text(e); }
inline SourceSpan expr_span(const Expr& e) { return e.span(); }
inline std::vector<Expr> split_conjuncts(const Expr& e) { return to_conjunction(e); }
inline std::vector<Symbol> expr_to_field_names(const Expr& e) { return to_var_list(e); }

}  // namespace drelm
