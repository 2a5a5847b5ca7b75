/*
 * Maps byte offsets to line and column by rescanning the text, and searches sibling nodes by rule.
 */
#include "parse/peg_tree.hpp"

#include "parse/peg_utf8.hpp"

namespace drelm::parse {

LineColumn line_column_of(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  for (std::size_t at = line_start; at < offset; ++column) decode_utf8(text, at);
  return {line, column};
}

std::optional<ParseNode> NodeRange::find(GrammarRule rule) const {
  // Iteration jumps over subtrees through `next`, so deeper matches are not found.
  for (ParseNode node : *this) {
    if (node.rule() == rule) return node;
  }
  return std::nullopt;
}

LineColumn ParseNode::line_column() const { return line_column_of(tree_->text(), start()); }

}  // namespace drelm::parse
