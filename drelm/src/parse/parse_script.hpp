// The entry of every DrelmScript text the engine runs: one script to a query program, an
// imperative program or a system operation.
//
// Contract: returns the whole ParsedScript or throws exactly one ErrorReport. A text that no kind
// of script covers is the grammar-rejection kind "The query parser has encountered unexpected input
// / end of input at {start}..{end}" labelled at the failure, or parser::too_deep where the
// grammar's nesting bound stopped the parse; the errors of the parsers of each kind pass through
// unchanged. Plain function without shared state: any number of threads may parse.
#pragma once

#include <string_view>
#include <variant>

#include "syntax/imperative_program.hpp"
#include "syntax/program.hpp"
#include "syntax/sys_op.hpp"

namespace drelm {

struct ParsedScript {
  // Query, Imperative, Sys.
  std::variant<RuleProgram, ImperativeProgram, SysOp> node;
  bool is_query() const { return node.index() == 0; }
};

ParsedScript parse_script(std::string_view text, const ParamMap& params,
                          const FixedRuleRegistry& fixed_rules, ValidityTs now);

// The single query program of a script; parser::expect_singleton for any other kind.
RuleProgram require_single_program(ParsedScript script);

}  // namespace drelm
