// Query scripts to programs: rules, atoms, heads, fixed rules, options, relation outputs, and
// the diagnostics of each.
#include <gtest/gtest.h>

#include "parse/parse_query.hpp"
#include "parse/parse_test_print.hpp"

namespace drelm::testing {
namespace {

// One row of the table: a script and the exact text that print_program gives for its program.
// Writing both as script text lets one string comparison cover rules, options and relation output
// together.
struct Case {
  const char* script;
  const char* printed;
};

// An ErrorReport becomes "error: " plus its message, so a script that unexpectedly fails shows up
// as a readable mismatch in the caller's comparison instead of ending the test at that row. Other
// exceptions are not caught.
std::string query(std::string_view text, const ParamMap& params = {}) {
  try {
    ParsedScript s = script(text, params);
    // Not fatal: for a script that is not a query, the std::get below then throws as well, and
    // this line is what names the script.
    EXPECT_TRUE(s.is_query()) << text;
    return print_program(std::get<RuleProgram>(s.node));
  } catch (const ErrorReport& e) {
    return "error: " + e.message();
  }
}

// Every row is parsed and printed back, so the expected text also pins down what parsing
// normalises: the order of rules, the order of named fields, the generated variable names and the
// folding of option values.
TEST(ParseQuery, ScriptsToPrograms) {
  // Some rows follow from the last option winning: ":limit 2 :limit 5" keeps 5, and ":timeout 5
  // :timeout 0" prints no time-out at all. Counts are normalised: 2.0 becomes 2, and 1e300 is cut
  // to 9223372036854775807, the largest signed 64-bit value. In the ":put" rows "{a => b}" prints
  // the same as "{a, b}", because only ":create" and ":replace" keep value columns. ":put rel {}"
  // takes its keys from the entry head, aggregation included, and the rule-less ":create" gets an
  // entry rule with the value column before the key.
  const Case cases[] = {
      // Rules are held by name in byte order; definitions of one name in source order.
      {"b[x] := x = 1; a[x] := x = 2; ?[x] := a[x]", "?[x] := a[x]; a[x] := x = 2; b[x] := x = 1"},
      {"r[x] := x = 1; r[y] := y = 2; ?[x] := r[x]", "?[x] := r[x]; r[x] := x = 1; r[y] := y = 2"},
      // Bodies: top-level conjuncts, disjunctions, groups, negations.
      {"?[x] := a[x], b[x] or c[x], x > 1", "?[x] := a[x], or(b[x], c[x]), gt(x, 1)"},
      {"?[x] := (a[x] or b[x])", "?[x] := and(or(a[x], b[x]))"},
      {"?[x] := (a[x])", "?[x] := and(a[x])"},
      {"?[x] := not a[x], b[x]", "?[x] := not a[x], b[x]"},
      {"?[x] := b[x], not (a[x], c[x])", "?[x] := b[x], not and(a[x], c[x])"},
      {"?[x] := b[x], not not a[x]", "?[x] := b[x], not not a[x]"},
      // Anonymous unification variables get fresh names per rule.
      {"?[x] := _ = 1, _ in [2, 3], x = 1; r[y] := _ = 4, y = 1",
       "?[x] := *^*0 = 1, *^*1 in list(2, 3), x = 1; r[y] := *^*0 = 4, y = 1"},
      // Stored relations, named fields, validity, searches.
      {"?[a] := *rel[a, b]", "?[a] := *rel[a, b]"},
      {"?[a] := *base:idx[a]", "?[a] := *base:idx[a]"},
      {"?[a] := *rel{a, b: 2, a: y}", "?[a] := *rel{a: y, b: 2}"},
      // Named fields in byte order whatever order they come in; a later one replaces.
      {"?[a] := *rel{c, b: 2, a: y, c: 1, d}", "?[a] := *rel{a: y, b: 2, c: 1, d: d}"},
      {"?[a] := *rel{名, é: 2, a, é: 3}", "?[a] := *rel{a: a, é: 3, 名: 名}"},
      {"?[a] := *rel[a @ 'NOW']", "?[a] := *rel[a @ 1700000000000000]"},
      {"?[a] := *rel[a @ 'END']", "?[a] := *rel[a @ 9223372036854775807]"},
      {"?[a] := *rel[a @ 17]", "?[a] := *rel[a @ 17]"},
      {"?[a] := *rel[a @ 2.0]", "?[a] := *rel[a @ 2]"},
      {"?[a] := *rel{a @ '1970-01-01T00:00:00.000123Z'}", "?[a] := *rel{a: a @ 123}"},
      {"?[text] := ~docs:fts{text | query: 'abc', k: 5}",
       "?[text] := ~docs:fts{text: text | k: 5, query: \"abc\"}"},
      // Heads with aggregations.
      {"?[x, count(y)] := a[x, y]", "?[x, count(y)] := a[x, y]"},
      {"?[collect(y, 5)] := a[y]", "?[collect(y, 5)] := a[y]"},
      // Constant rules and fixed rules.
      {"?[a, b] <- [[1, 2], [3, 4]]", "?[a, b] <~ Constant(data: [[1, 2], [3, 4]])/2"},
      {"?[a, b] <- []", "?[a, b] <~ Constant(data: [])/2"},
      {"?[] <- [[$x, $y]]", "?[x, y] <~ Constant(data: [[1, 2]])/2"},
      {"?[] <- [[1, 2]]", "?[] <~ Constant(data: [[1, 2]])/2"},
      {"?[a, b] <~ Out(*rel[a, b], out: [a, b])", "?[a, b] <~ Out(*rel[a, b], out: list(a, b))/2"},
      {"?[a] <~ Out(*rel[_, _, a], out: [a])", "?[a] <~ Out(*rel[*_*0, *_*1, a], out: list(a))/1"},
      {"?[a, b] <~ Out(*rel{name, id: x}, r[a], out: [a], out: [a, b])",
       "?[a, b] <~ Out(*rel{id: x, name: name}, r[a], out: list(a, b))/2"},
      {"?[] <~ Out(*rel[a, b] , rel2[c])", "?[] <~ Out(*rel[a, b], rel2[c])/2"},
      // Options.
      {":limit 3", ":limit 3"},
      {"?[x] := x = 1 :limit 2.0 :offset 1 + 1", "?[x] := x = 1; :limit 2; :offset 2"},
      {"?[x] := x = 1 :limit 1e300", "?[x] := x = 1; :limit 9223372036854775807"},
      {"?[x] := x = 1 :limit 2 :limit 5", "?[x] := x = 1; :limit 5"},
      {"?[x] := x = 1 :timeout 5 :timeout 0", "?[x] := x = 1"},
      {"?[x] := x = 1 :timeout 1.5 :sleep 2", "?[x] := x = 1; :timeout 1.5; :sleep 2"},
      {"?[x, count(y)] := a[x, y] :sort -count(y), x :order x",
       "?[x, count(y)] := a[x, y]; :sort -count(y), x, x"},
      {"?[x] := x = 1 :assert some", "?[x] := x = 1; :assert some"},
      {"?[x] := x = 1 :returning", "?[x] := x = 1"},
      {"?[x] := x = 1 :disable_magic_rewrite true", "?[x] := x = 1; :disable_magic_rewrite"},
      // Relation outputs.
      {"?[a, b] := a = 1, b = 2 :put rel {a => b}",
       "?[a, b] := a = 1, b = 2; :put rel {a: Any?, b: Any? => }"},
      {"?[a, b] := a = 1, b = 2 :put rel {a, b}",
       "?[a, b] := a = 1, b = 2; :put rel {a: Any?, b: Any? => }"},
      {"?[a, b] := a = 1, b = 2 :create rel {a: Int = b => v: String default 'x'} :returning",
       "?[a, b] := a = 1, b = 2; :create rel {a: Int = b => v: String default \"x\"} :returning"},
      {":create rel {k: Int => v}",
       "?[v, k] <~ Constant(data: [])/2; :create rel {k: Int => v: Any?}"},
      {":replace rel {k: Int => v}", ":replace rel {k: Int => v: Any?}"},
      {"?[x, y] := x = 1, y = 2 :rm rel",
       "?[x, y] := x = 1, y = 2; :rm rel {x: Any?, y: Any? => }"},
      {"?[x, count(y)] := a[x, y] :put rel {}",
       "?[x, count(y)] := a[x, y]; :put rel {x: Any?, count(y): Any? => }"},
      {"?[x] := x = 1 :put _tmp", "?[x] := x = 1; :put _tmp {x: Any? => }"},
  };
  // Passed to every row, though only "?[] <- [[$x, $y]]" refers to them. There the names become
  // the head and the values the data.
  const ParamMap params{{"x", DataValue::from_int(1)}, {"y", DataValue::from_int(2)}};
  for (const Case& c : cases) {
    // The script is streamed into the failure message, since all rows share this one line.
    EXPECT_EQ(query(c.script, params), c.printed) << c.script;
  }
}

// The result refers into the parsed script, so the script has to be a named object that outlives
// its use.
const RuleProgram& program_of(const ParsedScript& s) { return std::get<RuleProgram>(s.node); }

// A disjunction of one atom is built straight from its atom; the same atom as the first of
// two goes through the list. Both must give the same atom.
TEST(ParseQuery, LoneAtomBuildsAsInADisjunction) {
  // The list mixes kinds of atoms (stored relations, rules, unification, negation, groups,
  // searches, plain conditions) with names and strings outside ASCII, where one character takes
  // several bytes. A path that measured text in characters instead of bytes would give different
  // names or strings.
  const char* const atoms[] = {
      "*kg_mention{entity_id: 名前, conv_id: c}",
      "*rel[a, 'café', \"😀\"]",
      "not *hidden{id: é}",
      "r[_, 名前]",
      "_ = '日本語'",
      "x in ['ü', 'ñ']",
      "señal > 2 && x ~ '' != '🎉'",
      "(r[x], s[x] or t[x])",
      "~kg_entity:names{id | query: 'größe', k: 3}",
  };
  for (const char* atom : atoms) {
    // The leading "x = 1" binds the head variable and puts the atom under test at body index 1 in
    // both scripts. Adding " or x = 2" makes that same conjunct a disjunction of two.
    const std::string alone = std::string("?[x] := x = 1, ") + atom;
    const std::string first = alone + " or x = 2";
    const ParsedScript a = script(alone);
    const ParsedScript b = script(first);
    // Each script has one rule, so rules.begin() is the entry rule. at() throws if the body is
    // shorter than expected, where operator[] would read out of bounds.
    const ParsedAtom& lone = program_of(a).rules.begin()->second.rules()[0].body.at(1);
    const ParsedAtom& either = program_of(b).rules.begin()->second.rules()[0].body.at(1);
    // get_if gives null when the conjunct is not a disjunction. The two ASSERTs stop the test
    // before d or its first element is used.
    const auto* d = std::get_if<ParsedAtom::Disjunction>(&either.node);
    ASSERT_NE(d, nullptr) << atom;
    ASSERT_EQ(d->inner.size(), 2u) << atom;
    // The atoms are compared in printed form, so this checks their content and structure but not
    // their spans.
    EXPECT_EQ(print_atom(lone), print_atom(d->inner[0])) << atom;
  }
}

TEST(ParseQuery, ParametersAreSubstituted) {
  ParamMap params{
      {"n", DataValue::from_int(7)}, {"x", DataValue::from_int(1)}, {"y", DataValue::from_int(2)}};
  // The parameter is used in two places that take different paths: in the body it is part of an
  // expression, while as a bare ":limit $n" its value is read directly and its mark is kept beside
  // it. Both must come out as 7.
  EXPECT_EQ(query("?[a] := a = $n :limit $n", params), "?[a] := a = 7; :limit 7");
}

TEST(ParseQuery, RecordsKeepSpans) {
  // Spans are written as {offset, length}, counted from 0. The text is 22 characters long and its
  // "*" stands at offset 8.
  ParsedScript s = script("?[a] := *rel[a], x = 1");
  const RuleProgram& p = std::get<RuleProgram>(s.node);
  const InlineRule& r = p.rules.begin()->second.rules().front();
  const auto& rel = std::get<ParsedAtom::RelationApply>(r.body[0].node);
  // The leading "*" belongs to the name's span, hence a length of 4 for a three-letter name. The
  // atom's own span runs on to the closing bracket, from 8 up to and including 14.
  EXPECT_EQ(rel.name.span(), (SourceSpan{8, 4}));  // "*rel"
  EXPECT_EQ(rel.span, (SourceSpan{8, 7}));
  EXPECT_EQ(r.span, (SourceSpan{0, 22}));
  // Later definitions do not replace the key's span.
  ParsedScript t = script("r[x] := x = 1; r[y] := y = 2; ?[x] := r[x]");
  const auto& rules = std::get<RuleProgram>(t.node).rules;
  // The second "r" starts at offset 15. Getting {0, 1} shows that adding a definition extends the
  // rule set under the existing key and leaves the key alone.
  EXPECT_EQ(rules.find(Symbol(ShortStr("r")))->first.span(), (SourceSpan{0, 1}));
}

// One row of the failure table: a script and what its report has to say. The code, the help and
// the number of labels are checked for every row, the message only where one is given.
struct ErrorCase {
  const char* script;
  const char* code;
  const char* message;
  const char* help;  // "" for none
  // Only the number of labels is compared here. Where they point is tested separately, on a few
  // scripts.
  std::size_t labels;
};

// The scripts run without parameters, which the last row relies on: "$n" has nothing to resolve
// to.
TEST(ParseQuery, Diagnostics) {
  // Label counts for repeated rules follow from the spans collected: a fixed rule and a new
  // definition give 2, and two inline definitions followed by a constant one give 3. Some rows fix
  // which of two faults is reported: "?[count(a)] <~ Nope(*rel[a])" complains about the
  // aggregation, not the unknown rule. Validity words are case-sensitive, so 'now' is refused
  // although 'NOW' is accepted in the table of good scripts.
  const ErrorCase cases[] = {
      {"?[] := x = 1", "parser::empty_horn_rule_head",
       "Horn-clause rule cannot have empty rule head", "", 1},
      {"r[x] := x = 1; r[count(x)] := x = 1; ?[x] := r[x]", "parser::head_aggr_mismatch",
       "Rule r has multiple definitions with conflicting heads",
       "The arity of each rule head must match. In addition, any aggregation applied must be the "
       "same.",
       2},
      {"r[x, y] := x = 1, y = 1; r[x] := x = 1", "parser::head_aggr_mismatch",
       "Rule r has multiple definitions with conflicting heads",
       "The arity of each rule head must match. In addition, any aggregation applied must be the "
       "same.",
       2},
      {"r[x] <- [[1]]; r[x] := x = 1", "parser::mult_rule_def",
       "The rule 'r' cannot have multiple definitions since it contains non-Horn clauses", "", 2},
      {"r[x] := x = 1; r[y] := y = 1; r[x] <- [[1]]", "parser::mult_rule_def",
       "The rule 'r' cannot have multiple definitions since it contains non-Horn clauses", "", 3},
      {"?[count(x)] <- [[1]]", "parser::aggr_in_const_rule",
       "Constant rules cannot have aggregation application", "", 1},
      {"?[] <- []", "parser::empty_const_rule", "Constant rule does not have data",
       "If you insist on using this empty rule, explicitly give its head", 1},
      {"?[a] <- [[]]", "parser::const_rule_empty_row", "Encountered empty row for constant rule",
       "", 1},
      {"?[a] <- [[1, 2]]", "parser::fixed_rule_head_arity_mismatch",
       "Fixed rule head arity mismatch", "Expected arity: 2, number of arguments given: 1", 1},
      {"?[a] <- [1]", "parser::bad_row_for_const", "Bad row for constant rule: 1",
       "The body of a constant rule should evaluate to a list of lists", 0},
      {"?[a] <- [[1], [1, 2]]", "parser::const_data_arity_mismatch",
       "Constant head must have the same arity as the data given",
       "First row length: 1; the mismatch: [1, 2]", 1},
      {"?[a, b, c] <~ Out(*rel[a, b])", "parser::fixed_rule_head_arity_mismatch",
       "Fixed rule head arity mismatch", "Expected arity: 2, number of arguments given: 3", 1},
      {"?[count(a)] <~ Nope(*rel[a])", "parser::fixed_aggr_conflict",
       "fixed rule cannot be combined with aggregation", "", 1},
      {"?[a] <~ Nope(*rel[a])", "parser::fixed_rule_not_found",
       "The requested fixed rule 'Nope' is not found", "", 1},
      {"?[a] <~ Out(*rel[a, b], *other[b, c])", "parser::duplicate_bindings_for_fixed_rule",
       "fixed rule cannot have duplicate bindings", "", 1},
      {"?[a] <~ Out(*rel{c1: x, c2: x})", "parser::duplicate_bindings_for_fixed_rule",
       "fixed rule cannot have duplicate bindings", "", 1},
      {"?[cnt(y)] := a[y]", "parser::aggr_not_found", "Aggregation 'cnt' not found", "", 1},
      {"?[collect(y, z)] := a[y]", "eval::not_constant", "", "", 0},
      {"?[a] := ~docs{text | k: 5}", "parser::invalid_search_head",
       "Search head must be of the form `relation_name:index_name`", "", 1},
      {"?[a] := *rel[a @ 1.5]", "parser::bad_validity_spec",
       "bad speci"
       "fication of validity",
       "", 1},
      {"?[a] := *rel[a @ true]", "parser::bad_validity_spec",
       "bad speci"
       "fication of validity",
       "", 1},
      {"?[a] := *rel[a @ 'now']", "parser::bad_validity_spec",
       "bad speci"
       "fication of validity",
       "", 1},
      {"?[a] := *rel[a @ 'yesterday']", "parser::bad_validity_spec",
       "bad speci"
       "fication of validity",
       "", 1},
      {"?[x] := x = 1 :assert none :assert none", "parser::multiple_out_assert",
       "Multiple query output assertions defined", "", 1},
      {"?[x] := x = 1 :sort y", "parser::sort_key_not_found", "Sort key 'y' not found", "", 1},
      {"r[x] := x = 1 :sort x", "parser::no_entry", "Program has no entry",
       "You need to have one rule named '?'", 0},
      {"?[] <- [[1, 2]] :sort a", "parser::no_entry_head", "Entry head not found",
       "You need to explicitly name your entry arguments", 1},
      {"?[x] := x = 1 :limit x", "parser::option_not_constant",
       "Query option limit is not constant", "", 1},
      {"?[x] := x = 1 :limit -1", "parser::option_not_non_neg",
       "Query option limit requires a non-negative integer", "", 1},
      {"?[x] := x = 1 :offset 2.5", "parser::option_not_non_neg",
       "Query option offset requires a non-negative integer", "", 1},
      {"?[x] := x = 1 :timeout 'a'", "parser::option_not_non_neg",
       "Query option timeout requires a non-negative integer", "", 1},
      {"?[x] := x = 1 :sleep 0", "parser::option_not_pos",
       "Query option sleep requires a positive integer", "", 1},
      {"?[x] := x = 1 :disable_magic_rewrite 1", "parser::option_not_bool",
       "Query option disable_magic_rewrite requires a boolean", "", 1},
      {"?[x, count(y)] := a[x, y] :put rel", "parser::symbol_invalid_as_field",
       "The symbol count(y) is not valid as a field", "", 1},
      {":create rel {=> v}", "parser::relation_has_no_keys", "Input relation 'rel' has no keys", "",
       1},
      {"?[a, b] := a = 1, b = 1 :put rel {a, b => a}", "parser::dup_name_in_cols",
       "Column a is defined multiple times", "", 1},
      {"?[a] := a = $n", "parser::param_not_found", "Required parameter n not found", "", 1},
  };
  for (const ErrorCase& c : cases) {
    ErrorReport e = script_error(c.script);
    // A report without a code reads as "", which matches no row, so a missing code fails too.
    EXPECT_EQ(e.code().value_or(""), c.code) << c.script;
    // An empty message in the table means the text is not compared, as in the "eval::not_constant"
    // row, where the code alone identifies the error.
    if (*c.message) {
      EXPECT_EQ(e.message(), c.message) << c.script;
    }
    // Unlike the message, an empty help is a real expectation: the report must have none, or an
    // empty one.
    EXPECT_EQ(e.help().value_or(""), c.help) << c.script;
    EXPECT_EQ(e.labels().size(), c.labels) << c.script;
  }
}

// Checks exact positions for faults that involve two places or two errors, where a label could
// easily land on the wrong one.
TEST(ParseQuery, DiagnosticLabelsPointAtTheFault) {
  // The second occurrence of a column, the whole column.
  ErrorReport dup = script_error("?[a] := a = 1 :put rel {a, a: Int}");
  // The first "a" is at offset 24. The label starts at the second one, 27, and its 6 characters
  // cover "a: Int" with the type.
  EXPECT_EQ(dup.labels().at(0).span, (SourceSpan{27, 6}));
  // The repeated binding of a fixed rule.
  ErrorReport bind = script_error("?[a] <~ Out(*rel[a, b], *other[b, c])");
  // b first appears at offset 20, inside *rel. The label is on its repetition at 31, inside
  // *other.
  EXPECT_EQ(bind.labels().at(0).span, (SourceSpan{31, 1}));
  // An option that is not constant carries the folding error as related.
  ErrorReport opt = script_error("?[x] := x = 1 :limit x");
  // Fatal, because the next line indexes the list of related errors.
  ASSERT_EQ(opt.diagnostic().related().size(), 1u);
  // The outer report says that the limit is not constant; the evaluation error that caused it must
  // survive inside, so the reader can see why.
  EXPECT_EQ(opt.diagnostic().related()[0]->code().value_or(""), "eval::not_constant");
  // Offset 21 is the expression "x" after ":limit ", so the label marks the value and not the
  // whole option.
  EXPECT_EQ(opt.labels().at(0).span, (SourceSpan{21, 1}));
}

// Covers the accepted spellings, the rounding and the error text of the conversion, without going
// through a script.
TEST(ParseQuery, DatetimeText) {
  EXPECT_EQ(datetime_text_to_micros("1970-01-01T00:00:01Z"), 1000000);
  // A space is accepted in place of the "T", and "+00:00" in place of "Z". The fraction .0000015 s
  // is 1.5 microseconds, and the part below a microsecond is dropped, giving 1.
  EXPECT_EQ(datetime_text_to_micros("1970-01-01 00:00:00.0000015+00:00"), 1);
  try {
    datetime_text_to_micros("2024-13-01T00:00:00Z");
    // Reached only if the call returns. Without it, a month of 13 being accepted would let the
    // test pass with nothing checked.
    ADD_FAILURE();
  } catch (const ErrorReport& e) {
    EXPECT_EQ(e.message(), "bad datetime: 2024-13-01T00:00:00Z");
  }
}

}  // namespace
}  // namespace drelm::testing
