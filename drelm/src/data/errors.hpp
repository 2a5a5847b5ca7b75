#pragma once
// The catalogue of the engine's error kinds. Each `report_<kind>` builds one kind from its fields
// (in declaration order) and returns the report that raises it (`throw report_...(...)`). Every
// kind answers with its type name (`kind_name`), its fixed code, its message filled from the
// fields, its help (when it has one), one bare label per span field and its debug form. The
// coercion and column-check kinds live with the column types (data/relation.hpp).
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drelm/error.hpp"
#include "drelm/value.hpp"

namespace drelm {

// The parts of one catalogued kind; `make_kind_report` turns them into a report.
struct KindParts {
  std::string_view name = {};
  std::string code = {};
  std::string message = {};
  std::optional<std::string> help = std::nullopt;
  std::vector<SourceSpan> spans = {};
  std::string debug = {};
  std::optional<ErrorReport> related = std::nullopt;
};
ErrorReport make_kind_report(KindParts parts);

// Structural forms of fields inside debug forms: a text quoted, a number in decimal, a span as
// SourceSpan(12, 3), a value or tuple in display form, lists in brackets.
std::string debug_field(const std::string& s);
std::string debug_field(std::uint64_t n);
std::string debug_field(const SourceSpan& s);
std::string debug_field(const DataValue& v);
std::string debug_field(const Tuple& t);
std::string debug_field(const std::vector<std::string>& s);
std::string debug_field(const std::vector<SourceSpan>& s);
// "Name(a, b)" and "Name { f: a, g: b }".
std::string debug_tuple(std::string_view name, std::initializer_list<std::string> fields);
std::string debug_named(std::string_view name,
                        std::initializer_list<std::pair<std::string_view, std::string>> fields);
// "read_only" -> "ReadOnly" (the enumerator name of an access level text).
std::string access_level_debug(std::string_view level_text);

// ---- area eval, algo, fixed_rule, query, tx, transact, deser, db
// `level` of report_insufficient_access_level is the level's text: "hidden", "read_only",
// "protected" or "normal".
ErrorReport report_assert_none_failure(Tuple tuple, SourceSpan span);
ErrorReport report_assert_some_failure(SourceSpan span);
ErrorReport report_bad_binding_error(std::string variable, SourceSpan span);
ErrorReport report_str_range_scan_error(DataValue value, SourceSpan span);
ErrorReport report_dangling_control_flow(SourceSpan span);
ErrorReport report_fts_extract_error(std::string value);
ErrorReport report_eval_index_not_found(std::string relation, std::string name, SourceSpan span);
ErrorReport report_bad_spread_unification(SourceSpan span);
ErrorReport report_invalid_time_travel_scanning(std::string relation, SourceSpan span);
ErrorReport report_process_killed();
// A value that nests lists, sets and JSON arrays or objects deeper than `limit` levels: "value
// nested deeper than <limit> levels", then " cannot be stored" when `storing`.
ErrorReport report_value_too_deep(std::uint64_t limit, bool storing);
// A plan (or a pass over it) that would need more stack than the thread has left.
ErrorReport report_plan_too_deep();
ErrorReport report_named_field_not_found(std::string relation, std::string field, SourceSpan span);
ErrorReport report_no_implementation_error(SourceSpan span, std::string op);
ErrorReport report_not_const_error();
ErrorReport report_predicate_type_error(SourceSpan span, DataValue value);
ErrorReport report_rel_name_conflict_error(std::string relation);
ErrorReport report_replace_in_trigger(std::string relation);
ErrorReport report_replace_relation_with_indices(std::string relation);
ErrorReport report_arity_mismatch(std::string rule, std::uint64_t required, std::uint64_t given,
                                  SourceSpan span);
ErrorReport report_rule_not_found(std::string rule, SourceSpan span);
ErrorReport report_stored_rel_arity_mismatch(std::string name, std::uint64_t expect_arity,
                                             std::uint64_t actual_arity, SourceSpan span);
ErrorReport report_store_relation_conflict(std::string relation);
ErrorReport report_store_relation_not_found_error(std::string relation);
ErrorReport report_eval_raised_error(SourceSpan span, std::string cause);
ErrorReport report_tuple_too_short_error(std::string variable, std::uint64_t index,
                                         std::uint64_t length, SourceSpan span);
ErrorReport report_unable_to_make_extractor(std::string column);
ErrorReport report_unbound_variable_error(std::string variable, SourceSpan span);
ErrorReport report_unbound_symbol_in_rule_head(std::string symbol, SourceSpan span);
ErrorReport report_unbound_variable(SourceSpan span);
ErrorReport report_unsafe_negation(SourceSpan span);
ErrorReport report_un_stratifiable_program(std::string rule, std::vector<std::string> component);
ErrorReport report_bad_fields(SourceSpan span);
ErrorReport report_rule_not_found_error(std::string rule, SourceSpan span);
ErrorReport report_fixed_rule_option_not_found_error(std::string name, SourceSpan span,
                                                     std::string rule_name);
ErrorReport report_wrong_fixed_rule_option_error(std::string name, SourceSpan span,
                                                 std::string rule_name, std::string help);
ErrorReport report_fixed_rule_not_enough_relation_error(std::uint64_t idx, SourceSpan span,
                                                        std::string rule_name);
ErrorReport report_stored_relation_not_found_error(std::string relation);
ErrorReport report_col_in_index_not_found(std::string column, std::string index,
                                          std::string relation);
ErrorReport report_tx_index_not_found(std::string index, std::string relation);
ErrorReport report_index_already_exists(std::string index, std::string relation);
ErrorReport report_insufficient_access_level(std::string relation, std::string operation,
                                             std::string_view level);
ErrorReport report_transact_assertion_failure(std::string relation, Tuple key, std::string notice);
ErrorReport report_relation_deser_error();
ErrorReport report_bad_db_init(std::string cause);

inline ErrorReport report_rel_name_conflict(std::string relation) {
  return report_rel_name_conflict_error(std::move(relation));
}
inline ErrorReport report_eval_rule_not_found(std::string rule, SourceSpan span) {
  return report_rule_not_found(std::move(rule), span);
}

// ---- area parser
ErrorReport report_parse_error(SourceSpan span);
// The grammar's nesting bound (in nested rule calls) stopped the parse at `span`.
ErrorReport report_parse_too_deep(std::uint64_t bound, SourceSpan span);
ErrorReport report_invalid_expression(SourceSpan span);
ErrorReport report_bad_int_error(SourceSpan span);
ErrorReport report_bad_float_error(SourceSpan span);
ErrorReport report_invalid_escape_seq_error(std::string sequence, SourceSpan span);
ErrorReport report_invalid_utf8_error(std::uint32_t code, SourceSpan span);
ErrorReport report_param_not_found_error(std::string parameter, SourceSpan span);
ErrorReport report_wrong_num_args_error(std::string function, SourceSpan span, std::string help);
ErrorReport report_wrong_args_to_if(SourceSpan span);
ErrorReport report_empty_cond(SourceSpan span);
ErrorReport report_expression_too_deep(std::uint64_t limit, SourceSpan span);
ErrorReport report_symbol_invalid_as_field(std::string symbol, SourceSpan span);
ErrorReport report_no_entry_error();
ErrorReport report_entry_head_not_explicitly_defined_error(SourceSpan span);
ErrorReport report_empty_rule_head(SourceSpan span);
ErrorReport report_rule_head_mismatch(std::string rule, SourceSpan first, SourceSpan second);
ErrorReport report_multiple_rule_definition_error(std::string rule, std::vector<SourceSpan> spans);
ErrorReport report_aggr_not_found(std::string aggregation, SourceSpan span);
ErrorReport report_aggr_in_const_rule_error(SourceSpan span);
ErrorReport report_empty_row_for_const_rule(SourceSpan span);
ErrorReport report_empty_const_rule_error(SourceSpan span);
ErrorReport report_const_rule_row_not_list(DataValue row);
ErrorReport report_const_rule_row_arity_mismatch(std::uint64_t first_len, Tuple row,
                                                 SourceSpan span);
ErrorReport report_duplicate_query_assertion(SourceSpan span);
ErrorReport report_sort_key_not_found(std::string key, SourceSpan span);
ErrorReport report_relation_has_no_keys(std::string relation, SourceSpan span);
ErrorReport report_duplicate_name_in_cols(std::string column, SourceSpan span);
ErrorReport report_bad_list_len_spec(DataValue value, SourceSpan span);
ErrorReport report_bad_validity_specification(SourceSpan span);
ErrorReport report_expect_single_program();
ErrorReport report_fixed_rule_not_found_error(std::string name, SourceSpan span);
ErrorReport report_fixed_rule_head_arity_mismatch(std::uint64_t expected, std::uint64_t given,
                                                  SourceSpan span);
ErrorReport report_aggr_infixed_error(SourceSpan span);
ErrorReport report_duplicate_binding_error(SourceSpan span);
ErrorReport report_cannot_determine_arity(std::string name, std::string reason, SourceSpan span);
ErrorReport report_option_not_non_neg_int_error(std::string option, SourceSpan span);
ErrorReport report_option_not_pos_int_error(std::string option, SourceSpan span);
ErrorReport report_option_not_bool_error(std::string option, SourceSpan span);
ErrorReport report_invalid_search_head(SourceSpan span);
ErrorReport report_hnsw_required_missing(std::string field, SourceSpan span);
ErrorReport report_lsh_required_missing(std::string field, SourceSpan span);
ErrorReport report_extra_parameters_for_lsh_search(std::vector<std::string> parameters,
                                                   SourceSpan span);
ErrorReport report_expected_pos_int_for_hnsw_k(SourceSpan span);
ErrorReport report_expected_pos_int_for_fts_k(SourceSpan span);
ErrorReport report_expected_pos_int_for_hnsw_ef(SourceSpan span);
ErrorReport report_expected_float_for_hnsw_radius(SourceSpan span);
ErrorReport report_empty_index(SourceSpan span);
// The one kind with a related report: the failure that kept the option from being constant.
ErrorReport report_option_not_constant_error(std::string option, SourceSpan span,
                                             ErrorReport related);

}  // namespace drelm
