// Imperative scripts ("%" statements and braced clauses).
// Each row: start rule, text, and the tree or "!position message" (peg_test_support.hpp).
#include <gtest/gtest.h>

#include "parse/peg_test_support.hpp"

namespace drelm::parse {
namespace {

using R = GrammarRule;

// clang-format off
const testing::GrammarCase IMPERATIVE_CASES[] = {
    {R::script, "%if_not _done %then %break %end",
     "(imperative_script@0-31 (if_not_chain@0-31 underscore_ident@8-13 (imperative_block@20-27 break_stmt@20-27)) EOI@31-31)"},
    {R::script, "%if_not %then %break %end",
     "(imperative_script@0-25 (if_chain@0-25 underscore_ident@3-7 (imperative_block@14-21 break_stmt@14-21)) EOI@25-25)"},
    {R::script, "%if_not _c %then %break %else %continue %end",
     "(imperative_script@0-44 (if_not_chain@0-44 underscore_ident@8-10 (imperative_block@17-24 break_stmt@17-24) (imperative_block@30-40 continue_stmt@30-40)) EOI@44-44)"},
    {R::script, "%if_not _c %then %else %continue %end",
     "!17 expected imperative_block"},
    {R::script, "%if_not {?[a] <- [[1]]} %then %return _x %end",
     "(imperative_script@0-45 (if_not_chain@0-45 (imperative_clause@8-24 (query_script_inner@8-23 (const_rule@9-22 (rule_head@9-13 prog_entry@9-10 (head_arg@11-12 var@11-12)) (expr@17-22 (list@17-22 (expr@18-21 (list@18-21 (expr@19-20 pos_int@19-20)))))))) (imperative_block@30-41 (return_stmt@30-41 underscore_ident@38-40))) EOI@45-45)"},
    {R::script, "%if_not {?[a] <- [[1]]} %return _x %end",
     "!22 expected rule_head, op_or, op_and, op_concat, op_add, op_field_access, op_sub, op_mul, op_div, op_mod, op_eq, op_ne, op_gt, op_lt, op_ge, op_le, op_pow, op_coalesce, disable_magic_rewrite_option, limit_option, offset_option, sort_option, returning_option, relation_option, timeout_option, sleep_option, assert_none_option, or assert_some_option"},
    {R::script, "%if _t %return _t %end",
     "!0 expected query_script, imperative_script, or sys_script"},
    {R::script, "%mark outer %loop %break outer %end",
     "(imperative_script@0-35 (loop_block@0-35 ident@6-11 (imperative_block@18-30 (break_stmt@18-30 ident@25-30))) EOI@35-35)"},
    {R::script, "%loop %continue %end",
     "(imperative_script@0-20 (loop_block@0-20 (imperative_block@6-16 continue_stmt@6-16)) EOI@20-20)"},
    {R::script, "%loop %end",
     "!6 expected imperative_block"},
    {R::script, "%mark _l %loop %break %end",
     "!6 expected ident"},
    {R::script, "%mark outer %loop %breakouter %end",
     "(imperative_script@0-34 (loop_block@0-34 ident@6-11 (imperative_block@18-29 (break_stmt@18-29 ident@24-29))) EOI@34-34)"},
    {R::script, "%break _x",
     "!7 expected EOI, query_script_inner, sys_script_inner, ident, if_chain, if_not_chain, break_stmt, ignore_error_script, continue_stmt, return_stmt, loop_block, temp_swap, or debug_stmt"},
    {R::script, "%return",
     "(imperative_script@0-7 return_stmt@0-7 EOI@7-7)"},
    {R::script, "%return _a, b, {?[x] <- [[1]]}",
     "(imperative_script@0-30 (return_stmt@0-30 underscore_ident@8-10 ident@12-13 (imperative_clause@15-30 (query_script_inner@15-30 (const_rule@16-29 (rule_head@16-20 prog_entry@16-17 (head_arg@18-19 var@18-19)) (expr@24-29 (list@24-29 (expr@25-28 (list@25-28 (expr@26-27 pos_int@26-27))))))))) EOI@30-30)"},
    {R::script, "%return _a,",
     "!11 expected query_script_inner, ident, or underscore_ident"},
    {R::script, "%debug _t",
     "(imperative_script@0-9 (debug_stmt@0-9 underscore_ident@7-9) EOI@9-9)"},
    {R::script, "%debug t",
     "(imperative_script@0-8 (debug_stmt@0-8 ident@7-8) EOI@8-8)"},
    {R::script, "%debug %end",
     "!7 expected ident or underscore_ident"},
    {R::script, "%if_not _a%then%break%end",
     "(imperative_script@0-25 (if_not_chain@0-25 underscore_ident@8-10 (imperative_block@15-21 break_stmt@15-21)) EOI@25-25)"},
    {R::script, "{::relations} as _r %return _r",
     "(imperative_script@0-30 (imperative_sysop@0-19 (sys_script_inner@0-13 list_relations_op@3-12) definitely_underscore_ident@17-19) (return_stmt@20-30 underscore_ident@28-30) EOI@30-30)"},
    {R::script, "{?[a] <- [[1]]} as r",
     "!19 expected definitely_underscore_ident"},
    {R::script, "{?[x] <- [[1]]}",
     "(imperative_script@0-15 (imperative_clause@0-15 (query_script_inner@0-15 (const_rule@1-14 (rule_head@1-5 prog_entry@1-2 (head_arg@3-4 var@3-4)) (expr@9-14 (list@9-14 (expr@10-13 (list@10-13 (expr@11-12 pos_int@11-12)))))))) EOI@15-15)"},
    {R::script, "{ :: relations }",
     "(imperative_script@0-16 (imperative_sysop@0-16 (sys_script_inner@0-16 list_relations_op@5-14)) EOI@16-16)"},
    {R::script, "%ignore_error {?[x] <- [[1]]} as _r",
     "(imperative_script@0-35 (ignore_error_script@0-35 (imperative_clause@14-35 (query_script_inner@14-29 (const_rule@15-28 (rule_head@15-19 prog_entry@15-16 (head_arg@17-18 var@17-18)) (expr@23-28 (list@23-28 (expr@24-27 (list@24-27 (expr@25-26 pos_int@25-26))))))) definitely_underscore_ident@33-35)) EOI@35-35)"},
    {R::script, "%ignore_error %return _a",
     "!14 expected query_script_inner"},
    {R::script, "%swap _a _b",
     "(imperative_script@0-11 (temp_swap@0-11 underscore_ident@6-8 underscore_ident@9-11) EOI@11-11)"},
    {R::script, "%swap a b",
     "(imperative_script@0-9 (temp_swap@0-9 underscore_ident@6-7 underscore_ident@8-9) EOI@9-9)"},
    {R::script, "%swap _a",
     "!8 expected underscore_ident"},
    {R::script, "%break # c\n",
     "(imperative_script@0-11 break_stmt@0-11 EOI@11-11)"},
    {R::script, "{}",
     "!1 expected rule_head, disable_magic_rewrite_option, limit_option, offset_option, sort_option, returning_option, relation_option, timeout_option, sleep_option, assert_none_option, or assert_some_option"},
    {R::script, "{::}",
     "!3 expected index_op, vec_idx_op, fts_idx_op, lsh_idx_op, compact_op, list_fixed_rules, running_op, kill_op, explain_op, list_relations_op, list_columns_op, list_indices_op, describe_relation_op, remove_relations_op, rename_relations_op, access_level_op, trigger_relation_show_op, or trigger_relation_op"},
};
// clang-format on

TEST(GrammarImperative, Table) { testing::expect_cases(IMPERATIVE_CASES); }

}  // namespace
}  // namespace drelm::parse
