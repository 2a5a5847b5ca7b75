// The matcher's frame: error messages and rendering, the failure record with lookahead
// parity, the nesting bound, the native trivia skip against the trivia rules, and the tree
// interface the syntax-tree parser walks.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "parse/peg_matcher.hpp"
#include "parse/peg_parser.hpp"
#include "parse/peg_program.hpp"
#include "parse/peg_test_support.hpp"

namespace drelm::parse {
namespace {

using R = GrammarRule;

TEST(GrammarFrame, MessagesJoinRuleNames) {
  struct Case {
    std::vector<R> expected, unexpected;
    std::string want;
  } cases[] = {
      {{R::EOI}, {}, "expected EOI"},
      {{R::expr, R::EOI}, {}, "expected EOI or expr"},
      {{R::ident, R::var, R::EOI}, {}, "expected EOI, var, or ident"},
      {{R::var}, {R::ident}, "unexpected ident; expected var"},
      {{}, {R::ident, R::var}, "unexpected var or ident"},
      {{}, {}, "unknown parsing error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_parse_error("x", 0, c.expected, c.unexpected).message(), c.want);
  }
}

TEST(GrammarFrame, ErrorCarriesPositionLineAndRendering) {
  auto parsed = DrelmScriptParser::parse(R::script, "::relations\n  ::foo # é\r\nmore");
  ASSERT_FALSE(parsed);
  const ParseError& e = parsed.error();
  EXPECT_EQ(e.position, 14u);
  EXPECT_EQ(e.line, 2u);
  EXPECT_EQ(e.column, 3u);
  EXPECT_EQ(e.line_text, "  ::foo # é");
  EXPECT_EQ(e.expected, std::vector<R>{R::EOI});

  auto deep = DrelmScriptParser::parse(R::script, "::foo");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().render(),
            " --> 1:3\n"
            "  |\n"
            "1 | ::foo\n"
            "  |   ^---\n"
            "  |\n"
            "  = " +
                deep.error().message());

  // Columns count characters, not bytes; the margin is as wide as the line number.
  std::string text(9, '\n');
  text += "é::x";
  auto tenth = DrelmScriptParser::parse(R::col_type_with_term, text);
  ASSERT_FALSE(tenth);
  EXPECT_EQ(tenth.error().column, 1u);
  EXPECT_EQ(tenth.error().render(),
            "  --> 10:1\n   |\n10 | é::x\n   | ^---\n   |\n   = expected col_type");
}

// A variant of the grammar in which `expr` is replaced, to reach what the grammar's own rules
// never do: a rule that matches inside a negative lookahead.
PegRun run_with_expr(std::string_view body, std::string_view text) {
  PegProgram program = peg_program();
  program.body[static_cast<std::size_t>(R::expr)] = compile_peg_expression(program, body, true);
  return run_peg(program, R::expr, text);
}

TEST(GrammarFrame, LookaheadParityDecidesExpectedOrUnexpected) {
  PegRun inside_not = run_with_expr("!ident ANY", "abc");
  ASSERT_FALSE(inside_not.matched);
  EXPECT_EQ(inside_not.error.message(), "unexpected ident");

  PegRun double_not = run_with_expr("!!ident ANY", "1");
  ASSERT_FALSE(double_not.matched);
  EXPECT_EQ(double_not.error.message(), "expected ident");

  // One deeper entry stands for the rule; two or more are replaced by the rule itself.
  PegRun one = run_with_expr("!ident ident", "1");
  EXPECT_EQ(one.error.message(), "expected ident");
  PegRun two = run_with_expr("!ident ident / var", "1");
  EXPECT_EQ(two.error.message(), "expected expr");

  // Lookaheads consume nothing and build nothing.
  PegRun ahead = run_with_expr("&ident var", "ab");
  ASSERT_TRUE(ahead.matched);
  ASSERT_EQ(ahead.nodes.size(), 2u);
  EXPECT_EQ(ahead.nodes[1].rule, R::var);
}

TEST(GrammarFrame, FailedAlternativesGiveBackTheMatchStack) {
  // The first alternative pushes "a" and then fails; the second must find the stack empty.
  EXPECT_FALSE(run_with_expr(R"(PUSH("a") "x" / POP)", "a").matched);
  EXPECT_TRUE(run_with_expr(R"(PUSH("a") ("x" / PEEK) POP)", "aaa").matched);
  // A pop inside a failed repetition item is undone as well.
  PegRun popped = run_with_expr(R"(PUSH("a") (POP "z")* POP)", "aab");
  ASSERT_TRUE(popped.matched);
  EXPECT_EQ(popped.end, 2u);
}

TEST(GrammarFrame, FurthestFailureWinsOverLaterEarlierOnes) {
  // The parse ends with `script` failing at 0, but the furthest failure is reported: the
  // aggregation tried (and given up for a plain variable) at offset 2.
  EXPECT_EQ(testing::outcome(R::script, "?[a] ?"), "!2 expected aggr_arg");
}

TEST(GrammarFrame, DeepNestingFailsWithAPositionedError) {
  struct Case {
    R start;
    std::string text;
  } cases[] = {
      {R::expr, std::string(100000, '(') + "x" + std::string(100000, ')')},
      {R::expr, std::string(100000, '[')},
      {R::expr,
       [] {
         std::string s;
         for (int i = 0; i < 50000; ++i) s += "-(";
         return s + "x";
       }()},
      {R::script,
       [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "/*";
         return s;
       }()},
      {R::script, "?[a] := " + std::string(100000, '(')},
  };
  for (const Case& c : cases) {
    auto parsed = DrelmScriptParser::parse(c.start, c.text);
    ASSERT_FALSE(parsed) << c.text.substr(0, 20);
    EXPECT_EQ(parsed.error().kind, ParseError::Kind::too_deep);
    EXPECT_EQ(parsed.error().message(),
              "nesting deeper than the parser's bound of 500 nested rules stopped the parse here");
    EXPECT_LT(parsed.error().position, c.text.size());
  }
  // Nesting well inside the bound parses.
  std::string fifty = std::string(50, '(') + "x" + std::string(50, ')');
  EXPECT_TRUE(DrelmScriptParser::parse(R::expr, fifty));
  std::string comments;
  for (int i = 0; i < 50; ++i) comments += "/*";
  for (int i = 0; i < 50; ++i) comments += "*/";
  EXPECT_TRUE(DrelmScriptParser::parse(R::script, comments + "::relations"));
}

TEST(GrammarFrame, NativeTriviaSkipMatchesTheTriviaRules) {
  // The trivia rules themselves, run by the matcher: WHITESPACE* (COMMENT WHITESPACE*)*.
  PegProgram program = peg_program();
  program.body[static_cast<std::size_t>(R::expr)] =
      compile_peg_expression(program, "WHITESPACE* (COMMENT WHITESPACE*)* !ANY", false);
  for (std::string_view text : {"", " \t\r\n", "/**/", "/* a /* b */ c */", "/* /*/", "/* a */ */",
                                "/* open", "/*/", "# x\n /* y */\n", "#", "/* # */", "# /* \n",
                                "/* a /* b */", "/*/**/*/ x", "\xc2\xa0", "\f", "/* /* /* */ */"}) {
    std::size_t native = skip_trivia_at(text, 0);
    bool rules_take_all = run_peg(program, R::expr, text).matched;
    EXPECT_EQ(native == text.size(), rules_take_all) << "«" << text << "»";
  }
  // Many unclosed comment openers stay fast (outcomes are memoised per start).
  std::string openers;
  for (int i = 0; i < 200; ++i) openers += "/* ";
  EXPECT_EQ(skip_trivia_at(openers, 0), 0u);
}

// Texts of random tokens, each with each start rule.
template <typename Check>
void for_random_texts(Check check) {
  const char* const tokens[] = {
      "?[a]",  ":=",      "<-",        "<~",     "(",   ")",     "x",    "1",     "2.5",
      "\"s\"", "_\"r\"_", "'q'",       " ",      "/*",  "*/",    "#",    "\n",    ",",
      "or",    "not",     "in",        ":limit", "%if", "%then", "%end", "%loop", "{",
      "}",     "::",      "relations", "AND",    "OR",  "NEAR",  "*",    "^",     "Int",
      "[",     "]",       "<",         ">",      ";",   "F32",   "=",    "~",     "|",
      "@",     "$p",      "-",         "!",      "+",   "=>",    "null", "true",  ":put",
      "r",     "_t",      "é",         ".",      "_",   "0x1",   "1e3",  "\xff"};
  const R starts[] = {R::script,     R::expr,     R::fts_doc, R::col_type_with_term,
                      R::param_list, R::rule_body};
  std::mt19937 random(20261215);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) text += tokens[random() % std::size(tokens)];
    for (R start : starts) check(start, text);
  }
}

void expect_same_trees(const PegRun& a, const PegRun& b, const std::string& text) {
  ASSERT_EQ(a.matched, b.matched) << text;
  ASSERT_EQ(a.end, b.end) << text;
  ASSERT_EQ(a.nodes.size(), b.nodes.size()) << text;
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    ASSERT_EQ(a.nodes[i].rule, b.nodes[i].rule) << text;
    ASSERT_EQ(a.nodes[i].start, b.nodes[i].start) << text;
    ASSERT_EQ(a.nodes[i].end, b.nodes[i].end) << text;
    ASSERT_EQ(a.nodes[i].next, b.nodes[i].next) << text;
  }
}

// The first-byte filter only skips bodies whose failure leaves no trace, so a program without
// it must give the same trees and the same errors on any text.
TEST(GrammarFrame, FirstByteFilterChangesNoOutcome) {
  PegProgram unfiltered = peg_program();
  unfiltered.first.fill({});
  for_random_texts([&](R start, const std::string& text) {
    PegRun a = run_peg(peg_program(), start, text, PegPass::exact);
    PegRun b = run_peg(unfiltered, start, text, PegPass::exact);
    if (a.matched) {
      expect_same_trees(a, b, text);
    } else {
      ASSERT_FALSE(b.matched) << text;
      ASSERT_EQ(a.error.position, b.error.position) << text;
      ASSERT_EQ(a.error.message(), b.error.message()) << text;
    }
  });
}

// The quick pass, which keeps no failure record, builds the exact pass's tree or none.
TEST(GrammarFrame, QuickPassBuildsTheExactTree) {
  for_random_texts([](R start, const std::string& text) {
    expect_same_trees(run_peg(peg_program(), start, text, PegPass::quick),
                      run_peg(peg_program(), start, text, PegPass::exact), text);
  });
}

// The quick pass's shortcuts (choices that try only the alternatives the next byte admits,
// rules of one terminal matched without a call's frame, rules that fail at the element after
// their leading one refused before their frame is built) against the same program without
// them: the same trees, the same errors, the same nesting bound.
TEST(GrammarFrame, QuickPassShortcutsChangeNoOutcome) {
  PegProgram plain = peg_program();
  plain.leaf.fill(false);
  plain.leading.fill({});
  plain.hand_expr = false;
  for (PegExpr& e : plain.exprs) {
    if (e.op == PegOp::choice) e.c = 0;
  }
  auto same = [&](R start, const std::string& text) {
    PegRun a = run_peg(peg_program(), start, text);
    PegRun b = run_peg(plain, start, text);
    expect_same_trees(a, b, text);
    if (!a.matched) {
      ASSERT_EQ(a.error.kind, b.error.kind) << text;
      ASSERT_EQ(a.error.position, b.error.position) << text;
      ASSERT_EQ(a.error.message(), b.error.message()) << text;
    }
  };
  for_random_texts(same);
  const std::string scripts[] = {
      "?[名前, café, n] := *实体{id: 名前, name: café, 🎉: n}, n > 0 or 名前 ~ '' != ''",
      "?[a] <- [['中文', \"é\\u00e9🙂\", _\"raw 字\"_, 0x1F, 0o7, 0b1, 1_000, 2.5e-3, null, "
      "true]]",
      "r[a, count(b)] := *kg{a, b}, not *h{id: a}, b in [1, 2], a < b\n?[x] := r[x, _]\n:limit 5",
      "?[x] := ~kg:idx{x | query: $q, k: 10}, x = -(1 + 2) * 3 ^ 4 ++ [5] -> 0 ?? 1",
      "{?[x] <- [[1]] :put t {x}} %if {?[n] <- [[1]]} %then %return _a %end",
      "::hnsw create kg:vec {dim: 384, m: 16, fields: [embedding], filter: !is_null(e)}",
      ":create ação {id: String => 名: [Int; 3]? default null, v: <F32; 8>}",
      "?[x] := x = 'unclosed",
      "?[x] := *t{x: 名前",
      "?[名前] := 名前 = 1 +",
      "?[a] := a 🎉 b",
      "?[x] := f(x, ",
      ":sort -",
      "::index drop t:",
      "%loop %end",
      "?[x] := x in",
  };
  for (const std::string& text : scripts) {
    same(R::script, text);
    for (std::size_t cut = 0; cut < text.size(); ++cut) same(R::script, text.substr(0, cut));
  }
  // Nesting on each side of the bound, where a missed depth makes the outcomes part.
  for (const auto& [open, inner, close] :
       {std::array<std::string, 3>{"(", "x = 1", ")"}, {"[", "名", "]"}, {"abs(", "1", ")"}}) {
    for (int levels = 90; levels < 260; ++levels) {
      std::string text = "?[x] := ";
      for (int i = 0; i < levels; ++i) text += open;
      text += inner;
      for (int i = 0; i < levels; ++i) text += close;
      same(R::script, text);
    }
  }
}

// The quick pass's hand-written `expr` builds the rules' nodes, stops where they stop and
// leaves the forms it does not take to them: held against the rules on expressions of every
// operand and operator, cut at every byte, and on trivia nested past the bound.
void same_without_hand_code(R start, const std::string& text) {
  static const PegProgram rules = [] {
    PegProgram p = peg_program();
    p.hand_expr = false;
    return p;
  }();
  PegRun a = run_peg(peg_program(), start, text, PegPass::quick);
  PegRun b = run_peg(rules, start, text, PegPass::quick);
  expect_same_trees(a, b, text);
  ASSERT_EQ(a.error.kind, b.error.kind) << text;
  ASSERT_EQ(a.error.position, b.error.position) << text;
}

TEST(GrammarFrame, HandWrittenExprMatchesTheRules) {
  const auto same = same_without_hand_code;
  // Each operand form alone, after an operator and before one (the hand-written code gives a
  // whole expression back at the first form it does not take).
  // clang-format off
  const std::string operands[] = {
      "名前", "café", "x.y_1", "_z", "__w", "_\"raw\"_", "__\"r\"__", "$p_1", "$名", "'中文🎉'", "\"é\"",
      "''", "\"\"", "'a\\'b'", "\"c\\\"d\"", "'x\xffy'", "\xff", "🎉", "0", "1_000", "012", "0x1F",
      "0o7", "0b1", "0b", "2.5", "1.", "1e3", "3E-2", "1_e2", "null", "nullable", "true", "truex",
      "false", "f(x)", "f (x)", "g [1]", "(a)", "[1, 2]", "{k: v}", "- -a", "!b", "-/* c */a", ")",
      "", "[]", "[ ]", "[1, ]", "[a, [b, 'c'], $p]", "[1,,2]", "[1 2]", "[(a)]", "[f(x)]", "[[]]",
      "[1, 2", "[-1, !a]", "[名前, '🎉']", "[ /* c */ 1 ,\n 2 ]", "[1.5]", "[,]", "0.5", "10.25",
      "1_000.2_5", "0_1.5", "01.5", "1..2", "1.e5", "1.5e3", "0.", "9_.5", "1.5.", "0e1",
      "[0.5, 'a', 1]"};
  // clang-format on
  std::vector<std::string> texts = {
      "a + b * c - d / e % f ^ g ++ h -> i ~ j && k || l >= m <= n > o < p == q != r",
      "a/b%c - - ! d",
      "a /* c */ + # line\n b /* unclosed",
      "a = b, c in [1], d < e or f",
      "- + a",
      "a + )",
      "a & b | c",
      "a =",
      "a !",
      "名前 ~ '' != '' ",
      "a\t+\r\n-b"};
  for (const std::string& operand : operands) {
    texts.push_back(operand);
    texts.push_back("a + " + operand);
    texts.push_back(operand + " * b");
  }
  for (const std::string& text : texts) {
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const std::string piece = text.substr(0, cut);
      same(R::expr, piece);
      same(R::expression_script, piece);
      same(R::script, "?[x] := x = " + piece);
      same(R::script, "?[x] := *t{x: " + piece + "}, " + piece);
    }
  }
  // Block comments after an operand nested past the bound stop the run where the rules stop.
  std::string deep = "a + b";
  for (int i = 0; i < 600; ++i) deep += "/*";
  same(R::expr, deep);
  same(R::script, "?[x] := x = " + deep);
  same(R::script, "?[x] := x = - " + deep.substr(4));
  // Lists, groups and applications nested around the depth bound, closed and not.
  for (int levels = 120; levels < 175; ++levels) {
    for (const auto& [open, close] : {std::pair{"[", "]"},
                                      {"([", "])"},
                                      {"[(", ")]"},
                                      {"(", ")"},
                                      {"f(", ")"},
                                      {"{k: ", "}"}}) {
      std::string text = "?[x] := x = ";
      for (int i = 0; i < levels; ++i) text += open;
      text += "a + 'b' * $c";
      same(R::script, text);
      for (int i = 0; i < levels; ++i) text += close;
      same(R::script, text);
    }
  }
}

// The same for atoms that begin with a name, where the byte after it picks the alternative.
TEST(GrammarFrame, HandWrittenAtomMatchesTheRules) {
  // clang-format off
  const std::string atoms[] = {
      "a < b", "kind != 'x' or w * 2 > $m", "r0[a, b]", "_r [a]", "a in [1]", "a inx", "a = 1",
      "a == 1", "a\n= 1", "nota < 1", "not a", "名前 > 1", "é.b = 1", "a /* c */ [1]", "a.b[1]",
      "a.b < 1", "🎉 > 1", "in", "a # c\n in b", "a ~ b", "f(x) > 1", "a /*/*", "true or x", "_",
      "x -> 1", "(a)", "*t{a}", "a.", "a [", "a ="};
  // clang-format on
  for (const std::string& atom : atoms) {
    const std::string text = "?[a] := " + atom + ", (" + atom + "), not " + atom;
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      same_without_hand_code(R::script, text.substr(0, cut));
    }
    same_without_hand_code(R::rule_body, atom);
  }
  // Trivia nested past the bound after the name.
  std::string deep = "?[a] := a ";
  for (int i = 0; i < 600; ++i) deep += "/*";
  same_without_hand_code(R::script, deep);
}

// The same for the hand-written rule head, before each kind of rule body.
TEST(GrammarFrame, HandWrittenRuleHeadMatchesTheRules) {
  const std::string heads[] = {
      "?[a, b, count(c)]",
      "r0[a]",
      "r[]",
      "r[ ]",
      "r[a, ]",
      "?[count(x, 1 + 2)]",
      "?[count (x)]",
      "?[count(x ,y)]",
      "?[f( x )]",
      "?[a,,b]",
      "?[名前, café]",
      "?[_a]",
      "?[a.b]",
      "?[count()]",
      "?[count(x]",
      "r [a]",
      "?[a b]",
      "?[m(x, [1, 'a'])]",
      "?[f(x, )]",
      "?[f(x,)]",
      "🎉[a]",
      "?[🎉]",
      "?[a /* c */, # c\n b]",
      "_r[a]",
      "?[count(_)]",
  };
  for (const std::string& head : heads) {
    for (const std::string body : {" := a = 1", " <- [[1]]", " <~ F(x)", ""}) {
      const std::string text = head + body + "\n" + head + body;
      for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        same_without_hand_code(R::script, text.substr(0, cut));
      }
    }
  }
}

// The same for the hand-written named relation application, in rule bodies and negations.
TEST(GrammarFrame, HandWrittenNamedApplyMatchesTheRules) {
  const std::string texts[] = {
      "*kg_mention{entity_id: a, conv_id: c, weight: w}",
      "*实体{名前: 'é', café, 🎉: n, _x: $p}",
      "*t{}",
      "*t{ }",
      "*t{a, }",
      "*t{ a : x , b }",
      "*t{a /* c */: x # line\n, b}",
      "*a.b:c{x}",
      "*a.:c{x}",
      "*a:b.c{x}",
      "*_t{x}",
      "*__{x}",
      "*t{a: f(x), b: [1]}",
      "*t{a: x + 1 * $p, b: -y}",
      "*t{a @ 1}",
      "*t{a: x @ 'NOW'}",
      "*t{a: }",
      "*t{a:: b}",
      "*t{,}",
      "*t{a b}",
      "*t[a, b]",
      "*t {a}",
      "*🎉{a}",
      "*t{a: x /*/*/*",
  };
  for (const std::string& text : texts) {
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const std::string piece = text.substr(0, cut);
      same_without_hand_code(R::script, "?[a] := " + piece);
      same_without_hand_code(R::script, "?[a] := x = 1, not " + piece + ", " + piece + " or a");
      same_without_hand_code(R::rule_body, piece);
    }
  }
  // Trivia nested past the bound inside the braces.
  std::string deep = "?[a] := *t{a: x";
  for (int i = 0; i < 600; ++i) deep += "/*";
  same_without_hand_code(R::script, deep);
  same_without_hand_code(R::script, "?[a] := *t{a" + deep.substr(15));
  // Applications near the depth bound, inside groups the rules take.
  for (int levels = 160; levels < 170; ++levels) {
    std::string text = "?[x] := ";
    for (int i = 0; i < levels; ++i) text += "(";
    text += "*t{a: x, b}";
    for (int i = 0; i < levels; ++i) text += ")";
    same_without_hand_code(R::script, text);
  }
}

TEST(GrammarFrame, TreeInterface) {
  auto parsed = DrelmScriptParser::parse(R::script, "?[a, b] <- [[1, 'x']] :limit 3");
  ASSERT_TRUE(parsed);
  const ParseTree& tree = *parsed;
  ASSERT_EQ(tree.roots().size(), 1u);
  ParseNode script = tree.root();
  EXPECT_EQ(script.rule(), R::query_script);
  EXPECT_EQ(script.text(), tree.text());
  ASSERT_EQ(script.child_count(), 3u);
  EXPECT_EQ(script.child(2).rule(), R::EOI);
  EXPECT_EQ(script.child(2).length(), 0u);

  ParseNode rule = script.child(0);
  ParseNode head = rule.child(0);
  std::vector<std::string_view> args;
  for (ParseNode arg : head.children()) {
    if (arg.rule() == R::head_arg) args.push_back(arg.text());
  }
  EXPECT_EQ(args, (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(head.child(R::prog_entry)->text(), "?");
  EXPECT_FALSE(head.child(R::ident).has_value());

  auto limit = script.child(R::limit_option);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->text(), ":limit 3");
  EXPECT_EQ(limit->start(), 22u);
  EXPECT_EQ(limit->line_column().column, 23u);
  EXPECT_EQ(limit->child(0).child(0).rule_name(), "pos_int");

  // A moved tree keeps its nodes and text.
  ParseTree moved = std::move(*parsed);
  EXPECT_EQ(moved.root().child(1).text(), ":limit 3");

  // Start rules that need not reach the end leave the rest unread.
  auto prefix = DrelmScriptParser::parse(R::expr, "a + b junk");
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->root().text(), "a + b");
}

TEST(GrammarFrame, MalformedUtf8IsReadAsSingleBytes) {
  // Each stray byte is one character that only ANY accepts: no crash, offsets advance.
  EXPECT_EQ(testing::outcome(R::expr, "\"a\xff\""),
            "(expr@0-4 (quoted_string@0-4 (quoted_string_inner@1-3 char@1-2 char@2-3)))");
  EXPECT_EQ(testing::outcome(R::ident, "\xe5\x90"), "!0 expected ident");
}

}  // namespace
}  // namespace drelm::parse
