/*
 * Checks error reports from outside, through their accessors and their rendered text. A table
 * covers code, message, help and label count for a range of report factories; the remaining tests
 * build a report, wrap it or attach source text, and compare the output with literal strings.
 * Those strings fix spacing and line order, so a change in a renderer shows up here. Rendering
 * uses explicit styles, which keeps the expected text independent of the environment; one test
 * changes NO_GRAPHICS itself and clears it at the end.
 */
#include "drelm/error.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "data/errors.hpp"

namespace drelm {
namespace {

// The width of 80 is what the line limit in the wrapping test is derived from.
const RenderStyle kGraphical{RenderStyle::Kind::Graphical, 80};
// The narrated renderer does not read the width, so 80 has no effect here.
const RenderStyle kNarrated{RenderStyle::Kind::Narrated, 80};

// Table-driven: one row per report, with the loop below applying the same checks to all of them.
TEST(Errors, CatalogueCodesMessagesAndHelp) {
  struct Case {
    // Built when the table is initialised, so a factory that throws would stop the test before the
    // first row is checked.
    ErrorReport report;
    const char* code;
    const char* message;
    const char* help;  // null: none
    std::size_t labels;
  };
  // A default span still counts as one label, as the rows with {} show. Spans in messages read
  // start..end, so {10, 0} gives "10..10". The two "required" rows for LSH and HNSW expect the
  // same code on purpose of the table, with different messages.
  std::vector<Case> cases = {
      {report_process_killed(), "eval::killed", "Running query is killed before completion",
       "A query may be killed by timeout, or explicit command", 0},
      {report_tuple_too_short_error("x", 3, 2, {4, 1}), "eval::tuple_too_short",
       "The tuple bound by variable 'x' is too short: index is 3, length is 2",
       "This is definitely a bug. Please report it.", 1},
      {report_eval_raised_error({1, 2}, "'bit_and' requires bytes"), "eval::throw",
       "Evaluation of expression failed", "'bit_and' requires bytes", 1},
      {report_insufficient_access_level("r", "row removal", "read_only"),
       "tx::insufficient_access_level",
       "Insufficient access level read_only for row removal on stored relation 'r'", nullptr, 0},
      {report_store_relation_conflict("kg"), "eval::stored_relation_conflict",
       "Stored relation kg conflicts with an existing one", nullptr, 0},
      {report_un_stratifiable_program("r", {"a", "b\"c"}), "eval::unstratifiable",
       "Query is unstratifiable",
       "The rule 'r' is in the strongly connected component [\"a\", \"b\\\"c\"],\nand is involved "
       "in at least one forbidden dependency \n(negation, non-meet aggregation, or "
       "algorithm-application).",
       0},
      {report_eval_index_not_found("rel", "idx", {}), "eval::hnsw_index_not_found",
       "Index idx not found on relation rel", nullptr, 1},
      {report_tx_index_not_found("idx", "rel"), "tx::idx_not_found",
       "index idx for relation rel not found", nullptr, 0},
      {report_transact_assertion_failure("r", {DataValue::from_int(1), DataValue::str("a")},
                                         "key exists in database"),
       "transact::assertion_failure",
       "Assertion failure for [1, \"a\"] of r: key exists in database", nullptr, 0},
      {report_bad_db_init("cannot create directory /x: denied"), "db::init",
       "Initialization of database failed", "cannot create directory /x: denied", 0},
      {report_parse_error({10, 0}), "parser::peg",
       "The query parser has encountered unexpected input / end of input at 10..10", nullptr, 1},
      {report_parse_too_deep(500, {132, 0}), "parser::too_deep",
       "The query parser stopped at 132..132: the text nests deeper than its bound of 500 nested "
       "rules",
       "Brackets, parentheses, blocks and comments each nest rules: nest them less deeply", 1},
      {report_multiple_rule_definition_error("r", {{1, 1}, {5, 1}, {9, 1}}),
       "parser::mult_rule_def",
       "The rule 'r' cannot have multiple definitions since it contains non-Horn clauses", nullptr,
       3},
      {report_lsh_required_missing("k", {}), "parser::hnsw_query_required",
       "Field `k` is required for LSH search", nullptr, 1},
      {report_hnsw_required_missing("k", {}), "parser::hnsw_query_required",
       "Field `k` is required for HNSW search", nullptr, 1},
      {report_extra_parameters_for_lsh_search({"a", "b"}, {}),
       "parser::extra_parameters_for_lsh_search", "Extra parameters for LSH search: [\"a\", \"b\"]",
       nullptr, 1},
      {report_bad_list_len_spec(DataValue::str("x"), {}), "parser::bad_list_len_in_type",
       "Bad speci"
       "fication of list length in type: \"x\"",
       nullptr, 1},
      {report_rule_head_mismatch("r", {1, 2}, {3, 4}), "parser::head_aggr_mismatch",
       "Rule r has multiple definitions with conflicting heads",
       "The arity of each rule head must match. In addition, any aggregation applied must be the "
       "same.",
       2},
  };
  for (const auto& c : cases) {
    // code() is an optional, so a report without a code compares unequal to the text and fails
    // here as well.
    EXPECT_EQ(c.report.code(), c.code);
    EXPECT_EQ(c.report.message(), c.message);
    // A null pointer means that help must be absent, which is different from an empty help text.
    if (c.help == nullptr) {
      EXPECT_FALSE(c.report.help()) << c.code;
    } else {
      EXPECT_EQ(c.report.help(), c.help);
    }
    EXPECT_EQ(c.report.labels().size(), c.labels) << c.code;
    // None of these reports sets a severity; the renderers then fall back to the error mark and
    // word.
    EXPECT_FALSE(c.report.severity());
  }
  // The table checks label counts alone. This confirms that the second label comes from the second
  // span, {3, 4}.
  EXPECT_EQ(report_rule_head_mismatch("r", {1, 2}, {3, 4}).labels()[1].span.offset, 3u);
}

// Covers three shapes of debug form: a bare name, a name with values in parentheses and a name
// with named fields.
TEST(Errors, DebugForms) {
  EXPECT_EQ(report_process_killed().diagnostic().debug_form(), "ProcessKilled");
  EXPECT_EQ(report_rule_not_found("r", {2, 3}).diagnostic().debug_form(),
            "RuleNotFound(\"r\", SourceSpan(2, 3))");
  // The access level goes in as "read_only" and is expected as ReadOnly here, while the message in
  // the table above keeps the spelling read_only.
  EXPECT_EQ(report_insufficient_access_level("r", "x", "read_only").diagnostic().debug_form(),
            "InsufficientAccessLevel(\"r\", \"x\", ReadOnly)");
  EXPECT_EQ(report_stored_rel_arity_mismatch("r", 3, 1, {}).diagnostic().debug_form(),
            "StoredRelArityMismatch { name: \"r\", expect_arity: 3, actual_arity: 1, span: "
            "SourceSpan(0, 0) }");
  EXPECT_EQ(report_eval_index_not_found("a", "b", {}).kind_name(), "IndexNotFound");
}

// Wraps a report once and twice. The message changes with each wrapper, while code and help must
// still be those of the innermost report.
TEST(Errors, WrappingKeepsCodeAndHelp) {
  ErrorReport inner = report_process_killed();
  ErrorReport once = wrap_err_executing_against_relation(inner, "rel");
  ErrorReport twice = once.wrap("outer");
  EXPECT_EQ(once.message(), "when executing against relation 'rel'");
  EXPECT_EQ(once.code(), "eval::killed");
  EXPECT_EQ(once.help(), inner.help());
  // Joins the outer message and its cause with ": ", without code or help.
  EXPECT_EQ(once.message_with_causes(),
            "when executing against relation 'rel': Running query is killed before completion");
  EXPECT_EQ(once.render(kGraphical),
            "eval::killed\n\n"
            "  x when executing against relation 'rel'\n"
            "  `-> Running query is killed before completion\n"
            "  help: A query may be killed by timeout, or explicit command\n");
  // With two causes the first has the open branch "|->" and the innermost one the closing "`->".
  // The code and the help appear once, although each wrapper passes them on.
  EXPECT_EQ(twice.render(kGraphical),
            "eval::killed\n\n"
            "  x outer\n"
            "  |-> when executing against relation 'rel'\n"
            "  `-> Running query is killed before completion\n"
            "  help: A query may be killed by timeout, or explicit command\n");
  ErrorReport tuple =
      wrap_err_processing_tuple(inner, Tuple{DataValue::from_int(1), DataValue::str("a")});
  EXPECT_EQ(tuple.message(), "when processing tuple [1, \"a\"]");
  // Confirms that the failure leaves with_context as an ErrorReport. The block below relies on
  // this: without an exception its catch part would not run and would check nothing.
  EXPECT_THROW(with_context("ctx", []() -> int { throw report_process_killed(); }), ErrorReport);
  try {
    with_context("ctx", []() -> int { throw report_process_killed(); });
  } catch (const ErrorReport& e) {
    // The context has to come first and the original message after it as the cause.
    EXPECT_EQ(e.message_with_causes(), "ctx: Running query is killed before completion");
  }
}

// Reports without a code start directly with the message line, with no empty line in front.
TEST(Errors, AdhocForeignAndConflictTexts) {
  EXPECT_EQ(adhoc_error("'bit_and' requires bytes").render(kGraphical),
            "  x 'bit_and' requires bytes\n");
  // A runtime_error is not an ErrorReport, so its what() text is taken as the message and there is
  // no code to keep.
  ErrorReport foreign = report_from_std_error(std::runtime_error("number too large"));
  EXPECT_FALSE(foreign.code());
  EXPECT_EQ(foreign.render(kGraphical), "  x number too large\n");
  std::string text = report_store_relation_conflict("entity").render(kGraphical);
  EXPECT_EQ(text,
            "eval::stored_relation_conflict\n\n  x Stored relation entity conflicts with an "
            "existing one\n");
  EXPECT_NE(text.find("stored_relation_conflict"), std::string::npos);
}

// Checks the wrapping on ordinary words and on one word that is too long for a line.
TEST(Errors, LongMessagesWrapWithinWidth) {
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i) + " ";
  // 100 bytes exceed the 74 that are left after the prefix, so this word has to be split.
  words += std::string(100, 'z');
  std::string out = adhoc_error(words).render(kGraphical);
  std::size_t start = 0, lines = 0;
  // The output ends with a line feed, so find succeeds for each line and start reaches the end
  // exactly.
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    std::string line = out.substr(start, nl - start);
    // The graphical renderer passes its width less 2 to the message, so 80 becomes 78, prefix
    // included.
    EXPECT_LE(line.size(), 78u) << line;
    EXPECT_TRUE(line.starts_with(lines == 0 ? "  x " : "  | ")) << line;
    ++lines;
    start = nl + 1;
  }
  // The short words take 270 bytes and the long one 100, which cannot fit on three lines of 74.
  EXPECT_GT(lines, 3u);
}

TEST(Errors, RocksDbStatus) {
  // The fields are code, subcode, severity and text. The empty text makes the message fall back to
  // the debug form.
  ErrorReport nf = report_rocksdb_status({1, 0, 0, ""});
  EXPECT_EQ(nf.code(), "rocksdb::kNotFound::kNone");
  EXPECT_EQ(nf.message(),
            "RocksDB error: RocksDbStatus { code: kNotFound, subcode: kNone, severity: kNoError, "
            "message: \"\" }");
  // Severity 0 is reported as none, although the status has a code.
  EXPECT_FALSE(nf.severity());
  std::string r = nf.render(kGraphical);
  EXPECT_TRUE(r.starts_with("rocksdb::kNotFound::kNone\n\n  x RocksDB error: RocksDbStatus {"));
  EXPECT_TRUE(r.ends_with("  help: This error is usually outside Drelm's control\n"));
  // Code 0 stands for success in the name table and gives no code.
  EXPECT_FALSE(report_rocksdb_status({0, 0, 0, ""}).code());
  // Code 17 is one past the end of its table, so it is shown as a number, while subcode 10 still
  // has a name. Severity 2 becomes Error, and the text "boom" replaces the debug form in the
  // message.
  ErrorReport odd = report_rocksdb_status({17, 10, 2, "boom"});
  EXPECT_EQ(odd.code(), "rocksdb::StatusCode(17)::KMergeOperandsInsufficientCapacity");
  EXPECT_EQ(odd.message(), "RocksDB error: boom");
  EXPECT_EQ(odd.severity(), DiagnosticSeverity::Error);
}

// Renders the same label first without and then with source text.
TEST(Errors, SourceTextAndSnippets) {
  ErrorReport labelled = report_unbound_variable_error("x", {4, 1});
  // The label is present but has no text to refer to, so no snippet may appear.
  std::string before = labelled.render(kGraphical);
  EXPECT_EQ(before, "eval::unbound\n\n  x The variable 'x' is unbound\n");
  ErrorReport with_src = report_with_source_code(labelled, "?[a] := x = 1");
  EXPECT_EQ(with_src.source_text(), "?[a] := x = 1");
  EXPECT_EQ(with_src.code(), "eval::unbound");
  std::string after = with_src.render(kGraphical);
  EXPECT_NE(after.find("?[a] := x = 1"), std::string::npos);
  EXPECT_NE(after.find("^"), std::string::npos);
  std::string narrated = with_src.render(kNarrated);
  // The span is one byte long, so start and end fall on the same column and the singular "column
  // 5" is expected instead of a range.
  EXPECT_EQ(narrated,
            "The variable 'x' is unbound\n"
            "    Diagnostic severity: error\n"
            "Begin snippet starting at line 1, column 5\n\n"
            "snippet line 1: ?[a] := x = 1\n"
            "    label at line 1, column 5\n"
            "diagnostic code: eval::unbound\n");
}

// Fixes the order of the narrated lines: message, severity, causes, help and code. The second half
// checks how the style is chosen.
TEST(Errors, NarratedFormAndEnvironmentChoice) {
  ErrorReport r = report_process_killed().wrap("ctx");
  EXPECT_EQ(r.render(kNarrated),
            "ctx\n"
            "    Diagnostic severity: error\n"
            "    Caused by: Running query is killed before completion\n"
            "diagnostic help: A query may be killed by timeout, or explicit command\n"
            "diagnostic code: eval::killed\n");
  struct Case {
    const char* value;  // null: unset
    RenderStyle::Kind kind;
  };
  // An empty value counts as set and selects the narrated kind, unlike "0", which behaves as if
  // the variable were unset.
  for (auto c :
       {Case{nullptr, RenderStyle::Kind::Graphical}, Case{"0", RenderStyle::Kind::Graphical},
        Case{"1", RenderStyle::Kind::Narrated}, Case{"", RenderStyle::Kind::Narrated}}) {
    // setenv needs a string, so the null row removes the variable instead.
    if (c.value == nullptr) {
      unsetenv("NO_GRAPHICS");
    } else {
      // The last argument 1 lets the new value replace the one from the row before.
      setenv("NO_GRAPHICS", c.value, 1);
    }
    EXPECT_EQ(RenderStyle::from_environment().kind, c.kind) << (c.value ? c.value : "unset");
  }
  // The environment belongs to the whole process, so the variable is removed for tests that run
  // later.
  unsetenv("NO_GRAPHICS");
}

// Covers a report that carries another one as related, which is shown as a separate block and not
// as a cause.
TEST(Errors, RelatedReportOfOptionNotConstant) {
  ErrorReport r = report_option_not_constant_error("limit", {3, 2}, adhoc_error("boom"));
  EXPECT_EQ(r.message(), "Query option limit is not constant");
  EXPECT_FALSE(r.help());
  // Stops the test here if the related report is missing, before the longer text comparisons.
  ASSERT_EQ(r.diagnostic().related().size(), 1u);
  // The heading "Error: " is followed directly by the two blanks and the mark of the message line,
  // which gives the three blanks before the x.
  EXPECT_EQ(r.render(kGraphical),
            "parser::option_not_constant\n\n  x Query option limit is not constant\n\nError:   x "
            "boom\n");
  // This time the related report has a code of its own, so both codes must appear, each at the end
  // of its own report.
  ErrorReport with_code =
      report_option_not_constant_error("limit", {3, 2}, report_not_const_error());
  // The related part has an empty line after its severity line; the outer one has none there.
  EXPECT_EQ(with_code.render(kNarrated),
            "Query option limit is not constant\n"
            "    Diagnostic severity: error\n"
            "diagnostic code: parser::option_not_constant\n"
            "\n"
            "Error: Expression contains unevaluated constant\n"
            "    Diagnostic severity: error\n"
            "\n"
            "diagnostic code: eval::not_constant\n");
}

}  // namespace
}  // namespace drelm
