// Catalogued kinds of the evaluation, runtime, storage and catalogue areas.
#include "data/errors.hpp"

namespace drelm {

// Builds the reports for failures in evaluation, fixed rules, transactions, stored relations and
// database start. Each function only returns its report; raising it is left to the caller. The
// fields go into KindParts in the struct's declaration order, as designated initializers require,
// and make_kind_report takes the result. Parameters are often read first for the message or help
// and again for the debug form, so none may be moved from before its last read. A kind that sets
// no spans yields no labels, and one that sets no help answers nullopt.
ErrorReport report_assert_none_failure(Tuple tuple, SourceSpan span) {
  return make_kind_report(
      {.name = "AssertNoneFailure",
       .code = "eval::assert_none_failure",
       .message = std::string("The query is asserted to return no result, but a tuple ") +
                  tuple_text(tuple) + " is found",
       .spans = {span},
       .debug = debug_tuple("AssertNoneFailure", {debug_field(tuple), debug_field(span)})});
}

// Carries nothing but the span: there is no tuple to show, unlike in report_assert_none_failure.
ErrorReport report_assert_some_failure(SourceSpan span) {
  return make_kind_report(
      {.name = "AssertSomeFailure",
       .code = "eval::assert_some_failure",
       .message = std::string("The query is asserted to return some results, but returned none"),
       .spans = {span},
       .debug = debug_tuple("AssertSomeFailure", {debug_field(span)})});
}

// The variable stands bare in the message but quoted in the debug form, so an empty name leaves
// the message ending in a space.
ErrorReport report_bad_binding_error(std::string variable, SourceSpan span) {
  return make_kind_report(
      {.name = "BadBindingError",
       .code = "eval::bad_binding",
       .message = std::string("Cannot find binding ") + variable,
       .spans = {span},
       .debug = debug_tuple("BadBindingError", {debug_field(variable), debug_field(span)})});
}

// The rejected value is rendered through data_value_text both times, directly for the message and
// by way of debug_field for the debug form, so the two show it identically.
ErrorReport report_str_range_scan_error(DataValue value, SourceSpan span) {
  return make_kind_report(
      {.name = "StrRangeScanError",
       .code = "eval::bad_string_range_scan",
       .message = std::string("Cannot prefix scan with ") + data_value_text(value),
       .help = std::string("A string argument is required"),
       .spans = {span},
       .debug = debug_tuple("StrRangeScanError", {debug_field(value), debug_field(span)})});
}

// The message is fixed, so the span is the only thing that tells two reports of this kind apart.
ErrorReport report_dangling_control_flow(SourceSpan span) {
  return make_kind_report({.name = "DanglingControlFlow",
                           .code = "eval::dangling_ctrl_flow",
                           .message = std::string("control flow has nowhere to go"),
                           .spans = {span},
                           .debug = debug_tuple("DanglingControlFlow", {debug_field(span)})});
}

// The value arrives as text, not as a DataValue: the message takes it as it stands, and the debug
// form quotes it. With no span, the report cannot point into the query.
ErrorReport report_fts_extract_error(std::string value) {
  return make_kind_report(
      {.name = "FtsExtractError",
       .code = "eval::fts::extractor::invalid_return_type",
       .message = std::string("FTS index extractor must return a string, got ") + value,
       .debug = debug_tuple("FtsExtractError", {debug_field(value)})});
}

// Shares the kind name IndexNotFound with report_tx_index_not_found; the code tells them apart,
// eval::hnsw_index_not_found here and tx::idx_not_found there. The message names the index before
// the relation, while the parameters and the debug form put the relation first. Both are strings,
// so swapped arguments still compile.
ErrorReport report_eval_index_not_found(std::string relation, std::string name, SourceSpan span) {
  return make_kind_report(
      {.name = "IndexNotFound",
       .code = "eval::hnsw_index_not_found",
       .message = std::string("Index ") + name + " not found on relation " + relation,
       .spans = {span},
       .debug = debug_named("IndexNotFound", {{"relation", debug_field(relation)},
                                              {"name", debug_field(name)},
                                              {"span", debug_field(span)}})});
}

// The message is generic; the rule that the right side must be a list is stated in the help alone.
ErrorReport report_bad_spread_unification(SourceSpan span) {
  return make_kind_report({.name = "BadSpreadUnification",
                           .code = "eval::invalid_spread_unif",
                           .message = std::string("Invalid spread unification"),
                           .help = std::string("Spread unification requires a list at the right"),
                           .spans = {span},
                           .debug = debug_tuple("BadSpreadUnification", {debug_field(span)})});
}

// The help is two literals that the compiler joins; the space ending the first one keeps "column"
// and "of" apart.
ErrorReport report_invalid_time_travel_scanning(std::string relation, SourceSpan span) {
  return make_kind_report({.name = "InvalidTimeTravelScanning",
                           .code = "eval::invalid_time_travel",
                           .message = std::string("Invalid time travel on relation ") + relation,
                           .help = std::string("Time travel scanning requires the last key column "
                                               "of the relation to be of type 'Validity'"),
                           .spans = {span},
                           .debug = debug_tuple("InvalidTimeTravelScanning",
                                                {debug_field(relation), debug_field(span)})});
}

// Without fields, the debug form is the bare kind name; debug_tuple with an empty list would give
// "ProcessKilled()" instead. The report does not record whether a timeout or a command stopped the
// query.
ErrorReport report_process_killed() {
  return make_kind_report(
      {.name = "ProcessKilled",
       .code = "eval::killed",
       .message = std::string("Running query is killed before completion"),
       .help = std::string("A query may be killed by timeout, or explicit command"),
       .debug = std::string("ProcessKilled")});
}

// The storing flag reaches the message only: with limit 64, both settings give the same code and
// the debug form ValueTooDeep(64), so nothing but the message separates them.
ErrorReport report_value_too_deep(std::uint64_t limit, bool storing) {
  // The parentheses around the conditional are needed because + binds tighter than ?:, which would
  // otherwise take the whole joined text as its condition. The chain may start with a plain
  // literal since to_string supplies the std::string operand.
  return make_kind_report({.name = "ValueTooDeep",
                           .code = "eval::value_too_deep",
                           .message = "value nested deeper than " + std::to_string(limit) +
                                      " levels" + (storing ? " cannot be stored" : ""),
                           .debug = debug_tuple("ValueTooDeep", {debug_field(limit)})});
}

// The bound here is the stack that remains, not a fixed count as in report_value_too_deep, so
// there is no number to show and the text is the same for every plan.
ErrorReport report_plan_too_deep() {
  return make_kind_report(
      {.name = "PlanTooDeep",
       .code = "eval::plan_too_deep",
       .message = std::string("The rule body is too long: its plan nests deeper than the stack "
                              "has room for"),
       .help = std::string("Split the body into several rules, each with a part of its atoms"),
       .debug = std::string("PlanTooDeep")});
}

// With relation "r" and field "f" the message reads: stored relation 'r' does not have field 'f'.
// The two are adjacent parameters of one type, so the compiler does not notice a swapped call.
ErrorReport report_named_field_not_found(std::string relation, std::string field, SourceSpan span) {
  return make_kind_report(
      {.name = "NamedFieldNotFound",
       .code = "eval::named_field_not_found",
       .message =
           std::string("stored relation '") + relation + "' does not have field '" + field + "'",
       .spans = {span},
       .debug = debug_tuple("NamedFieldNotFound",
                            {debug_field(relation), debug_field(field), debug_field(span)})});
}

// The debug fields follow the parameter order, so the span comes first here, whereas
// report_bad_binding_error puts it last.
ErrorReport report_no_implementation_error(SourceSpan span, std::string op) {
  return make_kind_report(
      {.name = "NoImplementationError",
       .code = "eval::no_implementation",
       .message = std::string("No implementation found for op `") + op + "`",
       .spans = {span},
       .debug = debug_tuple("NoImplementationError", {debug_field(span), debug_field(op)})});
}

// Takes neither the expression nor a span, so the report cannot say which expression was not
// constant.
ErrorReport report_not_const_error() {
  return make_kind_report({.name = "NotConstError",
                           .code = "eval::not_constant",
                           .message = std::string("Expression contains unevaluated constant"),
                           .debug = std::string("NotConstError")});
}

// The value is rendered but its type is not named, so how clear the message is depends on what
// data_value_text prints.
ErrorReport report_predicate_type_error(SourceSpan span, DataValue value) {
  return make_kind_report(
      {.name = "PredicateTypeError",
       .code = "eval::predicate_not_bool",
       .message = std::string("Found value ") + data_value_text(value) +
                  " where a boolean value is expected",
       .spans = {span},
       .debug = debug_tuple("PredicateTypeError", {debug_field(span), debug_field(value)})});
}

// The inline report_rel_name_conflict forwards here, so a change of code or wording shows through
// both names. report_store_relation_conflict is a separate kind with the code
// eval::stored_relation_conflict.
ErrorReport report_rel_name_conflict_error(std::string relation) {
  return make_kind_report({.name = "RelNameConflictError",
                           .code = "eval::rel_name_conflict",
                           .message = std::string("Cannot create relation ") + relation +
                                      " as one with the same name already exists",
                           .debug = debug_tuple("RelNameConflictError", {debug_field(relation)})});
}

// Names the relation but not the trigger, and has no span, so the place of the replace op is not
// reported.
ErrorReport report_replace_in_trigger(std::string relation) {
  return make_kind_report(
      {.name = "ReplaceInTrigger",
       .code = "eval::replace_in_trigger",
       .message = std::string("replace op in trigger is not allowed: ") + relation,
       .debug = debug_tuple("ReplaceInTrigger", {debug_field(relation)})});
}

// The indices that block the replacement are not listed; the relation is the only detail given.
ErrorReport report_replace_relation_with_indices(std::string relation) {
  return make_kind_report(
      {.name = "ReplaceRelationWithIndices",
       .code = "eval::replace_rel_with_indices",
       .message = std::string("cannot replace relation ") + relation + " since it has indices",
       .debug = debug_tuple("ReplaceRelationWithIndices", {debug_field(relation)})});
}

// The two counts go into the help, not the message. For rule "r" with required 3 and given 2, the
// message is "Arity mismatch for rule application r" and the help is "Required arity: 3, number of
// arguments given: 2". Both counts have the same type, so swapping them compiles and reverses the
// meaning.
ErrorReport report_arity_mismatch(std::string rule, std::uint64_t required, std::uint64_t given,
                                  SourceSpan span) {
  return make_kind_report(
      {.name = "ArityMismatch",
       .code = "eval::rule_arity_mismatch",
       .message = std::string("Arity mismatch for rule application ") + rule,
       .help = std::string("Required arity: ") + std::to_string(required) +
               ", number of arguments given: " + std::to_string(given),
       .spans = {span},
       .debug = debug_tuple("ArityMismatch", {debug_field(rule), debug_field(required),
                                              debug_field(given), debug_field(span)})});
}

// Also reached through the inline report_eval_rule_not_found. It is a different kind from
// RuleNotFoundError, whose code is algo::rule_not_found, so a test for one name or code does not
// match the other.
ErrorReport report_rule_not_found(std::string rule, SourceSpan span) {
  return make_kind_report(
      {.name = "RuleNotFound",
       .code = "eval::rule_not_found",
       .message = std::string("Requested rule ") + rule + " not found",
       .spans = {span},
       .debug = debug_tuple("RuleNotFound", {debug_field(rule), debug_field(span)})});
}

// Here the counts stand in the message and there is no help, unlike in report_arity_mismatch. For
// name "r", expected 3 and actual 2, the message ends in "r: expect 3, got 2".
ErrorReport report_stored_rel_arity_mismatch(std::string name, std::uint64_t expect_arity,
                                             std::uint64_t actual_arity, SourceSpan span) {
  return make_kind_report(
      {.name = "StoredRelArityMismatch",
       .code = "eval::stored_rel_arity_mismatch",
       .message = std::string("Arity mismatch for stored relation ") + name + ": expect " +
                  std::to_string(expect_arity) + ", got " + std::to_string(actual_arity),
       .spans = {span},
       .debug = debug_named("StoredRelArityMismatch", {{"name", debug_field(name)},
                                                       {"expect_arity", debug_field(expect_arity)},
                                                       {"actual_arity", debug_field(actual_arity)},
                                                       {"span", debug_field(span)}})});
}

ErrorReport report_store_relation_conflict(std::string relation) {
  return make_kind_report(
      {.name = "StoreRelationConflict",
       .code = "eval::stored_relation_conflict",
       .message = std::string("Stored relation ") + relation + " conflicts with an existing one",
       .debug = debug_tuple("StoreRelationConflict", {debug_field(relation)})});
}

// Easily confused with report_stored_relation_not_found_error. The kind names differ by one
// letter, StoreRelationNotFoundError against StoredRelationNotFoundError, and the codes are
// eval::stored_relation_not_found and query::relation_not_found, so see which one a caller matches
// before changing either.
ErrorReport report_store_relation_not_found_error(std::string relation) {
  return make_kind_report(
      {.name = "StoreRelationNotFoundError",
       .code = "eval::stored_relation_not_found",
       .message = std::string("Stored relation ") + relation + " not found",
       .debug = debug_tuple("StoreRelationNotFoundError", {debug_field(relation)})});
}

// The message is fixed, so the cause is carried by the help. It is copied, not moved, because the
// debug form reads it again afterwards. An empty cause still sets the help, so help() returns an
// empty string instead of nullopt.
ErrorReport report_eval_raised_error(SourceSpan span, std::string cause) {
  return make_kind_report(
      {.name = "EvalRaisedError",
       .code = "eval::throw",
       .message = std::string("Evaluation of expression failed"),
       .help = cause,
       .spans = {span},
       .debug = debug_tuple("EvalRaisedError", {debug_field(span), debug_field(cause)})});
}

// The numbers are printed as passed; nothing here checks that the index lies past the end. For
// index 2 and length 2 the message ends in "index is 2, length is 2", which is consistent when
// indexes count from zero.
ErrorReport report_tuple_too_short_error(std::string variable, std::uint64_t index,
                                         std::uint64_t length, SourceSpan span) {
  return make_kind_report(
      {.name = "TupleTooShortError",
       .code = "eval::tuple_too_short",
       .message = std::string("The tuple bound by variable '") + variable +
                  "' is too short: index is " + std::to_string(index) + ", length is " +
                  std::to_string(length),
       .help = std::string("This is definitely a bug. Please report it."),
       .spans = {span},
       .debug = debug_tuple("TupleTooShortError", {debug_field(variable), debug_field(index),
                                                   debug_field(length), debug_field(span)})});
}

// The column is shown as received; the report does not say which relation it belongs to.
ErrorReport report_unable_to_make_extractor(std::string column) {
  return make_kind_report({.name = "UnableToMakeExtractor",
                           .code = "eval::unable_to_make_extractor",
                           .message = std::string("cannot make extractor for column ") + column,
                           .debug = debug_tuple("UnableToMakeExtractor", {debug_field(column)})});
}

// This kind names the variable and has the code eval::unbound, while report_unbound_variable has
// the code eval::unbound_variable and only a span to go by.
ErrorReport report_unbound_variable_error(std::string variable, SourceSpan span) {
  return make_kind_report(
      {.name = "UnboundVariableError",
       .code = "eval::unbound",
       .message = std::string("The variable '") + variable + "' is unbound",
       .spans = {span},
       .debug = debug_tuple("UnboundVariableError", {debug_field(variable), debug_field(span)})});
}

// The help covers a symbol that does occur in the rule body, but only under negation, where a user
// could take it for bound.
ErrorReport report_unbound_symbol_in_rule_head(std::string symbol, SourceSpan span) {
  return make_kind_report(
      {.name = "UnboundSymbolInRuleHead",
       .code = "eval::unbound_symb_in_head",
       .message = std::string("Symbol '") + symbol + "' in rule head is unbound",
       .help = std::string(
           "Note that symbols occurring only in negated positions are not considered bound"),
       .spans = {span},
       .debug = debug_tuple("UnboundSymbolInRuleHead", {debug_field(symbol), debug_field(span)})});
}

// One kind covers two situations, an atom with an unbound variable and a rule with no variable at
// all, so the message states both and names no variable. The span is the sole locator.
ErrorReport report_unbound_variable(SourceSpan span) {
  return make_kind_report(
      {.name = "UnboundVariable",
       .code = "eval::unbound_variable",
       .message =
           std::string("Atom contains unbound variable, or rule contains no variable at all"),
       .spans = {span},
       .debug = debug_tuple("UnboundVariable", {debug_field(span)})});
}

// Also serves empty rule definitions, which the last sentence of the help explains. The help is
// one string joined from three literals, so the first two must end in a space to keep the words
// apart.
ErrorReport report_unsafe_negation(SourceSpan span) {
  return make_kind_report(
      {.name = "UnsafeNegation",
       .code = "eval::unsafe_negation",
       .message = std::string("Encountered unsafe negation, or empty rule definition"),
       .help =
           std::string("Only rule applications that are partially bounded, or expressions / "
                       "unifications that are completely bounded, can be safely negated. You may "
                       "also encounter this error if your rule can never produce any rows."),
       .spans = {span},
       .debug = debug_tuple("UnsafeNegation", {debug_field(span)})});
}

// The message is fixed and the details are in the help, which holds two newlines and so prints as
// three lines; the space before the second newline is part of the text. Nothing here checks that
// the rule is among the names in component. No span is set, so the rule name is what leads a user
// to the place.
ErrorReport report_un_stratifiable_program(std::string rule, std::vector<std::string> component) {
  return make_kind_report(
      {.name = "UnStratifiableProgram",
       .code = "eval::unstratifiable",
       .message = std::string("Query is unstratifiable"),
       .help = std::string("The rule '") + rule + "' is in the strongly connected component " +
               string_list_text(component) +
               ",\nand is involved in at least one forbidden dependency \n(negation, non-meet "
               "aggregation, or algorithm-application).",
       .debug = debug_tuple("UnStratifiableProgram", {debug_field(rule), debug_field(component)})});
}

ErrorReport report_bad_fields(SourceSpan span) {
  // The message is split inside a word. The compiler joins the two literals into "fields
  // specification must be a list of strings", so no space belongs at the joint.
  return make_kind_report({.name = "BadFields",
                           .code = "eval::algo_bad_fields",
                           .message = std::string("fields speci"
                                                  "fication must be a list of strings"),
                           .spans = {span},
                           .debug = debug_tuple("BadFields", {debug_field(span)})});
}

// Quotes the rule in the message, so an empty name shows as '', whereas report_rule_not_found
// prints it bare.
ErrorReport report_rule_not_found_error(std::string rule, SourceSpan span) {
  return make_kind_report(
      {.name = "RuleNotFoundError",
       .code = "algo::rule_not_found",
       .message = std::string("The requested rule '") + rule + "' cannot be found",
       .spans = {span},
       .debug = debug_tuple("RuleNotFoundError", {debug_field(rule), debug_field(span)})});
}

// The first name is the option that was looked up, and rule_name is the rule it was wanted for.
// The span sits between these two strings in the parameters, and the debug form keeps that order.
ErrorReport report_fixed_rule_option_not_found_error(std::string name, SourceSpan span,
                                                     std::string rule_name) {
  return make_kind_report({.name = "FixedRuleOptionNotFoundError",
                           .code = "fixed_rule::arg_not_found",
                           .message = std::string("Cannot find a required named option '") + name +
                                      "' for '" + rule_name + "'",
                           .spans = {span},
                           .debug = debug_named("FixedRuleOptionNotFoundError",
                                                {{"name", debug_field(name)},
                                                 {"span", debug_field(span)},
                                                 {"rule_name", debug_field(rule_name)}})});
}

// The caller supplies the help, which appears in the debug form as well and is therefore copied.
// As in report_eval_raised_error, an empty text gives an empty help rather than none.
ErrorReport report_wrong_fixed_rule_option_error(std::string name, SourceSpan span,
                                                 std::string rule_name, std::string help) {
  return make_kind_report(
      {.name = "WrongFixedRuleOptionError",
       .code = "fixed_rule::arg_wrong",
       .message = std::string("Wrong value for option '") + name + "' of '" + rule_name + "'",
       .help = help,
       .spans = {span},
       .debug = debug_named("WrongFixedRuleOptionError", {{"name", debug_field(name)},
                                                          {"span", debug_field(span)},
                                                          {"rule_name", debug_field(rule_name)},
                                                          {"help", debug_field(help)}})});
}

// The index is printed as given, with no shift, so a caller that counts from zero reports an
// absent first argument as "at index 0".
ErrorReport report_fixed_rule_not_enough_relation_error(std::uint64_t idx, SourceSpan span,
                                                        std::string rule_name) {
  return make_kind_report(
      {.name = "FixedRuleNotEnoughRelationError",
       .code = "fixed_rule::not_enough_args",
       .message = std::string("Cannot find a required positional argument at index ") +
                  std::to_string(idx) + " for '" + rule_name + "'",
       .spans = {span},
       .debug = debug_named("FixedRuleNotEnoughRelationError",
                            {{"idx", debug_field(idx)},
                             {"span", debug_field(span)},
                             {"rule_name", debug_field(rule_name)}})});
}

// There is no span, so the quoted relation name is all that identifies the failed lookup.
ErrorReport report_stored_relation_not_found_error(std::string relation) {
  return make_kind_report(
      {.name = "StoredRelationNotFoundError",
       .code = "query::relation_not_found",
       .message = std::string("Cannot find requested stored relation '") + relation + "'",
       .debug = debug_tuple("StoredRelationNotFoundError", {debug_field(relation)})});
}

// Column, index and relation keep the same order in the parameters, the message and the debug
// form. All three are strings, so the compiler cannot catch a mixed-up call.
ErrorReport report_col_in_index_not_found(std::string column, std::string index,
                                          std::string relation) {
  return make_kind_report(
      {.name = "ColInIndexNotFound",
       .code = "tx::col_in_idx_not_found",
       .message = std::string("column ") + column + " in index " + index + " for relation " +
                  relation + " not found",
       .debug = debug_tuple("ColInIndexNotFound",
                            {debug_field(column), debug_field(index), debug_field(relation)})});
}

// Takes the index before the relation, the opposite of report_eval_index_not_found, and uses the
// unlabelled debug form. The same pair therefore prints as IndexNotFound(index, relation) here and
// with field names there.
ErrorReport report_tx_index_not_found(std::string index, std::string relation) {
  return make_kind_report(
      {.name = "IndexNotFound",
       .code = "tx::idx_not_found",
       .message = std::string("index ") + index + " for relation " + relation + " not found",
       .debug = debug_tuple("IndexNotFound", {debug_field(index), debug_field(relation)})});
}

// The argument order matches report_tx_index_not_found: index first, then relation.
ErrorReport report_index_already_exists(std::string index, std::string relation) {
  return make_kind_report(
      {.name = "IndexAlreadyExists",
       .code = "tx::index_already_exists",
       .message = std::string("index ") + index + " for relation " + relation + " already exists",
       .debug = debug_tuple("IndexAlreadyExists", {debug_field(index), debug_field(relation)})});
}

// The level appears in two spellings: the raw text in the message and the enumerator name in the
// debug form, so "read_only" becomes ReadOnly there. The result of access_level_debug skips
// debug_field, which would quote it like ordinary text. Both uses copy the characters out of the
// view, so the text behind level need not outlive the call.
ErrorReport report_insufficient_access_level(std::string relation, std::string operation,
                                             std::string_view level) {
  return make_kind_report(
      {.name = "InsufficientAccessLevel",
       .code = "tx::insufficient_access_level",
       .message = std::string("Insufficient access level ") + std::string(level) + " for " +
                  operation + " on stored relation '" + relation + "'",
       .debug = debug_tuple(
           "InsufficientAccessLevel",
           {debug_field(relation), debug_field(operation), access_level_debug(level)})});
}

// The notice is appended unchanged after the colon, so an empty one leaves the message ending in a
// colon and a space. The key goes through tuple_text for the message and the debug form alike, so
// both show the same text.
ErrorReport report_transact_assertion_failure(std::string relation, Tuple key, std::string notice) {
  return make_kind_report(
      {.name = "TransactAssertionFailure",
       .code = "transact::assertion_failure",
       .message = std::string("Assertion failure for ") + tuple_text(key) + " of " + relation +
                  ": " + notice,
       .debug = debug_named("TransactAssertionFailure", {{"relation", debug_field(relation)},
                                                         {"key", debug_field(key)},
                                                         {"notice", debug_field(notice)}})});
}

// Neither the relation nor the underlying cause is kept, so all reports of this kind read the same
// and the help can only offer possible explanations.
ErrorReport report_relation_deser_error() {
  return make_kind_report(
      {.name = "RelationDeserError",
       .code = "deser::relation",
       .message = std::string("Cannot deserialize relation"),
       .help = std::string("This could indicate a bug, or you are using an incompatible DB "
                           "version. Consider file a bug report."),
       .debug = std::string("RelationDeserError")});
}

// The fixed message leaves the reason to the help. The cause is copied there because the debug
// form reads it next, and an empty cause still counts as a help text that is set.
ErrorReport report_bad_db_init(std::string cause) {
  return make_kind_report({.name = "BadDbInit",
                           .code = "db::init",
                           .message = std::string("Initialization of database failed"),
                           .help = cause,
                           .debug = debug_tuple("BadDbInit", {debug_field(cause)})});
}

}  // namespace drelm
