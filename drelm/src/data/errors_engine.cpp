// Catalogued kinds of the evaluation, runtime, storage and catalogue areas.
#include "data/errors.hpp"

namespace drelm {

ErrorReport report_assert_none_failure(Tuple tuple, SourceSpan span) {
  KindParts k;
  k.name = "AssertNoneFailure";
  k.code = "eval::assert_none_failure";
  k.message = std::string("The query is asserted to return no result, but a tuple ") + tuple_text(tuple) + " is found";
  k.spans.push_back(span);
  k.debug = std::string("AssertNoneFailure(") + tuple_text(tuple) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_assert_some_failure(SourceSpan span) {
  KindParts k;
  k.name = "AssertSomeFailure";
  k.code = "eval::assert_some_failure";
  k.message = std::string("The query is asserted to return some results, but returned none");
  k.spans.push_back(span);
  k.debug = std::string("AssertSomeFailure(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_bad_binding_error(std::string variable, SourceSpan span) {
  KindParts k;
  k.name = "BadBindingError";
  k.code = "eval::bad_binding";
  k.message = std::string("Cannot find binding ") + variable;
  k.spans.push_back(span);
  k.debug = std::string("BadBindingError(") + quoted_debug_text(variable) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_str_range_scan_error(DataValue value, SourceSpan span) {
  KindParts k;
  k.name = "StrRangeScanError";
  k.code = "eval::bad_string_range_scan";
  k.message = std::string("Cannot prefix scan with ") + data_value_text(value);
  k.help = std::string("A string argument is required");
  k.spans.push_back(span);
  k.debug = std::string("StrRangeScanError(") + data_value_text(value) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_dangling_control_flow(SourceSpan span) {
  KindParts k;
  k.name = "DanglingControlFlow";
  k.code = "eval::dangling_ctrl_flow";
  k.message = std::string("control flow has nowhere to go");
  k.spans.push_back(span);
  k.debug = std::string("DanglingControlFlow(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_fts_extract_error(std::string value) {
  KindParts k;
  k.name = "FtsExtractError";
  k.code = "eval::fts::extractor::invalid_return_type";
  k.message = std::string("FTS index extractor must return a string, got ") + value;
  k.debug = std::string("FtsExtractError(") + quoted_debug_text(value) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_eval_index_not_found(std::string relation, std::string name, SourceSpan span) {
  KindParts k;
  k.name = "IndexNotFound";
  k.code = "eval::hnsw_index_not_found";
  k.message = std::string("Index ") + name + " not found on relation " + relation;
  k.spans.push_back(span);
  k.debug = std::string("IndexNotFound { ") + "relation: " + quoted_debug_text(relation) + ", " + "name: " + quoted_debug_text(name) + ", " + "span: " + span_debug(span) + " }";
  return make_kind_report(std::move(k));
}

ErrorReport report_bad_spread_unification(SourceSpan span) {
  KindParts k;
  k.name = "BadSpreadUnification";
  k.code = "eval::invalid_spread_unif";
  k.message = std::string("Invalid spread unification");
  k.help = std::string("Spread unification requires a list at the right");
  k.spans.push_back(span);
  k.debug = std::string("BadSpreadUnification(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_invalid_time_travel_scanning(std::string relation, SourceSpan span) {
  KindParts k;
  k.name = "InvalidTimeTravelScanning";
  k.code = "eval::invalid_time_travel";
  k.message = std::string("Invalid time travel on relation ") + relation;
  k.help = std::string("Time travel scanning requires the last key column of the relation to be of type 'Validity'");
  k.spans.push_back(span);
  k.debug = std::string("InvalidTimeTravelScanning(") + quoted_debug_text(relation) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_process_killed() {
  KindParts k;
  k.name = "ProcessKilled";
  k.code = "eval::killed";
  k.message = std::string("Running query is killed before completion");
  k.help = std::string("A query may be killed by timeout, or explicit command");
  k.debug = std::string("ProcessKilled");
  return make_kind_report(std::move(k));
}

ErrorReport report_named_field_not_found(std::string relation, std::string field, SourceSpan span) {
  KindParts k;
  k.name = "NamedFieldNotFound";
  k.code = "eval::named_field_not_found";
  k.message = std::string("stored relation '") + relation + "' does not have field '" + field + "'";
  k.spans.push_back(span);
  k.debug = std::string("NamedFieldNotFound(") + quoted_debug_text(relation) + ", " + quoted_debug_text(field) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_no_implementation_error(SourceSpan span, std::string op) {
  KindParts k;
  k.name = "NoImplementationError";
  k.code = "eval::no_implementation";
  k.message = std::string("No implementation found for op `") + op + "`";
  k.spans.push_back(span);
  k.debug = std::string("NoImplementationError(") + span_debug(span) + ", " + quoted_debug_text(op) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_not_const_error() {
  KindParts k;
  k.name = "NotConstError";
  k.code = "eval::not_constant";
  k.message = std::string("Expression contains unevaluated constant");
  k.debug = std::string("NotConstError");
  return make_kind_report(std::move(k));
}

ErrorReport report_predicate_type_error(SourceSpan span, DataValue value) {
  KindParts k;
  k.name = "PredicateTypeError";
  k.code = "eval::predicate_not_bool";
  k.message = std::string("Found value ") + data_value_text(value) + " where a boolean value is expected";
  k.spans.push_back(span);
  k.debug = std::string("PredicateTypeError(") + span_debug(span) + ", " + data_value_text(value) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_rel_name_conflict_error(std::string relation) {
  KindParts k;
  k.name = "RelNameConflictError";
  k.code = "eval::rel_name_conflict";
  k.message = std::string("Cannot create relation ") + relation + " as one with the same name already exists";
  k.debug = std::string("RelNameConflictError(") + quoted_debug_text(relation) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_replace_in_trigger(std::string relation) {
  KindParts k;
  k.name = "ReplaceInTrigger";
  k.code = "eval::replace_in_trigger";
  k.message = std::string("replace op in trigger is not allowed: ") + relation;
  k.debug = std::string("ReplaceInTrigger(") + quoted_debug_text(relation) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_replace_relation_with_indices(std::string relation) {
  KindParts k;
  k.name = "ReplaceRelationWithIndices";
  k.code = "eval::replace_rel_with_indices";
  k.message = std::string("cannot replace relation ") + relation + " since it has indices";
  k.debug = std::string("ReplaceRelationWithIndices(") + quoted_debug_text(relation) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_arity_mismatch(std::string rule, std::uint64_t required, std::uint64_t given, SourceSpan span) {
  KindParts k;
  k.name = "ArityMismatch";
  k.code = "eval::rule_arity_mismatch";
  k.message = std::string("Arity mismatch for rule application ") + rule;
  k.help = std::string("Required arity: ") + std::to_string(required) + ", number of arguments given: " + std::to_string(given);
  k.spans.push_back(span);
  k.debug = std::string("ArityMismatch(") + quoted_debug_text(rule) + ", " + std::to_string(required) + ", " + std::to_string(given) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_rule_not_found(std::string rule, SourceSpan span) {
  KindParts k;
  k.name = "RuleNotFound";
  k.code = "eval::rule_not_found";
  k.message = std::string("Requested rule ") + rule + " not found";
  k.spans.push_back(span);
  k.debug = std::string("RuleNotFound(") + quoted_debug_text(rule) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_stored_rel_arity_mismatch(std::string name, std::uint64_t expect_arity, std::uint64_t actual_arity, SourceSpan span) {
  KindParts k;
  k.name = "StoredRelArityMismatch";
  k.code = "eval::stored_rel_arity_mismatch";
  k.message = std::string("Arity mismatch for stored relation ") + name + ": expect " + std::to_string(expect_arity) + ", got " + std::to_string(actual_arity);
  k.spans.push_back(span);
  k.debug = std::string("StoredRelArityMismatch { ") + "name: " + quoted_debug_text(name) + ", " + "expect_arity: " + std::to_string(expect_arity) + ", " + "actual_arity: " + std::to_string(actual_arity) + ", " + "span: " + span_debug(span) + " }";
  return make_kind_report(std::move(k));
}

ErrorReport report_store_relation_conflict(std::string relation) {
  KindParts k;
  k.name = "StoreRelationConflict";
  k.code = "eval::stored_relation_conflict";
  k.message = std::string("Stored relation ") + relation + " conflicts with an existing one";
  k.debug = std::string("StoreRelationConflict(") + quoted_debug_text(relation) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_store_relation_not_found_error(std::string relation) {
  KindParts k;
  k.name = "StoreRelationNotFoundError";
  k.code = "eval::stored_relation_not_found";
  k.message = std::string("Stored relation ") + relation + " not found";
  k.debug = std::string("StoreRelationNotFoundError(") + quoted_debug_text(relation) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_eval_raised_error(SourceSpan span, std::string cause) {
  KindParts k;
  k.name = "EvalRaisedError";
  k.code = "eval::throw";
  k.message = std::string("Evaluation of expression failed");
  k.help = cause;
  k.spans.push_back(span);
  k.debug = std::string("EvalRaisedError(") + span_debug(span) + ", " + quoted_debug_text(cause) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_tuple_too_short_error(std::string variable, std::uint64_t index, std::uint64_t length, SourceSpan span) {
  KindParts k;
  k.name = "TupleTooShortError";
  k.code = "eval::tuple_too_short";
  k.message = std::string("The tuple bound by variable '") + variable + "' is too short: index is " + std::to_string(index) + ", length is " + std::to_string(length);
  k.help = std::string("This is definitely a bug. Please report it.");
  k.spans.push_back(span);
  k.debug = std::string("TupleTooShortError(") + quoted_debug_text(variable) + ", " + std::to_string(index) + ", " + std::to_string(length) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_unable_to_make_extractor(std::string column) {
  KindParts k;
  k.name = "UnableToMakeExtractor";
  k.code = "eval::unable_to_make_extractor";
  k.message = std::string("cannot make extractor for column ") + column;
  k.debug = std::string("UnableToMakeExtractor(") + quoted_debug_text(column) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_unbound_variable_error(std::string variable, SourceSpan span) {
  KindParts k;
  k.name = "UnboundVariableError";
  k.code = "eval::unbound";
  k.message = std::string("The variable '") + variable + "' is unbound";
  k.spans.push_back(span);
  k.debug = std::string("UnboundVariableError(") + quoted_debug_text(variable) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_unbound_symbol_in_rule_head(std::string symbol, SourceSpan span) {
  KindParts k;
  k.name = "UnboundSymbolInRuleHead";
  k.code = "eval::unbound_symb_in_head";
  k.message = std::string("Symbol '") + symbol + "' in rule head is unbound";
  k.help = std::string("Note that symbols occurring only in negated positions are not considered bound");
  k.spans.push_back(span);
  k.debug = std::string("UnboundSymbolInRuleHead(") + quoted_debug_text(symbol) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_unbound_variable(SourceSpan span) {
  KindParts k;
  k.name = "UnboundVariable";
  k.code = "eval::unbound_variable";
  k.message = std::string("Atom contains unbound variable, or rule contains no variable at all");
  k.spans.push_back(span);
  k.debug = std::string("UnboundVariable(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_unsafe_negation(SourceSpan span) {
  KindParts k;
  k.name = "UnsafeNegation";
  k.code = "eval::unsafe_negation";
  k.message = std::string("Encountered unsafe negation, or empty rule definition");
  k.help = std::string("Only rule applications that are partially bounded, or expressions / unifications that are completely bounded, can be safely negated. You may also encounter this error if your rule can never produce any rows.");
  k.spans.push_back(span);
  k.debug = std::string("UnsafeNegation(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_un_stratifiable_program(std::string rule, std::vector<std::string> component) {
  KindParts k;
  k.name = "UnStratifiableProgram";
  k.code = "eval::unstratifiable";
  k.message = std::string("Query is unstratifiable");
  k.help = std::string("The rule '") + rule + "' is in the strongly connected component " + string_list_text(component) + ",\nand is involved in at least one forbidden dependency \n(negation, non-meet aggregation, or algorithm-application).";
  k.debug = std::string("UnStratifiableProgram(") + quoted_debug_text(rule) + ", " + string_list_debug(component) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_bad_fields(SourceSpan span) {
  KindParts k;
  k.name = "BadFields";
  k.code = "eval::algo_bad_fields";
  k.message = std::string("fields specification must be a list of strings");
  k.spans.push_back(span);
  k.debug = std::string("BadFields(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_rule_not_found_error(std::string rule, SourceSpan span) {
  KindParts k;
  k.name = "RuleNotFoundError";
  k.code = "algo::rule_not_found";
  k.message = std::string("The requested rule '") + rule + "' cannot be found";
  k.spans.push_back(span);
  k.debug = std::string("RuleNotFoundError(") + quoted_debug_text(rule) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_fixed_rule_option_not_found_error(std::string name, SourceSpan span, std::string rule_name) {
  KindParts k;
  k.name = "FixedRuleOptionNotFoundError";
  k.code = "fixed_rule::arg_not_found";
  k.message = std::string("Cannot find a required named option '") + name + "' for '" + rule_name + "'";
  k.spans.push_back(span);
  k.debug = std::string("FixedRuleOptionNotFoundError { ") + "name: " + quoted_debug_text(name) + ", " + "span: " + span_debug(span) + ", " + "rule_name: " + quoted_debug_text(rule_name) + " }";
  return make_kind_report(std::move(k));
}

ErrorReport report_wrong_fixed_rule_option_error(std::string name, SourceSpan span, std::string rule_name, std::string help) {
  KindParts k;
  k.name = "WrongFixedRuleOptionError";
  k.code = "fixed_rule::arg_wrong";
  k.message = std::string("Wrong value for option '") + name + "' of '" + rule_name + "'";
  k.help = help;
  k.spans.push_back(span);
  k.debug = std::string("WrongFixedRuleOptionError { ") + "name: " + quoted_debug_text(name) + ", " + "span: " + span_debug(span) + ", " + "rule_name: " + quoted_debug_text(rule_name) + ", " + "help: " + quoted_debug_text(help) + " }";
  return make_kind_report(std::move(k));
}

ErrorReport report_fixed_rule_not_enough_relation_error(std::uint64_t idx, SourceSpan span, std::string rule_name) {
  KindParts k;
  k.name = "FixedRuleNotEnoughRelationError";
  k.code = "fixed_rule::not_enough_args";
  k.message = std::string("Cannot find a required positional argument at index ") + std::to_string(idx) + " for '" + rule_name + "'";
  k.spans.push_back(span);
  k.debug = std::string("FixedRuleNotEnoughRelationError { ") + "idx: " + std::to_string(idx) + ", " + "span: " + span_debug(span) + ", " + "rule_name: " + quoted_debug_text(rule_name) + " }";
  return make_kind_report(std::move(k));
}

ErrorReport report_stored_relation_not_found_error(std::string relation) {
  KindParts k;
  k.name = "StoredRelationNotFoundError";
  k.code = "query::relation_not_found";
  k.message = std::string("Cannot find requested stored relation '") + relation + "'";
  k.debug = std::string("StoredRelationNotFoundError(") + quoted_debug_text(relation) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_col_in_index_not_found(std::string column, std::string index, std::string relation) {
  KindParts k;
  k.name = "ColInIndexNotFound";
  k.code = "tx::col_in_idx_not_found";
  k.message = std::string("column ") + column + " in index " + index + " for relation " + relation + " not found";
  k.debug = std::string("ColInIndexNotFound(") + quoted_debug_text(column) + ", " + quoted_debug_text(index) + ", " + quoted_debug_text(relation) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_tx_index_not_found(std::string index, std::string relation) {
  KindParts k;
  k.name = "IndexNotFound";
  k.code = "tx::idx_not_found";
  k.message = std::string("index ") + index + " for relation " + relation + " not found";
  k.debug = std::string("IndexNotFound(") + quoted_debug_text(index) + ", " + quoted_debug_text(relation) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_index_already_exists(std::string index, std::string relation) {
  KindParts k;
  k.name = "IndexAlreadyExists";
  k.code = "tx::index_already_exists";
  k.message = std::string("index ") + index + " for relation " + relation + " already exists";
  k.debug = std::string("IndexAlreadyExists(") + quoted_debug_text(index) + ", " + quoted_debug_text(relation) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_insufficient_access_level(std::string relation, std::string operation, std::string_view level) {
  KindParts k;
  k.name = "InsufficientAccessLevel";
  k.code = "tx::insufficient_access_level";
  k.message = std::string("Insufficient access level ") + std::string(level) + " for " + operation + " on stored relation '" + relation + "'";
  k.debug = std::string("InsufficientAccessLevel(") + quoted_debug_text(relation) + ", " + quoted_debug_text(operation) + ", " + access_level_debug(level) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_transact_assertion_failure(std::string relation, Tuple key, std::string notice) {
  KindParts k;
  k.name = "TransactAssertionFailure";
  k.code = "transact::assertion_failure";
  k.message = std::string("Assertion failure for ") + tuple_text(key) + " of " + relation + ": " + notice;
  k.debug = std::string("TransactAssertionFailure { ") + "relation: " + quoted_debug_text(relation) + ", " + "key: " + tuple_text(key) + ", " + "notice: " + quoted_debug_text(notice) + " }";
  return make_kind_report(std::move(k));
}

ErrorReport report_relation_deser_error() {
  KindParts k;
  k.name = "RelationDeserError";
  k.code = "deser::relation";
  k.message = std::string("Cannot deserialize relation");
  k.help = std::string("This could indicate a bug, or you are using an incompatible DB version. Consider file a bug report.");
  k.debug = std::string("RelationDeserError");
  return make_kind_report(std::move(k));
}

ErrorReport report_bad_db_init(std::string cause) {
  KindParts k;
  k.name = "BadDbInit";
  k.code = "db::init";
  k.message = std::string("Initialization of database failed");
  k.help = cause;
  k.debug = std::string("BadDbInit(") + quoted_debug_text(cause) + ")";
  return make_kind_report(std::move(k));
}

}  // namespace drelm
