// Column types, column definitions and metadata: both forms byte for byte, and the reader.
#include "catalog/column_msgpack.hpp"

#include "catalog/test_support.hpp"
#include "expr/expr.hpp"

namespace drelm {
namespace {

using test::B;

// Wraps a type as not nullable unless told otherwise; that flag is the trailing C2 in most of the
// expected bytes.
NullableColType T(ColType t, bool nullable = false) {
  return NullableColType{std::move(t), nullable};
}
ColType S(ColTypeKind k) { return ColType::simple(k); }

// Without `def` the default pointer stays null, which the writer stores as nil. To get a stored
// Null default, pass Expr::constant(DataValue::null()) instead.
ColumnDef col(std::string name, NullableColType typing, std::optional<Expr> def = std::nullopt) {
  ColumnDef c;
  c.name = std::move(name);
  c.typing = std::move(typing);
  if (def) c.default_gen = std::make_shared<const Expr>(std::move(*def));
  return c;
}

// The check templates take the comparison as a type. Definitions go through same_column_def
// because a default read back is a new object: comparing the pointers would fail even for equal
// expressions.
struct SameColumn {
  bool operator()(const ColumnDef& a, const ColumnDef& b) const { return same_column_def(a, b); }
};
struct SameMetadata {
  bool operator()(const StoredRelationMetadata& a, const StoredRelationMetadata& b) const {
    return same_metadata(a, b);
  }
};

const std::function<void(const ColumnDef&, MsgpackWriter&)> kWriteColumn = column_def_to_msgpack;
const std::function<ColumnDef(MsgpackReader&)> kReadColumn = column_def_from_msgpack;
const std::function<void(const NullableColType&, MsgpackWriter&)> kWriteTyping =
    nullable_col_type_to_msgpack;
const std::function<NullableColType(MsgpackReader&)> kReadTyping = nullable_col_type_from_msgpack;
const std::function<void(const ColType&, MsgpackWriter&)> kWriteType = col_type_to_msgpack;
const std::function<ColType(MsgpackReader&)> kReadType = col_type_from_msgpack;

// The length 3 belongs to the list; the Int inside is not nullable, so its own flag gives the
// inner C2.
ColType list_of_ints_3() { return ColType::list(T(S(ColTypeKind::Int)), 3); }

TEST(ColumnForms, ColumnDefinitions) {
  // Read from the outside in: 83 opens the column's three fields, the first 82 the typing, 81 the
  // one-entry `List` map, the next 82 its eltype and len. The 03 is the length, c3 says the column
  // is nullable, and the tail is the default, {"Const": {"val": "Null"}}.
  const std::string xs_map =
      "83 a4 6e 61 6d 65 a2 78 73 a6 74 79 70 69 6e 67 82 a7 63 6f 6c 74 79 70 65 81 a4 4c 69 73 "
      "74 82 a6 65 6c 74 79 70 65 82 a7 63 6f 6c 74 79 70 65 a3 49 6e 74 a8 6e 75 6c 6c 61 62 6c "
      "65 c2 a3 6c 65 6e 03 a8 6e 75 6c 6c 61 62 6c 65 c3 ab 64 65 66 61 75 6c 74 5f 67 65 6e 81 "
      "a5 43 6f 6e 73 74 81 a3 76 61 6c a4 4e 75 6c 6c";
  // Each row holds a label, the value, its array form and its map form. Several sizes sit just
  // past an encoding border: 128 no longer fits the one-byte integer and takes cc 80, a name of 32
  // bytes needs the D9 header, and one of 256 bytes needs DA with a two-byte length.
  const std::vector<test::FormCase<ColumnDef>> cases = {
      {"xs with a null default",
       col("xs", T(list_of_ints_3(), true), Expr::constant(DataValue::null())),
       B("93 a2 78 73 92 81 a4 4c 69 73 74 92 92 a3 49 6e 74 c2 03 c3 81 a5 43 6f 6e 73 74 91 a4 "
         "4e 75 6c 6c"),
       B(xs_map)},
      {"xs without default or length",
       col("xs", T(ColType::list(T(S(ColTypeKind::Int)), std::nullopt), true)),
       B("93 a2 78 73 92 81 a4 4c 69 73 74 92 92 a3 49 6e 74 c2 c0 c3 c0"),
       B("83 A4 'name' A2 'xs' A6 'typing' 82 A7 'coltype' 81 A4 'List' 82 A6 'eltype' 82 A7 "
         "'coltype' A3 'Int' A8 'nullable' C2 A3 'len' C0 A8 'nullable' C3 AB 'default_gen' C0")},
      {"F32 vectors of 128", col("v", T(ColType::vec(VecElementType::F32, 128))),
       B("93 a1 76 92 81 a3 56 65 63 92 a3 46 33 32 cc 80 c2 c0"),
       B("83 A4 'name' A1 'v' A6 'typing' 82 A7 'coltype' 81 A3 'Vec' 82 A6 'eltype' A3 'F32' A3 "
         "'len' CC 80 A8 'nullable' C2 AB 'default_gen' C0")},
      {"a two-byte String column", col("ab", T(S(ColTypeKind::String))),
       B("93 A2 'ab' 92 A6 'String' C2 C0"), ""},
      {"a default constant 0",
       col("n", T(S(ColTypeKind::Int)), Expr::constant(DataValue::from_int(0))),
       B("93 A1 'n' 92 A3 'Int' C2 81 A5 'Const' 91 81 A3 'Num' 81 A3 'Int' 00"),
       B("83 A4 'name' A1 'n' A6 'typing' 82 A7 'coltype' A3 'Int' A8 'nullable' C2 AB "
         "'default_gen' 81 A5 'Const' 81 A3 'val' 81 A3 'Num' 81 A3 'Int' 00")},
      {"a name of 32 bytes", col(std::string(32, 'c'), T(S(ColTypeKind::Any))),
       B("93 D9 20 '" + std::string(32, 'c') + "' 92 A3 'Any' C2 C0"), ""},
      {"a name of 256 bytes", col(std::string(256, 'c'), T(S(ColTypeKind::Any))),
       B("93 DA 01 00 '" + std::string(256, 'c') + "' 92 A3 'Any' C2 C0"), ""},
  };
  // The sizes check the hand-written hex apart from the codec, so a byte lost while editing a case
  // shows up here first.
  EXPECT_EQ(cases[0].array_form.size(), 33u);
  // The map form repeats the 33 bytes of the array form, with map headers for the record headers,
  // and adds ten field names of 73 bytes in all: 33 + 73 = 106.
  EXPECT_EQ(cases[0].map_form.size(), 106u);
  // Without the default, its 13 bytes shrink to one nil, while nil in place of the length 3 keeps
  // the size: 33 - 13 + 1 = 21.
  EXPECT_EQ(cases[1].array_form.size(), 21u);
  test::check_forms<ColumnDef, SameColumn>(cases, kWriteColumn, kReadColumn);
}

TEST(ColumnForms, TypesOfEveryVariant) {
  // The last byte of each array form is the outer nullable flag. Length 0 must come out as 00 and
  // not as nil, and 300 is 0x012C, hence CD 01 2C. The nested case reads inwards: the vector
  // length 3, the inner list length 2, then nil for the outer list.
  const std::vector<test::FormCase<NullableColType>> cases = {
      {"Int", T(S(ColTypeKind::Int)), B("92 A3 'Int' C2"),
       B("82 A7 'coltype' A3 'Int' A8 'nullable' C2")},
      {"nullable list of strings", T(ColType::list(T(S(ColTypeKind::String)), std::nullopt), true),
       B("92 81 A4 'List' 92 92 A6 'String' C2 C0 C3"), ""},
      {"list length 0", T(ColType::list(T(S(ColTypeKind::Int)), 0)),
       B("92 81 A4 'List' 92 92 A3 'Int' C2 00 C2"), ""},
      {"list length 300", T(ColType::list(T(S(ColTypeKind::Int)), 300)),
       B("92 81 A4 'List' 92 92 A3 'Int' C2 CD 01 2C C2"), ""},
      {"tuple", T(ColType::tuple_of({T(S(ColTypeKind::Int)), T(S(ColTypeKind::String), true)})),
       B("92 81 a5 54 75 70 6c 65 92 92 a3 49 6e 74 c2 92 a6 53 74 72 69 6e 67 c3 C2"),
       B("82 A7 'coltype' 81 A5 'Tuple' 92 82 A7 'coltype' A3 'Int' A8 'nullable' C2 82 A7 "
         "'coltype' "
         "A6 'String' A8 'nullable' C3 A8 'nullable' C2")},
      {"empty tuple", T(ColType::tuple_of({})), B("92 81 a5 54 75 70 6c 65 90 C2"), ""},
      {"list of list of F64 vectors",
       T(ColType::list(T(ColType::list(T(ColType::vec(VecElementType::F64, 3)), 2)), std::nullopt)),
       B("92 81 A4 'List' 92 92 81 A4 'List' 92 92 81 A3 'Vec' 92 A3 'F64' 03 C2 02 C2 C0 C2"), ""},
  };
  test::check_forms<NullableColType>(cases, kWriteTyping, kReadTyping);
  // Listed in the order of ColTypeKind, since the loop casts the position to the enum. Positions 7
  // to 9 are List, Vec and Tuple, which carry content and are covered by the cases above.
  const char* names[] = {"Any",  "Bool", "Int", "Float", "String",   "Bytes",
                         "Uuid", "",     "",    "",      "Validity", "Json"};
  for (std::size_t i = 0; i < 12; ++i) {
    if (*names[i] == '\0') continue;
    ColType t = S(static_cast<ColTypeKind>(i));
    std::string name = names[i];
    // The header of a short string is A followed by its length as one hex digit: "Validity" has 8
    // characters and gives A8. This holds for names of up to 15 characters.
    test::check_forms<ColType>(
        {{name, t, B("A" + std::string(1, "0123456789ABCDEF"[name.size()]) + " '" + name + "'"),
          ""}},
        kWriteType, kReadType);
  }
}

TEST(ColumnForms, Metadata) {
  StoredRelationMetadata m;
  m.keys.push_back(col("k", T(S(ColTypeKind::Int))));
  const std::vector<test::FormCase<StoredRelationMetadata>> cases = {
      {"one key column", m, B("92 91 93 a1 6b 92 a3 49 6e 74 c2 c0 90"),
       B("82 a4 6b 65 79 73 91 83 a4 6e 61 6d 65 a1 6b a6 74 79 70 69 6e 67 82 a7 63 6f 6c 74 79 "
         "70 "
         "65 a3 49 6e 74 a8 6e 75 6c 6c 61 62 6c 65 c2 ab 64 65 66 61 75 6c 74 5f 67 65 6e c0 a8 "
         "6e "
         "6f 6e 5f 6b 65 79 73 90")},
  };
  // One column with a one-letter name and no default takes 51 bytes; the outer map header, the two
  // field names, the header of `keys` and the empty `non_keys` array make up the other 17.
  EXPECT_EQ(cases[0].map_form.size(), 68u);
  test::check_forms<StoredRelationMetadata, SameMetadata>(
      cases, stored_relation_metadata_to_msgpack, stored_relation_metadata_from_msgpack);
  // A byte string passes for a sequence of integers. With no bytes (C4 00) it reads as no columns,
  // while C4 01 00 offers the integer 0 where a column is expected. A map is never taken for a
  // list, not even an empty one.
  test::check_reads<StoredRelationMetadata, SameMetadata>(
      {{B("92 C4 00 90"), "", StoredRelationMetadata{}},
       {B("92 C4 01 00 90"), "invalid type: integer `0`, expected struct ColumnDef"},
       {B("92 80 90"), "invalid type: map, expected a sequence"},
       {B("91 90"), "invalid length 1, expected struct StoredRelationMetadata with 2 elements"}},
      stored_relation_metadata_from_msgpack);
}

TEST(ColumnForms, ColumnReader) {
  const ColumnDef a = col("a", T(S(ColTypeKind::Int)));
  // The good rows show what a reader accepts: fields keyed by position in any order (2, 0, 1), a
  // missing `default_gen`, and unknown keys, by name or number, whose values are skipped however
  // deeply they nest. As a key, 00 is field 0 but D0 00, the signed spelling of the same number,
  // is refused. The last row announces three elements and ends after two, so it fails on the next
  // marker and not on the length.
  test::check_reads<ColumnDef, SameColumn>(
      {
          {B("83 02 c0 00 a1 61 01 92 a3 49 6e 74 c2"), "", a},
          {B("82 A4 'name' A1 'a' A6 'typing' 92 A3 'Int' C2"), "", a},
          {B("84 A7 'comment' 92 81 A1 'x' 91 80 80 A4 'name' A1 'a' 09 C0 01 92 A3 'Int' C2"), "",
           a},
          {B("92 A1 'a' 92 A3 'Int' C2"),
           "invalid length 2, expected struct ColumnDef with 3 elements"},
          {B("94 A1 'a' 92 A3 'Int' C2 C0 C0"), "array had incorrect length, expected 3"},
          {B("81 A4 'name' A1 'a'"), "missing field `typing`"},
          {B("83 A4 'name' A1 'a' A4 'name' A1 'a'"), "duplicate field `name`"},
          {B("81 D0 00 A1 'a'"), "invalid type: integer `0`, expected field identifier"},
          {B("81 CB 00 00 00 00 00 00 00 00 A1 'a'"),
           "invalid type: floating point `0`, expected field identifier"},
          {B("93 C4 01 'a' 92 A3 'Int' C2 C0"), "invalid type: byte array, expected a string"},
          {B("93 A1 FF 92 A3 'Int' C2 C0"),
           "string found to be invalid utf8: invalid utf-8 sequence"},
          {B("A1 'a'"), "invalid type: string \"a\", expected struct ColumnDef"},
          {B("93 A1 'a' 92 A3 'Int' C2"),
           "IO error while reading marker: failed to fill whole buffer"},
      },
      kReadColumn);
}

TEST(ColumnForms, TypeReader) {
  // Several spellings below must all give this one value: element type by name or as index 1,
  // `len` ahead of `eltype`, and the 3 written as a signed integer.
  const NullableColType vec3 = T(ColType::vec(VecElementType::F64, 3));
  const NullableColType int_nn = T(S(ColTypeKind::Int));
  // A type without content may come as its name, its index, or a one-entry map with nil, where the
  // key may even be a byte string. Content other than nil is refused. Index 12 is out of range,
  // but -1 is already the wrong type for an identifier. Inside an array 02 means Int, yet the same
  // 2 taken from a byte string (C4 02 02 00) is a plain integer and fails.
  test::check_reads<NullableColType>(
      {
          {B("92 02 C2"), "", int_nn},
          {B("92 81 A3 'Int' C0 C2"), "", int_nn},
          {B("92 81 C4 03 'Int' C0 C2"), "", int_nn},
          {B("92 81 A3 'Int' C2 C2"), "wrong msgpack marker False"},
          {B("92 0C C2"), "invalid value: integer `12`, expected variant index 0 <= i < 12"},
          {B("92 A3 'int' C2"),
           "unknown variant `int`, expected one of `Any`, `Bool`, `Int`, `Float`, `String`, "
           "`Bytes`, "
           "`Uuid`, `List`, `Vec`, `Tuple`, `Validity`, `Json`"},
          {B("92 FF C2"), "invalid type: integer `-1`, expected variant identifier"},
          {B("92 C0 C2"), "invalid type: unit value, expected variant identifier"},
          {B("92 A4 'List' C2"), "invalid type: unit variant, expected struct variant"},
          {B("92 A3 'Vec' C2"), "invalid type: unit variant, expected struct variant"},
          {B("92 A5 'Tuple' C2"), "invalid type: unit variant, expected newtype variant"},
          {B("92 82 A3 'Int' C0 A3 'Any' C0 C2"), "array had incorrect length, expected 2"},
          {B("92 81 A3 'Vec' 92 A3 'F64' 03 C2"), "", vec3},
          {B("92 81 A3 'Vec' 82 A3 'len' 03 A6 'eltype' A3 'F64' C2"), "", vec3},
          {B("92 81 A3 'Vec' 92 01 03 C2"), "", vec3},
          {B("92 81 A3 'Vec' 92 A3 'F64' D0 03 C2"), "", vec3},
          {B("92 81 A3 'Vec' 91 A3 'F64' C2"),
           "invalid length 1, expected struct variant ColType::Vec with 2 elements"},
          {B("92 81 A3 'Vec' 93 A3 'F64' 03 00 C2"), "array had incorrect length, expected 2"},
          {B("92 81 A3 'Vec' 81 A6 'eltype' A3 'F64' C2"), "missing field `len`"},
          {B("92 81 A3 'Vec' 92 A3 'F64' C0 C2"), "invalid type: unit value, expected u64"},
          {B("92 81 A3 'Vec' 92 A3 'F64' D0 FD C2"), "invalid value: integer `-3`, expected u64"},
          {B("92 81 A3 'Vec' 92 A3 'f32' 03 C2"), "unknown variant `f32`, expected `F32` or `F64`"},
          {B("92 81 A3 'Vec' 92 02 03 C2"),
           "invalid value: integer `2`, expected variant index 0 <= i < 2"},
          {B("92 81 A4 'List' 81 A6 'eltype' 92 02 C2 C2"), "",
           T(ColType::list(int_nn, std::nullopt))},
          {B("92 81 A4 'List' 92 92 02 C2 D0 03 C2"), "", T(ColType::list(int_nn, 3))},
          {B("92 81 A4 'List' 90 C2"),
           "invalid length 0, expected struct variant ColType::List with 2 elements"},
          {B("92 81 A5 'Tuple' C4 00 C2"), "", T(ColType::tuple_of({}))},
          {B("92 A3 'Int' 00"), "invalid type: integer `0`, expected a boolean"},
          {B("C4 02 02 00"), "invalid type: integer `2`, expected enum ColType"},
          {B("92 81 A3 'Vec' C4 02 00 03 C2"),
           "invalid type: integer `0`, expected enum VecElementType"},
          {B("91 02"), "invalid length 1, expected struct NullableColType with 2 elements"},
          {B("A3 'Int'"), "invalid type: string \"Int\", expected struct NullableColType"},
      },
      kReadTyping);
}

// n nested list types (each costs two nesting levels) around an Int.
NullableColType nested_lists(std::size_t n) {
  // With n = 0 the result is the plain Int.
  NullableColType t = T(S(ColTypeKind::Int));
  // Each pass moves the type built so far into a new list, so the Int ends up innermost and the
  // last list outermost.
  for (std::size_t i = 0; i < n; ++i) t = T(ColType::list(std::move(t), std::nullopt));
  return t;
}

TEST(ColumnForms, NestingBeyondTheReaderIsRefusedByTheWriter) {
  // 511 lists take 1022 levels and the innermost type one more: the most the reader reads.
  const std::string deepest = test::written(
      [](MsgpackWriter& w) { nullable_col_type_to_msgpack(nested_lists(511), w); }, false);
  // Shows that the writer's limit is no looser than the reader's: what it accepts at its deepest
  // can be read back unchanged.
  EXPECT_TRUE(test::read_all<NullableColType>(deepest, kReadTyping) == nested_lists(511));

  // Starts with text already in the buffer, so that a rollback to the state before the call can be
  // told from simply clearing it.
  std::string out = "prefix";
  MsgpackWriter w(out, false);
  // Only the refusal matters here; the wording of the writer's error is left open.
  EXPECT_NE(test::error_of([&] { nullable_col_type_to_msgpack(nested_lists(512), w); }),
            "no error");
  // Hundreds of levels were open when the write failed, and none of their bytes may stay behind.
  EXPECT_EQ(out, "prefix");
  // The open levels must be given back as well, or the next value written would start with part of
  // the depth used up.
  EXPECT_EQ(w.depth(), 0u);

  // The same 1025 levels crafted by hand fail in the reader.
  std::string crafted;
  // Each round opens one list type: the nullable pair, the one-entry map and the pair of eltype
  // and len.
  for (int i = 0; i < 512; ++i) crafted += B("92 81 A4 'List' 92");
  // The innermost type, Int by its index, not nullable.
  crafted += B("92 02 C2");
  // Closes each list from the inside out: nil for its length, then C2 for its nullable flag.
  for (int i = 0; i < 512; ++i) crafted += B("C0 C2");
  EXPECT_EQ(test::read_error<NullableColType>(crafted, kReadTyping), "depth limit exceeded");
}

}  // namespace
}  // namespace drelm
