// The parse entry of the DrelmScript grammar.
//
// DrelmScriptParser::parse matches one start rule, any GrammarRule, from the start of a text.
// Only start rules whose expression ends in EOI must consume the whole text; with any other
// start rule the parse succeeds on the longest prefix the rule matches and ignores the rest.
// The engine's start rules are `script`, `col_type_with_term`, `fts_doc`, `param_list` and
// `expr`. Parsing keeps no state between calls and is safe from any number of threads.
#pragma once

#include <expected>
#include <string_view>

#include "parse/grammar_rule.hpp"
#include "parse/peg_error.hpp"
#include "parse/peg_tree.hpp"

namespace drelm::parse {

class DrelmScriptParser {
 public:
  // The tree of `text` (which it copies), or the error at the furthest position reached. A
  // text nested deeper than the parser allows fails with a ParseError of kind too_deep.
  static std::expected<ParseTree, ParseError> parse(GrammarRule start, std::string_view text);
};

}  // namespace drelm::parse
