// Compact printed forms of syntax trees, for tests: one line per tree, close to the script.
#pragma once

#include <string>
#include <string_view>

#include "parse/parse_script.hpp"
#include "syntax/fts_query.hpp"
#include "syntax/imperative_program.hpp"
#include "syntax/program.hpp"
#include "syntax/sys_op.hpp"

namespace drelm::testing {

std::string print_atom(const ParsedAtom& a);
std::string print_program(const RuleProgram& p);
std::string print_sys(const SysOp& op);
std::string print_stmt(const ImperativeStmt& s);
std::string print_imperative(const ImperativeProgram& p);
std::string print_fts(const FtsQueryExpr& e);
std::string print_script(const ParsedScript& s);

inline constexpr ValidityTs kTestNow = 1'700'000'000'000'000;

// "Out" (arity: the length of its "out" list, else 2) and "Constant".
const FixedRuleRegistry& test_fixed_rules();

ParsedScript script(std::string_view text, const ParamMap& params = {});
// The report of a script that must fail (a test failure when it parses).
ErrorReport script_error(std::string_view text, const ParamMap& params = {});

}  // namespace drelm::testing
