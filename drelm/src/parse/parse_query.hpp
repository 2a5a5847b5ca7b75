// Query scripts to query programs: rules, constant rules, fixed-rule applications, options and
// the stored-relation output.
//
// Contract: `parse_query` returns the whole program or throws the first ErrorReport met (those
// of the builders below pass through unchanged). It only reads the parameter map and the
// registry; any number of threads may parse at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "parse/peg_tree.hpp"
#include "syntax/program.hpp"

namespace drelm {

// `items`: the children of a query_script node (ending with its EOI node), or of a
// query_script_inner / query_script_inner_no_bracket node.
RuleProgram parse_query(std::span<const parse::ParseNode> items, const ParamMap& params,
                        const FixedRuleRegistry& fixed_rules, ValidityTs now);

// The head of a rule: its name, its variables and the aggregation at each position.
struct RuleHead {
  Symbol name;
  std::vector<Symbol> head;
  std::vector<std::optional<HeadAggregation>> aggregations;
};
RuleHead build_rule_head(parse::ParseNode node, const ParamMap& params);

// A whole `fixed_rule` node: the rule name of its head and the application.
std::pair<Symbol, FixedRuleApplication> build_fixed_rule_application(
    parse::ParseNode node, const ParamMap& params, const FixedRuleRegistry& fixed_rules,
    ValidityTs now);

// One `disjunction` node of a rule body. `counter` names the anonymous unification variables
// of one rule ("*^*0", "*^*1", ...).
ParsedAtom build_disjunction(parse::ParseNode node, const ParamMap& params, ValidityTs now,
                             std::uint32_t& counter);

// The timestamp a validity clause's expression folds to ("NOW" is `now`, "END" the largest);
// parser::bad_validity_spec when it is no point in time.
ValidityTs eval_validity_clause(const Expr& expr, ValidityTs now);

// An RFC 3339 date-time as microseconds since the epoch; "bad datetime: {text}" otherwise
// (times before 1970 included).
std::int64_t datetime_text_to_micros(std::string_view text);

}  // namespace drelm
