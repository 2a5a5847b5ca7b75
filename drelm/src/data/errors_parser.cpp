// Catalogued kinds of the parser area.
#include "data/errors.hpp"

namespace drelm {

ErrorReport report_parse_error(SourceSpan span) {
  KindParts k;
  k.name = "ParseError";
  k.code = "parser::pest";
  k.message = std::string("The query parser has encountered unexpected input / end of input at ") + std::to_string(span.offset) + ".." + std::to_string(span.end());
  k.spans.push_back(span);
  k.debug = std::string("ParseError { ") + "span: " + span_debug(span) + " }";
  return make_kind_report(std::move(k));
}

ErrorReport report_invalid_expression(SourceSpan span) {
  KindParts k;
  k.name = "InvalidExpression";
  k.code = "parser::invalid_expression";
  k.message = std::string("Invalid expression encountered");
  k.spans.push_back(span);
  k.debug = std::string("InvalidExpression(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_bad_int_error(SourceSpan span) {
  KindParts k;
  k.name = "BadIntError";
  k.code = "parser::bad_pos_int";
  k.message = std::string("Cannot parse integer");
  k.spans.push_back(span);
  k.debug = std::string("BadIntError(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_bad_float_error(SourceSpan span) {
  KindParts k;
  k.name = "BadFloatError";
  k.code = "parser::bad_float";
  k.message = std::string("Cannot parse float");
  k.spans.push_back(span);
  k.debug = std::string("BadFloatError(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_invalid_escape_seq_error(std::string sequence, SourceSpan span) {
  KindParts k;
  k.name = "InvalidEscapeSeqError";
  k.code = "parser::invalid_escape_seq";
  k.message = std::string("invalid escape sequence ") + sequence;
  k.spans.push_back(span);
  k.debug = std::string("InvalidEscapeSeqError(") + quoted_debug_text(sequence) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_invalid_utf8_error(std::uint32_t code, SourceSpan span) {
  KindParts k;
  k.name = "InvalidUtf8Error";
  k.code = "parser::invalid_utf8_code";
  k.message = std::string("invalid UTF8 code ") + std::to_string(code);
  k.spans.push_back(span);
  k.debug = std::string("InvalidUtf8Error(") + std::to_string(code) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_param_not_found_error(std::string parameter, SourceSpan span) {
  KindParts k;
  k.name = "ParamNotFoundError";
  k.code = "parser::param_not_found";
  k.message = std::string("Required parameter ") + parameter + " not found";
  k.spans.push_back(span);
  k.debug = std::string("ParamNotFoundError(") + quoted_debug_text(parameter) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_wrong_num_args_error(std::string function, SourceSpan span, std::string help) {
  KindParts k;
  k.name = "WrongNumArgsError";
  k.code = "parser::func_wrong_num_args";
  k.message = std::string("Wrong number of arguments for function '") + function + "'";
  k.help = help;
  k.spans.push_back(span);
  k.debug = std::string("WrongNumArgsError(") + quoted_debug_text(function) + ", " + span_debug(span) + ", " + quoted_debug_text(help) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_wrong_args_to_if(SourceSpan span) {
  KindParts k;
  k.name = "WrongArgsToIf";
  k.code = "parser::bad_if";
  k.message = std::string("wrong number of arguments to if: 2 or 3 required");
  k.spans.push_back(span);
  k.debug = std::string("WrongArgsToIf(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_empty_cond(SourceSpan span) {
  KindParts k;
  k.name = "EmptyCond";
  k.code = "parser::empty_cond";
  k.message = std::string("'cond' cannot have empty body");
  k.spans.push_back(span);
  k.debug = std::string("EmptyCond(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_symbol_invalid_as_field(std::string symbol, SourceSpan span) {
  KindParts k;
  k.name = "SymbolInvalidAsField";
  k.code = "parser::symbol_invalid_as_field";
  k.message = std::string("The symbol ") + symbol + " is not valid as a field";
  k.spans.push_back(span);
  k.debug = std::string("SymbolInvalidAsField(") + quoted_debug_text(symbol) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_no_entry_error() {
  KindParts k;
  k.name = "NoEntryError";
  k.code = "parser::no_entry";
  k.message = std::string("Program has no entry");
  k.help = std::string("You need to have one rule named '?'");
  k.debug = std::string("NoEntryError");
  return make_kind_report(std::move(k));
}

ErrorReport report_entry_head_not_explicitly_defined_error(SourceSpan span) {
  KindParts k;
  k.name = "EntryHeadNotExplicitlyDefinedError";
  k.code = "parser::no_entry_head";
  k.message = std::string("Entry head not found");
  k.help = std::string("You need to explicitly name your entry arguments");
  k.spans.push_back(span);
  k.debug = std::string("EntryHeadNotExplicitlyDefinedError(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_empty_rule_head(SourceSpan span) {
  KindParts k;
  k.name = "EmptyRuleHead";
  k.code = "parser::empty_horn_rule_head";
  k.message = std::string("Horn-clause rule cannot have empty rule head");
  k.spans.push_back(span);
  k.debug = std::string("EmptyRuleHead(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_rule_head_mismatch(std::string rule, SourceSpan first, SourceSpan second) {
  KindParts k;
  k.name = "RuleHeadMismatch";
  k.code = "parser::head_aggr_mismatch";
  k.message = std::string("Rule ") + rule + " has multiple definitions with conflicting heads";
  k.help = std::string("The arity of each rule head must match. In addition, any aggregation applied must be the same.");
  k.spans.push_back(first);
  k.spans.push_back(second);
  k.debug = std::string("RuleHeadMismatch(") + quoted_debug_text(rule) + ", " + span_debug(first) + ", " + span_debug(second) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_multiple_rule_definition_error(std::string rule, std::vector<SourceSpan> spans) {
  KindParts k;
  k.name = "MultipleRuleDefinitionError";
  k.code = "parser::mult_rule_def";
  k.message = std::string("The rule '") + rule + "' cannot have multiple definitions since it contains non-Horn clauses";
  k.spans.insert(k.spans.end(), spans.begin(), spans.end());
  k.debug = std::string("MultipleRuleDefinitionError(") + quoted_debug_text(rule) + ", " + span_list_debug(spans) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_aggr_not_found(std::string aggregation, SourceSpan span) {
  KindParts k;
  k.name = "AggrNotFound";
  k.code = "parser::aggr_not_found";
  k.message = std::string("Aggregation '") + aggregation + "' not found";
  k.spans.push_back(span);
  k.debug = std::string("AggrNotFound(") + quoted_debug_text(aggregation) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_aggr_in_const_rule_error(SourceSpan span) {
  KindParts k;
  k.name = "AggrInConstRuleError";
  k.code = "parser::aggr_in_const_rule";
  k.message = std::string("Constant rules cannot have aggregation application");
  k.spans.push_back(span);
  k.debug = std::string("AggrInConstRuleError(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_empty_row_for_const_rule(SourceSpan span) {
  KindParts k;
  k.name = "EmptyRowForConstRule";
  k.code = "parser::const_rule_empty_row";
  k.message = std::string("Encountered empty row for constant rule");
  k.spans.push_back(span);
  k.debug = std::string("EmptyRowForConstRule(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_empty_const_rule_error(SourceSpan span) {
  KindParts k;
  k.name = "EmptyConstRuleError";
  k.code = "parser::empty_const_rule";
  k.message = std::string("Constant rule does not have data");
  k.help = std::string("If you insist on using this empty rule, explicitly give its head");
  k.spans.push_back(span);
  k.debug = std::string("EmptyConstRuleError(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_const_rule_row_not_list(DataValue row) {
  KindParts k;
  k.name = "ConstRuleRowNotList";
  k.code = "parser::bad_row_for_const";
  k.message = std::string("Bad row for constant rule: ") + data_value_text(row);
  k.help = std::string("The body of a constant rule should evaluate to a list of lists");
  k.debug = std::string("ConstRuleRowNotList(") + data_value_text(row) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_const_rule_row_arity_mismatch(std::uint64_t first_len, Tuple row, SourceSpan span) {
  KindParts k;
  k.name = "ConstRuleRowArityMismatch";
  k.code = "parser::const_data_arity_mismatch";
  k.message = std::string("Constant head must have the same arity as the data given");
  k.help = std::string("First row length: ") + std::to_string(first_len) + "; the mismatch: " + tuple_text(row);
  k.spans.push_back(span);
  k.debug = std::string("ConstRuleRowArityMismatch(") + std::to_string(first_len) + ", " + tuple_text(row) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_duplicate_query_assertion(SourceSpan span) {
  KindParts k;
  k.name = "DuplicateQueryAssertion";
  k.code = "parser::multiple_out_assert";
  k.message = std::string("Multiple query output assertions defined");
  k.spans.push_back(span);
  k.debug = std::string("DuplicateQueryAssertion(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_sort_key_not_found(std::string key, SourceSpan span) {
  KindParts k;
  k.name = "SortKeyNotFound";
  k.code = "parser::sort_key_not_found";
  k.message = std::string("Sort key '") + key + "' not found";
  k.spans.push_back(span);
  k.debug = std::string("SortKeyNotFound(") + quoted_debug_text(key) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_relation_has_no_keys(std::string relation, SourceSpan span) {
  KindParts k;
  k.name = "RelationHasNoKeys";
  k.code = "parser::relation_has_no_keys";
  k.message = std::string("Input relation '") + relation + "' has no keys";
  k.spans.push_back(span);
  k.debug = std::string("RelationHasNoKeys(") + quoted_debug_text(relation) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_duplicate_name_in_cols(std::string column, SourceSpan span) {
  KindParts k;
  k.name = "DuplicateNameInCols";
  k.code = "parser::dup_name_in_cols";
  k.message = std::string("Column ") + column + " is defined multiple times";
  k.spans.push_back(span);
  k.debug = std::string("DuplicateNameInCols(") + quoted_debug_text(column) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_bad_list_len_spec(DataValue value, SourceSpan span) {
  KindParts k;
  k.name = "BadListLenSpec";
  k.code = "parser::bad_list_len_in_type";
  k.message = std::string("Bad specification of list length in type: ") + data_value_text(value);
  k.spans.push_back(span);
  k.debug = std::string("BadListLenSpec(") + data_value_text(value) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_bad_validity_specification(SourceSpan span) {
  KindParts k;
  k.name = "BadValiditySpecification";
  k.code = "parser::bad_validity_spec";
  k.message = std::string("bad specification of validity");
  k.spans.push_back(span);
  k.debug = std::string("BadValiditySpecification(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_expect_single_program() {
  KindParts k;
  k.name = "ExpectSingleProgram";
  k.code = "parser::expect_singleton";
  k.message = std::string("expect script to contain only a single program");
  k.debug = std::string("ExpectSingleProgram");
  return make_kind_report(std::move(k));
}

ErrorReport report_fixed_rule_not_found_error(std::string name, SourceSpan span) {
  KindParts k;
  k.name = "FixedRuleNotFoundError";
  k.code = "parser::fixed_rule_not_found";
  k.message = std::string("The requested fixed rule '") + name + "' is not found";
  k.spans.push_back(span);
  k.debug = std::string("FixedRuleNotFoundError(") + quoted_debug_text(name) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_fixed_rule_head_arity_mismatch(std::uint64_t expected, std::uint64_t given, SourceSpan span) {
  KindParts k;
  k.name = "FixedRuleHeadArityMismatch";
  k.code = "parser::fixed_rule_head_arity_mismatch";
  k.message = std::string("Fixed rule head arity mismatch");
  k.help = std::string("Expected arity: ") + std::to_string(expected) + ", number of arguments given: " + std::to_string(given);
  k.spans.push_back(span);
  k.debug = std::string("FixedRuleHeadArityMismatch(") + std::to_string(expected) + ", " + std::to_string(given) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_aggr_infixed_error(SourceSpan span) {
  KindParts k;
  k.name = "AggrInfixedError";
  k.code = "parser::fixed_aggr_conflict";
  k.message = std::string("fixed rule cannot be combined with aggregation");
  k.spans.push_back(span);
  k.debug = std::string("AggrInfixedError(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_duplicate_binding_error(SourceSpan span) {
  KindParts k;
  k.name = "DuplicateBindingError";
  k.code = "parser::duplicate_bindings_for_fixed_rule";
  k.message = std::string("fixed rule cannot have duplicate bindings");
  k.spans.push_back(span);
  k.debug = std::string("DuplicateBindingError(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_cannot_determine_arity(std::string name, std::string reason, SourceSpan span) {
  KindParts k;
  k.name = "CannotDetermineArity";
  k.code = "parser::no_algo_arity";
  k.message = std::string("Cannot determine arity for algo ") + name + " since " + reason;
  k.spans.push_back(span);
  k.debug = std::string("CannotDetermineArity(") + quoted_debug_text(name) + ", " + quoted_debug_text(reason) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_option_not_non_neg_int_error(std::string option, SourceSpan span) {
  KindParts k;
  k.name = "OptionNotNonNegIntError";
  k.code = "parser::option_not_non_neg";
  k.message = std::string("Query option ") + option + " requires a non-negative integer";
  k.spans.push_back(span);
  k.debug = std::string("OptionNotNonNegIntError(") + quoted_debug_text(option) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_option_not_pos_int_error(std::string option, SourceSpan span) {
  KindParts k;
  k.name = "OptionNotPosIntError";
  k.code = "parser::option_not_pos";
  k.message = std::string("Query option ") + option + " requires a positive integer";
  k.spans.push_back(span);
  k.debug = std::string("OptionNotPosIntError(") + quoted_debug_text(option) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_option_not_bool_error(std::string option, SourceSpan span) {
  KindParts k;
  k.name = "OptionNotBoolError";
  k.code = "parser::option_not_bool";
  k.message = std::string("Query option ") + option + " requires a boolean";
  k.spans.push_back(span);
  k.debug = std::string("OptionNotBoolError(") + quoted_debug_text(option) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_invalid_search_head(SourceSpan span) {
  KindParts k;
  k.name = "InvalidSearchHead";
  k.code = "parser::invalid_search_head";
  k.message = std::string("Search head must be of the form `relation_name:index_name`");
  k.spans.push_back(span);
  k.debug = std::string("InvalidSearchHead(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_hnsw_required_missing(std::string field, SourceSpan span) {
  KindParts k;
  k.name = "HnswRequiredMissing";
  k.code = "parser::hnsw_query_required";
  k.message = std::string("Field `") + field + "` is required for HNSW search";
  k.spans.push_back(span);
  k.debug = std::string("HnswRequiredMissing(") + quoted_debug_text(field) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_lsh_required_missing(std::string field, SourceSpan span) {
  KindParts k;
  k.name = "LshRequiredMissing";
  k.code = "parser::hnsw_query_required";
  k.message = std::string("Field `") + field + "` is required for LSH search";
  k.spans.push_back(span);
  k.debug = std::string("LshRequiredMissing(") + quoted_debug_text(field) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_extra_parameters_for_lsh_search(std::vector<std::string> parameters, SourceSpan span) {
  KindParts k;
  k.name = "ExtraParametersForLshSearch";
  k.code = "parser::extra_parameters_for_lsh_search";
  k.message = std::string("Extra parameters for LSH search: ") + string_list_text(parameters);
  k.spans.push_back(span);
  k.debug = std::string("ExtraParametersForLshSearch(") + string_list_debug(parameters) + ", " + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_expected_pos_int_for_hnsw_k(SourceSpan span) {
  KindParts k;
  k.name = "ExpectedPosIntForHnswK";
  k.code = "parser::expected_int_for_hnsw_k";
  k.message = std::string("Expected positive integer for `k`");
  k.spans.push_back(span);
  k.debug = std::string("ExpectedPosIntForHnswK(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_expected_pos_int_for_fts_k(SourceSpan span) {
  KindParts k;
  k.name = "ExpectedPosIntForFtsK";
  k.code = "parser::expected_int_for_hnsw_k";
  k.message = std::string("Expected positive integer for `k`");
  k.spans.push_back(span);
  k.debug = std::string("ExpectedPosIntForFtsK(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_expected_pos_int_for_hnsw_ef(SourceSpan span) {
  KindParts k;
  k.name = "ExpectedPosIntForHnswEf";
  k.code = "parser::expected_int_for_hnsw_ef";
  k.message = std::string("Expected positive integer for `ef`");
  k.spans.push_back(span);
  k.debug = std::string("ExpectedPosIntForHnswEf(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_expected_float_for_hnsw_radius(SourceSpan span) {
  KindParts k;
  k.name = "ExpectedFloatForHnswRadius";
  k.code = "parser::expected_float_for_hnsw_radius";
  k.message = std::string("Expected positive float for `radius`");
  k.spans.push_back(span);
  k.debug = std::string("ExpectedFloatForHnswRadius(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_empty_index(SourceSpan span) {
  KindParts k;
  k.name = "EmptyIndex";
  k.code = "parser::empty_index";
  k.message = std::string("index must have at least one column specified");
  k.spans.push_back(span);
  k.debug = std::string("EmptyIndex(") + span_debug(span) + ")";
  return make_kind_report(std::move(k));
}

ErrorReport report_option_not_constant_error(std::string option, SourceSpan span,
                                             ErrorReport related) {
  KindParts k;
  k.name = "OptionNotConstantError";
  k.code = "parser::option_not_constant";
  k.message = "Query option " + option + " is not constant";
  k.spans.push_back(span);
  k.debug = "OptionNotConstantError(" + quoted_debug_text(option) + ", " + span_debug(span) +
            ", " + related.diagnostic().debug_form() + ")";
  k.related = std::move(related);
  return make_kind_report(std::move(k));
}

}  // namespace drelm
