/*
 * Parses a text with the script rule and hands the top node to the builder for its kind: query,
 * imperative or system. A grammar failure becomes a zero-length span at the failing position. The
 * nodes refer to the local tree, so building finishes before parse_script returns.
 */
#include "parse/parse_script.hpp"

#include "data/errors.hpp"
#include "parse/node_util.hpp"
#include "parse/parse_imperative.hpp"
#include "parse/parse_query.hpp"
#include "parse/parse_sys.hpp"
#include "parse/peg_matcher.hpp"
#include "parse/peg_parser.hpp"

namespace drelm {

ParsedScript parse_script(std::string_view text, const ParamMap& params,
                          const FixedRuleRegistry& fixed_rules, ValidityTs now) {
  auto tree = parse::DrelmScriptParser::parse(GrammarRule::script, text);
  if (!tree) {
    const SourceSpan at{tree.error().position, 0};
    // The depth failure is told apart first, because the general report below would call it
    // unexpected input.
    if (tree.error().kind == parse::ParseError::Kind::too_deep) {
      throw report_parse_too_deep(parse::PEG_MAX_DEPTH, at);
    }
    throw report_parse_error(at);
  }
  ParseNode top = tree->root();
  switch (top.rule()) {
    case GrammarRule::query_script: {
      std::vector<ParseNode> items = children_of(top);
      return ParsedScript{parse_query(items, params, fixed_rules, now)};
    }
    case GrammarRule::imperative_script:
      return ParsedScript{parse_imperative_block(top, params, fixed_rules, now)};
    case GrammarRule::sys_script: {
      std::vector<ParseNode> items = children_of(top);
      return ParsedScript{parse_sys_op(items, params, fixed_rules, now)};
    }
    default:
      bad_tree_shape(top, "script");
  }
}

RuleProgram require_single_program(ParsedScript script) {
  // This check must precede std::get, which would otherwise throw std::bad_variant_access instead
  // of a report.
  if (!script.is_query()) throw report_expect_single_program();
  return std::move(std::get<RuleProgram>(script.node));
}

}  // namespace drelm
