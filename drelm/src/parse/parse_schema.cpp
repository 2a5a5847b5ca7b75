/*
 * Turns nodes of the parsed grammar tree into column types and table schemas. A schema is read
 * list by list and column by column, and each column hands its type node to build_col_type. That
 * function and build_inner_type call each other, so list elements and tuple members go through the
 * same "?" check as the outermost type. Raw text can enter the same path through
 * parse_column_type, which runs the grammar first. Failures leave as thrown reports, so a
 * half-built schema is never returned.
 */
#include "parse/parse_schema.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "data/errors.hpp"
#include "expr/eval.hpp"
#include "parse/node_util.hpp"
#include "parse/parse_expr.hpp"
#include "parse/peg_parser.hpp"
#include "syntax/program.hpp"

namespace drelm {

namespace {

using R = GrammarRule;

// Folds the length expression to a constant before judging it, so "[Int; 1 + 2]" has length 3 and
// "[Int; 2.0]" has length 2. A value that is no count, such as 2.5, -1 or 'a', is reported at the
// span of the expression.
std::uint64_t list_length(const ParseNode& n) {
  Expr e = build_expr(n, ParamMap{});
  DataValue v = eval_to_const(std::move(e));
  if (const std::optional<std::uint64_t> len = output_count_option(v)) return *len;
  // A negative whole number is reported as the integer it is.
  if (v.is_float() && std::round(v.get_float()) == v.get_float())
    v = DataValue::from_int(saturating_f64_to_i64(v.get_float()));
  throw report_bad_list_len_spec(v, span_of(n));
}

// Builds the type without its nullability, which the caller reads from the text after this node.
ColType build_inner_type(const ParseNode& n) {
  switch (n.rule()) {
    case R::any_type:
      return ColType::simple(ColTypeKind::Any);
    case R::bool_type:
      return ColType::simple(ColTypeKind::Bool);
    case R::int_type:
      return ColType::simple(ColTypeKind::Int);
    case R::float_type:
      return ColType::simple(ColTypeKind::Float);
    case R::string_type:
      return ColType::simple(ColTypeKind::String);
    case R::bytes_type:
      return ColType::simple(ColTypeKind::Bytes);
    case R::uuid_type:
      return ColType::simple(ColTypeKind::Uuid);
    case R::json_type:
      return ColType::simple(ColTypeKind::Json);
    case R::validity_type:
      return ColType::simple(ColTypeKind::Validity);
    case R::list_type: {
      NullableColType el = build_col_type(n.child(0));
      std::optional<std::uint64_t> len;
      // A missing length leaves the optional empty, which differs from "[Int; 0]", where the
      // length is present and zero.
      if (n.child_count() > 1) len = list_length(n.child(1));
      return ColType::list(std::move(el), len);
    }
    case R::tuple_type: {
      std::vector<NullableColType> members;
      for (ParseNode c : n.children()) members.push_back(build_col_type(c));
      return ColType::tuple_of(std::move(members));
    }
    case R::vec_type: {
      std::string_view el = n.child(0).text();
      // Every spelling other than these two gives F32, so "Float" means F32 here.
      VecElementType et =
          (el == "F64" || el == "Double") ? VecElementType::F64 : VecElementType::F32;
      std::string digits = without_underscores(n.child(1).text());
      std::uint64_t dim = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), dim);
      // Both tests are needed: from_chars sets an error on overflow, but it succeeds on a valid
      // prefix and then stops short of the end. 18446744073709551616 is one more than 64 bits hold
      // and ends up here.
      if (ec != std::errc() || p != digits.data() + digits.size()) {
        throw report_from_std_error("number too large to fit in target type");
      }
      return ColType::vec(et, dim);
    }
    default:
      bad_tree_shape(n, "column type");
  }
}

}  // namespace

NullableColType build_col_type(ParseNode node) {
  ParseNode inner = node.child(0);
  // The "?" token builds no node: look past the trivia after the inner type, so that a "?"
  // inside a trailing comment does not count.
  std::string_view text = node.tree().text();
  std::size_t after = skip_trivia(text, inner.end());
  // For "Int ?" the inner type ends at 3 and the trivia at 4, where the "?" stands. The bound
  // comes first, so text past the node is neither read nor counted.
  bool nullable = after < node.end() && text[after] == '?';
  return NullableColType{build_inner_type(inner), nullable};
}

TableColumn build_table_col(ParseNode node) {
  ParseNode name = node.child(0);
  ColumnDef col;
  col.name = std::string(name.text());
  // A column written without a type keeps this nullable Any.
  col.typing = NullableColType{ColType::simple(ColTypeKind::Any), true};
  std::optional<Symbol> binding;
  bool first = true;
  for (ParseNode c : node.children()) {
    if (first) {
      first = false;
      continue;
    }
    switch (c.rule()) {
      case R::col_type:
        col.typing = build_col_type(c);
        break;
      case R::expr:
        // The default is built but not evaluated here.
        col.default_gen = std::make_shared<const Expr>(build_expr(c, ParamMap{}));
        break;
      case R::out_arg:
        binding = symbol_of(c);
        break;
      default:
        bad_tree_shape(c, "table column");
    }
  }
  // Without an explicit binding the column is fed by the variable of its own name.
  return TableColumn{std::move(col), binding ? *binding : symbol_of(name)};
}

TableSchema build_table_schema(ParseNode node) {
  TableSchema out;
  std::set<std::string, std::less<>> seen;
  std::size_t list_index = 0;
  for (ParseNode cols : node.children()) {
    // The first list holds the keys and later ones the non-keys. Column and binding are appended
    // together, so equal indexes in the two vectors belong to the same column.
    bool keys = list_index++ == 0;
    for (ParseNode c : cols.children()) {
      TableColumn col = build_table_col(c);
      // One set covers keys and non-keys, so a name used once in each is also a duplicate. The
      // report points at the later use.
      if (!seen.insert(col.column.name).second) {
        throw report_duplicate_name_in_cols(col.column.name, span_of(c));
      }
      (keys ? out.metadata.keys : out.metadata.non_keys).push_back(std::move(col.column));
      (keys ? out.key_bindings : out.value_bindings).push_back(std::move(col.binding));
    }
  }
  return out;
}

NullableColType parse_column_type(std::string_view text) {
  auto tree = parse::DrelmScriptParser::parse(R::col_type_with_term, text);
  if (!tree) throw report_from_std_error(tree.error().render());
  return build_col_type(tree->root().child(0));
}

}  // namespace drelm
