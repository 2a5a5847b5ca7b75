// Full-text query syntax from the start rule `fts_doc`.
// Each row: start rule, text, and the tree or "!position message" (peg_test_support.hpp).
#include <gtest/gtest.h>

#include "parse/peg_test_support.hpp"

namespace drelm::parse {
namespace {

using R = GrammarRule;

// clang-format off
const testing::GrammarCase FTS_CASES[] = {
    {R::fts_doc, "hello world",
     "(fts_doc@0-11 (fts_expr@0-11 (fts_phrase@0-11 (fts_phrase_group@0-11 fts_phrase_simple@0-5 fts_phrase_simple@6-11))) EOI@11-11)"},
    {R::fts_doc, "hello OR world",
     "(fts_doc@0-14 (fts_expr@0-14 (fts_phrase@0-6 (fts_phrase_group@0-5 fts_phrase_simple@0-5)) fts_or@6-8 (fts_phrase@9-14 (fts_phrase_group@9-14 fts_phrase_simple@9-14))) EOI@14-14)"},
    {R::fts_doc, "hello, world",
     "(fts_doc@0-12 (fts_expr@0-12 (fts_phrase@0-5 (fts_phrase_group@0-5 fts_phrase_simple@0-5)) fts_or@5-6 (fts_phrase@7-12 (fts_phrase_group@7-12 fts_phrase_simple@7-12))) EOI@12-12)"},
    {R::fts_doc, "hello; world",
     "(fts_doc@0-12 (fts_expr@0-12 (fts_phrase@0-5 (fts_phrase_group@0-5 fts_phrase_simple@0-5)) fts_or@5-6 (fts_phrase@7-12 (fts_phrase_group@7-12 fts_phrase_simple@7-12))) EOI@12-12)"},
    {R::fts_doc, "hello or world",
     "(fts_doc@0-14 (fts_expr@0-14 (fts_phrase@0-14 (fts_phrase_group@0-14 fts_phrase_simple@0-5 fts_phrase_simple@6-8 fts_phrase_simple@9-14))) EOI@14-14)"},
    {R::fts_doc, "a AND b",
     "(fts_doc@0-7 (fts_expr@0-7 (fts_phrase@0-2 (fts_phrase_group@0-1 fts_phrase_simple@0-1)) fts_and@2-5 (fts_phrase@6-7 (fts_phrase_group@6-7 fts_phrase_simple@6-7))) EOI@7-7)"},
    {R::fts_doc, "a NOT b",
     "(fts_doc@0-7 (fts_expr@0-7 (fts_phrase@0-2 (fts_phrase_group@0-1 fts_phrase_simple@0-1)) fts_not@2-5 (fts_phrase@6-7 (fts_phrase_group@6-7 fts_phrase_simple@6-7))) EOI@7-7)"},
    {R::fts_doc, "(a OR b) AND c",
     "(fts_doc@0-14 (fts_expr@0-14 (fts_grouped@0-8 (fts_expr@1-7 (fts_phrase@1-3 (fts_phrase_group@1-2 fts_phrase_simple@1-2)) fts_or@3-5 (fts_phrase@6-7 (fts_phrase_group@6-7 fts_phrase_simple@6-7)))) fts_and@9-12 (fts_phrase@13-14 (fts_phrase_group@13-14 fts_phrase_simple@13-14))) EOI@14-14)"},
    {R::fts_doc, "a AND NOT b",
     "!6 expected fts_phrase, fts_near, or fts_grouped"},
    {R::fts_doc, "ORANGE",
     "!0 expected fts_expr"},
    {R::fts_doc, "foo ORANGE",
     "(fts_doc@0-10 (fts_expr@0-10 (fts_phrase@0-4 (fts_phrase_group@0-3 fts_phrase_simple@0-3)) fts_or@4-6 (fts_phrase@6-10 (fts_phrase_group@6-10 fts_phrase_simple@6-10))) EOI@10-10)"},
    {R::fts_doc, "foo NOTHING",
     "(fts_doc@0-11 (fts_expr@0-11 (fts_phrase@0-4 (fts_phrase_group@0-3 fts_phrase_simple@0-3)) fts_not@4-7 (fts_phrase@7-11 (fts_phrase_group@7-11 fts_phrase_simple@7-11))) EOI@11-11)"},
    {R::fts_doc, "foo ANDROID",
     "(fts_doc@0-11 (fts_expr@0-11 (fts_phrase@0-4 (fts_phrase_group@0-3 fts_phrase_simple@0-3)) fts_and@4-7 (fts_phrase@7-11 (fts_phrase_group@7-11 fts_phrase_simple@7-11))) EOI@11-11)"},
    {R::fts_doc, "foo NEARBY",
     "!4 expected EOI, fts_phrase_simple, fts_prefix_marker, fts_booster, fts_expr, fts_and, fts_or, or fts_not"},
    {R::fts_doc, "NOT a",
     "!0 expected fts_expr"},
    {R::fts_doc, "AND",
     "!0 expected fts_expr"},
    {R::fts_doc, "",
     "!0 expected fts_expr"},
    {R::fts_doc, "  # c",
     "!5 expected fts_expr"},
    {R::fts_doc, "a NOT",
     "!5 expected fts_phrase, fts_near, or fts_grouped"},
    {R::fts_doc, "foo*",
     "(fts_doc@0-4 (fts_expr@0-4 (fts_phrase@0-4 (fts_phrase_group@0-3 fts_phrase_simple@0-3) fts_prefix_marker@3-4)) EOI@4-4)"},
    {R::fts_doc, "foo *",
     "(fts_doc@0-5 (fts_expr@0-5 (fts_phrase@0-5 (fts_phrase_group@0-3 fts_phrase_simple@0-3) fts_prefix_marker@4-5)) EOI@5-5)"},
    {R::fts_doc, "foo* bar",
     "(fts_doc@0-8 (fts_expr@0-5 (fts_phrase@0-5 (fts_phrase_group@0-3 fts_phrase_simple@0-3) fts_prefix_marker@3-4)) (fts_expr@5-8 (fts_phrase@5-8 (fts_phrase_group@5-8 fts_phrase_simple@5-8))) EOI@8-8)"},
    {R::fts_doc, "foo^2",
     "(fts_doc@0-5 (fts_expr@0-5 (fts_phrase@0-5 (fts_phrase_group@0-3 fts_phrase_simple@0-3) (fts_booster@3-5 pos_int@4-5))) EOI@5-5)"},
    {R::fts_doc, "foo ^ 0.5",
     "(fts_doc@0-9 (fts_expr@0-9 (fts_phrase@0-9 (fts_phrase_group@0-3 fts_phrase_simple@0-3) (fts_booster@4-9 dot_float@6-9))) EOI@9-9)"},
    {R::fts_doc, "foo^-1",
     "!4 expected pos_int or dot_float"},
    {R::fts_doc, "foo^1e3",
     "(fts_doc@0-7 (fts_expr@0-5 (fts_phrase@0-5 (fts_phrase_group@0-3 fts_phrase_simple@0-3) (fts_booster@3-5 pos_int@4-5))) (fts_expr@5-7 (fts_phrase@5-7 (fts_phrase_group@5-7 fts_phrase_simple@5-7))) EOI@7-7)"},
    {R::fts_doc, "foo^2*",
     "!5 expected EOI, fts_expr, fts_and, fts_or, or fts_not"},
    {R::fts_doc, "foo *^2",
     "(fts_doc@0-7 (fts_expr@0-7 (fts_phrase@0-7 (fts_phrase_group@0-3 fts_phrase_simple@0-3) fts_prefix_marker@4-5 (fts_booster@5-7 pos_int@6-7))) EOI@7-7)"},
    {R::fts_doc, "naïve 2024 mp3 _",
     "(fts_doc@0-17 (fts_expr@0-17 (fts_phrase@0-17 (fts_phrase_group@0-17 fts_phrase_simple@0-6 fts_phrase_simple@7-11 fts_phrase_simple@12-15 fts_phrase_simple@16-17))) EOI@17-17)"},
    {R::fts_doc, "e-mail",
     "!1 expected EOI, fts_phrase_simple, fts_prefix_marker, fts_booster, fts_expr, fts_and, fts_or, or fts_not"},
    {R::fts_doc, "foo #bar",
     "(fts_doc@0-8 (fts_expr@0-8 (fts_phrase@0-8 (fts_phrase_group@0-3 fts_phrase_simple@0-3))) EOI@8-8)"},
    {R::fts_doc, "foo#bar",
     "(fts_doc@0-7 (fts_expr@0-7 (fts_phrase@0-7 (fts_phrase_group@0-3 fts_phrase_simple@0-3))) EOI@7-7)"},
    {R::fts_doc, "(a b* c)",
     "(fts_doc@0-8 (fts_expr@0-8 (fts_grouped@0-8 (fts_expr@1-6 (fts_phrase@1-6 (fts_phrase_group@1-4 fts_phrase_simple@1-2 fts_phrase_simple@3-4) fts_prefix_marker@4-5)) (fts_expr@6-7 (fts_phrase@6-7 (fts_phrase_group@6-7 fts_phrase_simple@6-7))))) EOI@8-8)"},
    {R::fts_doc, "NEAR/3(a 'b')",
     "(fts_doc@0-13 (fts_expr@0-13 (fts_near@0-13 pos_int@5-6 (fts_phrase@7-9 (fts_phrase_group@7-8 fts_phrase_simple@7-8)) (fts_phrase@9-12 (s_quoted_string@9-12 (s_quoted_string_inner@10-11 s_char@10-11))))) EOI@13-13)"},
    {R::fts_doc, "NEAR(a b)",
     "(fts_doc@0-9 (fts_expr@0-9 (fts_near@0-9 (fts_phrase@5-8 (fts_phrase_group@5-8 fts_phrase_simple@5-6 fts_phrase_simple@7-8)))) EOI@9-9)"},
    {R::fts_doc, "NEAR / 3 ( a )",
     "(fts_doc@0-14 (fts_expr@0-14 (fts_near@0-14 pos_int@7-8 (fts_phrase@11-13 (fts_phrase_group@11-12 fts_phrase_simple@11-12)))) EOI@14-14)"},
    {R::fts_doc, "NEAR/(a)",
     "!5 expected pos_int"},
    {R::fts_doc, "NEAR(a, b)",
     "!6 expected fts_phrase_simple, fts_prefix_marker, fts_booster, or fts_phrase"},
    {R::fts_doc, "\"a b\"* 'c'",
     "(fts_doc@0-10 (fts_expr@0-7 (fts_phrase@0-7 (quoted_string@0-5 (quoted_string_inner@1-4 char@1-2 char@2-3 char@3-4)) fts_prefix_marker@5-6)) (fts_expr@7-10 (fts_phrase@7-10 (s_quoted_string@7-10 (s_quoted_string_inner@8-9 s_char@8-9)))) EOI@10-10)"},
    {R::fts_doc, "()",
     "!1 expected fts_expr"},
    {R::fts_doc, "hello # note",
     "(fts_doc@0-12 (fts_expr@0-12 (fts_phrase@0-12 (fts_phrase_group@0-5 fts_phrase_simple@0-5))) EOI@12-12)"},
};
// clang-format on

TEST(GrammarFullText, Table) { testing::expect_cases(FTS_CASES); }

}  // namespace
}  // namespace drelm::parse
