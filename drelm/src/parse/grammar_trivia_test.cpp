// Whitespace and comments between elements: nesting, line ends, stray closers.
// Each row: start rule, text, and the tree or "!position message" (peg_test_support.hpp).
#include <gtest/gtest.h>

#include "parse/peg_test_support.hpp"

namespace drelm::parse {
namespace {

using R = GrammarRule;

// clang-format off
const testing::GrammarCase TRIVIA_CASES[] = {
    {R::script, "/* a /* b */ c */ ::relations",
     "(sys_script@0-29 list_relations_op@20-29 EOI@29-29)"},
    {R::script, "/* a */ */ ::relations",
     "!8 expected query_script_inner, sys_script_inner, rule_head, disable_magic_rewrite_option, limit_option, offset_option, sort_option, returning_option, relation_option, timeout_option, sleep_option, assert_none_option, assert_some_option, if_chain, if_not_chain, break_stmt, ignore_error_script, continue_stmt, return_stmt, loop_block, temp_swap, or debug_stmt"},
    {R::script, "/* x ::relations",
     "!0 expected query_script, imperative_script, or sys_script"},
    {R::script, "::relations # c\r\n",
     "(sys_script@0-17 list_relations_op@2-11 EOI@17-17)"},
    {R::script, "/* # */::relations",
     "(sys_script@0-18 list_relations_op@9-18 EOI@18-18)"},
    {R::script, "# /* \n::relations",
     "(sys_script@0-17 list_relations_op@8-17 EOI@17-17)"},
    {R::script, "/* /*/ ::relations",
     "(sys_script@0-18 list_relations_op@9-18 EOI@18-18)"},
    {R::expr, "x\u00a0",
     "(expr@0-1 var@0-1)"},
    {R::script, "::relations\x0c""",
     "!11 expected EOI"},
};
// clang-format on

TEST(GrammarTrivia, Table) { testing::expect_cases(TRIVIA_CASES); }

}  // namespace
}  // namespace drelm::parse
