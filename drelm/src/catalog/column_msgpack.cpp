// Stored forms of column types and column definitions (contract in column_msgpack.hpp).
#include "catalog/column_msgpack.hpp"

#include "catalog/expr_msgpack.hpp"
#include "catalog/record_codec.hpp"

namespace drelm {
namespace {

// The order must match ColTypeKind: write_col_type indexes this table by the enum's value, and the
// reader casts the picked index back to the enum. Stored data may also name a variant by its
// position, so a bare 2 reads as Int, and reordering the entries would change what such data
// means.
constexpr VariantSpec kColTypeVariants[] = {
    {"Any", VariantShape::Unit},      {"Bool", VariantShape::Unit},
    {"Int", VariantShape::Unit},      {"Float", VariantShape::Unit},
    {"String", VariantShape::Unit},   {"Bytes", VariantShape::Unit},
    {"Uuid", VariantShape::Unit},     {"List", VariantShape::Struct},
    {"Vec", VariantShape::Struct},    {"Tuple", VariantShape::Newtype},
    {"Validity", VariantShape::Unit}, {"Json", VariantShape::Unit}};
// Tied to VecElementType in the same way: a stored 1 reads as F64.
constexpr VariantSpec kVecElementVariants[] = {{"F32", VariantShape::Unit},
                                               {"F64", VariantShape::Unit}};

// The flag on `len` lets a map leave the field out, which reads as a list of no fixed length. Vec
// below has no such flag, so a map without `len` fails there. The array form needs both elements
// in either case.
constexpr FieldSpec kListFields[] = {{"eltype"}, {"len", true}};
constexpr RecordSpec kListContent{"struct variant ColType::List",
                                  "struct variant ColType::List with 2 elements", kListFields};
constexpr FieldSpec kVecFields[] = {{"eltype"}, {"len"}};
constexpr RecordSpec kVecContent{"struct variant ColType::Vec",
                                 "struct variant ColType::Vec with 2 elements", kVecFields};
constexpr FieldSpec kNullableFields[] = {{"coltype"}, {"nullable"}};
constexpr RecordSpec kNullable{"struct NullableColType", "struct NullableColType with 2 elements",
                               kNullableFields};
// A map may omit `default_gen`, but an array of two elements is refused with "invalid length 2",
// since positions cannot show which field is missing.
constexpr FieldSpec kColumnFields[] = {{"name"}, {"typing"}, {"default_gen", true}};
constexpr RecordSpec kColumn{"struct ColumnDef", "struct ColumnDef with 3 elements", kColumnFields};
constexpr FieldSpec kMetadataFields[] = {{"keys"}, {"non_keys"}};
constexpr RecordSpec kMetadata{"struct StoredRelationMetadata",
                               "struct StoredRelationMetadata with 2 elements", kMetadataFields};

// Declared ahead because types nest: a List or Tuple writes nullable types, and each of those
// writes a column type again.
void write_nullable(const NullableColType& t, MsgpackWriter& w);

// Does not undo its output on failure. The public writers wrap the whole recursion in
// write_atomically once, so nested types need no wrapper of their own.
void write_col_type(const ColType& t, MsgpackWriter& w) {
  const std::string_view name = kColTypeVariants[static_cast<std::size_t>(t.kind)].name;
  switch (t.kind) {
    case ColTypeKind::List: {
      write_variant_key(w, name);
      RecordOut rec(w, 2);
      // A List must carry an element type here; it is dereferenced without a test.
      write_nullable(*t.list_eltype, rec.field("eltype"));
      // Nil and zero differ: an absent length is written as c0, a length of 0 as 00. Writing nil
      // also keeps the record at the two elements announced above.
      if (t.list_len) {
        rec.field("len").uint(*t.list_len);
      } else {
        rec.field("len").nil();
      }
      return;
    }
    case ColTypeKind::Vec: {
      write_variant_key(w, name);
      RecordOut rec(w, 2);
      vec_element_type_to_msgpack(t.vec_eltype, rec.field("eltype"));
      rec.field("len").uint(t.vec_len);
      return;
    }
    case ColTypeKind::Tuple: {
      write_variant_key(w, name);
      // The element array follows the variant key directly, without a record around it, so an
      // empty tuple ends in 90.
      ArrayOut list(w, t.tuple.size());
      for (const NullableColType& e : t.tuple) write_nullable(e, w);
      return;
    }
    // Takes the nine kinds without content. A new kind with content needs its own case, or only
    // its name would be stored.
    default:
      w.str(name);
  }
}

void write_nullable(const NullableColType& t, MsgpackWriter& w) {
  // The count is written before the fields, so it must equal the number of field() calls. Their
  // order must follow kNullableFields, because the array form identifies a field by position
  // alone.
  RecordOut rec(w, 2);
  write_col_type(t.coltype, rec.field("coltype"));
  rec.field("nullable").boolean(t.nullable);
}

void write_column(const ColumnDef& c, MsgpackWriter& w) {
  RecordOut rec(w, 3);
  rec.field("name").str(c.name);
  write_nullable(c.typing, rec.field("typing"));
  // A missing default is a null pointer and becomes nil. A default that is the constant Null is a
  // full `Const` expression, so the two stay distinct when read back.
  if (c.default_gen) {
    serialize_expr(*c.default_gen, rec.field("default_gen"));
  } else {
    rec.field("default_gen").nil();
  }
}

void write_columns(const std::vector<ColumnDef>& cols, MsgpackWriter& w) {
  ArrayOut list(w, cols.size());
  for (const ColumnDef& c : cols) write_column(c, w);
}

std::vector<ColumnDef> read_columns(MsgpackReader& r) {
  std::vector<ColumnDef> cols;
  read_list(r,
            [&](MsgpackReader& in, std::size_t) { cols.push_back(column_def_from_msgpack(in)); });
  return cols;
}

}  // namespace

void vec_element_type_to_msgpack(VecElementType t, MsgpackWriter& w) {
  w.str(kVecElementVariants[static_cast<std::size_t>(t)].name);
}

VecElementType vec_element_type_from_msgpack(MsgpackReader& r) {
  // The range text is a literal; keep its bound equal to the table's size. An index of 2 is
  // refused inside the call, which makes the cast below valid.
  EnumPick p =
      read_catalog_enum(r, kVecElementVariants, "enum VecElementType", "variant index 0 <= i < 2");
  return static_cast<VecElementType>(p.index);
}

void col_type_to_msgpack(const ColType& t, MsgpackWriter& w) {
  write_atomically(w, [&] { write_col_type(t, w); });
}

ColType col_type_from_msgpack(MsgpackReader& r) {
  // Afterwards the reader stands at the content of List, Vec or Tuple. For the other kinds nothing
  // is left to read, even when the type came as a map such as {"Int": nil}.
  EnumPick p = read_catalog_enum(r, kColTypeVariants, "enum ColType", "variant index 0 <= i < 12");
  const auto kind = static_cast<ColTypeKind>(p.index);
  switch (kind) {
    case ColTypeKind::List: {
      NullableColType eltype;
      std::optional<std::uint64_t> len;
      // The index is the field's position in kListFields, not its place in the input, so a map may
      // bring `len` before `eltype`.
      read_record(r, kListContent, [&](std::size_t i, MsgpackReader& in) {
        if (i == 0) {
          eltype = nullable_col_type_from_msgpack(in);
        } else if (read_present(in)) {
          len = in.read_uint("u64");
        }
      });
      return ColType::list(std::move(eltype), len);
    }
    case ColTypeKind::Vec: {
      // Starting values only: both fields are required, so read_record fails before either could
      // be returned unread.
      VecElementType eltype = VecElementType::F32;
      std::uint64_t len = 0;
      read_record(r, kVecContent, [&](std::size_t i, MsgpackReader& in) {
        if (i == 0) {
          eltype = vec_element_type_from_msgpack(in);
        } else {
          len = in.read_uint("u64");
        }
      });
      return ColType::vec(eltype, len);
    }
    case ColTypeKind::Tuple: {
      std::vector<NullableColType> types;
      read_list(r, [&](MsgpackReader& in, std::size_t) {
        types.push_back(nullable_col_type_from_msgpack(in));
      });
      return ColType::tuple_of(std::move(types));
    }
    default:
      return ColType::simple(kind);
  }
}

void nullable_col_type_to_msgpack(const NullableColType& t, MsgpackWriter& w) {
  write_atomically(w, [&] { write_nullable(t, w); });
}

NullableColType nullable_col_type_from_msgpack(MsgpackReader& r) {
  NullableColType t;
  read_record(r, kNullable, [&](std::size_t i, MsgpackReader& in) {
    if (i == 0) {
      t.coltype = col_type_from_msgpack(in);
    } else {
      t.nullable = in.read_bool("a boolean");
    }
  });
  return t;
}

void column_def_to_msgpack(const ColumnDef& c, MsgpackWriter& w) {
  write_atomically(w, [&] { write_column(c, w); });
}

ColumnDef column_def_from_msgpack(MsgpackReader& r) {
  ColumnDef c;
  read_record(r, kColumn, [&](std::size_t i, MsgpackReader& in) {
    switch (i) {
      case 0:
        c.name = in.read_string("a string");
        return;
      case 1:
        c.typing = nullable_col_type_from_msgpack(in);
        return;
      default:
        // Nil leaves the pointer null, as does a map without the field.
        if (read_present(in)) c.default_gen = std::make_shared<const Expr>(expr_from_msgpack(in));
    }
  });
  return c;
}

void stored_relation_metadata_to_msgpack(const StoredRelationMetadata& m, MsgpackWriter& w) {
  write_atomically(w, [&] {
    RecordOut rec(w, 2);
    write_columns(m.keys, rec.field("keys"));
    write_columns(m.non_keys, rec.field("non_keys"));
  });
}

StoredRelationMetadata stored_relation_metadata_from_msgpack(MsgpackReader& r) {
  StoredRelationMetadata m;
  read_record(r, kMetadata, [&](std::size_t i, MsgpackReader& in) {
    (i == 0 ? m.keys : m.non_keys) = read_columns(in);
  });
  return m;
}

bool same_column_def(const ColumnDef& a, const ColumnDef& b) {
  if (a.name != b.name || !(a.typing == b.typing)) return false;
  // With a default missing on either side, the columns match only if both lack one; past this line
  // both pointers can be dereferenced.
  if (!a.default_gen || !b.default_gen) return !a.default_gen && !b.default_gen;
  return expr_same(*a.default_gen, *b.default_gen);
}

bool same_metadata(const StoredRelationMetadata& a, const StoredRelationMetadata& b) {
  // Compares by position, so the same columns in another order count as different metadata, as
  // does a column moved from keys to non-keys.
  auto same = [](const std::vector<ColumnDef>& x, const std::vector<ColumnDef>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same_column_def(x[i], y[i])) return false;
    }
    return true;
  };
  return same(a.keys, b.keys) && same(a.non_keys, b.non_keys);
}

}  // namespace drelm
