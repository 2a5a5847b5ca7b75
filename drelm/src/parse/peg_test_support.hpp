// Helpers for the grammar tests: parse outcomes written as compact s-expressions.
//
// A node is "name@start-end" when it has no children and "(name@start-end child ...)"
// otherwise; a tree is its top-level nodes separated by blanks. A failed parse is
// "!position message", e.g. "!3 expected EOI or op_add".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "parse/grammar_rule.hpp"
#include "parse/peg_tree.hpp"

namespace drelm::parse::testing {

std::string sexpr(const ParseNode& node);
std::string sexpr(const ParseTree& tree);

// The outcome of parsing `text` from `start`, as above.
std::string outcome(GrammarRule start, std::string_view text);

struct GrammarCase {
  GrammarRule start;
  std::string_view text;
  std::string_view want;
};

// Checks every case, naming the failing ones with their text.
void expect_cases(std::span<const GrammarCase> cases);

}  // namespace drelm::parse::testing
