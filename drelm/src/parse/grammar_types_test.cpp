// Column types from the start rule `col_type_with_term`.
// Each row: start rule, text, and the tree or "!position message" (peg_test_support.hpp).
#include <gtest/gtest.h>

#include "parse/peg_test_support.hpp"

namespace drelm::parse {
namespace {

using R = GrammarRule;

// clang-format off
const testing::GrammarCase TYPE_CASES[] = {
    {R::col_type_with_term, "Int",
     "(col_type_with_term@0-3 (col_type@0-3 int_type@0-3) EOI@3-3)"},
    {R::col_type_with_term, "Float",
     "(col_type_with_term@0-5 (col_type@0-5 float_type@0-5) EOI@5-5)"},
    {R::col_type_with_term, "String",
     "(col_type_with_term@0-6 (col_type@0-6 string_type@0-6) EOI@6-6)"},
    {R::col_type_with_term, "Bytes",
     "(col_type_with_term@0-5 (col_type@0-5 bytes_type@0-5) EOI@5-5)"},
    {R::col_type_with_term, "Uuid",
     "(col_type_with_term@0-4 (col_type@0-4 uuid_type@0-4) EOI@4-4)"},
    {R::col_type_with_term, "Bool",
     "(col_type_with_term@0-4 (col_type@0-4 bool_type@0-4) EOI@4-4)"},
    {R::col_type_with_term, "Json",
     "(col_type_with_term@0-4 (col_type@0-4 json_type@0-4) EOI@4-4)"},
    {R::col_type_with_term, "Validity",
     "(col_type_with_term@0-8 (col_type@0-8 validity_type@0-8) EOI@8-8)"},
    {R::col_type_with_term, "Any",
     "(col_type_with_term@0-3 (col_type@0-3 any_type@0-3) EOI@3-3)"},
    {R::col_type_with_term, "int",
     "!0 expected col_type"},
    {R::col_type_with_term, "Integer",
     "!3 expected EOI"},
    {R::col_type_with_term, "F32",
     "!0 expected col_type"},
    {R::col_type_with_term, "Int?",
     "(col_type_with_term@0-4 (col_type@0-4 int_type@0-3) EOI@4-4)"},
    {R::col_type_with_term, "  [Float; 3]  ",
     "(col_type_with_term@0-14 (col_type@2-14 (list_type@2-12 (col_type@3-8 float_type@3-8) (expr@10-11 pos_int@10-11))) EOI@14-14)"},
    {R::col_type_with_term, "Int Int",
     "!4 expected EOI"},
    {R::col_type_with_term, "[Int; 2 + 1]",
     "(col_type_with_term@0-12 (col_type@0-12 (list_type@0-12 (col_type@1-4 int_type@1-4) (expr@6-11 pos_int@6-7 op_add@8-9 pos_int@10-11))) EOI@12-12)"},
    {R::col_type_with_term, "[Int?; 2]?",
     "(col_type_with_term@0-10 (col_type@0-10 (list_type@0-9 (col_type@1-5 int_type@1-4) (expr@7-8 pos_int@7-8))) EOI@10-10)"},
    {R::col_type_with_term, "()",
     "(col_type_with_term@0-2 (col_type@0-2 tuple_type@0-2) EOI@2-2)"},
    {R::col_type_with_term, "(Int,)",
     "(col_type_with_term@0-6 (col_type@0-6 (tuple_type@0-6 (col_type@1-4 int_type@1-4))) EOI@6-6)"},
    {R::col_type_with_term, "( Int , String? , [Float; 3] , )",
     "(col_type_with_term@0-32 (col_type@0-32 (tuple_type@0-32 (col_type@2-6 int_type@2-5) (col_type@8-15 string_type@8-14) (col_type@18-29 (list_type@18-28 (col_type@19-24 float_type@19-24) (expr@26-27 pos_int@26-27))))) EOI@32-32)"},
    {R::col_type_with_term, "(,)",
     "!1 expected col_type"},
    {R::col_type_with_term, "(Int,,)",
     "!5 expected col_type"},
    {R::col_type_with_term, "(Int String)",
     "!1 expected any_type or bool_type"},
    {R::col_type_with_term, "(Int",
     "!1 expected any_type or bool_type"},
    {R::col_type_with_term, "<F32; 128>",
     "(col_type_with_term@0-10 (col_type@0-10 (vec_type@0-10 vec_el_type@1-4 pos_int@6-9)) EOI@10-10)"},
    {R::col_type_with_term, "<Double; 1_024>",
     "(col_type_with_term@0-15 (col_type@0-15 (vec_type@0-15 vec_el_type@1-7 pos_int@9-14)) EOI@15-15)"},
    {R::col_type_with_term, "<f32; 128>",
     "!1 expected vec_el_type"},
    {R::col_type_with_term, "<Int; 128>",
     "!1 expected vec_el_type"},
    {R::col_type_with_term, "<F32>",
     "!0 expected col_type"},
    {R::col_type_with_term, "<F32; n>",
     "!6 expected pos_int"},
    {R::col_type_with_term, "((Int, Int), (String,))",
     "(col_type_with_term@0-23 (col_type@0-23 (tuple_type@0-23 (col_type@1-11 (tuple_type@1-11 (col_type@2-5 int_type@2-5) (col_type@7-10 int_type@7-10))) (col_type@13-22 (tuple_type@13-22 (col_type@14-20 string_type@14-20))))) EOI@23-23)"},
    {R::col_type_with_term, "Json ?",
     "(col_type_with_term@0-6 (col_type@0-6 json_type@0-4) EOI@6-6)"},
};
// clang-format on

TEST(GrammarColumnTypes, Table) { testing::expect_cases(TYPE_CASES); }

}  // namespace
}  // namespace drelm::parse
