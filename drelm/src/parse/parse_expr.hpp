// Expression nodes to engine expressions, and the decoding of literals.
//
// Contract: every builder returns its whole result or throws one ErrorReport (the first failure
// in text order); nothing is kept between calls. The operator table is built once per process
// under a once-only initialisation; any number of threads may build expressions at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "expr/expr.hpp"
#include "parse/peg_tree.hpp"
#include "syntax/program.hpp"

namespace drelm {

// An expression of kind T built in place from `args` (T's fields in order), without the moves
// of the named constructors' temporaries.
template <class T, class... Args>
Expr make_expr(Args&&... args) {
  return Expr(std::in_place_type<T>, std::forward<Args>(args)...);
}

// Builds an `expr` node by the twelve operator levels. Any other node: parser::invalid_expression.
// Parameters ("$name") are replaced by their values; a missing one is parser::param_not_found.
Expr build_expr(parse::ParseNode node, const ParamMap& params);

// Builds one operand node of an expression.
Expr build_term(parse::ParseNode node, const ParamMap& params);

// The value of an ident, quoted_string, s_quoted_string or raw_string node, escapes resolved
// (raw strings keep every character, backslashes included).
std::string parse_string(parse::ParseNode node);

// The digits after the first two characters of `text` ("0x..."), "_" removed, in `radix`;
// nothing when they do not fit a signed 64-bit integer.
std::optional<std::int64_t> parse_radix_int(std::string_view text, int radix);

// Parses a whole text as one expression (start rule `expression_script`). A grammar failure is
// a plain report carrying the grammar's rendered error.
Expr parse_expr_text(std::string_view text, const ParamMap& params);

}  // namespace drelm
