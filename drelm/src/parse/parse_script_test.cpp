// The script entry, column types, the text form of rewritten rule names and the catalogue of
// the parser's diagnostics.
#include <gtest/gtest.h>

#include <string>

#include "data/errors.hpp"
#include "parse/parse_errors.hpp"
#include "parse/parse_schema.hpp"
#include "parse/parse_test_print.hpp"
#include "syntax/rule_symbol.hpp"

namespace drelm::testing {
namespace {

// One text for each kind of script, and a last one showing that comments and blanks around a
// script do not change its kind.
TEST(ParseScript, KindsOfScript) {
  EXPECT_EQ(print_script(script("?[x] := x = 1")), "Query ?[x] := x = 1");
  EXPECT_EQ(print_script(script("::relations")), "Sys ListRelations");
  EXPECT_EQ(print_script(script("%if _t %then %return _t %end")),
            "Imperative if _t then(return _t) else()");
  EXPECT_EQ(print_script(script("  # leading comment\n ::relations /* trailing */ ")),
            "Sys ListRelations");
}

TEST(ParseScript, SyntaxErrorsArePositioned) {
  struct Case {
    const char* text;
    const char* at;
  };
  // The positions are byte offsets. The comment-only text is 18 bytes long and fails at its end,
  // as does the unfinished ":limit" at 20. In the last case the valid query and its blank take 14
  // bytes, so the failure is at the start of "junk!".
  const Case cases[] = {
      {"", "0..0"},
      {"  # only a comment", "18..18"},
      {"?[x] := x = 1 :limit", "20..20"},
      {"?[x] := x = 1 junk!", "14..14"},
  };
  for (const Case& c : cases) {
    ErrorReport e = script_error(c.text);
    EXPECT_EQ(
        e.message(),
        std::string("The query parser has encountered unexpected input / end of input at ") + c.at)
        << c.text;
    // A report without a code becomes an empty string here and fails the check.
    EXPECT_TRUE(e.code().value_or("").starts_with("parser::")) << c.text;
    EXPECT_FALSE(e.help().has_value());
    // This is an ASSERT because the next line reads the first label, which must exist.
    ASSERT_EQ(e.labels().size(), 1u);
    EXPECT_EQ(e.labels()[0].span.length, 0u);
  }
}

// Where the nesting bound stops the parse, the error says so; one level less still parses, and
// an unclosed text within the bound keeps the plain syntax error.
TEST(ParseScript, NestingBoundIsNamedWhereItStopsTheParse) {
  // Puts the given number of opening parentheses before "x = 1". With closed set to false the
  // closing ones are left out, which makes a syntax error at the same depth.
  const auto nested = [](int levels, bool closed) {
    return "?[x] := " + std::string(levels, '(') + "x = 1" + std::string(closed ? levels : 0, ')');
  };
  // Only an ErrorReport counts as a failed parse; any other exception escapes and fails the test.
  const auto parses = [](const std::string& text) {
    try {
      script(text);
      return true;
    } catch (const ErrorReport&) {
      return false;
    }
  };
  int deepest = 0;
  // Climbs one level at a time and remembers the last level that parsed, so the test finds the
  // limit in parentheses by itself. The bound is counted in nested rules, not in parentheses. The
  // cap of 1000 ends the loop if no level fails.
  for (int levels = 1; levels < 1000 && parses(nested(levels, true)); ++levels) deepest = levels;
  // If even one level failed to parse, deepest would still be 0 and the checks below would prove
  // nothing about the bound.
  ASSERT_GT(deepest, 100);
  ErrorReport e = script_error(nested(deepest + 1, true));
  EXPECT_EQ(e.code().value_or(""), "parser::too_deep");
  EXPECT_TRUE(e.message().starts_with("The query parser stopped at ")) << e.message();
  EXPECT_TRUE(e.message().ends_with(": the text nests deeper than its bound of 500 nested rules"))
      << e.message();
  ASSERT_EQ(e.labels().size(), 1u);
  // The prefix "?[x] := " takes 8 bytes, so the last of the deepest + 1 opening parentheses stands
  // at 8 + deepest. The reported position must lie beyond it.
  EXPECT_GT(e.labels()[0].span.offset, 8u + deepest);
  // The same depth that parses when closed must give the ordinary syntax code when unclosed.
  EXPECT_EQ(script_error(nested(deepest, false)).code().value_or(""), "parser::peg");
}

TEST(ParseScript, SingleProgram) {
  EXPECT_NO_THROW(require_single_program(script("?[x] := x = 1")));
  try {
    require_single_program(script("::relations"));
    // Reached only when nothing was thrown, so a silently accepted system script fails the test.
    ADD_FAILURE();
  } catch (const ErrorReport& e) {
    EXPECT_EQ(e.code().value_or(""), "parser::expect_singleton");
    EXPECT_EQ(e.message(), "expect script to contain only a single program");
    EXPECT_TRUE(e.labels().empty());
  }
}

// Turns both outcomes into one string, so a single table can hold types and errors. A report
// without a code prints as "error : " and the message, which is how the overflowing dimension
// appears below.
std::string col_type(std::string_view text) {
  try {
    return fmt_col_type(parse_column_type(text));
  } catch (const ErrorReport& e) {
    return "error " + e.code().value_or("") + ": " + e.message();
  }
}

TEST(ParseScript, ColumnTypes) {
  struct Case {
    const char* text;
    const char* printed;
  };
  // The first group checks where a "?" counts: after blanks or a comment it does, inside a comment
  // it does not. The list lengths show folding and whole floats, and "[Int?; 3]?" keeps the
  // element's mark apart from the list's. In "1_024" the underscore is dropped, giving 1024. The
  // failing lengths have different codes: a bad value, an unbound variable and a missing parameter
  // are separate errors.
  const Case cases[] = {
      {"Int", "Int"},
      {"Int?", "Int?"},
      {"  Int  ", "Int"},
      {"Int ?", "Int?"},
      {"Int #?", "Int"},
      {"Int /* ? */", "Int"},
      {"Int /* ? */ ?", "Int?"},
      {"[Int]", "[Int]"},
      {"[Int; 3]", "[Int;3]"},
      {"[Int; 1 + 2]", "[Int;3]"},
      {"[Int; 2.0]", "[Int;2]"},
      {"[Int; 0]", "[Int;0]"},
      {"[Int?; 3]?", "[Int?;3]?"},
      {"(Int, String?)", "(Int,String?)"},
      {"<F32; 128>", "<F32;128>"},
      {"<Float; 128>", "<F32;128>"},
      {"<Double; 1_024>", "<F64;1024>"},
      {"Validity", "Validity"},
      {"[Int; 2.5]",
       "error parser::bad_list_len_in_type: Bad speci"
       "fication of list length in type: 2.5"},
      {"[Int; -1]",
       "error parser::bad_list_len_in_type: Bad speci"
       "fication of list length in type: -1"},
      {"[Int; 'a']",
       "error parser::bad_list_len_in_type: Bad speci"
       "fication of list length in type: \"a\""},
      {"[Int; x]", "error eval::not_constant: Expression contains unevaluated constant"},
      {"[Int; $n]", "error parser::param_not_found: Required parameter n not found"},
      {"<F32; 18446744073709551616>", "error : number too large to fit in target type"},
  };
  for (const Case& c : cases) EXPECT_EQ(col_type(c.text), c.printed) << c.text;
  // A grammar failure is a plain report that names the expected rules.
  try {
    // The first "Int" is a complete type, so this fails only because nothing may follow it.
    parse_column_type("Int Int");
    ADD_FAILURE();
  } catch (const ErrorReport& e) {
    EXPECT_FALSE(e.code().has_value());
    EXPECT_NE(e.message().find("expected"), std::string::npos) << e.message();
  }
}

// Pins the exact text of rewritten rule names: the name, a bar, the kind's letter, then one letter
// per flag, b for true and f for false. Supplementary names put two numbers between the kind and
// the flags.
TEST(ParseScript, RuleSymbolText) {
  auto sym = [](RuleSymbol::Kind kind, std::initializer_list<bool> flags, std::uint16_t r = 0,
                std::uint16_t s = 0) {
    RuleSymbol out{kind, Symbol(ShortStr("path")), Adornment(flags), r, s};
    return rule_symbol_text(out);
  };
  using K = RuleSymbol::Kind;
  // A plain symbol is printed as its bare name, without a bar.
  EXPECT_EQ(rule_symbol_text(RuleSymbol::plain(Symbol(ShortStr("path")))), "path");
  EXPECT_EQ(sym(K::Magic, {true, false}), "path|Mbf");
  EXPECT_EQ(sym(K::Input, {true, false}), "path|Ibf");
  // The flag letters follow the second number directly, so 0, 2 and one true flag give "S.0.2b".
  EXPECT_EQ(sym(K::Supplementary, {true}, 0, 2), "path|S.0.2b");
  EXPECT_EQ(sym(K::Magic, {}), "path|M");
  // Both numbers are printed even when they are zero and no flags follow.
  EXPECT_EQ(sym(K::Supplementary, {}, 0, 0), "path|S.0.0");
  // 65535 is the largest value the 16-bit parameter holds.
  EXPECT_EQ(sym(K::Supplementary, {false}, 65535, 7), "path|S.65535.7f");
  EXPECT_EQ(sym(K::Magic, {true, true, false, false, true, true, false, false, true, false}),
            "path|Mbbffbbffbf");
}

// Checks the full wording and code of each report, since a changed letter in either would be
// visible to users. All labelled reports share one span, which must come back unchanged.
TEST(ParseScript, DiagnosticCatalogue) {
  const SourceSpan at{3, 4};
  // An empty help string stands for a report without help, and labels is the expected number of
  // labels, 0 or 1.
  struct Case {
    ErrorReport report;
    const char* code;
    const char* message;
    const char* help;
    std::size_t labels;
  };
  // Some codes are shared by several reports: the missing-field reports for LSH, HNSW and FTS use
  // one code and differ only in the message. Extra parameter names are printed quoted with inner
  // quotes escaped.
  const Case cases[] = {
      {report_aggr_in_const_rule_error(at), "parser::aggr_in_const_rule",
       "Constant rules cannot have aggregation application", "", 1},
      {report_bad_list_len_spec(DataValue::from_float(2.5), at), "parser::bad_list_len_in_type",
       "Bad speci"
       "fication of list length in type: 2.5",
       "", 1},
      {report_aggr_infixed_error(at), "parser::fixed_aggr_conflict",
       "fixed rule cannot be combined with aggregation", "", 1},
      {report_duplicate_name_in_cols("a", at), "parser::dup_name_in_cols",
       "Column a is defined multiple times", "", 1},
      {report_entry_head_not_explicitly_defined_error(at), "parser::no_entry_head",
       "Entry head not found", "You need to explicitly name your entry arguments", 1},
      {report_eval_index_not_found("rel", "idx", at), "eval::hnsw_index_not_found",
       "Index idx not found on relation rel", "", 1},
      {report_unable_to_make_extractor("c"), "eval::unable_to_make_extractor",
       "cannot make extractor for column c", "", 0},
      {report_duplicate_binding_error(at), "parser::duplicate_bindings_for_fixed_rule",
       "fixed rule cannot have duplicate bindings", "", 1},
      {report_expect_single_program(), "parser::expect_singleton",
       "expect script to contain only a single program", "", 0},
      {report_lsh_required_missing("query", at), "parser::hnsw_query_required",
       "Field `query` is required for LSH search", "", 1},
      {report_hnsw_required_missing("ef", at), "parser::hnsw_query_required",
       "Field `ef` is required for HNSW search", "", 1},
      {report_fts_required_missing("k", at), "parser::hnsw_query_required",
       "Field `k` is required for FTS search", "", 1},
      {report_expected_pos_int_for_fts_k(at), "parser::expected_int_for_hnsw_k",
       "Expected positive integer for `k`", "", 1},
      {report_expected_pos_int_for_hnsw_k(at), "parser::expected_int_for_hnsw_k",
       "Expected positive integer for `k`", "", 1},
      {report_expected_pos_int_for_hnsw_ef(at), "parser::expected_int_for_hnsw_ef",
       "Expected positive integer for `ef`", "", 1},
      {report_expected_float_for_hnsw_radius(at), "parser::expected_float_for_hnsw_radius",
       "Expected positive float for `radius`", "", 1},
      {report_extra_parameters_for_lsh_search({"alpha", "ze\"ta"}, at),
       "parser::extra_parameters_for_lsh_search",
       "Extra parameters for LSH search: [\"alpha\", \"ze\\\"ta\"]", "", 1},
      {report_fixed_rule_not_enough_relation_error(0, at, "ReorderSort"),
       "fixed_rule::not_enough_args",
       "Cannot find a required positional argument at index 0 for 'ReorderSort'", "", 1},
      {report_replace_in_trigger("r"), "eval::replace_in_trigger",
       "replace op in trigger is not allowed: r", "", 0},
      {report_replace_relation_with_indices("r"), "eval::replace_rel_with_indices",
       "cannot replace relation r since it has indices", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.report.code().value_or(""), c.code) << c.code;
    EXPECT_EQ(c.report.message(), c.message) << c.code;
    EXPECT_EQ(c.report.help().value_or(""), c.help) << c.code;
    EXPECT_FALSE(c.report.severity().has_value()) << c.code;
    // The count must hold before the first label is read below. A mismatch ends the whole test, so
    // later cases are then not checked.
    ASSERT_EQ(c.report.labels().size(), c.labels) << c.code;
    // Reports without a source position have no label to compare.
    if (c.labels) {
      EXPECT_EQ(c.report.labels()[0].span, at) << c.code;
      EXPECT_FALSE(c.report.labels()[0].label.has_value()) << c.code;
    }
  }
  // A zero-length span stays zero-length.
  EXPECT_EQ(report_aggr_infixed_error(SourceSpan{5, 0}).labels().at(0).span, (SourceSpan{5, 0}));
}

}  // namespace
}  // namespace drelm::testing
