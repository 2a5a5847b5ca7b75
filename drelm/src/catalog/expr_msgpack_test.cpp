// Stored expressions: both forms byte for byte, the reader's messages, regex and nesting.
#include "catalog/expr_msgpack.hpp"

#include "catalog/test_support.hpp"

namespace drelm {
namespace {

using test::B;

// Pins the byte layout and error texts of stored expressions with fixed samples. Hand-written byte
// strings are held against the writer and the reader through shared helpers, while regex
// applications, deep nesting and unbound names are built as trees, written and read back for
// comparison. Samples that differ from the writer's own layout, such as bins in place of arrays or
// reordered fields, go to the reader alone. SameExpr passes expr_same to those helpers as a type,
// because they take the equality test as a template argument.
struct SameExpr {
  bool operator()(const Expr& a, const Expr& b) const { return expr_same(a, b); }
};

const std::function<void(const Expr&, MsgpackWriter&)> kWriteExpr = serialize_expr;
const std::function<Expr(MsgpackReader&)> kReadExpr = expr_from_msgpack;

// No tuple position is set, so the second stored field is nil (C0). The "binding at 0" case shows
// that position 0 is stored as 00 and stays distinct from an unset one.
Expr x() { return Expr::binding(Symbol("x")); }
Expr one() { return Expr::constant(DataValue::from_int(1)); }

// In the array form a record is a bare list in field order; in the map form each value follows its
// field name. The one-entry map that carries the variant name is the same in both. A bound
// operator is stored under its full OP_ name, an unbound one exactly as given.
TEST(ExprForms, WorkedExamplesAndVariants) {
  const std::vector<test::FormCase<Expr>> cases = {
      {"add(x, 1)", Expr::apply(OP_ADD, {x(), one()}),
       B("81 A5 'Apply' 92 A6 'OP_ADD' 92 81 A7 'Binding' 92 91 A1 'x' C0 81 A5 'Const' 91 81 A3 "
         "'Num' 81 A3 'Int' 01"),
       B("81 A5 'Apply' 82 A2 'op' A6 'OP_ADD' A4 'args' 92 81 A7 'Binding' 82 A3 'var' 81 A4 "
         "'name' A1 'x' A9 'tuple_pos' C0 81 A5 'Const' 81 A3 'val' 81 A3 'Num' 81 A3 'Int' 01")},
      {"binding at 0", Expr::binding(Symbol("x"), 0), B("81 A7 'Binding' 92 91 A1 'x' 00"),
       B("81 A7 'Binding' 82 A3 'var' 81 A4 'name' A1 'x' A9 'tuple_pos' 00")},
      {"now()", Expr::apply(OP_NOW, {}), B("81 A5 'Apply' 92 A6 'OP_NOW' 90"),
       B("81 A5 'Apply' 82 A2 'op' A6 'OP_NOW' A4 'args' 90")},
      {"empty cond", Expr::cond({}), B("81 A4 'Cond' 91 90"), B("81 A4 'Cond' 81 A7 'clauses' 90")},
      {"cond of two clauses",
       Expr::cond(
           {CondClause{x(), one()}, CondClause{Expr::constant(DataValue::boolean(true)), x()}}),
       B("81 A4 'Cond' 91 92 92 81 A7 'Binding' 92 91 A1 'x' C0 81 A5 'Const' 91 81 A3 'Num' 81 A3 "
         "'Int' 01 92 81 A5 'Const' 91 81 A4 'Bool' C3 81 A7 'Binding' 92 91 A1 'x' C0"),
       ""},
      {"unbound", Expr::unbound_apply("my_fn", {one()}),
       B("81 AC 'UnboundApply' 92 A5 'my_fn' 91 81 A5 'Const' 91 81 A3 'Num' 81 A3 'Int' 01"),
       B("81 AC 'UnboundApply' 82 A2 'op' A5 'my_fn' A4 'args' 91 81 A5 'Const' 81 A3 'val' 81 A3 "
         "'Num' 81 A3 'Int' 01")},
      {"unbound with a prefix", Expr::unbound_apply("OP_weird", {}),
       B("81 AC 'UnboundApply' 92 A8 'OP_weird' 90"), ""},
      {"null constant", Expr::constant(DataValue::null()), B("81 A5 'Const' 91 A4 'Null'"),
       B("81 A5 'Const' 81 A3 'val' A4 'Null'")},
  };
  // Counts the sample bytes themselves, so a slip in the notation shows up apart from a codec
  // failure. The 31 bytes between the two sizes are the field names with their length bytes: op 3,
  // args 5, var 4, name 5, tuple_pos 10 and val 4.
  EXPECT_EQ(cases[0].array_form.size(), 49u);
  EXPECT_EQ(cases[0].map_form.size(), 80u);
  test::check_forms<Expr, SameExpr>(cases, kWriteExpr, kReadExpr);
}

TEST(ExprForms, RegexApplicationsReadBack) {
  std::vector<Expr> args = {x(), Expr::constant(DataValue::str("a+"))};
  // Rewrites the string pattern in place into an OP_REGEX application, so it must run before args
  // is moved into the tree. The pattern is then stored as an operator over a string, not as a
  // compiled regex constant, which the writer refuses.
  post_process_args(OP_REGEX_MATCHES, args);
  const Expr e = Expr::apply(OP_REGEX_MATCHES, std::move(args));
  const std::string bytes = test::written([&](MsgpackWriter& w) { serialize_expr(e, w); }, false);
  EXPECT_NE(bytes.find("OP_REGEX"), std::string::npos);
  const Expr back = test::read_all<Expr>(bytes, kReadExpr);
  EXPECT_TRUE(expr_same(back, e)) << back.to_string();
  // Equality alone would also hold if neither tree had been rewritten; this pins that the pattern
  // argument really is an application.
  EXPECT_TRUE(back.as_apply().args[1].is_apply_of("OP_REGEX"));
}

TEST(ExprForms, WriterRefusesWhatCannotBeReadBack) {
  auto regex = DataValue::compile_regex("a+");
  ASSERT_TRUE(regex);
  // The regex comes second, after an argument that can be stored, so the refusal has to hold for a
  // failure inside a tree and not just at its root.
  const Expr with_regex = Expr::apply(OP_ADD, {x(), Expr::constant(*regex)});
  // The buffer starts with text in it, so undoing a failed write by clearing everything would be
  // noticed. The same writer is used again for the nesting refusal and must still work after the
  // first error.
  std::string out = "kept";
  MsgpackWriter w(out, true);
  EXPECT_EQ(test::error_of([&] { serialize_expr(with_regex, w); }), "serializing regex");
  EXPECT_EQ(out, "kept");

  // Each Apply level takes two nesting levels (record and argument list), a Binding two.
  auto nested = [](int n) {
    Expr e = x();
    for (int i = 0; i < n; ++i) e = Expr::apply(OP_NEGATE, {std::move(e)});
    return e;
  };
  // 510 applications and the binding take 2 * 510 + 2 = 1022 levels, within the limit of 1023. One
  // more application makes 1024, so these two depths are the nearest ones on either side of the
  // limit.
  const std::string deepest =
      test::written([&](MsgpackWriter& out2) { serialize_expr(nested(510), out2); }, false);
  EXPECT_TRUE(expr_same(test::read_all<Expr>(deepest, kReadExpr), nested(510)));
  EXPECT_EQ(test::error_of([&] { serialize_expr(nested(511), w); }),
            "value nested deeper than 1023 levels cannot be stored");
  EXPECT_EQ(out, "kept");

  // The writer refuses this depth, so the bytes are joined by hand to show that the reader
  // enforces the limit by itself. Each prefix ends in 91, a list of one argument, and the next
  // prefix is that argument; the binding at the end completes all 511 lists.
  std::string crafted;
  for (int i = 0; i < 511; ++i) crafted += B("81 A5 'Apply' 92 A9 'OP_NEGATE' 91");
  crafted += B("81 A7 'Binding' 92 91 A1 'x' C0");
  EXPECT_EQ(test::read_error<Expr>(crafted, kReadExpr), "depth limit exceeded");
}

// Rows with an expected tree must read back as that tree; the others must fail with the given
// text. The accepted rows show the reader's leeway: an empty bin serves as an empty list, fields
// may come in any order and be keyed by name or index, a variant may be given by index, and a
// tuple_pos may be left out. Operator names ignore case after the prefix (OP_now), but the prefix
// itself must be exactly OP_.
TEST(ExprForms, Reader) {
  const Expr now = Expr::apply(OP_NOW, {});
  const Expr bx = x();
  test::check_reads<Expr, SameExpr>(
      {
          {B("81 A5 'Apply' 92 A6 'OP_NOW' C4 00"), "", now},
          {B("81 A5 'Apply' 92 A6 'OP_NOW' C4 01 00"),
           "invalid type: integer `0`, expected enum Expr"},
          {B("81 A5 'Apply' C4 00"),
           "invalid length 0, expected struct variant Expr::Apply with 2 elements"},
          {B("81 A5 'Apply' C4 01 00"), "invalid type: integer `0`, expected name of the op"},
          {B("81 A5 'Const' C4 01 00"), "invalid type: integer `0`, expected enum DataValue"},
          {B("81 A5 'Apply' 82 A4 'args' 90 A2 'op' A6 'OP_NOW'"), "", now},
          {B("81 A5 'Apply' 82 01 90 00 A6 'OP_NOW'"), "", now},
          {B("DE 00 01 A5 'Apply' 92 A6 'OP_NOW' 90"), "", now},
          {B("81 A7 'Binding' 81 A3 'var' 91 A1 'x'"), "", bx},
          {B("81 A7 'Binding' 81 A9 'tuple_pos' C0"), "missing field `var`"},
          {B("81 A7 'Binding' 92 81 C4 04 'name' A1 'x' C0"), "", bx},
          {B("81 A7 'Binding' 92 90 C0"),
           "invalid length 0, expected struct Symbol with 1 element"},
          {B("81 A7 'Binding' 92 92 A1 'x' A1 'y' C0"), "array had incorrect length, expected 1"},
          {B("81 A7 'Binding' 92 80 C0"), "missing field `name`"},
          {B("81 A7 'Binding' 92 91 A1 'x' FF"), "invalid value: integer `-1`, expected usize"},
          {B("81 A7 'Binding' 92 91 A1 'x' CA 00 00 00 00"),
           "invalid type: floating point `0`, expected usize"},
          {B("81 00 92 91 A1 'x' C0"), "", bx},
          {B("81 05 92 91 A1 'x' C0"),
           "invalid value: integer `5`, expected variant index 0 <= i < 5"},
          {B("81 A7 'binding' 92 91 A1 'x' C0"),
           "unknown variant `binding`, expected one of `Binding`, `Const`, `Apply`, "
           "`UnboundApply`, "
           "`Cond`"},
          {B("81 C2 92 91 A1 'x' C0"),
           "invalid type: boolean `false`, expected variant identifier"},
          {B("A5 'Const'"), "invalid type: unit variant, expected struct variant"},
          {B("A3 'Foo'"),
           "unknown variant `Foo`, expected one of `Binding`, `Const`, `Apply`, `UnboundApply`, "
           "`Cond`"},
          {B("82 A5 'Const' 91 A4 'Null' A5 'Const' 91 A4 'Null'"),
           "array had incorrect length, expected 2"},
          {B("80"), "array had incorrect length, expected 0"},
          {B("81 A5 'Apply' 91 A6 'OP_NOW'"),
           "invalid length 1, expected struct variant Expr::Apply with 2 elements"},
          {B("81 A5 'Apply' 93 A6 'OP_NOW' 90 90"), "array had incorrect length, expected 2"},
          {B("81 A5 'Apply' 92 A6 'OP_now' 90"), "", now},
          {B("81 A5 'Apply' 92 A6 'OP_NoW' 90"), "", now},
          {B("81 A5 'Apply' 92 A6 'op_NOW' 90"), "op not found in serialized data: op_NOW"},
          {B("81 A5 'Apply' 92 A3 'NOW' 90"), "op not found in serialized data: NOW"},
          {B("81 A5 'Apply' 92 A9 'OP_NOSUCH' 90"), "op not found in serialized data: OP_NOSUCH"},
          {B("81 A5 'Apply' 92 C4 06 'OP_NOW' 90"),
           "invalid type: byte array, expected name of the op"},
          {B("81 A5 'Apply' 92 A6 'OP_NOW' 80"), "invalid type: map, expected a sequence"},
          {B("81 A5 'Apply' 92"), "IO error while reading marker: failed to fill whole buffer"},
          {B("81 A4 'Cond' 91 C4 00"), "", Expr::cond({})},
          {B("81 A4 'Cond' 91 91 91 81 A5 'Const' 91 A4 'Null'"),
           "invalid length 1, expected a tuple of size 2"},
          {B("81 A4 'Cond' 91 91 93 81 A5 'Const' 91 A4 'Null' 81 A5 'Const' 91 A4 'Null' 81 A5 "
             "'Const' 91 A4 'Null'"),
           "array had incorrect length, expected 2"},
          {B("81 A4 'Cond' 91 91 C4 00"), "invalid length 0, expected a tuple of size 2"},
          {B("81 A4 'Cond' 91 91 A1 'x'"),
           "invalid type: string \"x\", expected a tuple of size 2"},
          {B("81 A4 'Cond' A1 'x'"),
           "invalid type: string \"x\", expected struct variant Expr::Cond"},
      },
      kReadExpr);
}

// Unlike an Apply's operator, an unbound name is not resolved on reading. Even "OP_ADD", which
// names a known operator, must come back as an unbound application with its text unchanged, as
// must a name outside ASCII.
TEST(ExprForms, UnboundApplyKeepsAnyName) {
  for (std::string name : {"OP_ADD", "op_x", "", "名前"}) {
    const Expr e = Expr::unbound_apply(name, {});
    const std::string bytes = test::written([&](MsgpackWriter& w) { serialize_expr(e, w); }, true);
    EXPECT_EQ(test::read_all<Expr>(bytes, kReadExpr).as_unbound_apply().op, name);
  }
}

}  // namespace
}  // namespace drelm
