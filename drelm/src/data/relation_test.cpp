/*
 * Tests how column types are printed, how values are coerced into them and how requested or
 * supplied columns are checked against a stored relation. The coercion tests walk tables of rows,
 * feeding each input to coerce_to_col_type and comparing the returned value, or the code and
 * message of the thrown ErrorReport. The column checks share one small stored relation and go
 * through check_column_compatible and check_column_provided. Expected messages are compared in
 * full, so rewording an error or changing how values or types are printed makes rows fail here.
 */
#include "data/relation.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace drelm {
namespace {

using V = DataValue;

// Columns are non-null unless the second argument says otherwise. This overload takes a type
// already built by ColType::list, vec or tuple_of, which carry details such as an element type or
// a length; the one below covers kinds that need none.
NullableColType T(ColType t, bool nullable = false) { return {std::move(t), nullable}; }
NullableColType T(ColTypeKind k, bool nullable = false) { return {ColType::simple(k), nullable}; }

// The question mark belongs to the type directly before it. In "[[Int?];2]?" the integers may be
// null, the inner lists may not, the length 2 is that of the outer list, and the outer list itself
// may be null.
TEST(ColumnTypes, SchemaText) {
  struct Case {
    NullableColType type;
    const char* text;
  };
  std::vector<Case> cases = {
      {T(ColTypeKind::Int), "Int"},
      {T(ColTypeKind::String, true), "String?"},
      {T(ColType::list(T(ColTypeKind::Float), std::nullopt)), "[Float]"},
      {T(ColType::list(T(ColTypeKind::Int), 3)), "[Int;3]"},
      {T(ColType::list(T(ColType::list(T(ColTypeKind::Int, true), std::nullopt)), 2), true),
       "[[Int?];2]?"},
      {T(ColType::vec(VecElementType::F32, 1536)), "<F32;1536>"},
      {T(ColType::vec(VecElementType::F64, 3), true), "<F64;3>?"},
      {T(ColType::tuple_of(
           {T(ColTypeKind::Int), T(ColTypeKind::String), T(ColTypeKind::Validity)})),
       "(Int,String,Validity)"},
      {T(ColType::tuple_of({T(ColTypeKind::Uuid, true), T(ColTypeKind::Json)}), true),
       "(Uuid?,Json)?"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_col_type(c.type), c.text);
  // The structural form spells out what the schema text drops: a missing length appears as None
  // and a non-null type as nullable: false, at both levels of nesting.
  EXPECT_EQ(col_type_debug(T(ColType::list(T(ColTypeKind::Int), std::nullopt))),
            "NullableColType { coltype: List { eltype: NullableColType { coltype: Int, nullable: "
            "false }, len: None }, nullable: false }");
}

// Numbers that do not fit saturate instead of failing: 1e300 becomes INT64_MAX in an Int column
// and infinity in an F32 vector. A float enters an Int column when it is whole, as 3.0 does.
TEST(ColumnTypes, CoercionSuccesses) {
  const double inf = std::numeric_limits<double>::infinity();
  // Expected back in the ASSERT and RETRACT rows; the rows with a written timestamp must not
  // depend on it.
  const std::int64_t now = 1234;
  // The float element type makes this an F32 vector; the failure table passes doubles to get an
  // F64 one.
  auto vec_f32 = [](std::vector<float> xs) { return V::vec(Vector(std::move(xs))); };
  struct Case {
    NullableColType type;
    V in;
    V out;
  };
  // Validity rows work in microseconds. The fraction .0000019 is 1.9 microseconds and is cut to 1,
  // hence the final 1 in 1704067200000001. 02:00 at offset +02:00 is midnight UTC, so it gives the
  // same number as 2024-01-01T00:00:00Z. A leading ~ turns the flag false. In the Json rows,
  // infinity becomes JSON null even though that column is non-null.
  std::vector<Case> cases = {
      {T(ColTypeKind::Any, true), V::null(), V::null()},
      {T(ColTypeKind::Any), V::set({V::from_int(2), V::from_int(1)}),
       V::list({V::from_int(1), V::from_int(2)})},
      {T(ColTypeKind::Int), V::from_float(3.0), V::from_int(3)},
      {T(ColTypeKind::Int), V::from_float(1e300), V::from_int(INT64_MAX)},
      {T(ColTypeKind::Int), V::from_float(-inf), V::from_int(INT64_MIN)},
      {T(ColTypeKind::Float), V::from_int(7), V::from_float(7.0)},
      {T(ColTypeKind::Bytes), V::str("aGVsbG8="), V::bytes(std::string_view("hello"))},
      {T(ColTypeKind::Uuid), V::str("{00112233-4455-6677-8899-AABBCCDDEEFF}"),
       V::uuid(*UuidWrapper::parse("00112233445566778899aabbccddeeff"))},
      {T(ColType::vec(VecElementType::F32, 2)), V::list({V::from_int(1), V::from_int(2)}),
       vec_f32({1.0f, 2.0f})},
      {T(ColType::vec(VecElementType::F32, 1)), V::str("AACAPw=="), vec_f32({1.0f})},
      {T(ColType::vec(VecElementType::F32, 2)), V::list({V::from_float(1e300), V::from_int(-1)}),
       vec_f32({std::numeric_limits<float>::infinity(), -1.0f})},
      {T(ColType::tuple_of({T(ColTypeKind::Int), T(ColTypeKind::String, true)})),
       V::list({V::from_float(2.0), V::null()}), V::list({V::from_int(2), V::null()})},
      {T(ColTypeKind::Validity), V::str("ASSERT"), V::validity(now, true)},
      {T(ColTypeKind::Validity), V::str("RETRACT"), V::validity(now, false)},
      {T(ColTypeKind::Validity), V::str("~2024-01-01T00:00:00Z"),
       V::validity(1704067200000000, false)},
      {T(ColTypeKind::Validity), V::str("2024-01-01 00:00:00.0000019+00:00"),
       V::validity(1704067200000001, true)},
      {T(ColTypeKind::Validity), V::str("1970-01-01T00:00:00Z"), V::validity(0, true)},
      {T(ColTypeKind::Validity), V::str("2024-01-01T02:00:00+02:00"),
       V::validity(1704067200000000, true)},
      {T(ColTypeKind::Validity), V::list({V::from_int(1700000000000000), V::boolean(true)}),
       V::validity(1700000000000000, true)},
      {T(ColTypeKind::Json, true), V::list({V::from_int(1), V::null()}),
       V::json(nlohmann::json::parse("[1,null]"))},
      {T(ColTypeKind::Json), V::validity(5, false), V::json(nlohmann::json::parse("[5,false]"))},
      {T(ColTypeKind::Json), V::uuid(UuidWrapper{}),
       V::json(nlohmann::json(std::vector<int>(16, 0)))},
      {T(ColTypeKind::Json), V::from_float(inf), V::json(nullptr)},
  };
  for (const auto& c : cases) {
    V got = coerce_to_col_type(c.type, c.in, now);
    // All rows share this assertion, so the type and input are printed to show which one failed.
    EXPECT_EQ(got, c.out) << fmt_col_type(c.type) << " <- " << data_value_text(c.in) << " gave "
                          << data_value_text(got);
  }
}

// A List failure names the element type and the offending element, while a Vec failure names the
// whole vector type and the whole input. Bad base64 text has its own code for Bytes but is a plain
// coercion failure for Vec.
TEST(ColumnTypes, CoercionFailures) {
  struct Case {
    NullableColType type;
    V in;
    const char* code;
    const char* message;
  };
  // In "a!==" byte 33 is the exclamation mark at offset 1. "QR==" is refused because R leaves
  // nonzero bits beyond the single decoded byte. 00:30 at +01:00 on 1970-01-01 is 23:30 UTC the
  // day before, so it lies before the epoch. The last row fails because a null inside the list is
  // judged by the Json column's own nullable flag; the success table accepts the same list with
  // that flag set.
  std::vector<Case> cases = {
      {T(ColTypeKind::Any), V::null(), "eval::coercion_null",
       "encountered null value for non-null type Any"},
      {T(ColTypeKind::Any), V::bot(), "eval::coercion_from_bot",
       "data coercion failed: internal type Bot not allowed"},
      {T(ColTypeKind::Int), V::from_float(3.5), "eval::coercion_failed",
       "data coercion failed: expected type Int, got value 3.5"},
      {T(ColTypeKind::Int), V::from_float(std::numeric_limits<double>::quiet_NaN()),
       "eval::coercion_failed",
       "data coercion failed: expected type Int, got value to_float(\"NAN\")"},
      {T(ColTypeKind::Int), V::str("1"), "eval::coercion_failed",
       "data coercion failed: expected type Int, got value \"1\""},
      {T(ColTypeKind::Bytes), V::str("a!=="), "eval::coercion_bad_base_64",
       "cannot decode string as base64-encoded bytes: Invalid byte 33, offset 1."},
      {T(ColTypeKind::Bytes), V::str("a"), "eval::coercion_bad_base_64",
       "cannot decode string as base64-encoded bytes: Encoded text cannot have a 6-bit remainder."},
      {T(ColTypeKind::Bytes), V::str("QR=="), "eval::coercion_bad_base_64",
       "cannot decode string as base64-encoded bytes: Invalid last symbol 82, offset 1."},
      {T(ColTypeKind::Bytes), V::str("QQ="), "eval::coercion_bad_base_64",
       "cannot decode string as base64-encoded bytes: Invalid padding"},
      {T(ColType::list(T(ColTypeKind::Int), 3)), V::list({V::from_int(1), V::from_int(2)}),
       "eval::coercion_bad_list_len", "bad list length: expected datatype [Int;3], got length 2"},
      {T(ColType::list(T(ColTypeKind::Int), std::nullopt)), V::list({V::from_int(1), V::str("a")}),
       "eval::coercion_failed", "data coercion failed: expected type Int, got value \"a\""},
      {T(ColType::vec(VecElementType::F32, 2)), V::list({V::from_int(1), V::str("a")}),
       "eval::coercion_failed",
       "data coercion failed: expected type <F32;2>, got value [1, \"a\"]"},
      {T(ColType::vec(VecElementType::F32, 2)), V::vec(Vector(std::vector<double>{1, 2})),
       "eval::coercion_failed",
       "data coercion failed: expected type <F32;2>, got value vec([1.0, 2.0], \"F64\")"},
      {T(ColType::vec(VecElementType::F32, 2)), V::str("a!=="), "eval::coercion_failed",
       "data coercion failed: expected type <F32;2>, got value \"a!==\""},
      {T(ColTypeKind::Validity), V::str("1969-12-31T23:59:59Z"), "eval::invalid_validity",
       "\"1969-12-31T23:59:59Z\" cannot be coerced into validity"},
      {T(ColTypeKind::Validity), V::str("~1960-01-01T00:00:00Z"), "eval::invalid_validity",
       "\"~1960-01-01T00:00:00Z\" cannot be coerced into validity"},
      {T(ColTypeKind::Validity), V::str("1970-01-01T00:30:00+01:00"), "eval::invalid_validity",
       "\"1970-01-01T00:30:00+01:00\" cannot be coerced into validity"},
      {T(ColTypeKind::Validity), V::str("assert"), "eval::invalid_validity",
       "\"assert\" cannot be coerced into validity"},
      {T(ColTypeKind::Validity), V::list({V::from_float(1.5), V::boolean(true)}),
       "eval::invalid_validity", "[1.5, true] cannot be coerced into validity"},
      {T(ColTypeKind::Validity), V::list({V::from_int(INT64_MAX), V::boolean(true)}),
       "eval::invalid_validity", "[9223372036854775807, true] cannot be coerced into validity"},
      {T(ColTypeKind::Json), V::list({V::from_int(1), V::null()}), "eval::coercion_null",
       "encountered null value for non-null type Json"},
  };
  for (const auto& c : cases) {
    try {
      V got = coerce_to_col_type(c.type, c.in, 0);
      // Records the missing exception without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << c.message << " but got " << data_value_text(got);
    } catch (const ErrorReport& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), c.message);
      // Coercion reports carry just a code and a message, with no help text or labels.
      EXPECT_FALSE(e.help());
      EXPECT_TRUE(e.labels().empty());
    }
  }
}

TEST(ColumnTypes, ColumnChecks) {
  StoredRelationMetadata stored;
  stored.keys.push_back(ColumnDef{"a", T(ColTypeKind::Int), nullptr});
  // b is nullable but has no default, which the last check of this test relies on.
  stored.non_keys.push_back(ColumnDef{"b", T(ColTypeKind::String, true), nullptr});
  auto compatible = [&](const char* name, NullableColType t) {
    check_column_compatible(stored, ColumnDef{name, std::move(t), nullptr});
  };
  EXPECT_NO_THROW(compatible("a", T(ColTypeKind::Int)));
  // A nullable Any request is accepted for the String? column, whereas a non-null Any is refused
  // for the Int column further down.
  EXPECT_NO_THROW(compatible("b", T(ColTypeKind::Any, true)));
  try {
    compatible("a", T(ColTypeKind::Int, true));
    // FAIL returns from the test body instead of throwing, so the handler below does not catch it
    // and the later checks are skipped.
    FAIL();
  } catch (const ErrorReport& e) {
    EXPECT_EQ(e.code(), "eval::col_type_mismatch");
    // The stored typing comes first in the message and the requested one second.
    EXPECT_EQ(e.message(), "requested column a has typing Int, but the requested typing is Int?");
  }
  EXPECT_THROW(compatible("a", T(ColTypeKind::Any)), ErrorReport);
  try {
    compatible("zz", T(ColTypeKind::Int));
    FAIL();
  } catch (const ErrorReport& e) {
    EXPECT_EQ(e.message(), "required column zz not found");
    EXPECT_EQ(e.code(), "eval::required_col_not_found");
  }
  StoredRelationMetadata input;
  input.keys.push_back(ColumnDef{"a", T(ColTypeKind::Int), nullptr});
  // The roles are reversed here: the stored column is looked up among the input's columns.
  EXPECT_NO_THROW(check_column_provided(input, stored.keys[0]));
  try {
    // Being nullable does not excuse b from being supplied; without a default the check still
    // throws.
    check_column_provided(input, stored.non_keys[0]);
    FAIL();
  } catch (const ErrorReport& e) {
    EXPECT_EQ(e.message(), "required column b not provided by input");
    EXPECT_EQ(e.code(), "eval::required_col_not_provided");
  }
}

}  // namespace
}  // namespace drelm
