/*
 * Turns parsed imperative scripts into ImperativeProgram trees. parse_imperative_block walks the
 * statements of a script or block, and parse_imperative_stmt picks the builder for each one by its
 * grammar rule. Branches and loop bodies go back through read_block, so nested control flow is
 * handled by mutual recursion. Embedded queries and system operations are delegated to parse_query
 * and parse_sys_op, and the shared arguments travel along in a Context.
 */
#include "parse/parse_imperative.hpp"

#include "parse/node_util.hpp"
#include "parse/parse_query.hpp"
#include "parse/parse_sys.hpp"

namespace drelm {

namespace {

using R = GrammarRule;
using Stmt = ImperativeStmt;

// Holds references for the parameters and rules, so a Context must not outlive the call that made
// it.
struct Context {
  const ParamMap& params;
  const FixedRuleRegistry& fixed_rules;
  ValidityTs now;
};

// The optional second child is the name a result is stored under. No such child gives nullopt,
// while a child of pure white space gives an empty string.
std::optional<std::string> store_as(const ParseNode& n) {
  if (n.child_count() < 2) return std::nullopt;
  std::string_view t = n.child(1).text();
  std::size_t b = t.find_first_not_of(" \t\r\n");
  std::size_t e = t.find_last_not_of(" \t\r\n");
  // e is the index of the last kept character, hence the + 1: in " _b " b is 1 and e is 2, which
  // keeps two characters.
  return std::string(b == std::string_view::npos ? std::string_view{} : t.substr(b, e - b + 1));
}

ImperativeClause read_clause(const ParseNode& n, const Context& cx) {
  std::vector<ParseNode> items = children_of(n.child(0));
  RuleProgram prog = parse_query(items, cx.params, cx.fixed_rules, cx.now);
  return ImperativeClause{std::move(prog), store_as(n)};
}

ImperativeProgram read_block(const ParseNode& block, const Context& cx) {
  ImperativeProgram out;
  for (ParseNode c : block.children()) {
    // EOI closes a whole script; a nested block simply runs out of children.
    if (c.rule() == R::EOI) break;
    out.push_back(parse_imperative_stmt(c, cx.params, cx.fixed_rules, cx.now));
  }
  return out;
}

std::optional<std::string> label_of(const ParseNode& n) {
  if (n.child_count() == 0) return std::nullopt;
  return std::string(n.child(0).text());
}

// The condition is either a query clause or the bare name of a relation. Condition, then and else
// are read in text order, so the earliest failure is the one thrown.
Stmt read_if(const ParseNode& n, const Context& cx) {
  Stmt::If s;
  ParseNode cond = n.child(0);
  if (cond.rule() == R::imperative_clause) {
    s.condition.node = read_clause(cond, cx);
  } else {
    s.condition.node = std::string(cond.text());
  }
  s.then_branch = read_block(n.child(1), cx);
  // Without a third child else_branch stays empty.
  if (n.child_count() > 2) s.else_branch = read_block(n.child(2), cx);
  s.negated = n.rule() == R::if_not_chain;
  return Stmt{std::move(s)};
}

}  // namespace

ImperativeProgram parse_imperative_block(ParseNode node, const ParamMap& params,
                                         const FixedRuleRegistry& fixed_rules, ValidityTs now) {
  return read_block(node, Context{params, fixed_rules, now});
}

ImperativeStmt parse_imperative_stmt(ParseNode n, const ParamMap& params,
                                     const FixedRuleRegistry& fixed_rules, ValidityTs now) {
  Context cx{params, fixed_rules, now};
  switch (n.rule()) {
    case R::imperative_clause:
      return Stmt{Stmt::Query{read_clause(n, cx)}};
    case R::imperative_sysop: {
      std::vector<ParseNode> items = children_of(n.child(0));
      SysOp op = parse_sys_op(items, params, fixed_rules, now);
      return Stmt{Stmt::SysOpStmt{ImperativeSysOp{std::move(op), store_as(n)}}};
    }
    case R::ignore_error_script:
      // The clause sits one level deeper here, inside the wrapping node.
      return Stmt{Stmt::IgnoreErrorQuery{read_clause(n.child(0), cx)}};
    case R::if_chain:
    case R::if_not_chain:
      return read_if(n, cx);
    case R::break_stmt:
      return Stmt{Stmt::Break{label_of(n), span_of(n)}};
    case R::continue_stmt:
      return Stmt{Stmt::Continue{label_of(n), span_of(n)}};
    case R::return_stmt: {
      // A bare "%return" has no children and leaves the list empty.
      Stmt::Return r;
      for (ParseNode c : n.children()) {
        if (c.rule() == R::imperative_clause) {
          r.returns.push_back(ImperativeReturnItem{read_clause(c, cx)});
        } else {
          r.returns.push_back(ImperativeReturnItem{std::string(c.text())});
        }
      }
      return Stmt{std::move(r)};
    }
    case R::loop_block: {
      Stmt::Loop l;
      ParseNode block = n.child(0);
      // An identifier in first place is the loop's label, and it moves the body to child 1.
      if (block.rule() == R::ident) {
        l.label = std::string(block.text());
        block = n.child(1);
      }
      l.body = read_block(block, cx);
      return Stmt{std::move(l)};
    }
    case R::temp_swap:
      return Stmt{Stmt::TempSwap{std::string(n.child(0).text()), std::string(n.child(1).text())}};
    case R::debug_stmt:
      return Stmt{Stmt::TempDebug{std::string(n.child(0).text())}};
    default:
      bad_tree_shape(n, "imperative script");
  }
}

}  // namespace drelm
