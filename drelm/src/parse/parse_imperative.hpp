// Imperative scripts to imperative programs.
//
// Contract: returns the whole program or throws the first ErrorReport, which always comes from
// the query or system-operation parser, unchanged. The three trailing arguments are handed on
// untouched.
#pragma once

#include "parse/peg_tree.hpp"
#include "syntax/imperative_program.hpp"

namespace drelm {

// `node`: an imperative_script node (its EOI ends the walk) or an imperative_block node.
ImperativeProgram parse_imperative_block(parse::ParseNode node, const ParamMap& params,
                                         const FixedRuleRegistry& fixed_rules, ValidityTs now);

// One statement node.
ImperativeStmt parse_imperative_stmt(parse::ParseNode node, const ParamMap& params,
                                     const FixedRuleRegistry& fixed_rules, ValidityTs now);

}  // namespace drelm
