// Imperative scripts: braced clauses, "%if", "%loop" with labels, "%break", "%continue",
// "%return", "%ignore_error", "%swap" and "%debug", all in the one transaction of the run.
#pragma once

#include <optional>
#include <string>

#include "db/query_exec.hpp"
#include "syntax/imperative_program.hpp"

namespace drelm {

// How a list of statements ended, when it did not fail.
struct BlockOutcome {
  enum class Kind { Rows, Return, Break, Continue };
  Kind kind = Kind::Rows;
  NamedRows rows;                    // Rows, Return
  std::optional<std::string> label;  // Break, Continue
  SourceSpan span;                   // Break, Continue
};

// Runs `program`; the script's `cancel` flag is read before every statement and loop iteration.
BlockOutcome execute_imperative(RunState& run, const ImperativeProgram& program,
                                const QueryCancelFlag& cancel, bool read_only);

// Whether a program changes triggers, access levels or descriptions, which name no relation to
// lock but must run in a write transaction on either engine.
bool imperative_changes_catalogue(const ImperativeProgram& program);

// The relations a program needs locked, with the exclusive side for an index creation's base.
void imperative_locks(const ImperativeProgram& program, std::vector<struct LockNeed>& out);

}  // namespace drelm
