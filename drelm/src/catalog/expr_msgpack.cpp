// Stored form of expressions (contract in expr_msgpack.hpp).
#include "catalog/expr_msgpack.hpp"

#include "catalog/record_codec.hpp"
#include "data/value_msgpack.hpp"
#include "drelm/error.hpp"

namespace drelm {
namespace {

// The order must match Expr::Kind, as expr_from_msgpack casts the picked index to it. write_expr
// spells the names itself, so a name changed here must change there too.
constexpr VariantSpec kExprVariants[] = {{"Binding", VariantShape::Struct},
                                         {"Const", VariantShape::Struct},
                                         {"Apply", VariantShape::Struct},
                                         {"UnboundApply", VariantShape::Struct},
                                         {"Cond", VariantShape::Struct}};

constexpr FieldSpec kSymbolFields[] = {{"name"}};
constexpr RecordSpec kSymbol{"struct Symbol", "struct Symbol with 1 element", kSymbolFields};
// `tuple_pos` may be missing from a map and then stays unset; the writer still puts it out as nil.
constexpr FieldSpec kBindingFields[] = {{"var"}, {"tuple_pos", true}};
constexpr RecordSpec kBinding{"struct variant Expr::Binding",
                              "struct variant Expr::Binding with 2 elements", kBindingFields};
constexpr FieldSpec kConstFields[] = {{"val"}};
constexpr RecordSpec kConst{"struct variant Expr::Const",
                            "struct variant Expr::Const with 1 element", kConstFields};
// Shared by Apply and UnboundApply, whose records look alike and differ only in how `op` is
// treated on reading.
constexpr FieldSpec kApplyFields[] = {{"op"}, {"args"}};
constexpr RecordSpec kApply{"struct variant Expr::Apply",
                            "struct variant Expr::Apply with 2 elements", kApplyFields};
constexpr RecordSpec kUnboundApply{"struct variant Expr::UnboundApply",
                                   "struct variant Expr::UnboundApply with 2 elements",
                                   kApplyFields};
constexpr FieldSpec kCondFields[] = {{"clauses"}};
constexpr RecordSpec kCond{"struct variant Expr::Cond", "struct variant Expr::Cond with 1 element",
                           kCondFields};

void write_args(const std::vector<Expr>& args, MsgpackWriter& w);

// Recurses through arguments and clauses without undoing anything on failure; serialize_expr wraps
// the whole tree once.
void write_expr(const Expr& e, MsgpackWriter& w) {
  switch (e.kind()) {
    case Expr::Kind::Binding: {
      const ExprBinding& b = e.as_binding();
      write_variant_key(w, "Binding");
      RecordOut rec(w, 2);
      write_symbol_msgpack(b.var, rec.field("var"));
      if (b.tuple_pos) {
        rec.field("tuple_pos").uint(*b.tuple_pos);
      } else {
        rec.field("tuple_pos").nil();
      }
      return;
    }
    case Expr::Kind::Const: {
      write_variant_key(w, "Const");
      RecordOut rec(w, 1);
      data_value_to_msgpack(e.as_const().val, rec.field("val"));
      return;
    }
    case Expr::Kind::Apply: {
      const ExprApply& a = e.as_apply();
      // Checked before anything of this node is written. The operator is stored by name, since a
      // pointer has no meaning in stored data, and read_apply looks it up again.
      if (a.op == nullptr) internal_error("an application without an operator");
      write_variant_key(w, "Apply");
      RecordOut rec(w, 2);
      rec.field("op").str(a.op->name);
      write_args(a.args, rec.field("args"));
      return;
    }
    case Expr::Kind::UnboundApply: {
      const ExprUnboundApply& a = e.as_unbound_apply();
      write_variant_key(w, "UnboundApply");
      RecordOut rec(w, 2);
      rec.field("op").str(a.op);
      write_args(a.args, rec.field("args"));
      return;
    }
    case Expr::Kind::Cond: {
      const ExprCond& c = e.as_cond();
      write_variant_key(w, "Cond");
      RecordOut rec(w, 1);
      // The clauses go to the writer that field() returns, after the field name has been placed
      // where the form has one.
      MsgpackWriter& out = rec.field("clauses");
      ArrayOut list(out, c.clauses.size());
      for (const CondClause& clause : c.clauses) {
        // A clause is a bare pair, condition first, with no field names in either form; read_cond
        // relies on that order.
        ArrayOut pair(out, 2);
        write_expr(clause.cond, out);
        write_expr(clause.value, out);
      }
      return;
    }
  }
}

void write_args(const std::vector<Expr>& args, MsgpackWriter& w) {
  ArrayOut list(w, args.size());
  for (const Expr& a : args) write_expr(a, w);
}

std::vector<Expr> read_args(MsgpackReader& r) {
  std::vector<Expr> args;
  read_list(r, [&](MsgpackReader& in, std::size_t) { args.push_back(expr_from_msgpack(in)); });
  return args;
}

Expr read_binding(MsgpackReader& r) {
  ExprBinding b;
  read_record(r, kBinding, [&](std::size_t i, MsgpackReader& in) {
    if (i == 0) {
      b.var = symbol_from_msgpack(in);
    } else if (read_present(in)) {
      b.tuple_pos = static_cast<std::size_t>(in.read_uint("usize"));
    }
  });
  return Expr(std::move(b));
}

Expr read_const(MsgpackReader& r) {
  ExprConst c;
  read_record(r, kConst, [&](std::size_t, MsgpackReader& in) {
    // If the record came as a byte string, its elements are bare bytes that cannot stand for a
    // value. The header is read only so that the error can name what was found.
    if (reading_bin_bytes(in)) in.invalid_type(in.read_header(), "enum DataValue");
    c.val = data_value_from_msgpack(in);
  });
  return Expr(std::move(c));
}

Expr read_apply(MsgpackReader& r) {
  ExprApply a;
  // A map may bring `args` before `op`, so neither branch relies on the other having run.
  read_record(r, kApply, [&](std::size_t i, MsgpackReader& in) {
    if (i == 1) {
      a.args = read_args(in);
      return;
    }
    std::string name = in.read_string("name of the op");
    a.op = op_from_stored_name(name);
    // An unknown operator fails the whole read, so an Apply read from storage has the non-null
    // operator that write_expr demands.
    if (a.op == nullptr) msgpack_fail(op_not_found_message(name));
  });
  return Expr(std::move(a));
}

Expr read_unbound_apply(MsgpackReader& r) {
  ExprUnboundApply a;
  read_record(r, kUnboundApply, [&](std::size_t i, MsgpackReader& in) {
    if (i == 0) {
      // Kept as text and not looked up: an operator name that read_apply would refuse is accepted
      // here.
      a.op = in.read_string("a string");
    } else {
      a.args = read_args(in);
    }
  });
  return Expr(std::move(a));
}

Expr read_cond(MsgpackReader& r) {
  ExprCond c;
  read_record(r, kCond, [&](std::size_t, MsgpackReader& in) {
    read_list(in, [&](MsgpackReader& list, std::size_t) {
      CondClause clause;
      // Needs exactly two elements; position 0 is the condition and position 1 the value.
      read_tuple(list, 2, [&](MsgpackReader& pair, std::size_t m) {
        (m == 0 ? clause.cond : clause.value) = expr_from_msgpack(pair);
      });
      c.clauses.push_back(std::move(clause));
    });
  });
  return Expr(std::move(c));
}

}  // namespace

// Called for a column default, this runs inside the column's own atomic write, which then takes
// back the column's earlier fields too.
void serialize_expr(const Expr& e, MsgpackWriter& w) {
  write_atomically(w, [&] { write_expr(e, w); });
}

Expr expr_from_msgpack(MsgpackReader& r) {
  // The bound in the text must follow the size of kExprVariants. Once this returns, the index is
  // in range and the reader stands at the variant's record.
  EnumPick pick = read_catalog_enum(r, kExprVariants, "enum Expr", "variant index 0 <= i < 5");
  switch (static_cast<Expr::Kind>(pick.index)) {
    case Expr::Kind::Binding:
      return read_binding(r);
    case Expr::Kind::Const:
      return read_const(r);
    case Expr::Kind::Apply:
      return read_apply(r);
    case Expr::Kind::UnboundApply:
      return read_unbound_apply(r);
    case Expr::Kind::Cond:
      // Cond leaves the switch so that the function ends in a return on every path.
      break;
  }
  return read_cond(r);
}

// Has no rollback of its own; inside write_expr the wrapper around the tree covers it.
void write_symbol_msgpack(const Symbol& s, MsgpackWriter& w) {
  RecordOut rec(w, 1);
  rec.field("name").str(s.view());
}

Symbol symbol_from_msgpack(MsgpackReader& r) {
  std::string name;
  read_record(r, kSymbol,
              [&](std::size_t, MsgpackReader& in) { name = in.read_string("a string"); });
  // Only the name is stored, so the symbol is rebuilt from its text alone.
  return Symbol(ShortStr(name));
}

}  // namespace drelm
