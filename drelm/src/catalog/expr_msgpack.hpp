#pragma once
// Stored form of expressions (the default generators of columns).
//
// An expression is a one-entry map from its variant name ("Binding", "Const", "Apply",
// "UnboundApply", "Cond") to a record of its stored fields in the form of the write: Binding
// {var: Symbol {name}, tuple_pos}, Const {val}, Apply {op: the operator's record name, args},
// UnboundApply {op: the name as written, args}, Cond {clauses: array of [cond, value] pairs}.
// Source spans are never stored and read back empty.
//
// Writing refuses, with an error and no bytes appended, a constant without a stored form (a
// regular expression) and a tree nested deeper than the reader reads back. Reading resolves an
// Apply's operator by `op_from_stored_name`, which knows OP_REGEX too, so every expression the
// writer accepts reads back; an unknown name fails with "op not found in serialized data: <op>".
#include "data/msgpack.hpp"
#include "expr/expr.hpp"

namespace drelm {

void serialize_expr(const Expr& e, MsgpackWriter& w);
Expr expr_from_msgpack(MsgpackReader& r);

void write_symbol_msgpack(const Symbol& s, MsgpackWriter& w);
Symbol symbol_from_msgpack(MsgpackReader& r);

}  // namespace drelm
