// Small readers of parse nodes shared by the builders of the syntax tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "drelm/error.hpp"
#include "drelm/value.hpp"
#include "parse/peg_tree.hpp"

namespace drelm {

using parse::GrammarRule;
using parse::ParseNode;

inline SourceSpan span_of(const ParseNode& n) { return SourceSpan{n.start(), n.length()}; }

// The node's text with its span.
inline Symbol symbol_of(const ParseNode& n) { return Symbol(ShortStr(n.text()), span_of(n)); }

// A relation identifier ("*rel") as the relation's name, with the span of the whole identifier.
inline Symbol relation_symbol(const ParseNode& n) {
  return Symbol(ShortStr(n.text().substr(1)), span_of(n));
}

inline std::vector<ParseNode> children_of(const ParseNode& n) {
  std::vector<ParseNode> out;
  for (ParseNode c : n.children()) out.push_back(c);
  return out;
}

// A tree shape that the grammar cannot produce: our own fault, never the script's.
[[noreturn]] void bad_tree_shape(const ParseNode& n, std::string_view where);

// The text with every "_" removed.
std::string without_underscores(std::string_view text);

// The offset after the white space and comments that start at `pos` (the grammar's trivia:
// blanks, tabs, line breaks, "#" line comments and nested "/* */" block comments).
std::size_t skip_trivia(std::string_view text, std::size_t pos);

}  // namespace drelm
