#include "parse/peg_tree.hpp"

#include <cassert>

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

std::size_t NodeRange::size() const {
  std::size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

ParseNode NodeRange::operator[](std::size_t i) const {
  auto it = begin();
  for (; i > 0; --i) {
    assert(it != end());
    ++it;
  }
  assert(it != end());
  return *it;
}

std::optional<ParseNode> NodeRange::find(GrammarRule rule) const {
  for (ParseNode node : *this) {
    if (node.rule() == rule) return node;
  }
  return std::nullopt;
}

std::string_view ParseNode::text() const { return tree_->text().substr(start(), length()); }

LineColumn ParseNode::line_column() const { return line_column_of(tree_->text(), start()); }

}  // namespace drelm::parse
