// The rules of the DrelmScript grammar, in their fixed order. A rule's number is its position
// in this list (EOI is 0, param_list is 206); parse nodes carry it and parse errors list rules
// in this order. The order is part of the engine's contract: never reorder or insert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace drelm::parse {

// X(enumerator, name): the three rules whose names are C++ keywords get a trailing "_".
#define DRELM_GRAMMAR_RULES(X)                                      \
  X(EOI, "EOI")                                                     \
  X(script, "script")                                               \
  X(query_script, "query_script")                                   \
  X(query_script_inner, "query_script_inner")                       \
  X(query_script_inner_no_bracket, "query_script_inner_no_bracket") \
  X(imperative_script, "imperative_script")                         \
  X(sys_script, "sys_script")                                       \
  X(sys_script_inner, "sys_script_inner")                           \
  X(index_op, "index_op")                                           \
  X(vec_idx_op, "vec_idx_op")                                       \
  X(fts_idx_op, "fts_idx_op")                                       \
  X(lsh_idx_op, "lsh_idx_op")                                       \
  X(index_create, "index_create")                                   \
  X(index_create_adv, "index_create_adv")                           \
  X(index_drop, "index_drop")                                       \
  X(compact_op, "compact_op")                                       \
  X(list_fixed_rules, "list_fixed_rules")                           \
  X(running_op, "running_op")                                       \
  X(kill_op, "kill_op")                                             \
  X(explain_op, "explain_op")                                       \
  X(list_relations_op, "list_relations_op")                         \
  X(list_columns_op, "list_columns_op")                             \
  X(list_indices_op, "list_indices_op")                             \
  X(describe_relation_op, "describe_relation_op")                   \
  X(remove_relations_op, "remove_relations_op")                     \
  X(rename_relations_op, "rename_relations_op")                     \
  X(access_level_op, "access_level_op")                             \
  X(access_level, "access_level")                                   \
  X(trigger_relation_show_op, "trigger_relation_show_op")           \
  X(trigger_relation_op, "trigger_relation_op")                     \
  X(trigger_clause, "trigger_clause")                               \
  X(trigger_put, "trigger_put")                                     \
  X(trigger_rm, "trigger_rm")                                       \
  X(trigger_replace, "trigger_replace")                             \
  X(rename_pair, "rename_pair")                                     \
  X(from_clause, "from_clause")                                     \
  X(to_clause, "to_clause")                                         \
  X(index_opt_field, "index_opt_field")                             \
  X(WHITESPACE, "WHITESPACE")                                       \
  X(BLOCK_COMMENT, "BLOCK_COMMENT")                                 \
  X(LINE_COMMENT, "LINE_COMMENT")                                   \
  X(COMMENT, "COMMENT")                                             \
  X(prog_entry, "prog_entry")                                       \
  X(var, "var")                                                     \
  X(param, "param")                                                 \
  X(ident, "ident")                                                 \
  X(underscore_ident, "underscore_ident")                           \
  X(definitely_underscore_ident, "definitely_underscore_ident")     \
  X(relation_ident, "relation_ident")                               \
  X(search_index_ident, "search_index_ident")                       \
  X(compound_ident, "compound_ident")                               \
  X(compound_or_index_ident, "compound_or_index_ident")             \
  X(rule, "rule")                                                   \
  X(const_rule, "const_rule")                                       \
  X(fixed_rule, "fixed_rule")                                       \
  X(fixed_args_list, "fixed_args_list")                             \
  X(rule_head, "rule_head")                                         \
  X(head_arg, "head_arg")                                           \
  X(aggr_arg, "aggr_arg")                                           \
  X(fixed_arg, "fixed_arg")                                         \
  X(fixed_opt_pair, "fixed_opt_pair")                               \
  X(fixed_rel, "fixed_rel")                                         \
  X(fixed_rule_rel, "fixed_rule_rel")                               \
  X(fixed_relation_rel, "fixed_relation_rel")                       \
  X(fixed_named_relation_rel, "fixed_named_relation_rel")           \
  X(fixed_named_relation_arg_pair, "fixed_named_relation_arg_pair") \
  X(validity_clause, "validity_clause")                             \
  X(rule_body, "rule_body")                                         \
  X(rule_apply, "rule_apply")                                       \
  X(relation_named_apply, "relation_named_apply")                   \
  X(relation_apply, "relation_apply")                               \
  X(search_apply, "search_apply")                                   \
  X(disjunction, "disjunction")                                     \
  X(or_op, "or_op")                                                 \
  X(atom, "atom")                                                   \
  X(unify, "unify")                                                 \
  X(unify_multi, "unify_multi")                                     \
  X(in_op, "in_op")                                                 \
  X(negation, "negation")                                           \
  X(not_op, "not_op")                                               \
  X(apply, "apply")                                                 \
  X(apply_args, "apply_args")                                       \
  X(named_apply_args, "named_apply_args")                           \
  X(named_apply_pair, "named_apply_pair")                           \
  X(grouped, "grouped")                                             \
  X(expr, "expr")                                                   \
  X(operation, "operation")                                         \
  X(op_or, "op_or")                                                 \
  X(op_and, "op_and")                                               \
  X(op_concat, "op_concat")                                         \
  X(op_add, "op_add")                                               \
  X(op_field_access, "op_field_access")                             \
  X(op_sub, "op_sub")                                               \
  X(op_mul, "op_mul")                                               \
  X(op_div, "op_div")                                               \
  X(op_mod, "op_mod")                                               \
  X(op_eq, "op_eq")                                                 \
  X(op_ne, "op_ne")                                                 \
  X(op_gt, "op_gt")                                                 \
  X(op_lt, "op_lt")                                                 \
  X(op_ge, "op_ge")                                                 \
  X(op_le, "op_le")                                                 \
  X(op_pow, "op_pow")                                               \
  X(op_coalesce, "op_coalesce")                                     \
  X(unary_op, "unary_op")                                           \
  X(minus, "minus")                                                 \
  X(negate, "negate")                                               \
  X(term, "term")                                                   \
  X(object, "object")                                               \
  X(object_pair, "object_pair")                                     \
  X(list, "list")                                                   \
  X(grouping, "grouping")                                           \
  X(option, "option")                                               \
  X(out_arg, "out_arg")                                             \
  X(disable_magic_rewrite_option, "disable_magic_rewrite_option")   \
  X(limit_option, "limit_option")                                   \
  X(offset_option, "offset_option")                                 \
  X(sort_option, "sort_option")                                     \
  X(returning_option, "returning_option")                           \
  X(relation_option, "relation_option")                             \
  X(relation_op, "relation_op")                                     \
  X(relation_create, "relation_create")                             \
  X(relation_replace, "relation_replace")                           \
  X(relation_insert, "relation_insert")                             \
  X(relation_delete, "relation_delete")                             \
  X(relation_put, "relation_put")                                   \
  X(relation_update, "relation_update")                             \
  X(relation_rm, "relation_rm")                                     \
  X(relation_ensure, "relation_ensure")                             \
  X(relation_ensure_not, "relation_ensure_not")                     \
  X(timeout_option, "timeout_option")                               \
  X(sleep_option, "sleep_option")                                   \
  X(sort_arg, "sort_arg")                                           \
  X(sort_dir, "sort_dir")                                           \
  X(sort_asc, "sort_asc")                                           \
  X(sort_desc, "sort_desc")                                         \
  X(assert_none_option, "assert_none_option")                       \
  X(assert_some_option, "assert_some_option")                       \
  X(quoted_string, "quoted_string")                                 \
  X(quoted_string_inner, "quoted_string_inner")                     \
  X(char_, "char")                                                  \
  X(s_quoted_string, "s_quoted_string")                             \
  X(s_quoted_string_inner, "s_quoted_string_inner")                 \
  X(s_char, "s_char")                                               \
  X(raw_string, "raw_string")                                       \
  X(raw_string_inner, "raw_string_inner")                           \
  X(string, "string")                                               \
  X(boolean, "boolean")                                             \
  X(null, "null")                                                   \
  X(pos_int, "pos_int")                                             \
  X(hex_pos_int, "hex_pos_int")                                     \
  X(octo_pos_int, "octo_pos_int")                                   \
  X(bin_pos_int, "bin_pos_int")                                     \
  X(int_, "int")                                                    \
  X(dot_float, "dot_float")                                         \
  X(sci_float, "sci_float")                                         \
  X(float_, "float")                                                \
  X(number, "number")                                               \
  X(literal, "literal")                                             \
  X(table_schema, "table_schema")                                   \
  X(table_cols, "table_cols")                                       \
  X(table_col, "table_col")                                         \
  X(col_type, "col_type")                                           \
  X(col_type_with_term, "col_type_with_term")                       \
  X(any_type, "any_type")                                           \
  X(int_type, "int_type")                                           \
  X(float_type, "float_type")                                       \
  X(string_type, "string_type")                                     \
  X(bytes_type, "bytes_type")                                       \
  X(uuid_type, "uuid_type")                                         \
  X(bool_type, "bool_type")                                         \
  X(json_type, "json_type")                                         \
  X(validity_type, "validity_type")                                 \
  X(list_type, "list_type")                                         \
  X(tuple_type, "tuple_type")                                       \
  X(vec_type, "vec_type")                                           \
  X(vec_el_type, "vec_el_type")                                     \
  X(imperative_stmt, "imperative_stmt")                             \
  X(imperative_sysop, "imperative_sysop")                           \
  X(imperative_clause, "imperative_clause")                         \
  X(imperative_condition, "imperative_condition")                   \
  X(if_chain, "if_chain")                                           \
  X(if_not_chain, "if_not_chain")                                   \
  X(imperative_block, "imperative_block")                           \
  X(break_stmt, "break_stmt")                                       \
  X(ignore_error_script, "ignore_error_script")                     \
  X(continue_stmt, "continue_stmt")                                 \
  X(return_stmt, "return_stmt")                                     \
  X(loop_block, "loop_block")                                       \
  X(temp_swap, "temp_swap")                                         \
  X(debug_stmt, "debug_stmt")                                       \
  X(fts_doc, "fts_doc")                                             \
  X(fts_phrase_simple, "fts_phrase_simple")                         \
  X(fts_phrase_group, "fts_phrase_group")                           \
  X(fts_prefix_marker, "fts_prefix_marker")                         \
  X(fts_booster, "fts_booster")                                     \
  X(fts_phrase, "fts_phrase")                                       \
  X(fts_near, "fts_near")                                           \
  X(fts_term, "fts_term")                                           \
  X(fts_grouped, "fts_grouped")                                     \
  X(fts_expr, "fts_expr")                                           \
  X(fts_op, "fts_op")                                               \
  X(fts_and, "fts_and")                                             \
  X(fts_or, "fts_or")                                               \
  X(fts_not, "fts_not")                                             \
  X(expression_script, "expression_script")                         \
  X(param_list, "param_list")

enum class GrammarRule : std::uint8_t {
#define DRELM_GRAMMAR_RULE_ENUM(id, name) id,
  DRELM_GRAMMAR_RULES(DRELM_GRAMMAR_RULE_ENUM)
#undef DRELM_GRAMMAR_RULE_ENUM
};

inline constexpr std::size_t GRAMMAR_RULE_COUNT = 207;

// The rule's name as the grammar writes it ("char", "expr", "EOI").
std::string_view rule_name(GrammarRule rule);

// The rule of that name, or nothing.
std::optional<GrammarRule> rule_by_name(std::string_view name);

}  // namespace drelm::parse
