/*
 * Builds the report for a failed parse and turns it into text. make_parse_error fixes the
 * position, finds its line and tidies the rule lists; message words the cause from these, and
 * render places it under the source line with a caret.
 */
#include "parse/peg_error.hpp"

#include <algorithm>

#include "parse/peg_matcher.hpp"
#include "parse/peg_tree.hpp"

namespace drelm::parse {
namespace {

// Gives "a", "a or b" or "a, b, or c" for one, two or three rules, and "" for none.
std::string join_rules(const std::vector<GrammarRule>& rules) {
  std::string out;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) {
      if (rules.size() == 2) {
        out += " or ";
      } else {
        out += i + 1 == rules.size() ? ", or " : ", ";
      }
    }
    out += rule_name(rules[i]);
  }
  return out;
}

// std::unique drops just adjacent duplicates, so the sort must come first.
void sort_unique(std::vector<GrammarRule>& rules) {
  std::sort(rules.begin(), rules.end());
  rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
}

}  // namespace

// The two limit errors ignore the rule lists; a syntax error uses whichever lists are filled.
std::string ParseError::message() const {
  switch (kind) {
    case Kind::too_deep:
      return "nesting deeper than the parser's bound of " + std::to_string(PEG_MAX_DEPTH) +
             " nested rules stopped the parse here";
    case Kind::too_long:
      return "text too long";
    case Kind::syntax:
      break;
  }
  if (!expected.empty() && unexpected.empty()) return "expected " + join_rules(expected);
  if (!expected.empty()) {
    return "unexpected " + join_rules(unexpected) + "; expected " + join_rules(expected);
  }
  if (!unexpected.empty()) return "unexpected " + join_rules(unexpected);
  return "unknown parsing error";
}

// The margin is as wide as the line number, which keeps the bars aligned. Columns start at 1:
// column 5 puts four spaces before the caret, and 0 would wrap around.
std::string ParseError::render() const {
  std::string number = std::to_string(line);
  std::string margin(number.size(), ' ');
  std::string out;
  out += margin + "--> " + number + ":" + std::to_string(column) + "\n";
  out += margin + " |\n";
  out += number + " | " + line_text + "\n";
  out += margin + " | " + std::string(column - 1, ' ') + "^---\n";
  out += margin + " |\n";
  out += margin + " = " + message();
  return out;
}

ParseError make_parse_error(std::string_view text, std::size_t position,
                            std::vector<GrammarRule> expected, std::vector<GrammarRule> unexpected,
                            ParseError::Kind kind) {
  ParseError error;
  error.kind = kind;
  // A position past the end is moved to the end.
  error.position = std::min(position, text.size());
  LineColumn at = line_column_of(text, error.position);
  error.line = at.line;
  error.column = at.column;
  // Searches before the position, so an error on a line break belongs to the line it ends. In
  // "ab\ncd", position 4 gives begin 3, finish 5 and the line "cd".
  std::size_t newline = text.substr(0, error.position).rfind('\n');
  std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
  std::size_t finish = text.find('\n', error.position);
  if (finish == std::string_view::npos) finish = text.size();
  std::string_view line_text = text.substr(begin, finish - begin);
  if (line_text.ends_with('\r')) line_text.remove_suffix(1);
  error.line_text = std::string(line_text);
  error.expected = std::move(expected);
  error.unexpected = std::move(unexpected);
  sort_unique(error.expected);
  sort_unique(error.unexpected);
  return error;
}

}  // namespace drelm::parse
