// Imperative scripts and the relations each statement may write.
#include <gtest/gtest.h>

#include "parse/parse_test_print.hpp"

namespace drelm::testing {
namespace {

// printed is the rendered program in one test and the blank-separated list of written relations in
// another.
struct ImperativeCase {
  const char* script;
  const char* printed;
};

ImperativeProgram program(std::string_view text) {
  // std::get throws std::bad_variant_access if the script was not parsed as an imperative one, so
  // these helpers suit imperative scripts only.
  return std::get<ImperativeProgram>(script(text).node);
}

TEST(ParseImperative, ScriptsToPrograms) {
  // An inline "<-" rule is printed as an application of the Constant fixed rule, with its arity
  // after the slash. An if without an else prints an empty "else()".
  const ImperativeCase cases[] = {
      {"%return", "return "},
      {"%return _a, friends, {?[x] <- [[1]]} as _b",
       "return _a, friends, {?[x] <~ Constant(data: [[1]])/1} as _b"},
      {"%return {?[x] <- [[1]]}", "return {?[x] <~ Constant(data: [[1]])/1}"},
      {"%if _t %then %return _t %end", "if _t then(return _t) else()"},
      {"%if_not {?[x] <- [[1]]} as _c %then %debug _c %else %return %end",
       "if_not {?[x] <~ Constant(data: [[1]])/1} as _c then(debug _c) else(return )"},
      {"%mark outer %loop %break outer %end", "loop outer(break outer)"},
      {"%loop %continue %end", "loop(continue)"},
      {"%swap _a _b", "swap _a _b"},
      {"%debug friends", "debug friends"},
      {"{::relations} as _r", "{::ListRelations} as _r"},
      {"{?[x] <- [[1]]}", "{?[x] <~ Constant(data: [[1]])/1}"},
      {"%ignore_error {?[x] <- [[1]] :put r}",
       "ignore_error {?[x] <~ Constant(data: [[1]])/1; :put r {x: Any? => }}"},
      {"%debug a %debug b %debug c", "debug a; debug b; debug c"},
      {"%loop %if _x %then %break %else %loop %continue %end %end %end",
       "loop(if _x then(break) else(loop(continue)))"},
  };
  for (const ImperativeCase& c : cases) {
    // Catching per script names the one that failed and lets the rest of the table run.
    try {
      EXPECT_EQ(print_imperative(program(c.script)), c.printed) << c.script;
    } catch (const ErrorReport& e) {
      ADD_FAILURE() << c.script << ": " << e.message();
    }
  }
}

TEST(ParseImperative, SpansOfBreakAndContinue) {
  ImperativeProgram p = program("%mark outer %loop %break outer %end");
  const auto& loop = std::get<ImperativeStmt::Loop>(p[0].node);
  // The span is offset and length. "%mark outer %loop " takes 18 characters, and "%break outer" is
  // 12 long.
  EXPECT_EQ(std::get<ImperativeStmt::Break>(loop.body[0].node).span, (SourceSpan{18, 12}));
  ImperativeProgram q = program("%loop %continue %end");
  const auto& body = std::get<ImperativeStmt::Loop>(q[0].node).body;
  // "%continue" has 9 characters; the length of 10 also covers the blank after it, whereas the
  // labelled break above ends with its label.
  EXPECT_EQ(std::get<ImperativeStmt::Continue>(body[0].node).span, (SourceSpan{6, 10}));
}

TEST(ParseImperative, InnerFailureIsTheScriptsFailure) {
  // The missing parameter lies in the else branch of an inner if, itself in the else branch of the
  // outer one. Its code and message must come out unchanged through both levels.
  ErrorReport e = script_error(
      "%if _a %then %debug _a %else %if _b %then %debug _b %else "
      "{?[x] := x = $missing} %end %end");
  EXPECT_EQ(e.code().value_or(""), "parser::param_not_found");
  EXPECT_EQ(e.message(), "Required parameter missing not found");
}

// Gathers the names from all statements into one set, so duplicates collapse and the result is in
// sorted order whatever the script's order.
std::string written(std::string_view text) {
  std::set<std::string> names;
  for (const ImperativeStmt& s : program(text)) collect_write_relation_names(s, names);
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

TEST(ParseImperative, CollectsWrittenRelations) {
  // Expected rules: a query that puts into a relation beginning with "_" adds nothing, and neither
  // does the "as" name. Renaming counts both names, creating an index counts the base relation and
  // the index, and dropping one counts only the index. Queries inside returns, conditions, both
  // branches, loops and ignore_error blocks are all searched, which is why the if row yields "a b
  // c". Swap and debug add nothing.
  const ImperativeCase cases[] = {
      {"{?[x] <- [[1]] :put _tmp}", ""},
      {"{?[x] <- [[1]] :put rel}", "rel"},
      {"{?[x] <- [[1]] :put rel} as _saved", "rel"},
      {"{::remove tmp, b}", "b tmp"},
      {"{::rename a -> b}", "a b"},
      {"{::index create r:i {a}}", "r r:i"},
      {"{::hnsw create r:v {m: 4, ef: 9}}", "r r:v"},
      {"{::fts create r:f {extractor: t}} {::lsh create r:l {extractor: t}}", "r r:f r:l"},
      {"{::index drop r:i}", "r:i"},
      {"{::relations}", ""},
      {"%return _a, {?[x] <- [[1]] :put z}", "z"},
      {"%if {?[x] <- [[1]] :put c} %then {?[x] <- [[1]] :put b} %else {?[x] <- [[1]] :put a} %end",
       "a b c"},
      {"%loop {?[x] <- [[1]] :rm d} %break %end", "d"},
      {"%ignore_error {?[x] <- [[1]] :put e}", "e"},
      {"%swap _a _b %debug c", ""},
  };
  for (const ImperativeCase& c : cases) EXPECT_EQ(written(c.script), c.printed) << c.script;

  // Names from a system operation count even when they begin with "_" (the grammar offers no
  // such name to "::remove", so the statement is built directly).
  std::set<std::string> names;
  SysOp rm{SysOp::RemoveRelations{{Symbol(ShortStr("_t")), Symbol(ShortStr("u"))}}};
  // The empty braces stand for an operation whose result is not stored under a name.
  collect_write_relation_names(ImperativeStmt{ImperativeStmt::SysOpStmt{ImperativeSysOp{rm, {}}}},
                               names);
  EXPECT_EQ(names, (std::set<std::string>{"_t", "u"}));
}

}  // namespace
}  // namespace drelm::testing
