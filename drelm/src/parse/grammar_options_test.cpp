// Query options, relation options and table schemas.
// Each row: start rule, text, and the tree or "!position message" (peg_test_support.hpp).
#include <gtest/gtest.h>

#include "parse/peg_test_support.hpp"

namespace drelm::parse {
namespace {

using R = GrammarRule;

// clang-format off
const testing::GrammarCase OPTION_CASES[] = {
    {R::script, "?[a] := a = 1 :limit10",
     "(query_script@0-22 (rule@0-14 (rule_head@0-4 prog_entry@0-1 (head_arg@2-3 var@2-3)) (rule_body@8-14 (disjunction@8-14 (unify@8-14 var@8-9 (expr@12-14 pos_int@12-13))))) (limit_option@14-22 (expr@20-22 pos_int@20-22)) EOI@22-22)"},
    {R::script, "?[a] := a = 1 :limit /* c */ 10",
     "(query_script@0-31 (rule@0-14 (rule_head@0-4 prog_entry@0-1 (head_arg@2-3 var@2-3)) (rule_body@8-14 (disjunction@8-14 (unify@8-14 var@8-9 (expr@12-14 pos_int@12-13))))) (limit_option@14-31 (expr@29-31 pos_int@29-31)) EOI@31-31)"},
    {R::script, "?[a] := a = 1 : limit 10",
     "!14 expected EOI, rule_head, or_op, op_or, op_and, op_concat, op_add, op_field_access, op_sub, op_mul, op_div, op_mod, op_eq, op_ne, op_gt, op_lt, op_ge, op_le, op_pow, op_coalesce, disable_magic_rewrite_option, limit_option, offset_option, sort_option, returning_option, relation_option, timeout_option, sleep_option, assert_none_option, or assert_some_option"},
    {R::script, "?[a] := a = 1 :LIMIT 10",
     "!14 expected EOI, rule_head, or_op, op_or, op_and, op_concat, op_add, op_field_access, op_sub, op_mul, op_div, op_mod, op_eq, op_ne, op_gt, op_lt, op_ge, op_le, op_pow, op_coalesce, disable_magic_rewrite_option, limit_option, offset_option, sort_option, returning_option, relation_option, timeout_option, sleep_option, assert_none_option, or assert_some_option"},
    {R::script, "?[a] := a = 1 :sort a, -b",
     "(query_script@0-25 (rule@0-14 (rule_head@0-4 prog_entry@0-1 (head_arg@2-3 var@2-3)) (rule_body@8-14 (disjunction@8-14 (unify@8-14 var@8-9 (expr@12-14 pos_int@12-13))))) (sort_option@14-25 (sort_arg@20-21 out_arg@20-21) (sort_arg@23-25 sort_desc@23-24 out_arg@24-25)) EOI@25-25)"},
    {R::script, "?[a] := a = 1 :order - a",
     "(query_script@0-24 (rule@0-14 (rule_head@0-4 prog_entry@0-1 (head_arg@2-3 var@2-3)) (rule_body@8-14 (disjunction@8-14 (unify@8-14 var@8-9 (expr@12-14 pos_int@12-13))))) (sort_option@14-24 (sort_arg@21-24 sort_desc@21-22 out_arg@23-24)) EOI@24-24)"},
    {R::script, "?[a] := a = 1 :sort a,",
     "!22 expected sort_arg"},
    {R::script, "?[a] := a = 1 :returning 5",
     "!25 expected EOI, rule_head, disable_magic_rewrite_option, limit_option, offset_option, sort_option, returning_option, relation_option, timeout_option, sleep_option, assert_none_option, or assert_some_option"},
    {R::script, "?[a] := a = 1 :ensure_not rel {k}",
     "(query_script@0-33 (rule@0-14 (rule_head@0-4 prog_entry@0-1 (head_arg@2-3 var@2-3)) (rule_body@8-14 (disjunction@8-14 (unify@8-14 var@8-9 (expr@12-14 pos_int@12-13))))) (relation_option@14-33 relation_ensure_not@14-25 compound_ident@26-29 (table_schema@30-33 (table_cols@31-32 (table_col@31-32 ident@31-32)))) EOI@33-33)"},
    {R::script, "?[a] := a = 1 :ensure rel {k}",
     "(query_script@0-29 (rule@0-14 (rule_head@0-4 prog_entry@0-1 (head_arg@2-3 var@2-3)) (rule_body@8-14 (disjunction@8-14 (unify@8-14 var@8-9 (expr@12-14 pos_int@12-13))))) (relation_option@14-29 relation_ensure@14-21 compound_ident@22-25 (table_schema@26-29 (table_cols@27-28 (table_col@27-28 ident@27-28)))) EOI@29-29)"},
    {R::script, "?[a] := a = 1 :ensure_notx",
     "(query_script@0-26 (rule@0-14 (rule_head@0-4 prog_entry@0-1 (head_arg@2-3 var@2-3)) (rule_body@8-14 (disjunction@8-14 (unify@8-14 var@8-9 (expr@12-14 pos_int@12-13))))) (relation_option@14-26 relation_ensure_not@14-25 compound_ident@25-26) EOI@26-26)"},
    {R::script, "?[a] := a = 1 :createx",
     "(query_script@0-22 (rule@0-14 (rule_head@0-4 prog_entry@0-1 (head_arg@2-3 var@2-3)) (rule_body@8-14 (disjunction@8-14 (unify@8-14 var@8-9 (expr@12-14 pos_int@12-13))))) (relation_option@14-22 relation_create@14-21 compound_ident@21-22) EOI@22-22)"},
    {R::script, "?[a] := a = 1 :put rel",
     "(query_script@0-22 (rule@0-14 (rule_head@0-4 prog_entry@0-1 (head_arg@2-3 var@2-3)) (rule_body@8-14 (disjunction@8-14 (unify@8-14 var@8-9 (expr@12-14 pos_int@12-13))))) (relation_option@14-22 relation_put@14-18 compound_ident@19-22) EOI@22-22)"},
    {R::script, "?[a] := a = 1 :create",
     "!21 expected underscore_ident or compound_ident"},
    {R::script, "?[a] := a = 1 :assert none :assertsome :timeout 1; :sleep 2 :offset 3 :disable_magic_rewrite true",
     "(query_script@0-97 (rule@0-14 (rule_head@0-4 prog_entry@0-1 (head_arg@2-3 var@2-3)) (rule_body@8-14 (disjunction@8-14 (unify@8-14 var@8-9 (expr@12-14 pos_int@12-13))))) assert_none_option@14-26 assert_some_option@27-38 (timeout_option@39-49 (expr@48-49 pos_int@48-49)) (sleep_option@51-60 (expr@58-60 pos_int@58-59)) (offset_option@60-70 (expr@68-70 pos_int@68-69)) (disable_magic_rewrite_option@70-97 (expr@93-97 boolean@93-97)) EOI@97-97)"},
    {R::script, "?[a] := a = 1 :assert all",
     "!14 expected EOI, rule_head, or_op, op_or, op_and, op_concat, op_add, op_field_access, op_sub, op_mul, op_div, op_mod, op_eq, op_ne, op_gt, op_lt, op_ge, op_le, op_pow, op_coalesce, disable_magic_rewrite_option, limit_option, offset_option, sort_option, returning_option, relation_option, timeout_option, sleep_option, assert_none_option, or assert_some_option"},
    {R::table_schema, "{}",
     "(table_schema@0-2 table_cols@1-1)"},
    {R::table_schema, "{a, b,}",
     "(table_schema@0-7 (table_cols@1-6 (table_col@1-2 ident@1-2) (table_col@4-5 ident@4-5)))"},
    {R::table_schema, "{a =>}",
     "(table_schema@0-6 (table_cols@1-3 (table_col@1-3 ident@1-2)) table_cols@5-5)"},
    {R::table_schema, "{=> b}",
     "(table_schema@0-6 table_cols@1-1 (table_cols@4-5 (table_col@4-5 ident@4-5)))"},
    {R::table_schema, "{a b}",
     "!0 expected table_schema"},
    {R::table_schema, "{,}",
     "!1 expected ident"},
    {R::table_schema, "{a,, b}",
     "!3 expected ident"},
    {R::table_schema, "{a => b => c}",
     "!9 expected out_arg"},
    {R::table_schema, "{ a : Int , b => c }",
     "(table_schema@0-20 (table_cols@2-14 (table_col@2-10 ident@2-3 (col_type@6-10 int_type@6-9)) (table_col@12-14 ident@12-13)) (table_cols@17-19 (table_col@17-19 ident@17-18)))"},
    {R::table_schema, "{ id => content, generated_at, conv_hash }",
     "(table_schema@0-42 (table_cols@2-5 (table_col@2-5 ident@2-4)) (table_cols@8-41 (table_col@8-15 ident@8-15) (table_col@17-29 ident@17-29) (table_col@31-41 ident@31-40)))"},
    {R::table_col, "a: Int default 0",
     "(table_col@0-16 ident@0-1 (col_type@3-7 int_type@3-6) (expr@15-16 pos_int@15-16))"},
    {R::table_col, "a default 0",
     "(table_col@0-11 ident@0-1 (expr@10-11 pos_int@10-11))"},
    {R::table_col, "a = x",
     "(table_col@0-5 ident@0-1 out_arg@4-5)"},
    {R::table_col, "a: Int = x",
     "(table_col@0-10 ident@0-1 (col_type@3-7 int_type@3-6) out_arg@9-10)"},
    {R::table_col, "a: Int default",
     "(table_col@0-7 ident@0-1 (col_type@3-7 int_type@3-6))"},
};
// clang-format on

TEST(GrammarOptions, Table) { testing::expect_cases(OPTION_CASES); }

}  // namespace
}  // namespace drelm::parse
