// The DrelmScript grammar held as data: one row per rule, in rule order, each with its kind
// and its expression in the grammar notation. peg_compile.cpp turns the rows into the form
// the matcher runs; nothing else interprets them.
//
// Notation of the expression texts:
//   a b         sequence              a / b       ordered choice
//   a? a* a+    optional, repetitions a{m,n}      at least m, at most n times
//   &a !a       lookaheads            ( )         grouping
//   "text"      literal (\" \\ \t \r \n escapes)  ^"text"  ASCII case-insensitive literal
//   'a'..'z'    character range       U+hhhh      one character
//   ANY SOI XID_START XID_CONTINUE ASCII_HEX_DIGIT PUSH(a) POP PEEK, and rule names.
#pragma once

#include <span>
#include <string_view>

#include "parse/grammar_rule.hpp"

namespace drelm::parse {

// How a rule builds nodes and whether trivia may stand between its elements.
enum class RuleKind : std::uint8_t { normal, silent, atomic, compound_atomic, non_atomic };

struct GrammarRow {
  GrammarRule rule;
  RuleKind kind;
  std::string_view expression;
};

// The 207 rows, row i describing the rule numbered i.
std::span<const GrammarRow> grammar_rows();

RuleKind rule_kind(GrammarRule rule);

}  // namespace drelm::parse
