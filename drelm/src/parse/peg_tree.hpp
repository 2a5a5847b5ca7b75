// Parse trees of the DrelmScript grammar.
//
// A ParseTree owns a copy of the parsed text and its nodes in preorder. A ParseNode is a small
// handle (tree and index) that stays valid as long as its tree lives and is not moved from;
// copying handles is cheap. Nodes nest properly: a node's children lie inside its span, in
// text order, and never overlap.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parse/grammar_rule.hpp"

namespace drelm::parse {

class ParseTree;

// One node as stored: its rule, its byte span [start, end) and the index one past its subtree.
struct PegNodeRecord {
  GrammarRule rule;
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t next;
};

// 1-based line and column (the column counted in characters) of a byte offset.
struct LineColumn {
  std::size_t line;
  std::size_t column;
};

// Computes the line and column of `offset` in `text`; lines end at "\n".
LineColumn line_column_of(std::string_view text, std::size_t offset);

class ParseNode;

class NodeIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = ParseNode;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = ParseNode;

  NodeIterator() = default;
  NodeIterator(const ParseTree* tree, std::uint32_t index) : tree_(tree), index_(index) {}
  ParseNode operator*() const;
  NodeIterator& operator++();
  NodeIterator operator++(int) {
    NodeIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const NodeIterator& other) const { return index_ == other.index_; }

 private:
  const ParseTree* tree_ = nullptr;
  std::uint32_t index_ = 0;
};

// The children of one node (or the top-level nodes of a tree), in text order.
class NodeRange {
 public:
  NodeRange(const ParseTree* tree, std::uint32_t first, std::uint32_t last)
      : tree_(tree), first_(first), last_(last) {}
  NodeIterator begin() const { return {tree_, first_}; }
  NodeIterator end() const { return {tree_, last_}; }
  bool empty() const { return first_ == last_; }
  std::size_t size() const;  // linear in the number of nodes
  // The i-th node, found in i steps; precondition: i < size().
  ParseNode operator[](std::size_t i) const;
  // The first node built by `rule`, if any.
  std::optional<ParseNode> find(GrammarRule rule) const;

 private:
  const ParseTree* tree_;
  std::uint32_t first_;
  std::uint32_t last_;
};

class ParseNode {
 public:
  ParseNode(const ParseTree* tree, std::uint32_t index) : tree_(tree), index_(index) {}

  GrammarRule rule() const { return record().rule; }
  std::string_view rule_name() const { return parse::rule_name(rule()); }
  // Byte offsets into the parsed text; end is exclusive.
  std::size_t start() const { return record().start; }
  std::size_t end() const { return record().end; }
  std::size_t length() const { return end() - start(); }
  // The text the node covers, trivia inside it included.
  std::string_view text() const;
  LineColumn line_column() const;

  NodeRange children() const { return {tree_, index_ + 1, record().next}; }
  bool has_children() const { return record().next != index_ + 1; }
  std::size_t child_count() const { return children().size(); }
  // The i-th child; precondition: i < child_count().
  ParseNode child(std::size_t i) const { return children()[i]; }
  // The first child built by `rule`, if any.
  std::optional<ParseNode> child(GrammarRule rule) const { return children().find(rule); }

  const ParseTree& tree() const { return *tree_; }
  bool operator==(const ParseNode& other) const {
    return tree_ == other.tree_ && index_ == other.index_;
  }

 private:
  const PegNodeRecord& record() const;

  const ParseTree* tree_;
  std::uint32_t index_;
};

class ParseTree {
 public:
  ParseTree(std::string text, std::vector<PegNodeRecord> nodes)
      : text_(std::move(text)), nodes_(std::move(nodes)) {}
  ParseTree(const ParseTree&) = delete;
  ParseTree& operator=(const ParseTree&) = delete;
  ParseTree(ParseTree&&) = default;
  ParseTree& operator=(ParseTree&&) = default;

  std::string_view text() const { return text_; }
  // The nodes built directly by the start rule: one for a start rule that builds nodes, the
  // node of the script kind for `script`.
  NodeRange roots() const { return {this, 0, static_cast<std::uint32_t>(nodes_.size())}; }
  // The first top-level node; precondition: roots() is not empty.
  ParseNode root() const { return {this, 0}; }
  std::size_t node_count() const { return nodes_.size(); }
  const PegNodeRecord& record(std::uint32_t index) const { return nodes_[index]; }

 private:
  std::string text_;
  std::vector<PegNodeRecord> nodes_;
};

inline ParseNode NodeIterator::operator*() const { return {tree_, index_}; }
inline NodeIterator& NodeIterator::operator++() {
  index_ = tree_->record(index_).next;
  return *this;
}
inline const PegNodeRecord& ParseNode::record() const { return tree_->record(index_); }
// Inline: the syntax-tree builders read node texts and children in their innermost loops.
inline std::string_view ParseNode::text() const { return tree_->text().substr(start(), length()); }
inline std::size_t NodeRange::size() const {
  std::size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}
inline ParseNode NodeRange::operator[](std::size_t i) const {
  auto it = begin();
  for (; i > 0; --i) {
    assert(it != end());
    ++it;
  }
  assert(it != end());
  return *it;
}

}  // namespace drelm::parse
