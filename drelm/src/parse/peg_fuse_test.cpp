// The fused grammar (separated lists matched once per element, character runs taken in one
// step) run by both passes against the rows as they read: the same trees and errors, and
// nesting that costs linear time.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parse/peg_matcher.hpp"
#include "parse/peg_parser.hpp"
#include "parse/peg_program.hpp"
#include "parse/peg_test_support.hpp"

namespace drelm::parse {
namespace {

using R = GrammarRule;

const char* const SCRIPTS[] = {
    "?[a, b] := *r{a, b}, a > 1 or b == 'x', not *s[a], c = [1, 2, 3,], d in [a, b]",
    "?[a] <- [[1, 2], [3, 4,], []] :put r {a, b: Int default 0 => c}",
    "f[x, count(y)] := g[x, y], y = {'k': [x, (1 + 2) * 3], 'j': f(x, -y, !z)}",
    "?[x] := ((x = 1), (y = 2 or z = 3)) ?[x] := x = abs(abs(-1.5e3)) ^ 2 ^ 3",
    "?[a] <~ PageRank(*e[a, b], undirected: true, iterations: 10,) :limit 5 :sort -a",
    "?[id] := ~idx:text{id | query: $q, k: 3, bind_score: s,}, s > 0.5",
    "::hnsw create r:v {dim: 8, fields: [v], filter: !is_null(v)}",
    "::index create r:i {a, b,} ::remove a, b",
    ":create t {a: [Int; 3], b: (String, Float?,), c: <F32; 4> => d: Json}",
    "%if {?[x] := x = 1} %then {?[y] <- [[1]]} %else %return _a, b %end",
    "?[x] := *r[x @ 'NOW'], *s{x, y: z @ 1}, x = r_(1, [2, (3)], {a: b})",
    "?[x] := f(1, 2, g(3, [4, [5, 6], {k: [7]}]), (8))",
    "?[] <- [[]]",
    "?[a,] := a = [,]",
    "?[a] := a = f(,)",
    "/* c */ ?[a] # line\n := /* x */ a = [ /* y */ 1 , # z\n 2 ]",
    "?[é_1, x.y] := _a[é_1], x.y = $p.q_2 + 1_000 + 0x1F_a + 0o17 + 0b10 + 1.5e-3 + 2.",
    "?[日本] := 日本 = _\"r\"_ ++ \"\\u00e9\\n\" ++ 'q\\'' ++ \"\xff\" ++ \"\xc3\"",
};

// A run as text: the tree, or the error with its raw position and rule lists (a quick pass
// that does not match has none).
std::string run_text(const PegProgram& program, R start, std::string_view text, PegPass pass) {
  PegRun run = run_peg(program, start, text, pass);
  if (run.matched) {
    std::string out = std::to_string(run.end) + ":";
    for (const PegNodeRecord& n : run.nodes) {
      out += " " + std::string(rule_name(n.rule)) + "@" + std::to_string(n.start) + "-" +
             std::to_string(n.end) + "/" + std::to_string(n.next);
    }
    return out;
  }
  if (pass == PegPass::quick) return "!";
  return "!" + std::to_string(static_cast<int>(run.error.kind)) + " " + run.error.message() +
         " at " + std::to_string(run.error.position);
}

// Every script, each prefix of it and each one-character change, parsed by the grammar as
// written (exact pass only) and by the fused one (as the parser runs it, and quick only).
TEST(SeparatedLists, SameTreesAndErrorsAsTheRowsRead) {
  static const PegProgram written = compile_grammar(false);
  const PegProgram& fused = peg_program();
  std::size_t compared = 0;
  for (std::string_view script : SCRIPTS) {
    std::vector<std::string> texts;
    for (std::size_t n = 0; n <= script.size(); ++n) texts.emplace_back(script.substr(0, n));
    for (std::size_t i = 0; i < script.size(); ++i) {
      for (char c : std::string_view(",)]}(x [_.0\xc3\xff")) {
        std::string changed(script);
        changed[i] = c;
        texts.push_back(changed);
      }
      texts.push_back(std::string(script.substr(0, i)) + std::string(script.substr(i + 1)));
    }
    for (const std::string& text : texts) {
      for (R start : {R::script, R::expr}) {
        const std::string want = run_text(written, start, text, PegPass::exact);
        ASSERT_EQ(run_text(fused, start, text, PegPass::automatic), want)
            << rule_name(start) << " «" << text << "»";
        const std::string quick = run_text(fused, start, text, PegPass::quick);
        ASSERT_EQ(quick, want.starts_with("!") ? "!" : want)
            << rule_name(start) << " «" << text << "»";
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 10000u);
}

std::string nest(std::string_view open, std::string_view inner, std::string_view close, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += open;
  out += inner;
  for (int i = 0; i < n; ++i) out += close;
  return out;
}

// Each level once tried the last element twice: 20 levels took seconds. 100 levels now parse
// at once (a hang here is the old doubling).
TEST(SeparatedLists, DeepNestingParsesInLinearTime) {
  const std::string texts[] = {
      "?[x] := " + nest("(", "x = 1", ")", 100),
      "?[x] := x = " + nest("[", "1", "]", 100),
      "?[x] := x = " + nest("abs(", "1", ")", 100),
      "?[x] := x = " + nest("{'k': ", "1", "}", 100),
      "?[x] := " + nest("(", "x = 1, y = [1, 2]", ")", 100),
  };
  for (const std::string& text : texts) {
    auto tree = DrelmScriptParser::parse(R::script, text);
    EXPECT_TRUE(tree.has_value()) << text << "\n" << tree.error().render();
  }
  // Up to the bound (four calls a level here) the quick pass parses, reusing where `expr`
  // failed in nested groups, and builds the exact pass's tree: the exact pass, which has no such
  // memory, never runs on a text that parses.
  for (const std::string& text : {texts[0], "?[x] := " + nest("(", "x = 1", ")", 120),
                                  "?[x] := " + nest("(", "x = 1, y = (2)", ")", 60),
                                  "?[x] := " + nest("(", "x = 1", "), (y = (3))", 40)}) {
    const std::string quick = run_text(peg_program(), R::script, text, PegPass::quick);
    EXPECT_NE(quick, "!") << text;
    EXPECT_EQ(quick, run_text(peg_program(), R::script, text, PegPass::exact)) << text;
  }
  // Unclosed, the same nesting fails at the end, just as fast.
  auto bad = DrelmScriptParser::parse(R::script, "?[x] := " + nest("(", "x = 1", "", 100));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().position, 8 + 100 + 5u);
}

}  // namespace
}  // namespace drelm::parse
