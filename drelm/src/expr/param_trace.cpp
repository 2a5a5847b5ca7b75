/*
 * Keeps one trace pointer per thread, through which the preparation steps report without having it
 * passed to them. A scope swaps the pointer in and restores the earlier one, so scopes nest and
 * must end in reverse order. While a hold lives, dependence notes are dropped, but parameters
 * still get their slots.
 */
#include "expr/param_trace.hpp"

namespace drelm {

namespace {
thread_local ParamTrace* current_trace = nullptr;
}  // namespace

ParamTraceScope::ParamTraceScope(ParamTrace* trace) : previous_(current_trace) {
  current_trace = trace;
}

ParamTraceScope::~ParamTraceScope() { current_trace = previous_; }

ParamTraceHold::ParamTraceHold() : trace_(current_trace) {
  // The trace is remembered in the hold, so the destructor lowers the same counter even if another
  // trace is current by then.
  if (trace_ != nullptr) ++trace_->held;
}

ParamTraceHold::~ParamTraceHold() {
  if (trace_ != nullptr) --trace_->held;
}

ParamTrace* active_param_trace() { return current_trace; }

std::uint32_t param_mark(std::string_view name) {
  ParamTrace* trace = current_trace;
  if (trace == nullptr) return 0;
  for (std::size_t i = 0; i < trace->names.size(); ++i) {
    // A repeated name gets its first slot again: a, b, a are marked 1, 2, 1.
    if (trace->names[i] == name) return static_cast<std::uint32_t>(i + 1);
  }
  trace->names.emplace_back(name);
  return static_cast<std::uint32_t>(trace->names.size());
}

void note_value_dependence() {
  ParamTrace* trace = current_trace;
  if (trace != nullptr && trace->held == 0) trace->depends_on_values = true;
}

// Walks the tree depth-first and stops at the first marked constant; a binding carries no mark.
bool holds_param_mark(const Expr& e) {
  switch (e.kind()) {
    case Expr::Kind::Const:
      return e.as_const().param != 0;
    case Expr::Kind::Apply:
      for (const Expr& arg : e.as_apply().args)
        if (holds_param_mark(arg)) return true;
      return false;
    case Expr::Kind::UnboundApply:
      for (const Expr& arg : e.as_unbound_apply().args)
        if (holds_param_mark(arg)) return true;
      return false;
    case Expr::Kind::Cond:
      for (const CondClause& c : e.as_cond().clauses)
        if (holds_param_mark(c.cond) || holds_param_mark(c.value)) return true;
      return false;
    case Expr::Kind::Binding:
      return false;
  }
  return false;
}

}  // namespace drelm
