// What the preparation of a script (parsing and compiling it) did with its parameters, so that
// a prepared form can be kept and run again with other values.
//
// While a trace is active on a thread, the parser marks each constant that stands for a
// parameter with the parameter's slot, and every step that reads a parameter's value or folds
// an application into a constant notes that it did: such a preparation depends on the values
// (or on the clock or a random draw) and is not reused. Data of constant rules is the one fold
// that is kept apart: the unfolded expression is kept in the trace and folded again on each run.
// Without an active trace every call here does nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "expr/expr.hpp"

namespace drelm {

// Marks of ExprConst::param and Bytecode::param: 0 for a literal, 1 + the slot for a
// parameter, kRefoldMark + the index of a kept expression for folded constant-rule data.
inline constexpr std::uint32_t kRefoldMark = std::uint32_t{1} << 31;

struct ParamTrace {
  std::vector<std::string> names;  // slot i is marked i + 1
  std::vector<Expr> refolds;       // unfolded constant-rule data, by index
  bool depends_on_values = false;
  int held = 0;  // inside a fold that is repeated on every run
};

// Installs `trace` on this thread for the scope's life (the previous one comes back after).
class ParamTraceScope {
 public:
  explicit ParamTraceScope(ParamTrace* trace);
  ParamTraceScope(const ParamTraceScope&) = delete;
  ParamTraceScope& operator=(const ParamTraceScope&) = delete;
  ~ParamTraceScope();

 private:
  ParamTrace* previous_;
};

// Within its life, folds of the active trace are ones repeated on every run.
class ParamTraceHold {
 public:
  ParamTraceHold();
  ParamTraceHold(const ParamTraceHold&) = delete;
  ParamTraceHold& operator=(const ParamTraceHold&) = delete;
  ~ParamTraceHold();

 private:
  ParamTrace* trace_;
};

ParamTrace* active_param_trace();
// The mark of parameter `name`; 0 without a trace.
std::uint32_t param_mark(std::string_view name);
// Notes that what is being prepared depends on a value (a no-op while held or without a trace).
void note_value_dependence();
// Whether `e` holds a marked constant anywhere.
bool holds_param_mark(const Expr& e);

}  // namespace drelm
