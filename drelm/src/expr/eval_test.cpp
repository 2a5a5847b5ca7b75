/*
 * Checks the expression tree and its two evaluators: display text, the operator table, structural
 * helpers, bytecode against tree evaluation, failure reports and constant folding. Small builders
 * assemble the trees by hand, so no parser takes part. A built variable carries no tuple position
 * unless one is given; tests that read a row first run fill_binding_indices with a map from symbol
 * to row index, then compile or evaluate the tree. Most failures are compared as one string
 * through code_of, or by the span of their first label.
 */
#include "expr/eval.hpp"

#include <functional>

#include "expr/test_support.hpp"

namespace drelm::test {
namespace {

Expr var(std::string_view name, SourceSpan span = {}) { return Expr::binding(Symbol(name, span)); }
Expr cst(DataValue v, SourceSpan span = {}) { return Expr::constant(std::move(v), span); }
Expr app(const Op& op, std::vector<Expr> args, SourceSpan span = {}) {
  return Expr::apply(op, std::move(args), span);
}
// The operands are pushed one by one because the elements of a braced list are const and would be
// copied instead of moved.
std::vector<Expr> args_of(Expr a, Expr b) {
  std::vector<Expr> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return v;
}
std::vector<Expr> args_of(Expr a) {
  std::vector<Expr> v;
  v.push_back(std::move(a));
  return v;
}
// Clauses are tried in order, so a constant true as the second condition makes v2 the else value.
Expr cond2(Expr c, Expr v, Expr c2, Expr v2, SourceSpan span = {}) {
  std::vector<CondClause> clauses;
  clauses.push_back({std::move(c), std::move(v)});
  clauses.push_back({std::move(c2), std::move(v2)});
  return Expr::cond(std::move(clauses), span);
}

// Evaluates both ways; the compiled and tree forms must agree on the value.
DataValue both(Expr e, const BindingMap& bindings, const std::vector<DataValue>& row) {
  // Positions must be in place before either form runs, since both find a variable's value by its
  // index in the row. The tree is taken by value, so the caller's copy stays unresolved.
  fill_binding_indices(e, bindings);
  std::vector<DataValue> stack;
  const DataValue compiled = eval_bytecode(compile_expr(e), row, stack);
  const DataValue tree = eval_expr(e, row);
  // A mismatch is recorded without ending the test, so the caller's own check on the compiled
  // value still runs.
  EXPECT_TRUE(same_value(compiled, tree)) << expr_text(e);
  return compiled;
}

// Gives "code: message" for a thrown report. A report without a code yields ": message", which is
// why the to_var_list expectations start with a colon. If nothing is thrown the result is empty,
// so an expected failure that does not happen shows up as a mismatch.
std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ErrorReport& e) {
    return e.code().value_or("") + ": " + e.message();
  }
  return "";
}

TEST(Expr, DisplayForms) {
  EXPECT_EQ(expr_text(app(OP_ADD, args_of(var("x"), cst(I(1))))), "add(x, 1)");
  EXPECT_EQ(expr_text(app(OP_NOW, {})), "now");
  EXPECT_EQ(expr_text(cond2(var("a"), cst(I(1)), cst(B(true)), cst(N()))),
            "cond(a, 1, true, null)");
  EXPECT_EQ(expr_text(Expr::unbound_apply("Foo", args_of(cst(S("s"))))), "Foo(\"s\")");
  std::vector<Expr> rx = args_of(var("s"), cst(S("a+")));
  // Expr::apply stores the arguments as given, so the pattern has to be wrapped before the node is
  // built.
  post_process_args(OP_REGEX_MATCHES, rx);
  EXPECT_EQ(expr_text(app(OP_REGEX_MATCHES, std::move(rx))), "regex_matches(s, regex(\"a+\"))");
}

TEST(Expr, OperatorTable) {
  EXPECT_EQ(all_ops().size(), 138u);
  std::size_t named = 0;
  for (const Op* op : all_ops()) {
    EXPECT_TRUE(op->name.starts_with("OP_"));
    if (get_op(op->script) == op) ++named;
    EXPECT_EQ(op_from_stored_name(op->name), op) << op->name;
  }
  // One fewer than the table size: OP_REGEX displays as "regex", but get_op does not find it by
  // that name. An operator added with a script name that can be looked up raises both counts.
  EXPECT_EQ(named, 137u);
  EXPECT_EQ(get_op("regex"), nullptr);
  EXPECT_EQ(get_op("regex_matches"), &OP_REGEX_MATCHES);
  // Lookup is exact: letter case, the stored-name prefix and surrounding blanks are not
  // normalised.
  EXPECT_EQ(get_op("Add"), nullptr);
  EXPECT_EQ(get_op("OP_ADD"), nullptr);
  EXPECT_EQ(get_op(" add"), nullptr);
  EXPECT_EQ(get_op("if"), nullptr);
  EXPECT_EQ(op_from_stored_name("OP_ADD"), &OP_ADD);
  EXPECT_EQ(op_from_stored_name("op_add"), nullptr);
  EXPECT_EQ(op_from_stored_name("ADD"), nullptr);
  EXPECT_EQ(op_from_stored_name("OP_REGEX"), &OP_REGEX);  // stored regex applications read back
  EXPECT_EQ(op_not_found_message("op_add"), "op not found in serialized data: op_add");
  EXPECT_TRUE(OP_AND.accepts_arity(0));
  EXPECT_TRUE(OP_JSON_OBJECT.accepts_arity(0));
  EXPECT_FALSE(OP_DIFFERENCE.accepts_arity(1));
  EXPECT_FALSE(OP_REGEX_MATCHES.accepts_arity(1));
  EXPECT_TRUE(OP_GET.vararg);
  EXPECT_EQ(OP_GET.min_arity, 2u);
}

TEST(Expr, RegexRewriteNeedsTwoArguments) {
  // With a single argument there is no pattern position to wrap, so the list must come back
  // untouched.
  std::vector<Expr> one = args_of(cst(S("a")));
  post_process_args(OP_REGEX_MATCHES, one);
  EXPECT_TRUE(one[0].is_const());
  // The same list goes through two operators. OP_STARTS_WITH lacks the OP_REGEX_ prefix and leaves
  // the constant alone; OP_REGEX_EXTRACT then wraps it, and the wrapper takes over the span of the
  // constant.
  std::vector<Expr> two = args_of(cst(S("a")), cst(S("b"), SourceSpan{4, 3}));
  post_process_args(OP_STARTS_WITH, two);
  EXPECT_TRUE(two[1].is_const());
  post_process_args(OP_REGEX_EXTRACT, two);
  ASSERT_TRUE(two[1].is_apply_of("OP_REGEX"));
  EXPECT_EQ(two[1].span(), (SourceSpan{4, 3}));
}

TEST(Expr, StructuralOperations) {
  const Expr conj = app(OP_AND, {var("a"), var("b"), app(OP_AND, {var("c"), var("d")})});
  // Only the top level is split: a, b and the whole inner conjunction make three, not four.
  EXPECT_EQ(to_conjunction(conj).size(), 3u);
  EXPECT_EQ(to_conjunction(app(OP_OR, args_of(var("a"), var("b")))).size(), 1u);

  const auto names = to_var_list(app(OP_LIST, args_of(var("a"), var("b"))));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1].view(), "b");
  EXPECT_EQ(to_var_list(var("z")).size(), 1u);
  EXPECT_EQ(code_of([] { to_var_list(app(OP_LIST, args_of(var("a"), cst(I(3))))); }),
            ": Invalid field element: 3");
  // The message names the operator by its stored name, then shows the expression in display form.
  EXPECT_EQ(code_of([] { to_var_list(app(OP_ADD, args_of(var("a"), var("b")))); }),
            ": Invalid fields op: OP_ADD for add(a, b)");
  EXPECT_EQ(code_of([] { to_var_list(cst(I(1))); }), ": Invalid fields: 1");

  std::set<Symbol> seen;
  collect_expr_bindings(
      cond2(var("x"), var("y"), cst(B(true)), app(OP_ADD, args_of(var("x"), var("z")))), seen);
  // x occurs twice but the set keeps one entry, leaving x, y and z.
  EXPECT_EQ(seen.size(), 3u);
  std::set<Symbol> partial;
  EXPECT_EQ(code_of([&] {
              collect_expr_bindings(app(OP_ADD, args_of(var("q"), Expr::unbound_apply("nope", {}))),
                                    partial);
            }),
            "eval::no_implementation: No implementation found for op `nope`");
  // Arguments are visited left to right, so q is already in the set when the unbound application
  // throws.
  EXPECT_EQ(partial.size(), 1u);

  const Expr n = negate_expr(var("x"), SourceSpan{1, 2});
  EXPECT_TRUE(n.is_apply_of("OP_NEGATE"));
  // The span needs its own check because expr_same ignores spans.
  EXPECT_EQ(n.span(), (SourceSpan{1, 2}));
  Expr copy = n;
  EXPECT_TRUE(expr_same(copy, n));
}

TEST(Eval, CompiledAndTreeAgree) {
  const BindingMap b = {{Symbol("x"), 0}, {Symbol("y"), 1}};
  const std::vector<DataValue> row = {I(5), S("abc")};
  EXPECT_EQ(both(app(OP_ADD, args_of(var("x"), cst(I(1)))), b, row).get_int(), 6);
  // 5 > 9 is false, so the second clause supplies y, which is row slot 1.
  EXPECT_EQ(
      both(cond2(app(OP_GT, args_of(var("x"), cst(I(9)))), cst(S("big")), cst(B(true)), var("y")),
           b, row)
          .get_str(),
      "abc");
  EXPECT_EQ(
      both(cond2(app(OP_LT, args_of(var("x"), cst(I(9)))), cst(S("small")), cst(B(true)), var("y")),
           b, row)
          .get_str(),
      "small");
  // A conditional with no true clause yields Null in both forms instead of a missing value.
  std::vector<CondClause> only;
  only.push_back({cst(B(false)), cst(I(1))});
  EXPECT_TRUE(both(Expr::cond(std::move(only)), b, row).is_null());
  std::vector<CondClause> none;
  EXPECT_TRUE(both(Expr::cond(std::move(none)), b, row).is_null());
  // Nested conditionals inside an application keep the stack balanced.
  const Expr nested =
      app(OP_ADD, args_of(cond2(cst(B(false)), cst(I(1)), cst(B(true)), cst(I(2))),
                          cond2(cst(B(true)), cst(I(10)), cst(B(true)), cst(I(20)))));
  // The first conditional falls through to 2; the second stops at 10 although its later condition
  // is true as well. The sum is 12.
  EXPECT_EQ(both(nested, b, row).get_int(), 12);
}

TEST(Eval, Failures) {
  const BindingMap b = {{Symbol("x"), 0}};
  const std::vector<DataValue> row = {I(1)};
  // One stack serves the compiled runs of this test, including those that follow a throw, so a run
  // must not depend on what a failed one left behind.
  std::vector<DataValue> stack;
  // The condition 1 is not a Bool.
  Expr c = cond2(var("x"), cst(I(1)), cst(B(true)), cst(I(2)), SourceSpan{3, 9});
  fill_binding_indices(c, b);
  EXPECT_EQ(code_of([&] { eval_bytecode(compile_expr(c), row, stack); }),
            "eval::predicate_not_bool: Found value 1 where a boolean value is expected");
  EXPECT_EQ(code_of([&] { eval_expr(c, row); }),
            "eval::predicate_not_bool: Found value 1 where a boolean value is expected");
  // The compiled form labels the conditional, the tree form the condition itself.
  Expr labelled =
      cond2(var("x", SourceSpan{4, 1}), cst(I(1)), cst(B(true)), cst(I(2)), SourceSpan{3, 9});
  fill_binding_indices(labelled, b);
  // Returns a default span both when nothing is thrown and when the report has no label, so the
  // expected spans are chosen to be non-default.
  const auto label_of = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const ErrorReport& e) {
      return e.labels().empty() ? SourceSpan{} : e.labels()[0].span;
    }
    return SourceSpan{};
  };
  EXPECT_EQ(label_of([&] { eval_bytecode(compile_expr(labelled), row, stack); }),
            (SourceSpan{3, 9}));
  EXPECT_EQ(label_of([&] { eval_expr(labelled, row); }), (SourceSpan{4, 1}));
  // x evaluates to 1 without trouble as a plain expression; it is the predicate entry point that
  // insists on a Bool. Its report carries the span handed in by the caller, here {8, 2}.
  Expr pred = var("x");
  fill_binding_indices(pred, b);
  EXPECT_EQ(label_of([&] {
              eval_bytecode_pred(compile_expr(pred), row, stack, {8, 2});
            }),
            (SourceSpan{8, 2}));
  EXPECT_EQ(code_of([&] { eval_bytecode_pred(compile_expr(pred), row, stack, {}); }),
            "eval::predicate_not_bool: Found value 1 where a boolean value is expected");

  // The position is set by hand, bypassing the binding map, so index 3 can point past a row of
  // length 1.
  Expr far = Expr::binding(Symbol("w"), 3);
  EXPECT_EQ(code_of([&] { eval_bytecode(compile_expr(far), row, stack); }),
            "eval::tuple_too_short: The tuple bound by variable 'w' is too short: index is 3, "
            "length is 1");
  // u has no position at all, which is reported differently from w, whose position lies beyond the
  // row.
  EXPECT_EQ(code_of([&] { eval_bytecode(compile_expr(var("u")), row, stack); }),
            "eval::unbound: The variable 'u' is unbound");
  EXPECT_EQ(code_of([&] { eval_expr(var("u"), row); }),
            "eval::unbound: The variable 'u' is unbound");
  Expr missing = app(OP_ADD, args_of(var("x"), var("nope")));
  EXPECT_EQ(code_of([&] { fill_binding_indices(missing, b); }),
            "eval::bad_binding: Cannot find binding nope");
  // Resolution works in place and is not rolled back: x received its position before nope failed.
  EXPECT_TRUE(missing.as_apply().args[0].as_binding().tuple_pos.has_value());
  const Expr unbound = Expr::unbound_apply("frob", args_of(cst(I(1))), SourceSpan{0, 4});
  // Compilation alone already fails here; no evaluation is needed to reach the report.
  EXPECT_EQ(code_of([&] { compile_expr(unbound); }),
            "eval::no_implementation: No implementation found for op `frob`");
  EXPECT_EQ(code_of([&] { eval_expr(unbound); }),
            "eval::no_implementation: No implementation found for op `frob`");
  Expr ub = unbound;
  EXPECT_EQ(code_of([&] { fill_binding_indices(ub, b); }),
            "eval::no_implementation: No implementation found for op `frob`");

  // A failing built-in is eval::throw with its message as help, labelled at the application.
  try {
    eval_expr(app(OP_NEGATE, args_of(cst(I(1))), SourceSpan{7, 5}));
    // Reached only if the evaluation returns normally; without it the test would pass with nothing
    // checked.
    ADD_FAILURE();
  } catch (const ErrorReport& e) {
    EXPECT_EQ(e.code(), "eval::throw");
    EXPECT_EQ(e.message(), "Evaluation of expression failed");
    EXPECT_EQ(e.help(), "'negate' requires booleans");
    ASSERT_EQ(e.labels().size(), 1u);
    EXPECT_EQ(e.labels()[0].span, (SourceSpan{7, 5}));
  }
  // No short-circuit: the failing right operand of || fails even when the left is true.
  Expr orr = app(OP_OR, args_of(cst(B(true)), app(OP_NEGATE, args_of(cst(I(1))))));
  EXPECT_EQ(code_of([&] { eval_bytecode(compile_expr(orr), row, stack); }),
            "eval::throw: Evaluation of expression failed");
}

TEST(Eval, Folding) {
  Expr sum = app(OP_ADD, args_of(cst(I(1)), cst(I(2))), SourceSpan{2, 5});
  partial_eval(sum);
  ASSERT_TRUE(sum.is_const());
  EXPECT_EQ(sum.as_const().val.get_int(), 3);
  // The folded constant takes the span of the application it replaces, not that of an operand.
  EXPECT_EQ(sum.span(), (SourceSpan{2, 5}));

  // One variable operand is enough to keep the application.
  Expr open = app(OP_ADD, args_of(cst(I(1)), var("x")));
  partial_eval(open);
  EXPECT_TRUE(open.is_apply());

  // With no arguments there is nothing non-constant to hold folding back, so even a random
  // operator is replaced by one drawn value.
  Expr r = app(OP_RAND_FLOAT, {});
  partial_eval(r);
  EXPECT_TRUE(r.is_const());

  // A pair of negations cancels without knowing x; of three, one remains around the variable.
  Expr dbl = negate_expr(negate_expr(var("x"), {}), {});
  partial_eval(dbl);
  ASSERT_TRUE(dbl.is_binding());
  Expr triple = negate_expr(negate_expr(negate_expr(var("x"), {}), {}), {});
  partial_eval(triple);
  EXPECT_TRUE(triple.is_apply_of("OP_NEGATE"));
  EXPECT_TRUE(triple.as_apply().args[0].is_binding());
  Expr cdbl = negate_expr(negate_expr(cst(B(true)), {}), {});
  partial_eval(cdbl);
  ASSERT_TRUE(cdbl.is_const());
  EXPECT_TRUE(cdbl.as_const().val.get_bool());

  // Conditionals are left alone, their insides too.
  Expr c = cond2(app(OP_EQ, args_of(cst(I(1)), cst(I(1)))), cst(I(1)), cst(B(true)), cst(I(2)));
  partial_eval(c);
  // 1 == 1 could be folded to true, so finding an application here shows the clause was not
  // visited.
  EXPECT_TRUE(c.as_cond().clauses[0].cond.is_apply());

  EXPECT_EQ(eval_to_const(app(OP_MUL, args_of(cst(I(2)), cst(I(4))))).get_int(), 8);
  EXPECT_EQ(code_of([] { eval_to_const(var("x")); }),
            "eval::not_constant: Expression contains unevaluated constant");
  // A failing built-in keeps its own report and is not turned into eval::not_constant.
  EXPECT_EQ(code_of([] { eval_to_const(app(OP_NEGATE, args_of(cst(I(1))))); }),
            "eval::throw: Evaluation of expression failed");
}

}  // namespace
}  // namespace drelm::test
