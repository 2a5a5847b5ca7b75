/*
 * Runs the text, regex and cancellation behaviour of the built-ins by operator name and compares
 * each outcome with an expected value or an exact error text. Most cases are rows of tables handed
 * to run_cases; the rest call run, or build expressions by hand to see what partial evaluation
 * does with a regex pattern. The cancellation tests share one pattern: an atomic flag is put in
 * scope, a large build must stop while it is set, and the same build must succeed once it is
 * cleared. The error texts are compared word for word, so rewording a message in a built-in breaks
 * rows here.
 */
#include "expr/test_support.hpp"

#include <atomic>
#include <string>
#include <vector>

#include "expr/builtin_util.hpp"

namespace drelm::test {
namespace {

// A row holds the operator, its arguments and the expected value, or no value and the expected
// error. The rows pin down edge cases that callers can see: empty input, mixed kinds, indexes past
// the end, whole floats used as integers, and non-finite floats that turn into the text "null".
TEST(BuiltinsString, Table) {
  // Sigma, alpha, sigma in capitals. Lower-casing must give two different sigmas, the ordinary one
  // first and the final one last, which a mapping without context would miss.
  const std::string sigma = "\u03A3\u0391\u03A3";
  run_cases({
      {"concat", {S("ab"), S(""), S("c")}, S("abc")},
      {"concat", {S("a"), L({})}, std::nullopt, "'concat' requires strings, or lists"},
      {"concat", {I(1), I(2)}, std::nullopt, "'concat' requires strings, lists, or JSON objects"},
      {"concat", {L({I(1), I(2)}), L({I(2)})}, L({I(1), I(2), I(2)})},
      {"concat", {L({}), Set({I(3), I(1)})}, L({I(1), I(3)})},
      {"concat", {L({}), S("a")}, std::nullopt, "'concat' requires strings, or lists"},
      {"concat",
       {J(R"({"a": {"x": 1}, "l": [1]})"), J(R"({"a": {"y": 2}, "l": [2], "b": 3})")},
       J(R"({"a": {"x": 1, "y": 2}, "b": 3, "l": [1, 2]})")},
      {"concat", {J(R"({"a": 1})"), J("[1]")}, J("[1]")},
      {"concat", {J("\"x\""), J(R"({"k": 1})")}, J(R"({"k": 1})")},
      {"concat",
       {J("{}"), S("x")},
       std::nullopt,
       "'concat' requires strings, lists, or JSON objects"},
      {"uppercase", {S("straße")}, S("STRASSE")},
      {"lowercase", {S(sigma)}, S("\u03C3\u03B1\u03C2")},
      {"lowercase", {I(1)}, std::nullopt, "'lowercase' requires strings"},
      {"uppercase", {I(1)}, std::nullopt, "'uppercase' requires strings"},
      {"trim", {S("\u3000 x \t")}, S("x")},
      {"trim", {S(" \t ")}, S("")},
      {"trim_start", {S("  a b ")}, S("a b ")},
      {"trim_end", {S("  a b ")}, S("  a b")},
      {"trim", {I(1)}, std::nullopt, "'trim' requires strings"},
      {"trim_start", {I(1)}, std::nullopt, "'trim_start' requires strings, got 1"},
      {"trim_end", {I(1)}, std::nullopt, "'trim_end' requires strings"},
      {"starts_with", {S("abc"), S("")}, B(true)},
      {"starts_with", {S("abc"), S("ab")}, B(true)},
      {"starts_with", {Bytes({1, 2}), Bytes({1})}, B(true)},
      {"starts_with",
       {S("abc"), Bytes({1})},
       std::nullopt,
       "'starts_with' requires strings or bytes"},
      {"ends_with", {S("abc"), S("bc")}, B(true)},
      {"ends_with", {S("abc"), I(1)}, std::nullopt, "'ends_with' requires strings or bytes"},
      {"str_includes", {S("abc"), S("b")}, B(true)},
      {"str_includes", {S("abc"), S("d")}, B(false)},
      {"str_includes", {S("abc"), Bytes({})}, std::nullopt, "'str_includes' requires strings"},
      {"chars", {S("héllo")}, L({S("h"), S("é"), S("l"), S("l"), S("o")})},
      {"chars", {S("")}, L({})},
      {"chars", {I(1)}, std::nullopt, "'chars' requires strings"},
      {"from_substrings", {L({})}, S("")},
      {"from_substrings", {L({S("a"), S("b")})}, S("ab")},
      {"from_substrings",
       {L({S("a"), I(1)})},
       std::nullopt,
       "'from_substring' requires a list of strings"},
      {"slice_string", {S("héllo"), I(1), I(3)}, S("él")},
      {"slice_string", {S("abc"), I(2), I(10)}, S("c")},
      {"slice_string", {S("abc"), I(5), I(7)}, S("")},
      {"slice_string", {S("abc"), F(1.0), I(2)}, S("b")},
      {"slice_string", {S("abc"), I(1), I(1)}, S("")},
      {"slice_string",
       {I(1), I(1), I(2)},
       std::nullopt,
       "first argument to 'slice_string' mut be a string"},
      {"slice_string",
       {S("abc"), F(1.5), I(2)},
       std::nullopt,
       "second argument to 'slice_string' mut be an integer"},
      {"slice_string",
       {S("abc"), I(-1), I(2)},
       std::nullopt,
       "second argument to 'slice_string' mut be a positive integer"},
      {"slice_string",
       {S("abc"), I(1), S("x")},
       std::nullopt,
       "third argument to 'slice_string' mut be an integer"},
      {"slice_string",
       {S("abc"), I(2), I(1)},
       std::nullopt,
       "third argument to 'slice_string' mut be a positive integer greater than the second "
       "argument"},
      {"unicode_normalize", {S("e\u0301"), S("nfc")}, S("\u00e9")},
      {"unicode_normalize", {S("\u00e9"), S("nfd")}, S("e\u0301")},
      {"unicode_normalize", {S("\uFB01"), S("nfkc")}, S("fi")},
      {"unicode_normalize", {S("\uFB01"), S("nfkd")}, S("fi")},
      {"unicode_normalize",
       {S("x"), S("NFC")},
       std::nullopt,
       "unknown normalization NFC for 'unicode_normalize'"},
      {"unicode_normalize", {I(1), S("nfc")}, std::nullopt, "'unicode_normalize' requires strings"},
      {"t2s", {I(5)}, I(5)},
      {"t2s", {S("漢語")}, S("汉语")},
      {"to_string", {S("x")}, S("x")},
      {"to_string", {J("\"x\"")}, S("x")},
      {"to_string", {I(42)}, S("42")},
      {"to_string", {N()}, S("null")},
      {"to_string", {L({S("a"), S("b")})}, S("[\"a\",\"b\"]")},
      {"to_string", {F(1.5)}, S("1.5")},
      {"to_string", {F(kNaN)}, S("null")},
      {"to_string", {F(kInf)}, S("null")},
      {"to_string", {Bytes({1, 255})}, S("[1,255]")},
      {"to_string", {DataValue::uuid(UuidWrapper{})}, S("[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]")},
  });
}

// Patterns are given as plain strings, so these rows also cover the step that compiles them. That
// is why a number as pattern fails with the message of 'regex' and not of 'regex_matches'.
TEST(BuiltinsRegex, Table) {
  // The replacement rows fix the dollar rules: "$$" gives one dollar sign, an unknown group such
  // as "$9" gives nothing, and a lone "$" stays. An empty pattern matches before each character
  // and at the end, so "abc" becomes "-a-b-c-". Of the alternatives "a|ab", the first that matches
  // wins, not the longest.
  run_cases({
      {"regex_replace", {S("aaa"), S("a"), S("b")}, S("baa")},
      {"regex_replace_all", {S("aaa"), S("a"), S("b")}, S("bbb")},
      {"regex_replace_all", {S("2024-01"), S("(\\d+)-(\\d+)"), S("$2/$1")}, S("01/2024")},
      {"regex_replace", {S("2024-01"), S("(\\d+)-(\\d+)"), S("${2}x${1}")}, S("01x2024")},
      {"regex_replace", {S("ab"), S("(?P<first>a)(?P<second>b)"), S("$second$first")}, S("ba")},
      {"regex_replace", {S("ab"), S("(?P<first>a)"), S("${first}${first}")}, S("aab")},
      {"regex_replace", {S("ab"), S("a"), S("$$")}, S("$b")},
      {"regex_replace", {S("ab"), S("a"), S("$9")}, S("b")},
      {"regex_replace", {S("ab"), S("a"), S("$")}, S("$b")},
      {"regex_replace", {S("ab"), S("x"), S("y")}, S("ab")},
      {"regex_replace_all", {S("abc"), S(""), S("-")}, S("-a-b-c-")},
      {"regex_replace_all", {S("é."), S("."), S("x")}, S("xx")},
      {"regex_matches", {S("abc"), S("b")}, B(true)},
      {"regex_matches", {S("abc"), S("^b")}, B(false)},
      {"regex_matches", {S("abc"), I(1)}, std::nullopt, "'regex' requires strings"},
      {"regex_matches", {I(1), S("a")}, std::nullopt, "'regex_matches' requires strings"},
      {"regex_replace", {S("a"), S("a"), I(1)}, std::nullopt, "'regex_replace' requires strings"},
      {"regex_replace_all",
       {I(1), S("a"), S("")},
       std::nullopt,
       "'regex_replace' requires strings"},
      {"regex_extract", {S("a1b22"), S("\\d+")}, L({S("1"), S("22")})},
      {"regex_extract", {S("abc"), S("\\d")}, L({})},
      {"regex_extract", {I(1), S("a")}, std::nullopt, "'regex_extract' requires strings"},
      {"regex_extract_first", {S("abc"), S("\\d")}, N()},
      {"regex_extract_first", {S("a12b3"), S("\\d+")}, S("12")},
      {"regex_extract_first",
       {I(1), S("a")},
       std::nullopt,
       "'regex_extract_first' requires strings"},
      {"regex_matches", {S("ab"), S("a|ab")}, B(true)},
      {"regex_extract_first", {S("ab"), S("a|ab")}, S("a")},
  });
  // The pattern has an unclosed group. Only the start of the message is compared, because the rest
  // is the regex engine's own wording.
  const Outcome bad = run("regex_matches", {S("x"), S("(a")});
  EXPECT_TRUE(bad.error.starts_with("The string cannot be interpreted as regex: ")) << bad.error;
}

// A constant pattern should be compiled while the expression is prepared, not once per row, while
// a pattern taken from a row has to stay an unevaluated call. The test covers three cases:
// everything constant, a variable pattern, and the pattern argument folded by itself.
TEST(BuiltinsRegex, ConstantPatternFoldsOnceVariablePatternStays) {
  Expr constant = call("regex_matches", {S("abc"), S("b")});
  // With only constants as arguments, the whole call is evaluated and replaced by its result.
  partial_eval(constant);
  EXPECT_TRUE(constant.is_const());

  std::vector<Expr> args;
  args.push_back(Expr::constant(S("abc")));
  // The pattern is read from slot 0 of the row, so its value is unknown during partial evaluation.
  args.push_back(Expr::binding(Symbol("p"), 0));
  // This wraps the pattern, the second argument, in OP_REGEX, so it must run after the pattern is
  // pushed. The replacement is added afterwards and stays a plain string.
  post_process_args(OP_REGEX_REPLACE, args);
  args.push_back(Expr::constant(S("x")));
  Expr variable = Expr::apply(OP_REGEX_REPLACE, std::move(args));
  partial_eval(variable);
  // The call must survive partial evaluation with its hidden regex step still in place, and the
  // printed form shows that step as regex(p).
  ASSERT_TRUE(variable.is_apply());
  EXPECT_TRUE(variable.as_apply().args[1].is_apply_of("OP_REGEX"));
  EXPECT_EQ(expr_text(variable), "regex_replace(\"abc\", regex(p), \"x\")");
  const std::vector<DataValue> row = {S("b")};
  // Evaluated on a row whose slot 0 is "b", the pattern is compiled at that point and "abc"
  // becomes "axc".
  EXPECT_EQ(eval_expr(variable, row).get_str(), "axc");

  // Here call has already wrapped the pattern, which the assertion below confirms. Only that
  // argument is folded, so the constant left behind is the compiled regex and not the result of
  // the replacement.
  Expr folded = call("regex_replace", {S("abc"), S("b"), S("x")});
  ASSERT_TRUE(folded.as_apply().args[1].is_apply_of("OP_REGEX"));
  partial_eval(folded.as_apply().args[1]);
  EXPECT_TRUE(folded.as_apply().args[1].as_const().val.is_regex());
}

TEST(BuiltinsRegex, PathologicalPatternFinishesAtOnce) {
  // Exponential for a backtracking engine; linear here.
  const std::string text(5000, 'a');
  // The text ends in "b", so no run of "a" reaches the end and the answer is false. A failing
  // match is the costly case, because no early success can cut the search short.
  const Outcome o = run("regex_matches", {S(text + "b"), S("(a+)+$")});
  ASSERT_TRUE(o.value);
  EXPECT_FALSE(o.value->get_bool());
  const Outcome p = run("regex_matches", {S(text + "!"), S("^(a|aa)+$")});
  ASSERT_TRUE(p.value);
  EXPECT_FALSE(p.value->get_bool());
}

// A set cancel flag stops a concatenation that would build a large value, before it builds it;
// small ones, and any without a flag in scope, still answer.
TEST(BuiltinsString, LargeConcatenationsWatchTheCancelFlag) {
  // Each half is 524,288 bytes, so two of them make 1 MiB, which is enough for the flag to be
  // looked at.
  const std::string half(std::size_t{1} << 19, 'x');
  const std::string killed = "Running query is killed before completion";
  std::atomic<bool> flag{true};
  {
    // The scope holds a pointer to the flag, so the flag is declared first and outlives it.
    const BuiltinCancelScope scope(&flag);
    EXPECT_EQ(run("concat", {S(half), S(half)}).error, killed);
    // These stay small, so they answer although the flag is set.
    EXPECT_EQ(run("concat", {L({S("é")}), L({S("字")})}).value, L({S("é"), S("字")}));
    EXPECT_EQ(run("concat", {S("é"), S("🙂")}).value, S("é🙂"));
    // The flag is changed while the scope stays open, which shows that its current value is read
    // and not one saved at the start.
    flag = false;
    EXPECT_EQ(run("concat", {S(half), S(half)}).value->get_str().size(), half.size() * 2);
    // The flag is set again before the scope closes. The last call below can then succeed only if
    // leaving the scope has detached the flag.
    flag = true;
  }
  EXPECT_EQ(run("concat", {S(half), S(half)}).value->get_str().size(), half.size() * 2);
}

// The other built-ins that build a large value from small or smaller inputs watch the flag the
// same way: each large call is stopped while the flag is set and answers once it is clear; the
// small call beside it answers either way.
TEST(BuiltinsString, LargeBuildsWatchTheCancelFlag) {
  const std::string killed = "Running query is killed before completion";
  // 2000 numbers in windows of 100 give 1901 windows and 190,100 items, so a modest input grows
  // about a hundredfold.
  std::vector<DataValue> ints;
  for (int i = 0; i < 2000; ++i) ints.push_back(I(i));
  std::string chars;
  // Three bytes per character make 90,000 bytes of text. It becomes large only as a list, with one
  // value per character.
  for (int i = 0; i < 30000; ++i) chars += "字";
  const std::string half(std::size_t{1} << 19, 'x');
  // Each operator has one argument list that must be stopped and one that must not.
  struct Case {
    std::string op;
    std::vector<DataValue> large, small;
  };
  // The sizes are chosen by what is built, not by what is passed in. In the regex row, 10,000
  // letters give 10,001 empty matches, and 200 inserted bytes for each make a result of about 2
  // MB.
  const std::vector<Case> cases = {
      {"int_range", {I(0), I(200000)}, {I(0), I(3)}},
      {"rand_vec", {I(200000)}, {I(3)}},
      {"windows", {L(ints), I(100)}, {L({I(1), I(2), I(3)}), I(2)}},
      {"unpack_bits", {Bytes(std::vector<std::uint8_t>(20000, 0xA5))}, {Bytes({0xA5})}},
      {"encode_base64", {Bytes(std::vector<std::uint8_t>(std::size_t{1} << 20, 7))}, {Bytes({7})}},
      {"chars", {S(chars)}, {S("é字🙂")}},
      {"from_substrings", {L({S(half), S(half)})}, {L({S("é"), S("🙂")})}},
      {"regex_replace_all",
       {S(std::string(10000, 'a')), S(""), S(std::string(200, 'e'))},
       {S("ab"), S(""), S("é")}},
  };
  std::atomic<bool> flag{true};
  const BuiltinCancelScope scope(&flag);
  for (const Case& c : cases) {
    // Adds the operator's name to a failure message, which would otherwise not say which case of
    // the loop failed.
    SCOPED_TRACE(c.op);
    // The previous round left the flag cleared, so it has to be set again before the large call.
    flag = true;
    EXPECT_EQ(run(c.op, c.large).error, killed);
    EXPECT_TRUE(run(c.op, c.small).value.has_value());
    flag = false;
    // The same large input must work with the flag cleared, which shows that the earlier error
    // came from the flag and not from the arguments.
    EXPECT_TRUE(run(c.op, c.large).value.has_value());
  }
}

}  // namespace
}  // namespace drelm::test
