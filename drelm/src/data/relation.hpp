#pragma once
// Column types of stored relations, the coercion of values into them and the column checks.
//
// Coercion (`coerce_to_col_type`) decides Null first (kept when the type is nullable, else
// InvalidNullValue), then by the column type; a value that already has the type comes back
// unchanged, except a Set under Any, which becomes a List. Failures are the coercion kinds of
// the error catalogue (codes "eval::coercion_*", "eval::invalid_validity").
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drelm/error.hpp"
#include "drelm/value.hpp"

namespace drelm {

class Expr;  // the engine's expression (defined by the expression area)

enum class ColTypeKind : std::uint8_t {
  Any,
  Bool,
  Int,
  Float,
  String,
  Bytes,
  Uuid,
  List,
  Vec,
  Tuple,
  Validity,
  Json,
};

struct NullableColType;

struct ColType {
  ColTypeKind kind = ColTypeKind::Any;
  // List: the element type (always set for List) and the optional length.
  std::shared_ptr<const NullableColType> list_eltype;
  std::optional<std::uint64_t> list_len;
  // Vec: element type and length.
  VecElementType vec_eltype = VecElementType::F32;
  std::uint64_t vec_len = 0;
  // Tuple: one type per position.
  std::vector<NullableColType> tuple;

  static ColType simple(ColTypeKind k);
  static ColType list(NullableColType eltype, std::optional<std::uint64_t> len);
  static ColType vec(VecElementType eltype, std::uint64_t len);
  static ColType tuple_of(std::vector<NullableColType> types);
};

struct NullableColType {
  ColType coltype;
  bool nullable = false;
};

bool operator==(const ColType& a, const ColType& b);
bool operator==(const NullableColType& a, const NullableColType& b);

struct ColumnDef {
  std::string name;
  NullableColType typing;
  std::shared_ptr<const Expr> default_gen;  // null: no default
};

struct StoredRelationMetadata {
  std::vector<ColumnDef> keys;
  std::vector<ColumnDef> non_keys;
};

// Schema text: "Int", "String?", "[Int;3]", "<F32;128>", "(Int,String?)".
std::string fmt_col_type(const NullableColType& typing);
std::string fmt_col_type(const ColType& type);
// Structural form ("NullableColType { coltype: Int, nullable: false }").
std::string col_type_debug(const NullableColType& typing);
std::string col_type_debug(const ColType& type);

// The value converted to `typing`, or a thrown ErrorReport of a coercion kind. `current_validity`
// is the timestamp that "ASSERT" and "RETRACT" stand for.
DataValue coerce_to_col_type(const NullableColType& typing, DataValue value,
                             std::int64_t current_validity);

// Each element coerced to `eltype` in order; the first failure is thrown unchanged and the
// elements after it are not coerced.
std::vector<DataValue> coerce_list_elements(std::vector<DataValue> items,
                                            const NullableColType& eltype,
                                            std::int64_t current_validity);

// Throws ColumnNotFound or IncompatibleTyping when `requested` may not be written into `stored`.
void check_column_compatible(const StoredRelationMetadata& stored, const ColumnDef& requested);
// Throws ColumnNotProvided when `input` lacks `stored_col` and it has no default.
void check_column_provided(const StoredRelationMetadata& input, const ColumnDef& stored_col);

// The coercion and column-check kinds.
ErrorReport report_invalid_null_value(NullableColType typing);
ErrorReport report_data_coercion_failed(NullableColType typing, DataValue value);
ErrorReport report_bad_list_length(NullableColType typing, std::uint64_t length);
ErrorReport report_bad_base64_encoded_string(std::string decoder_error);
ErrorReport report_data_coercion_from_bot();
ErrorReport report_invalid_validity(DataValue value);
ErrorReport report_column_not_found(std::string column);
ErrorReport report_column_not_provided(std::string column);
ErrorReport report_incompatible_typing(std::string column, NullableColType stored,
                                       NullableColType requested);

// RFC 3339 date-time ("2024-01-01T00:00:00Z", fraction and offset allowed) as microseconds
// since 1970-01-01T00:00:00Z; nothing when it does not parse or lies before 1970.
std::optional<std::int64_t> parse_rfc3339_micros(std::string_view text);

}  // namespace drelm
