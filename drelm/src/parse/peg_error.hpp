// The parse error of the DrelmScript grammar: the furthest position the parser reached and
// the rules it expected (or found inside a negative lookahead) there.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "parse/grammar_rule.hpp"

namespace drelm::parse {

struct ParseError {
  enum class Kind {
    syntax,    // no rule matched at `position`
    too_deep,  // rules nested deeper than the parser allows, at `position`
    too_long,  // the text is longer than parse trees can address
  };

  Kind kind = Kind::syntax;
  std::size_t position = 0;             // byte offset
  std::size_t line = 1;                 // 1-based
  std::size_t column = 1;               // 1-based, in characters
  std::string line_text;                // the line holding `position`, without its line break
  std::vector<GrammarRule> expected;    // sorted by rule number, no duplicates
  std::vector<GrammarRule> unexpected;  // sorted by rule number, no duplicates

  // "expected a, b, or c", "unexpected x; expected y", "unknown parsing error", ...
  std::string message() const;
  // The message with its location, over several lines:
  //    --> 1:3
  //     |
  //   1 | ::foo
  //     |   ^---
  //     |
  //     = expected ...
  std::string render() const;
};

// Builds an error at `position` of `text`, filling line, column and line text; sorts and
// deduplicates the rule lists.
ParseError make_parse_error(std::string_view text, std::size_t position,
                            std::vector<GrammarRule> expected, std::vector<GrammarRule> unexpected,
                            ParseError::Kind kind = ParseError::Kind::syntax);

}  // namespace drelm::parse
