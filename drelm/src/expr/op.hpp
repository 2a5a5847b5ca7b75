// The table of built-in scalar operators.
//
// Contract:
// - There are 138 static, immutable `Op` records, one per operator, alive for the whole process
//   and shared by every expression; an application refers to its record, never copies it.
// - An operator's identity is its `name` ("OP_ADD"): code that tests for one operator compares
//   names (`is_op`), never addresses.
// - An implementing function receives the evaluated argument values in order (as many as the
//   application has; the parser checked the arity once) and returns a new value, or throws an
//   ad-hoc `ErrorReport` carrying only the failure's message. It keeps no reference into its
//   arguments and has no other input than them, the clock and the thread's random generator.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "drelm/value.hpp"
#include "expr/op_list.hpp"

namespace drelm {

using OpFunction = DataValue (*)(std::span<const DataValue> args);

struct Op {
  std::string_view name;  // "OP_" + identifier in upper case
  OpFunction function;
  std::uint32_t min_arity;  // exact arity, or the least one when `vararg`
  bool vararg;
  // `name` without "OP_", lower-cased ("add"): the script name and the display name. OP_REGEX
  // displays as "regex", which no script can call.
  std::string_view script;

  std::string_view script_name() const { return script; }
  bool accepts_arity(std::size_t n) const { return vararg ? n >= min_arity : n == min_arity; }
};

#define DRELM_DECLARE_OP(REC, name, arity, vararg) extern const Op OP_##REC;
DRELM_FOR_EACH_OP(DRELM_DECLARE_OP)
#undef DRELM_DECLARE_OP

// Whether `op` is the operator with record name `name` ("OP_AND").
inline bool is_op(const Op* op, std::string_view name) { return op && op->name == name; }

// The operator of a script name ("add", "regex_matches"): exact, case-sensitive match; null for
// an unknown name and for "regex" (OP_REGEX is introduced only by the argument rewrite).
const Op* get_op(std::string_view script_name);

// The operator of a stored record name: the text must begin with "OP_" and the rest, lower-cased
// (ASCII letters only), must name an operator. OP_REGEX is found too, so a stored expression
// that holds a folded or rewritten regular-expression application reads back. Null otherwise;
// the reader reports "op not found in serialized data: {}" (`op_not_found_message`).
const Op* op_from_stored_name(std::string_view stored);
std::string op_not_found_message(std::string_view stored);

// Every record, in table order.
std::span<const Op* const> all_ops();

}  // namespace drelm
