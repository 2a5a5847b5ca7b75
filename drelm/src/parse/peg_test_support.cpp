/*
 * Renders parse results as strings, so that a grammar case is checked by a single string
 * comparison, whether it expects a tree or an error.
 */
#include "parse/peg_test_support.hpp"

#include <gtest/gtest.h>

#include "parse/peg_parser.hpp"

namespace drelm::parse::testing {

std::string sexpr(const ParseNode& node) {
  std::string head = std::string(node.rule_name()) + "@" + std::to_string(node.start()) + "-" +
                     std::to_string(node.end());
  if (!node.has_children()) return head;
  std::string out = "(" + head;
  // A node a over 0-3 with one childless node b over 1-2 gives "(a@0-3 b@1-2)".
  for (ParseNode child : node.children()) out += " " + sexpr(child);
  return out + ")";
}

std::string sexpr(const ParseTree& tree) {
  // Stays empty when the match built no nodes, which differs from a failure's leading "!".
  std::string out;
  for (ParseNode node : tree.roots()) {
    if (!out.empty()) out += " ";
    out += sexpr(node);
  }
  return out;
}

std::string outcome(GrammarRule start, std::string_view text) {
  auto parsed = DrelmScriptParser::parse(start, text);
  if (!parsed)
    return "!" + std::to_string(parsed.error().position) + " " + parsed.error().message();
  return sexpr(*parsed);
}

void expect_cases(std::span<const GrammarCase> cases) {
  for (const GrammarCase& c : cases) {
    EXPECT_EQ(outcome(c.start, c.text), c.want)
        << "start " << rule_name(c.start) << ", text «" << c.text << "»";
  }
}

}  // namespace drelm::parse::testing
