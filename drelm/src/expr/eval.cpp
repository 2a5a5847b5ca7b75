/*
 * Evaluates expressions either by walking the tree or by compiling it to a flat instruction list
 * that runs on a value stack. Binding positions are filled in first, because compilation copies
 * them into the instructions and the tree walk reads them from the nodes. Folding comes in two
 * forms, one rewriting the tree in place and one computing the value without touching it.
 * Evaluation and folding call operators through apply_op, which ties a failure to the source span
 * of the application.
 */
#include "expr/eval.hpp"

#include <exception>

#include "expr/eval_errors.hpp"
#include "expr/param_trace.hpp"

namespace drelm {

// Callers evaluate the arguments before this call, so a failing argument is reported at its own
// span and is not wrapped again by the enclosing application.
DataValue apply_op(const Op& op, std::span<const DataValue> args, SourceSpan span) {
  try {
    return op.function(args);
  } catch (const ErrorReport& e) {
    // A value past the nesting bound is no fault of the built-in: its own error passes.
    if (e.code() == "eval::value_too_deep") throw;
    throw report_eval_raised(span, e.message());
  } catch (const std::exception& e) {
    // Anything else a built-in lets escape (an allocation failure, a library error) is still
    // that built-in's failure, never a crash.
    throw report_eval_raised(span, e.what());
  }
}

void fill_binding_indices(Expr& e, const BindingMap& bindings) {
  switch (e.kind()) {
    case Expr::Kind::Binding: {
      ExprBinding& b = e.as_binding();
      const auto it = bindings.find(b.var);
      if (it == bindings.end()) throw report_bad_binding(b.var.view(), b.var.span());
      b.tuple_pos = it->second;
      return;
    }
    case Expr::Kind::Const:
      return;
    case Expr::Kind::Apply:
      for (Expr& a : e.as_apply().args) fill_binding_indices(a, bindings);
      return;
    case Expr::Kind::UnboundApply:
      // The arguments of an unbound application are not visited; the missing implementation is
      // reported first.
      throw report_no_implementation(e.as_unbound_apply().op, e.as_unbound_apply().span);
    case Expr::Kind::Cond:
      for (CondClause& c : e.as_cond().clauses) {
        fill_binding_indices(c.cond, bindings);
        fill_binding_indices(c.value, bindings);
      }
      return;
  }
}

// Emits operands before their operator. Each compiled expression must leave exactly one more value
// on the stack than it found, and both Apply and the conditional layout depend on that. For an
// operator on x and 1 the list is Binding x, Const 1, Apply with arity 2.
void compile_expr_into(const Expr& e, BytecodeList& out) {
  switch (e.kind()) {
    case Expr::Kind::Binding: {
      Bytecode b;
      b.kind = Bytecode::Kind::Binding;
      b.var = e.as_binding().var;
      // An unresolved variable still compiles. The error comes only when eval_bytecode reaches the
      // instruction, so one in a branch that is not taken does no harm.
      b.tuple_pos = e.as_binding().tuple_pos.value_or(Bytecode::kNoPos);
      b.span = b.var.span();
      out.push_back(std::move(b));
      return;
    }
    case Expr::Kind::Const: {
      Bytecode b;
      b.kind = Bytecode::Kind::Const;
      b.val = e.as_const().val;
      b.span = e.as_const().span;
      b.param = e.as_const().param;
      out.push_back(std::move(b));
      return;
    }
    case Expr::Kind::Apply: {
      const ExprApply& a = e.as_apply();
      for (const Expr& arg : a.args) compile_expr_into(arg, out);
      Bytecode b;
      b.kind = Bytecode::Kind::Apply;
      b.op = a.op;
      b.arity = static_cast<std::uint32_t>(a.args.size());
      b.span = a.span;
      out.push_back(std::move(b));
      return;
    }
    case Expr::Kind::UnboundApply:
      throw report_no_implementation(e.as_unbound_apply().op, e.as_unbound_apply().span);
    case Expr::Kind::Cond: {
      const ExprCond& c = e.as_cond();
      std::vector<std::size_t> gotos;
      for (const CondClause& clause : c.clauses) {
        compile_expr_into(clause.cond, out);
        // An index is kept, not a reference, because compiling the value appends to out and may
        // reallocate it.
        const std::size_t jump = out.size();
        Bytecode j;
        j.kind = Bytecode::Kind::JumpIfFalse;
        j.span = c.span;
        out.push_back(std::move(j));
        compile_expr_into(clause.value, out);
        gotos.push_back(out.size());
        Bytecode g;
        g.kind = Bytecode::Kind::Goto;
        g.span = c.span;
        out.push_back(std::move(g));
        // A false condition lands just past this clause's Goto, at the next clause or the trailing
        // Null. Targets are absolute indexes into out, so the finished list has to be run from its
        // start.
        out[jump].jump_to = out.size();
      }
      // When no condition holds the conditional still yields a value (Null), so the stack
      // never runs dry; the parser's final true clause makes this unreachable for its trees.
      if (!c.clauses.empty() && holds_param_mark(c.clauses.back().cond)) note_value_dependence();
      // Only a constant Bool true in the last clause counts. A condition that would merely
      // evaluate to true still gets the trailing Null.
      const bool last_is_true = !c.clauses.empty() && c.clauses.back().cond.is_const() &&
                                c.clauses.back().cond.as_const().val.is_bool() &&
                                c.clauses.back().cond.as_const().val.get_bool();
      if (!last_is_true) {
        Bytecode n;
        n.kind = Bytecode::Kind::Const;
        n.span = c.span;
        out.push_back(std::move(n));
      }
      // The end is known only now, so each clause's Goto is patched here. With one clause and
      // one-instruction parts the list is: 0 condition, 1 JumpIfFalse to 4, 2 value, 3 Goto to 5,
      // 4 Null.
      for (std::size_t g : gotos) out[g].jump_to = out.size();
      return;
    }
  }
}

BytecodeList compile_expr(const Expr& e) {
  BytecodeList out;
  compile_expr_into(e, out);
  return out;
}

DataValue eval_bytecode(std::span<const Bytecode> code, std::span<const DataValue> tuple,
                        std::vector<DataValue>& stack) {
  // A run that threw may have left values behind on the caller's stack.
  stack.clear();
  std::size_t pc = 0;
  const std::size_t n = code.size();
  while (pc < n) {
    const Bytecode& b = code[pc];
    switch (b.kind) {
      case Bytecode::Kind::Binding:
        // kNoPos is the largest size_t and would also fail the length test below; checking it
        // first gives an unbound variable its own error.
        if (b.tuple_pos == Bytecode::kNoPos) throw report_unbound(b.var.view(), b.span);
        if (b.tuple_pos >= tuple.size()) {
          throw report_tuple_too_short(b.var.view(), b.tuple_pos, tuple.size(), b.span);
        }
        stack.push_back(tuple[b.tuple_pos]);
        ++pc;
        break;
      case Bytecode::Kind::Const:
        stack.push_back(b.val);
        ++pc;
        break;
      case Bytecode::Kind::Apply: {
        // The arguments are the top arity entries in source order: with 3 values and arity 2, base
        // is 1 and entries 1 and 2 are passed. With arity 0 the span is empty and nothing is
        // erased.
        const std::size_t base = stack.size() - b.arity;
        // The result is held in a local because the argument span points into the stack; the
        // arguments may be erased only after the call has returned.
        DataValue r =
            apply_op(*b.op, std::span<const DataValue>(stack.data() + base, b.arity), b.span);
        stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
        stack.push_back(std::move(r));
        ++pc;
        break;
      }
      case Bytecode::Kind::JumpIfFalse: {
        // Read in place: moving the value out first would cost a copy per condition.
        const DataValue& v = stack.back();
        if (!v.is_bool()) throw report_predicate_type(v, b.span);
        // pc is settled before the pop, since v refers to the element that pop_back destroys.
        pc = v.get_bool() ? pc + 1 : b.jump_to;
        stack.pop_back();
        break;
      }
      case Bytecode::Kind::Goto:
        pc = b.jump_to;
        break;
    }
  }
  // The stack is empty here when the code list is empty, and the result is then Null.
  if (stack.empty()) return DataValue();
  DataValue r = std::move(stack.back());
  stack.pop_back();
  return r;
}

bool eval_bytecode_pred(std::span<const Bytecode> code, std::span<const DataValue> tuple,
                        std::vector<DataValue>& stack, SourceSpan span) {
  DataValue v = eval_bytecode(code, tuple, stack);
  if (!v.is_bool()) throw report_predicate_type(v, span);
  return v.get_bool();
}

DataValue eval_expr(const Expr& e, std::span<const DataValue> tuple) {
  switch (e.kind()) {
    case Expr::Kind::Binding: {
      const ExprBinding& b = e.as_binding();
      if (!b.tuple_pos) throw report_unbound(b.var.view(), b.var.span());
      if (*b.tuple_pos >= tuple.size()) {
        throw report_tuple_too_short(b.var.view(), *b.tuple_pos, tuple.size(), b.var.span());
      }
      return tuple[*b.tuple_pos];
    }
    case Expr::Kind::Const:
      return e.as_const().val;
    case Expr::Kind::Apply: {
      const ExprApply& a = e.as_apply();
      std::vector<DataValue> vals;
      vals.reserve(a.args.size());
      for (const Expr& arg : a.args) vals.push_back(eval_expr(arg, tuple));
      return apply_op(*a.op, vals, a.span);
    }
    case Expr::Kind::UnboundApply:
      throw report_no_implementation(e.as_unbound_apply().op, e.as_unbound_apply().span);
    case Expr::Kind::Cond:
      for (const CondClause& c : e.as_cond().clauses) {
        const DataValue v = eval_expr(c.cond, tuple);
        // The error points at the clause's own condition, while the compiled form uses the span of
        // the whole conditional.
        if (!v.is_bool()) throw report_predicate_type(v, c.cond.span());
        // Clauses are tried in order, and those after the first true one are not evaluated, so
        // their failures never surface.
        if (v.get_bool()) return eval_expr(c.value, tuple);
      }
      return DataValue();
  }
  return DataValue();
}

// Folding acts on applications only: arguments first; an application whose arguments are all
// constants (none counts) becomes the constant of its value, clock and random operators
// included; otherwise negate(negate(x)) becomes x. Conditionals and unbound applications are
// left as they are, their insides too.
void partial_eval(Expr& e) {
  if (!e.is_apply()) return;
  ExprApply& a = e.as_apply();
  bool all_const = true;
  for (Expr& arg : a.args) {
    // Arguments are folded even after one has turned out not to be constant, so an inner
    // application of constants still shrinks when its parent cannot.
    partial_eval(arg);
    all_const = all_const && arg.is_const();
  }
  if (all_const) {
    note_value_dependence();
    std::vector<DataValue> vals;
    vals.reserve(a.args.size());
    for (const Expr& arg : a.args) vals.push_back(arg.as_const().val);
    // a refers into e, so the span is copied before e is overwritten, and a must not be used after
    // that assignment.
    const SourceSpan span = a.span;
    DataValue v = apply_op(*a.op, vals, span);
    e = Expr::constant(std::move(v), span);
    return;
  }
  if (is_op(a.op, "OP_NEGATE") && !a.args.empty() && a.args[0].is_apply_of("OP_NEGATE") &&
      !a.args[0].as_apply().args.empty()) {
    // The inner expression lives inside e, so it is moved to a local first; otherwise the
    // assignment could destroy its own source. As arguments fold first, three nested negations of
    // x end as one.
    Expr inner = std::move(a.args[0].as_apply().args[0]);
    e = std::move(inner);
  }
}

namespace {

// What partial_eval would fold `e` to, without touching `e`: nothing where a part stays
// unfolded. Every application is still applied in the same order, so the same failure wins.
std::optional<DataValue> fold_to_const(const Expr& e) {
  if (e.is_const()) {
    if (e.as_const().param != 0) note_value_dependence();
    return e.as_const().val;
  }
  if (!e.is_apply()) return std::nullopt;
  note_value_dependence();
  const ExprApply& a = e.as_apply();
  std::vector<DataValue> vals;
  vals.reserve(a.args.size());
  bool all_const = true;
  for (const Expr& arg : a.args) {
    std::optional<DataValue> v = fold_to_const(arg);
    // The loop goes on after a part that does not fold, because a later argument may still throw,
    // just as it would in partial_eval. Values are no longer collected, since they would not be
    // used.
    if (!v) {
      all_const = false;
    } else if (all_const) {
      vals.push_back(std::move(*v));
    }
  }
  // Double negation needs no case here: cancelling it leaves an operand that did not fold, so the
  // result would not be a constant either.
  if (!all_const) return std::nullopt;
  return apply_op(*a.op, vals, a.span);
}

}  // namespace

DataValue eval_to_const(const Expr& e) {
  std::optional<DataValue> v = fold_to_const(e);
  if (!v) throw report_not_const_error();
  return *std::move(v);
}

}  // namespace drelm
