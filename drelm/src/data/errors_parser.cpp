// Catalogued kinds of the parser area.
#include "data/errors.hpp"

namespace drelm {

// Turns a fault already found in a query into an ErrorReport. Each function fills in a fixed name,
// a fixed code in the parser:: group, message text built from its arguments, and spans or help
// where there are any, then passes them to make_kind_report. Nothing here tests the query or keeps
// state, so the functions can be called in any order, and the caller decides when a report applies
// and what happens to it. The debug text begins with the same string as the name and then gives
// the arguments in parameter order, so a renamed kind must be changed in both places.
ErrorReport report_parse_error(SourceSpan span) {
  // The span is labelled by name through debug_named, while the other builders that have fields
  // list them by position through debug_tuple. Moving this one to debug_tuple would change its
  // debug text. The message states the place in figures as well: an offset of 4 and an end() of 9
  // read as "4..9".
  return make_kind_report(
      {.name = "ParseError",
       .code = "parser::peg",
       .message =
           std::string("The query parser has encountered unexpected input / end of input at ") +
           std::to_string(span.offset) + ".." + std::to_string(span.end()),
       .spans = {span},
       .debug = debug_named("ParseError", {{"span", debug_field(span)}})});
}

// Used when the parser gives up because of its own bound, not because the text is malformed. With
// a bound of 500 and a span from 120 to 121, the message says the parser stopped at 120..121 and
// names 500 nested rules. The bound comes from the caller, so the text follows whatever limit was
// in force.
ErrorReport report_parse_too_deep(std::uint64_t bound, SourceSpan span) {
  // Designated initializers must follow the order in which the fields are declared, so help stays
  // between message and spans here and in the other builders. Fields left out take their defaults.
  return make_kind_report(
      {.name = "ParseTooDeep",
       .code = "parser::too_deep",
       .message = "The query parser stopped at " + std::to_string(span.offset) + ".." +
                  std::to_string(span.end()) + ": the text nests deeper than its bound of " +
                  std::to_string(bound) + " nested rules",
       .help = std::string(
           "Brackets, parentheses, blocks and comments each nest rules: nest them less deeply"),
       .spans = {span},
       .debug = debug_tuple("ParseTooDeep", {debug_field(bound), debug_field(span)})});
}

// The message is constant, so the span is the sole pointer to the expression at fault.
ErrorReport report_invalid_expression(SourceSpan span) {
  return make_kind_report({.name = "InvalidExpression",
                           .code = "parser::invalid_expression",
                           .message = std::string("Invalid expression encountered"),
                           .spans = {span},
                           .debug = debug_tuple("InvalidExpression", {debug_field(span)})});
}

// The digits that failed to parse are not part of the message. The span has to cover them for the
// user to see which number is meant.
ErrorReport report_bad_int_error(SourceSpan span) {
  return make_kind_report({.name = "BadIntError",
                           .code = "parser::bad_pos_int",
                           .message = std::string("Cannot parse integer"),
                           .spans = {span},
                           .debug = debug_tuple("BadIntError", {debug_field(span)})});
}

ErrorReport report_bad_float_error(SourceSpan span) {
  return make_kind_report({.name = "BadFloatError",
                           .code = "parser::bad_float",
                           .message = std::string("Cannot parse float"),
                           .spans = {span},
                           .debug = debug_tuple("BadFloatError", {debug_field(span)})});
}

// The sequence is echoed as passed, without quotes. For a backslash followed by q the message ends
// in \q, so the caller has to include the backslash if it should show.
ErrorReport report_invalid_escape_seq_error(std::string sequence, SourceSpan span) {
  return make_kind_report(
      {.name = "InvalidEscapeSeqError",
       .code = "parser::invalid_escape_seq",
       .message = std::string("invalid escape sequence ") + sequence,
       .spans = {span},
       .debug = debug_tuple("InvalidEscapeSeqError", {debug_field(sequence), debug_field(span)})});
}

// The code is printed in decimal, not in the hexadecimal form usual for code points: 0xD800
// appears as 55296. The 32-bit type also leaves room to report values above the Unicode maximum,
// such as 0x110000, which appears as 1114112.
ErrorReport report_invalid_utf8_error(std::uint32_t code, SourceSpan span) {
  return make_kind_report(
      {.name = "InvalidUtf8Error",
       .code = "parser::invalid_utf8_code",
       .message = std::string("invalid UTF8 code ") + std::to_string(code),
       .spans = {span},
       .debug = debug_tuple("InvalidUtf8Error", {debug_field(code), debug_field(span)})});
}

// The parameter name goes into the sentence unquoted and with no prefix added. Passing "limit"
// gives "Required parameter limit not found"; any sigil must already be in the string.
ErrorReport report_param_not_found_error(std::string parameter, SourceSpan span) {
  return make_kind_report(
      {.name = "ParamNotFoundError",
       .code = "parser::param_not_found",
       .message = std::string("Required parameter ") + parameter + " not found",
       .spans = {span},
       .debug = debug_tuple("ParamNotFoundError", {debug_field(parameter), debug_field(span)})});
}

// The help text comes from the caller, since the accepted argument count differs between
// functions. It is passed on as it is, even when empty.
ErrorReport report_wrong_num_args_error(std::string function, SourceSpan span, std::string help) {
  // Both function and help are copied, because the debug initializer reads them again after the
  // message and help initializers have run. Moving help into its field would leave
  // debug_field(help) reading a moved-from string.
  return make_kind_report(
      {.name = "WrongNumArgsError",
       .code = "parser::func_wrong_num_args",
       .message = std::string("Wrong number of arguments for function '") + function + "'",
       .help = help,
       .spans = {span},
       .debug = debug_tuple("WrongNumArgsError",
                            {debug_field(function), debug_field(span), debug_field(help)})});
}

// The two accepted forms are written into the message: condition and value, or condition, value
// and alternative. A change to the argument counts allowed for if has to be repeated in this text.
ErrorReport report_wrong_args_to_if(SourceSpan span) {
  return make_kind_report(
      {.name = "WrongArgsToIf",
       .code = "parser::bad_if",
       .message = std::string("wrong number of arguments to if: 2 or 3 required"),
       .spans = {span},
       .debug = debug_tuple("WrongArgsToIf", {debug_field(span)})});
}

ErrorReport report_empty_cond(SourceSpan span) {
  return make_kind_report({.name = "EmptyCond",
                           .code = "parser::empty_cond",
                           .message = std::string("'cond' cannot have empty body"),
                           .spans = {span},
                           .debug = debug_tuple("EmptyCond", {debug_field(span)})});
}

// The limit here counts expression levels, whereas report_parse_too_deep counts nested grammar
// rules. The help mentions operators because depth can grow without brackets: a + b + c already
// places one addition inside another, so a long flat-looking chain can reach the limit.
ErrorReport report_expression_too_deep(std::uint64_t limit, SourceSpan span) {
  return make_kind_report(
      {.name = "ExpressionTooDeep",
       .code = "parser::expression_too_deep",
       .message = "Expression nested deeper than " + std::to_string(limit) + " levels",
       .help = std::string("Long chains of operators nest too: split the expression"),
       .spans = {span},
       .debug = debug_tuple("ExpressionTooDeep", {debug_field(limit), debug_field(span)})});
}

// The symbol is shown without quotes, so an empty one would leave only a double space in the
// message.
ErrorReport report_symbol_invalid_as_field(std::string symbol, SourceSpan span) {
  return make_kind_report(
      {.name = "SymbolInvalidAsField",
       .code = "parser::symbol_invalid_as_field",
       .message = std::string("The symbol ") + symbol + " is not valid as a field",
       .spans = {span},
       .debug = debug_tuple("SymbolInvalidAsField", {debug_field(symbol), debug_field(span)})});
}

// Takes no span, because the fault is the absence of a rule and there is no place in the text to
// point at. With no arguments to list, the debug text is just the name.
ErrorReport report_no_entry_error() {
  return make_kind_report({.name = "NoEntryError",
                           .code = "parser::no_entry",
                           .message = std::string("Program has no entry"),
                           .help = std::string("You need to have one rule named '?'"),
                           .debug = std::string("NoEntryError")});
}

// Differs from report_no_entry_error in that an entry exists and can be pointed at, but its
// arguments have no explicit names. That is why this one carries a span.
ErrorReport report_entry_head_not_explicitly_defined_error(SourceSpan span) {
  return make_kind_report(
      {.name = "EntryHeadNotExplicitlyDefinedError",
       .code = "parser::no_entry_head",
       .message = std::string("Entry head not found"),
       .help = std::string("You need to explicitly name your entry arguments"),
       .spans = {span},
       .debug = debug_tuple("EntryHeadNotExplicitlyDefinedError", {debug_field(span)})});
}

ErrorReport report_empty_rule_head(SourceSpan span) {
  return make_kind_report({.name = "EmptyRuleHead",
                           .code = "parser::empty_horn_rule_head",
                           .message = std::string("Horn-clause rule cannot have empty rule head"),
                           .spans = {span},
                           .debug = debug_tuple("EmptyRuleHead", {debug_field(span)})});
}

// Both definitions are reported, so the user can compare the conflicting heads side by side. The
// spans keep the order given; as both have the same type, swapping them still compiles and merely
// reverses the order shown. The help covers two causes under one kind: a different arity, or a
// different aggregation on the same head.
ErrorReport report_rule_head_mismatch(std::string rule, SourceSpan first, SourceSpan second) {
  return make_kind_report(
      {.name = "RuleHeadMismatch",
       .code = "parser::head_aggr_mismatch",
       .message = std::string("Rule ") + rule + " has multiple definitions with conflicting heads",
       .help = std::string("The arity of each rule head must match. In addition, any aggregation "
                           "applied must be the same."),
       .spans = {first, second},
       .debug = debug_tuple("RuleHeadMismatch",
                            {debug_field(rule), debug_field(first), debug_field(second)})});
}

// Takes a list of spans, as a rule may be defined more than twice. Spans are neither sorted nor
// stripped of duplicates here.
ErrorReport report_multiple_rule_definition_error(std::string rule, std::vector<SourceSpan> spans) {
  // The vector is copied into the spans field because the debug initializer, which runs later,
  // reads it again.
  return make_kind_report(
      {.name = "MultipleRuleDefinitionError",
       .code = "parser::mult_rule_def",
       .message = std::string("The rule '") + rule +
                  "' cannot have multiple definitions since it contains non-Horn clauses",
       .spans = spans,
       .debug =
           debug_tuple("MultipleRuleDefinitionError", {debug_field(rule), debug_field(spans)})});
}

ErrorReport report_aggr_not_found(std::string aggregation, SourceSpan span) {
  return make_kind_report(
      {.name = "AggrNotFound",
       .code = "parser::aggr_not_found",
       .message = std::string("Aggregation '") + aggregation + "' not found",
       .spans = {span},
       .debug = debug_tuple("AggrNotFound", {debug_field(aggregation), debug_field(span)})});
}

// Constant rules supply their rows directly, so the message refuses aggregation in the head
// altogether, whichever aggregation it is.
ErrorReport report_aggr_in_const_rule_error(SourceSpan span) {
  return make_kind_report(
      {.name = "AggrInConstRuleError",
       .code = "parser::aggr_in_const_rule",
       .message = std::string("Constant rules cannot have aggregation application"),
       .spans = {span},
       .debug = debug_tuple("AggrInConstRuleError", {debug_field(span)})});
}

// Concerns a row that is present but holds no values. A constant rule with no rows at all has its
// own kind, in report_empty_const_rule_error.
ErrorReport report_empty_row_for_const_rule(SourceSpan span) {
  return make_kind_report({.name = "EmptyRowForConstRule",
                           .code = "parser::const_rule_empty_row",
                           .message = std::string("Encountered empty row for constant rule"),
                           .spans = {span},
                           .debug = debug_tuple("EmptyRowForConstRule", {debug_field(span)})});
}

// The help tells the user how to keep an empty rule: give the head explicitly. Without rows,
// nothing else shows how many columns the rule has.
ErrorReport report_empty_const_rule_error(SourceSpan span) {
  return make_kind_report(
      {.name = "EmptyConstRuleError",
       .code = "parser::empty_const_rule",
       .message = std::string("Constant rule does not have data"),
       .help = std::string("If you insist on using this empty rule, explicitly give its head"),
       .spans = {span},
       .debug = debug_tuple("EmptyConstRuleError", {debug_field(span)})});
}

// No span is taken, so the row's own text in the message is what identifies the culprit. The value
// is a row of an evaluated body: for a body such as [[1, 2], 3] it would be 3, which is not a
// list.
ErrorReport report_const_rule_row_not_list(DataValue row) {
  return make_kind_report(
      {.name = "ConstRuleRowNotList",
       .code = "parser::bad_row_for_const",
       .message = std::string("Bad row for constant rule: ") + data_value_text(row),
       .help = std::string("The body of a constant rule should evaluate to a list of lists"),
       .debug = debug_tuple("ConstRuleRowNotList", {debug_field(row)})});
}

// The first row's length is the yardstick and row is the one that departs from it. If the first
// row has 2 values and a later one has 3, the help gives "First row length: 2" followed by the
// text of the 3-value row.
ErrorReport report_const_rule_row_arity_mismatch(std::uint64_t first_len, Tuple row,
                                                 SourceSpan span) {
  // The message stays constant and the figures go into the help, so reports of this kind share one
  // headline whatever the data.
  return make_kind_report(
      {.name = "ConstRuleRowArityMismatch",
       .code = "parser::const_data_arity_mismatch",
       .message = std::string("Constant head must have the same arity as the data given"),
       .help = std::string("First row length: ") + std::to_string(first_len) +
               "; the mismatch: " + tuple_text(row),
       .spans = {span},
       .debug = debug_tuple("ConstRuleRowArityMismatch",
                            {debug_field(first_len), debug_field(row), debug_field(span)})});
}

ErrorReport report_duplicate_query_assertion(SourceSpan span) {
  return make_kind_report({.name = "DuplicateQueryAssertion",
                           .code = "parser::multiple_out_assert",
                           .message = std::string("Multiple query output assertions defined"),
                           .spans = {span},
                           .debug = debug_tuple("DuplicateQueryAssertion", {debug_field(span)})});
}

// The key is quoted in the message, which makes an empty or oddly spaced key visible.
ErrorReport report_sort_key_not_found(std::string key, SourceSpan span) {
  return make_kind_report(
      {.name = "SortKeyNotFound",
       .code = "parser::sort_key_not_found",
       .message = std::string("Sort key '") + key + "' not found",
       .spans = {span},
       .debug = debug_tuple("SortKeyNotFound", {debug_field(key), debug_field(span)})});
}

ErrorReport report_relation_has_no_keys(std::string relation, SourceSpan span) {
  return make_kind_report(
      {.name = "RelationHasNoKeys",
       .code = "parser::relation_has_no_keys",
       .message = std::string("Input relation '") + relation + "' has no keys",
       .spans = {span},
       .debug = debug_tuple("RelationHasNoKeys", {debug_field(relation), debug_field(span)})});
}

// One span is reported, not one for each place the column appears; the name in the message lets
// the user find the others.
ErrorReport report_duplicate_name_in_cols(std::string column, SourceSpan span) {
  return make_kind_report(
      {.name = "DuplicateNameInCols",
       .code = "parser::dup_name_in_cols",
       .message = std::string("Column ") + column + " is defined multiple times",
       .spans = {span},
       .debug = debug_tuple("DuplicateNameInCols", {debug_field(column), debug_field(span)})});
}

ErrorReport report_bad_list_len_spec(DataValue value, SourceSpan span) {
  // The adjacent literals are joined by the compiler, so the user sees the whole word
  // "specification". Searching the source for that word will not find this message. The offending
  // value follows the colon as text.
  return make_kind_report(
      {.name = "BadListLenSpec",
       .code = "parser::bad_list_len_in_type",
       .message = std::string("Bad speci"
                              "fication of list length in type: ") +
                  data_value_text(value),
       .spans = {span},
       .debug = debug_tuple("BadListLenSpec", {debug_field(value), debug_field(span)})});
}

ErrorReport report_bad_validity_specification(SourceSpan span) {
  // The literal is split inside a word here too and is joined at compile time.
  return make_kind_report({.name = "BadValiditySpecification",
                           .code = "parser::bad_validity_spec",
                           .message = std::string("bad speci"
                                                  "fication of validity"),
                           .spans = {span},
                           .debug = debug_tuple("BadValiditySpecification", {debug_field(span)})});
}

// Applies to the script as a whole, so there is no span to give and the debug text is the bare
// name.
ErrorReport report_expect_single_program() {
  return make_kind_report({.name = "ExpectSingleProgram",
                           .code = "parser::expect_singleton",
                           .message = std::string("expect script to contain only a single program"),
                           .debug = std::string("ExpectSingleProgram")});
}

ErrorReport report_fixed_rule_not_found_error(std::string name, SourceSpan span) {
  return make_kind_report(
      {.name = "FixedRuleNotFoundError",
       .code = "parser::fixed_rule_not_found",
       .message = std::string("The requested fixed rule '") + name + "' is not found",
       .spans = {span},
       .debug = debug_tuple("FixedRuleNotFoundError", {debug_field(name), debug_field(span)})});
}

// The arities share one type, so a swapped call compiles and gives a misleading report. With
// expected 3 and given 2, the help reads "Expected arity: 3, number of arguments given: 2".
ErrorReport report_fixed_rule_head_arity_mismatch(std::uint64_t expected, std::uint64_t given,
                                                  SourceSpan span) {
  return make_kind_report(
      {.name = "FixedRuleHeadArityMismatch",
       .code = "parser::fixed_rule_head_arity_mismatch",
       .message = std::string("Fixed rule head arity mismatch"),
       .help = std::string("Expected arity: ") + std::to_string(expected) +
               ", number of arguments given: " + std::to_string(given),
       .spans = {span},
       .debug = debug_tuple("FixedRuleHeadArityMismatch",
                            {debug_field(expected), debug_field(given), debug_field(span)})});
}

ErrorReport report_aggr_infixed_error(SourceSpan span) {
  return make_kind_report({.name = "AggrInfixedError",
                           .code = "parser::fixed_aggr_conflict",
                           .message = std::string("fixed rule cannot be combined with aggregation"),
                           .spans = {span},
                           .debug = debug_tuple("AggrInfixedError", {debug_field(span)})});
}

ErrorReport report_duplicate_binding_error(SourceSpan span) {
  return make_kind_report({.name = "DuplicateBindingError",
                           .code = "parser::duplicate_bindings_for_fixed_rule",
                           .message = std::string("fixed rule cannot have duplicate bindings"),
                           .spans = {span},
                           .debug = debug_tuple("DuplicateBindingError", {debug_field(span)})});
}

// The reason is placed directly after "since", so it should read as a clause with no capital or
// full stop. For the name foo and the reason "no columns are given", the message is "Cannot
// determine arity for algo foo since no columns are given".
ErrorReport report_cannot_determine_arity(std::string name, std::string reason, SourceSpan span) {
  return make_kind_report(
      {.name = "CannotDetermineArity",
       .code = "parser::no_algo_arity",
       .message = std::string("Cannot determine arity for algo ") + name + " since " + reason,
       .spans = {span},
       .debug = debug_tuple("CannotDetermineArity",
                            {debug_field(name), debug_field(reason), debug_field(span)})});
}

// By its wording zero is acceptable here, which is what separates this kind from
// report_option_not_pos_int_error. Choose between them by whether the option may be 0.
ErrorReport report_option_not_non_neg_int_error(std::string option, SourceSpan span) {
  return make_kind_report(
      {.name = "OptionNotNonNegIntError",
       .code = "parser::option_not_non_neg",
       .message = std::string("Query option ") + option + " requires a non-negative integer",
       .spans = {span},
       .debug = debug_tuple("OptionNotNonNegIntError", {debug_field(option), debug_field(span)})});
}

// For options where zero is refused along with negative numbers and values that are not integers.
ErrorReport report_option_not_pos_int_error(std::string option, SourceSpan span) {
  return make_kind_report(
      {.name = "OptionNotPosIntError",
       .code = "parser::option_not_pos",
       .message = std::string("Query option ") + option + " requires a positive integer",
       .spans = {span},
       .debug = debug_tuple("OptionNotPosIntError", {debug_field(option), debug_field(span)})});
}

ErrorReport report_option_not_bool_error(std::string option, SourceSpan span) {
  return make_kind_report(
      {.name = "OptionNotBoolError",
       .code = "parser::option_not_bool",
       .message = std::string("Query option ") + option + " requires a boolean",
       .spans = {span},
       .debug = debug_tuple("OptionNotBoolError", {debug_field(option), debug_field(span)})});
}

// The head needs both parts joined by a colon, as in docs:by_text; a relation name alone does not
// fit the form.
ErrorReport report_invalid_search_head(SourceSpan span) {
  return make_kind_report(
      {.name = "InvalidSearchHead",
       .code = "parser::invalid_search_head",
       .message = std::string("Search head must be of the form `relation_name:index_name`"),
       .spans = {span},
       .debug = debug_tuple("InvalidSearchHead", {debug_field(span)})});
}

ErrorReport report_hnsw_required_missing(std::string field, SourceSpan span) {
  return make_kind_report(
      {.name = "HnswRequiredMissing",
       .code = "parser::hnsw_query_required",
       .message = std::string("Field `") + field + "` is required for HNSW search",
       .spans = {span},
       .debug = debug_tuple("HnswRequiredMissing", {debug_field(field), debug_field(span)})});
}

ErrorReport report_lsh_required_missing(std::string field, SourceSpan span) {
  return make_kind_report(
      {.name = "LshRequiredMissing",
       .code = "parser::hnsw_query_required",
       .message = std::string("Field `") + field + "` is required for LSH search",
       .spans = {span},
       .debug = debug_tuple("LshRequiredMissing", {debug_field(field), debug_field(span)})});
}

// Takes the leftover names together, so the user can remove them all after one report instead of
// meeting them one at a time.
ErrorReport report_extra_parameters_for_lsh_search(std::vector<std::string> parameters,
                                                   SourceSpan span) {
  return make_kind_report(
      {.name = "ExtraParametersForLshSearch",
       .code = "parser::extra_parameters_for_lsh_search",
       .message = std::string("Extra parameters for LSH search: ") + string_list_text(parameters),
       .spans = {span},
       .debug = debug_tuple("ExtraParametersForLshSearch",
                            {debug_field(parameters), debug_field(span)})});
}

// The rejected value is not passed in, so the span must lead the user to it. The same holds for
// the builders for ef and radius below.
ErrorReport report_expected_pos_int_for_hnsw_k(SourceSpan span) {
  return make_kind_report({.name = "ExpectedPosIntForHnswK",
                           .code = "parser::expected_int_for_hnsw_k",
                           .message = std::string("Expected positive integer for `k`"),
                           .spans = {span},
                           .debug = debug_tuple("ExpectedPosIntForHnswK", {debug_field(span)})});
}

// The message matches that of report_expected_pos_int_for_hnsw_k word for word; the name and debug
// text carry the kind of search.
ErrorReport report_expected_pos_int_for_fts_k(SourceSpan span) {
  return make_kind_report({.name = "ExpectedPosIntForFtsK",
                           .code = "parser::expected_int_for_hnsw_k",
                           .message = std::string("Expected positive integer for `k`"),
                           .spans = {span},
                           .debug = debug_tuple("ExpectedPosIntForFtsK", {debug_field(span)})});
}

ErrorReport report_expected_pos_int_for_hnsw_ef(SourceSpan span) {
  return make_kind_report({.name = "ExpectedPosIntForHnswEf",
                           .code = "parser::expected_int_for_hnsw_ef",
                           .message = std::string("Expected positive integer for `ef`"),
                           .spans = {span},
                           .debug = debug_tuple("ExpectedPosIntForHnswEf", {debug_field(span)})});
}

// The message asks for a positive float, a narrower demand than the name suggests, so it also
// suits a radius that is a float but not above zero.
ErrorReport report_expected_float_for_hnsw_radius(SourceSpan span) {
  return make_kind_report(
      {.name = "ExpectedFloatForHnswRadius",
       .code = "parser::expected_float_for_hnsw_radius",
       .message = std::string("Expected positive float for `radius`"),
       .spans = {span},
       .debug = debug_tuple("ExpectedFloatForHnswRadius", {debug_field(span)})});
}

ErrorReport report_empty_index(SourceSpan span) {
  return make_kind_report({.name = "EmptyIndex",
                           .code = "parser::empty_index",
                           .message = std::string("index must have at least one column specified"),
                           .spans = {span},
                           .debug = debug_tuple("EmptyIndex", {debug_field(span)})});
}

// Wraps the report that explains why the option could not be reduced to a constant. The outer
// message names the option, and the inner report is kept as related so its cause is not lost. The
// related report is taken by value and handed on.
ErrorReport report_option_not_constant_error(std::string option, SourceSpan span,
                                             ErrorReport related) {
  // Built ahead of the report because it reads the diagnostic inside related. Once related has
  // been moved from, that diagnostic can no longer be relied on, so this step must stay before the
  // move.
  std::string debug = debug_tuple("OptionNotConstantError", {debug_field(option), debug_field(span),
                                                             related.diagnostic().debug_form()});
  return make_kind_report({.name = "OptionNotConstantError",
                           .code = "parser::option_not_constant",
                           .message = "Query option " + option + " is not constant",
                           .spans = {span},
                           .debug = std::move(debug),
                           .related = std::move(related)});
}

}  // namespace drelm
