// Expressions: the twelve operator levels, operands, literals, spans, diagnostics and the
// compiled instruction form.
#include <gtest/gtest.h>

#include <cmath>

#include "expr/eval.hpp"
#include "parse/parse_expr.hpp"
#include "parse/peg_parser.hpp"

namespace drelm {
namespace {

Expr expr(std::string_view text, const ParamMap& params = {}) {
  return parse_expr_text(text, params);
}

// Failures come back as text too, so one kind of table can check both results and diagnostics.
std::string printed(std::string_view text, const ParamMap& params = {}) {
  try {
    return expr_text(expr(text, params));
  } catch (const ErrorReport& e) {
    return "error " + e.code().value_or("") + ": " + e.message();
  }
}

struct Case {
  const char* text;
  const char* printed;
};

// The expected texts show grouping as nested calls. In the first case `%` is looser than `+`, so
// both sums are formed before the remainder.
TEST(ParseExpr, OperatorLevels) {
  const Case cases[] = {
      {"1 + 2 % 3 + 4", "mod(add(1, 2), add(3, 4))"},
      {"a * b % c", "mod(mul(a, b), c)"},
      {"a % b == c", "eq(mod(a, b), c)"},
      {"a == b < c", "lt(eq(a, b), c)"},
      {"a < b == c", "lt(a, eq(b, c))"},
      {"a > b && c || d", "or(and(gt(a, b), c), d)"},
      {"a - b - c", "sub(sub(a, b), c)"},
      {"a ++ b + c", "add(concat(a, b), c)"},
      {"2 ^ 3 ^ 2", "pow(2, pow(3, 2))"},
      {"a ~ b + c", "add(coalesce(a, b), c)"},
      {"a ^ b ~ c", "pow(a, coalesce(b, c))"},
      {"-2 ^ 2", "pow(minus(2), 2)"},
      {"-x->y", "minus(maybe_get(x, y))"},
      {"!a && b", "and(negate(a), b)"},
      {"--a", "minus(minus(a))"},
      {"!!a", "negate(negate(a))"},
      {"a != b >= c <= d", "le(ge(neq(a, b), c), d)"},
      {"a / b * c", "mul(div(a, b), c)"},
      {"(a + b) * c", "mul(add(a, b), c)"},
  };
  for (const Case& c : cases) EXPECT_EQ(printed(c.text), c.printed) << c.text;
}

// Covers the rewriting of `if` and `cond`, lists, objects and literals. `IF` stays an ordinary
// application because the names are matched with their case, and `regex_matches` shows its pattern
// wrapped in `regex`.
TEST(ParseExpr, OperandsAndApplications) {
  const Case cases[] = {
      {"if(a, b)", "cond(a, b, true, null)"},
      {"if(a, b, c)", "cond(a, b, true, c)"},
      {"cond(a, b)", "cond(a, b, true, null)"},
      {"cond(a, b, c)", "cond(a, b, true, c)"},
      {"cond(x)", "cond(true, x)"},
      {"cond(a, b, true, c)", "cond(a, b, true, c)"},
      {"cond(a, b, 1 == 1, c)", "cond(a, b, eq(1, 1), c, true, null)"},
      {"IF(a, b)", "IF(a, b)"},
      {"add()", "add"},
      {"regex_matches(s, 'a+')", "regex_matches(s, regex(\"a+\"))"},
      {"[]", "list"},
      {"{'a': 1, k: 2}", "json_object(\"a\", 1, k, 2)"},
      {"[1, [2]]", "list(1, list(2))"},
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"1_000", "1000"},
      {"007", "7"},
      {"9_223_372_036_854_775_807", "9223372036854775807"},
      {"0xff", "255"},
      {"0x7fff_ffff_ffff_ffff", "9223372036854775807"},
      {"0o17", "15"},
      {"0b101", "5"},
      {"1.5e3", "1500"},
      {"1.", "1"},
      {"1_0.2_5", "10.25"},
      {"''", "\"\""},
      {"\"\"", "\"\""},
      {"'话题 é 🙂'", "\"话题 é 🙂\""},
      {"\"a/b\"", "\"a/b\""},
      {"\"a\\u00e9b\"", "\"aéb\""},
      {"\"a\\u00E9b\"", "\"aéb\""},
      {"'it\\'s'", "\"it's\""},
      {"\"tab\\there\\n\"", "\"tab\\there\\n\""},
      {"_\"a\\nb\"_", "\"a\\\\nb\""},
      {"__\"say \"hi\"\"__", "\"say \\\"hi\\\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(printed(c.text), c.printed) << c.text;
  // `1.` and `1.5e3` print just like integers, so the float type has to be checked on the value
  // itself.
  EXPECT_EQ(expr("1.").as_const().val, DataValue::from_float(1.0));
  EXPECT_EQ(expr("1.5e3").as_const().val, DataValue::from_float(1500.0));
  // A number beyond the double range is no error: a huge one becomes infinity and a tiny one zero.
  DataValue inf = expr("1e400").as_const().val;
  EXPECT_TRUE(inf.is_float() && std::isinf(inf.get_float()) && inf.get_float() > 0);
  EXPECT_EQ(expr("1e-400").as_const().val, DataValue::from_float(0.0));
}

TEST(ParseExpr, Parameters) {
  ParamMap params{{"x", DataValue::from_int(3)}};
  EXPECT_EQ(printed("$x + 1", params), "add(3, 1)");
  // With no parameters at all, the left operand fails first, so x is named and not y.
  EXPECT_EQ(printed("$x + $y"), "error parser::param_not_found: Required parameter x not found");
  EXPECT_EQ(printed("$x + $y", params),
            "error parser::param_not_found: Required parameter y not found");
}

// The negative case fails like the positive one, because the digits are converted before the minus
// is applied and 9223372036854775808 does not fit by itself.
TEST(ParseExpr, Diagnostics) {
  const Case cases[] = {
      {"if(a)", "error parser::bad_if: wrong number of arguments to if: 2 or 3 required"},
      {"if(a, b, c, d)", "error parser::bad_if: wrong number of arguments to if: 2 or 3 required"},
      {"cond()", "error parser::empty_cond: 'cond' cannot have empty body"},
      {"sub(1)", "error parser::func_wrong_num_args: Wrong number of arguments for function 'sub'"},
      {"9_223_372_036_854_775_808", "error parser::bad_pos_int: Cannot parse integer"},
      {"-9_223_372_036_854_775_808", "error parser::bad_pos_int: Cannot parse integer"},
      {"0x8000_0000_0000_0000", "error parser::bad_pos_int: Cannot parse integer"},
      {"1e_", "error parser::bad_float: Cannot parse float"},
      {"\"\\ud83d\"", "error parser::invalid_utf8_code: invalid UTF8 code 55357"},
      {"'\\uD800'", "error parser::invalid_utf8_code: invalid UTF8 code 55296"},
      // An argument's failure is reported before the form of the application is tested.
      {"if($p)", "error parser::param_not_found: Required parameter p not found"},
      {"sub($p)", "error parser::param_not_found: Required parameter p not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(printed(c.text), c.printed) << c.text;

  // Returns the help text, which printed leaves out.
  auto help_of = [](std::string_view text) {
    try {
      expr(text);
    } catch (const ErrorReport& e) {
      return e.help().value_or("");
    }
    return std::string("no error");
  };
  EXPECT_EQ(help_of("sub(1)"), "Need exactly 2 argument(s)");
  EXPECT_EQ(help_of("concat()"), "Need at least 1 argument(s)");
  EXPECT_EQ(help_of("regex_matches(s)"), "Need exactly 2 argument(s)");
}

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Flat chains of operators nest one level each in the built tree (which is copied, evaluated
// and destroyed by recursion): 500 levels are the limit, refused where the chain crosses it.
TEST(ParseExpr, DepthOfBuiltExpressionsIsBounded) {
  struct DepthCase {
    std::string text;
    std::size_t at;  // offset of the refusal; npos: builds
  };
  const std::size_t ok = std::string::npos;
  // A leaf under 499 signs is at level 500, the last one allowed. In the `^` chain each piece has
  // four characters with the operator at its third, so the 500th operator is at 499 * 4 + 2. In
  // the `+` chain the tree grows to the left, and the 500th operator, at 1 + 499 * 4 + 1, is
  // refused before its right operand is read. Square brackets and calls use up levels, parentheses
  // do not: 120 lists leave room for 380, while 120 groupings change nothing.
  const DepthCase cases[] = {
      {repeated("-", 499) + "1", ok},
      {repeated("-", 500) + "1", 500},
      {repeated("-", 22000) + "1", 500},
      {repeated("!", 22000) + "1", 500},
      {repeated("1 ^ ", 499) + "1", ok},
      {repeated("1 ^ ", 22000) + "1", 499 * 4 + 2},
      {"1" + repeated(" + 1", 499), ok},
      {"1" + repeated(" + 1", 300000), 1 + 499 * 4 + 1},
      {"[" + repeated("-", 498) + "1]", ok},
      {"[" + repeated("-", 499) + "1]", 500},
      {repeated("(", 120) + "1" + repeated(" + 1", 380) + repeated(")", 120), ok},
      {repeated("[", 120) + "1" + repeated(" * 1", 380) + repeated("]", 120),
       120 + 1 + 379 * 4 + 1},
      {"f(" + repeated("-", 499) + "1)", 501},
  };
  for (const DepthCase& c : cases) {
    std::string where = c.text.substr(0, 40) + "... (" + std::to_string(c.text.size()) + ")";
    try {
      Expr e = expr(c.text);
      EXPECT_EQ(c.at, ok) << where;
      // Copying, comparing and destroying all recurse through the tree, so this runs them at the
      // greatest depth allowed.
      Expr copy = e;
      EXPECT_TRUE(expr_same(copy, e)) << where;
    } catch (const ErrorReport& e) {
      // A refusal where the text should build ends the test here, before the label is compared
      // with npos.
      ASSERT_NE(c.at, ok) << where << ": " << e.message();
      EXPECT_EQ(e.code().value_or(""), "parser::expression_too_deep") << where;
      EXPECT_EQ(e.message(), "Expression nested deeper than 500 levels");
      ASSERT_EQ(e.labels().size(), 1u) << where;
      EXPECT_EQ(e.labels()[0].span.offset, c.at) << where;
    }
  }
}

TEST(ParseExpr, RefusesNodesThatAreNoExpression) {
  auto tree = parse::DrelmScriptParser::parse(parse::GrammarRule::expression_script, "  a + 1");
  ASSERT_TRUE(tree.has_value());
  try {
    // The root is the `expression_script` node and not the `expr` below it, so it is refused. Its
    // label starts at 0, before the leading spaces.
    build_expr(tree->root(), {});
    ADD_FAILURE();
  } catch (const ErrorReport& e) {
    EXPECT_EQ(e.code().value_or(""), "parser::invalid_expression");
    EXPECT_EQ(e.message(), "Invalid expression encountered");
    EXPECT_EQ(e.labels().at(0).span.offset, 0u);
  }
}

// A span is an offset and a length. Prefix operators are included in it, enclosing parentheses are
// not: `(a + b)` starts at 1 and is 5 long.
TEST(ParseExpr, Spans) {
  EXPECT_EQ(expr("a + b").span(), (SourceSpan{0, 5}));
  EXPECT_EQ(expr("- a").span(), (SourceSpan{0, 3}));
  EXPECT_EQ(expr("(a + b)").span(), (SourceSpan{1, 5}));
  EXPECT_EQ(expr("x + f(1, 2)").as_apply().args[1].span(), (SourceSpan{4, 7}));
  try {
    expr("1 + 99999999999999999999");
    ADD_FAILURE();
  } catch (const ErrorReport& e) {
    ASSERT_EQ(e.labels().size(), 1u);
    // The label covers just the number that overflows, 20 digits from offset 4, and not the sum
    // around it.
    EXPECT_EQ(e.labels()[0].span, (SourceSpan{4, 20}));
  }
}

// The instruction list, one compact word per instruction.
std::string compiled(std::string_view text) {
  BytecodeList code = compile_expr(expr(text));
  std::string out;
  for (const Bytecode& b : code) {
    if (!out.empty()) out += " ";
    switch (b.kind) {
      case Bytecode::Kind::Binding:
        out += std::string(b.var.view());
        break;
      case Bytecode::Kind::Const:
        out += data_value_text(b.val);
        break;
      case Bytecode::Kind::Apply:
        out += std::string(b.op->script_name()) + "/" + std::to_string(b.arity);
        break;
      case Bytecode::Kind::JumpIfFalse:
        // jump_to is printed as it is, a position in the instruction list.
        out += "jf" + std::to_string(b.jump_to);
        break;
      case Bytecode::Kind::Goto:
        out += "goto" + std::to_string(b.jump_to);
        break;
    }
  }
  return out;
}

TEST(ParseExpr, CompilesToInstructions) {
  // In `if(c, x, y)` the words stand at positions 0 to 7. `jf4` skips to the next condition, the
  // added `true`, and `goto8` leaves to the position just past the end. Inside `1 + ...` every
  // position moves up by one, and the exit at 9 is the `add/2` that uses the result.
  const Case cases[] = {
      {"a + b", "a b add/2"},
      {"-a", "a minus/1"},
      {"[]", "list/0"},
      {"if(c, x, y)", "c jf4 x goto8 true jf8 y goto8"},
      {"1 + if(c, x, y)", "1 c jf5 x goto9 true jf9 y goto9 add/2"},
      {"cond(a, b)", "a jf4 b goto8 true jf8 null goto8"},
  };
  for (const Case& c : cases) EXPECT_EQ(compiled(c.text), c.printed) << c.text;

  // One stack serves all the runs below, so each evaluation gets it as the one before left it.
  std::vector<DataValue> stack;
  auto run = [&](std::string_view text, Tuple row) {
    Expr e = expr(text);
    // The variables need their row positions before the row can be read: `a` is column 0 and `b`
    // column 1.
    fill_binding_indices(e, BindingMap{{Symbol(ShortStr("a")), 0}, {Symbol(ShortStr("b")), 1}});
    BytecodeList code = compile_expr(e);
    return eval_bytecode(code, row, stack);
  };
  // With `a` false, evaluation goes on to the clause that the builder added, whose value is null.
  EXPECT_EQ(run("cond(a, b)", {DataValue::boolean(false), DataValue::from_int(1)}),
            DataValue::null());
  EXPECT_EQ(run("cond(a, b)", {DataValue::boolean(true), DataValue::from_int(1)}),
            DataValue::from_int(1));
  try {
    // A condition that is no boolean is not converted: 3 counts neither as true nor as false and
    // raises an error.
    run("cond(a, b)", {DataValue::from_int(3), DataValue::from_int(1)});
    ADD_FAILURE();
  } catch (const ErrorReport& e) {
    EXPECT_EQ(e.code().value_or(""), "eval::predicate_not_bool");
  }
  // An unknown function passes the builder as an unbound application and is refused on compiling,
  // even when it stands inside an operand or in one branch of a conditional.
  for (const char* text : {"foo(1)", "1 + foo(1)", "if(c, foo(1), 2)"}) {
    try {
      compile_expr(expr(text));
      ADD_FAILURE() << text;
    } catch (const ErrorReport& e) {
      EXPECT_EQ(e.message(), "No implementation found for op `foo`") << text;
      EXPECT_EQ(e.code().value_or(""), "eval::no_implementation");
    }
  }
}

}  // namespace
}  // namespace drelm
