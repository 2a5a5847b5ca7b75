// Column types: schema text, equality, coercion and the column checks.
#include "data/relation.hpp"

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "data/base64.hpp"
#include "data/errors.hpp"
#include "data/float_bits.hpp"
#include "data/json.hpp"

namespace drelm {

// ---- construction and equality

ColType ColType::simple(ColTypeKind k) {
  // Sets the kind alone. Kinds with parameters need the builders below: comparing or printing a
  // List, for instance, dereferences `list_eltype`.
  ColType t;
  t.kind = k;
  return t;
}

// The element type is held through a shared pointer to const, so copies of the list type share one
// element type that none of them can alter through it. An empty `len` accepts a list of whatever
// length.
ColType ColType::list(NullableColType eltype, std::optional<std::uint64_t> len) {
  ColType t;
  t.kind = ColTypeKind::List;
  t.list_eltype = std::make_shared<const NullableColType>(std::move(eltype));
  t.list_len = len;
  return t;
}

// Unlike a list's, this length is not optional: `coerce_vec` takes only values with exactly `len`
// elements.
ColType ColType::vec(VecElementType eltype, std::uint64_t len) {
  ColType t;
  t.kind = ColTypeKind::Vec;
  t.vec_eltype = eltype;
  t.vec_len = len;
  return t;
}

// Every position carries its own typing, nullability included, and the number of positions is the
// length `coerce_elements` demands.
ColType ColType::tuple_of(std::vector<NullableColType> types) {
  ColType t;
  t.kind = ColTypeKind::Tuple;
  t.tuple = std::move(types);
  return t;
}

// Compares structure, so two list types built separately are equal when their element types are. A
// list with a length never equals one without. Kinds that reach `default` have no parameters, so
// the equal kind decides.
bool operator==(const ColType& a, const ColType& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ColTypeKind::List:
      return *a.list_eltype == *b.list_eltype && a.list_len == b.list_len;
    case ColTypeKind::Vec:
      return a.vec_eltype == b.vec_eltype && a.vec_len == b.vec_len;
    case ColTypeKind::Tuple:
      return a.tuple == b.tuple;
    default:
      return true;
  }
}

bool operator==(const NullableColType& a, const NullableColType& b) {
  // `Int` and `Int?` are different typings, which makes `check_column_compatible` refuse one for
  // the other.
  return a.nullable == b.nullable && a.coltype == b.coltype;
}

// ---- texts

namespace {
// Indexed by the numeric value of ColTypeKind, so the order must follow that enumeration. List,
// Vec and Tuple are formatted by their own cases, but their entries must stay to keep the later
// names in place.
constexpr const char* kUnitNames[] = {"Any",  "Bool", "Int", "Float", "String",   "Bytes",
                                      "Uuid", "List", "Vec", "Tuple", "Validity", "Json"};
const char* elname(VecElementType t) { return t == VecElementType::F32 ? "F32" : "F64"; }
}  // namespace

// Builds the schema text by recursion: a list of three nullable integers is `[Int?;3]`, a vector
// `<F32;128>`, a tuple `(Int,String?)`. Elements go through the nullable overload, which is where
// their question marks come from.
std::string fmt_col_type(const ColType& t) {
  switch (t.kind) {
    case ColTypeKind::List: {
      std::string out = "[" + fmt_col_type(*t.list_eltype);
      if (t.list_len) out += ";" + std::to_string(*t.list_len);
      return out + "]";
    }
    case ColTypeKind::Vec:
      return std::string("<") + elname(t.vec_eltype) + ";" + std::to_string(t.vec_len) + ">";
    case ColTypeKind::Tuple: {
      std::string out = "(";
      for (std::size_t i = 0; i < t.tuple.size(); ++i) {
        if (i != 0) out += ",";
        out += fmt_col_type(t.tuple[i]);
      }
      return out + ")";
    }
    default:
      return kUnitNames[static_cast<int>(t.kind)];
  }
}

// The mark follows the whole type, so `[Int]?` is a list that may be null and `[Int?]` a list
// whose elements may be.
std::string fmt_col_type(const NullableColType& typing) {
  return fmt_col_type(typing.coltype) + (typing.nullable ? "?" : "");
}

// The long form used in the debug part of the error reports. It spells out what the schema text
// leaves implicit, such as `len: None` for a list without a length.
std::string col_type_debug(const ColType& t) {
  switch (t.kind) {
    case ColTypeKind::List:
      return "List { eltype: " + col_type_debug(*t.list_eltype) + ", len: " +
             (t.list_len ? "Some(" + std::to_string(*t.list_len) + ")" : std::string("None")) +
             " }";
    case ColTypeKind::Vec:
      return std::string("Vec { eltype: ") + elname(t.vec_eltype) +
             ", len: " + std::to_string(t.vec_len) + " }";
    case ColTypeKind::Tuple: {
      std::string out = "Tuple([";
      for (std::size_t i = 0; i < t.tuple.size(); ++i) {
        if (i != 0) out += ", ";
        out += col_type_debug(t.tuple[i]);
      }
      return out + "])";
    }
    default:
      return kUnitNames[static_cast<int>(t.kind)];
  }
}

std::string col_type_debug(const NullableColType& typing) {
  return "NullableColType { coltype: " + col_type_debug(typing.coltype) +
         ", nullable: " + (typing.nullable ? "true" : "false") + " }";
}

// ---- error kinds

namespace {
// Gathers the parts that `make_kind_report` takes. The functions below only build a report and
// return it; throwing is left to the caller.
KindParts kind(std::string_view name, const char* code, std::string message, std::string debug) {
  KindParts k;
  k.name = name;
  k.code = code;
  k.message = std::move(message);
  k.debug = std::move(debug);
  return k;
}
}  // namespace

ErrorReport report_invalid_null_value(NullableColType typing) {
  return make_kind_report(kind("InvalidNullValue", "eval::coercion_null",
                               "encountered null value for non-null type " + fmt_col_type(typing),
                               "InvalidNullValue(" + col_type_debug(typing) + ")"));
}

ErrorReport report_data_coercion_failed(NullableColType typing, DataValue value) {
  return make_kind_report(
      kind("DataCoercionFailed", "eval::coercion_failed",
           "data coercion failed: expected type " + fmt_col_type(typing) + ", got value " +
               data_value_text(value),
           "DataCoercionFailed(" + col_type_debug(typing) + ", " + data_value_text(value) + ")"));
}

// `length` is what the value had; the wanted length is seen only inside the printed typing, as in
// `[Int;3]`.
ErrorReport report_bad_list_length(NullableColType typing, std::uint64_t length) {
  return make_kind_report(
      kind("BadListLength", "eval::coercion_bad_list_len",
           "bad list length: expected datatype " + fmt_col_type(typing) + ", got length " +
               std::to_string(length),
           "BadListLength(" + col_type_debug(typing) + ", " + std::to_string(length) + ")"));
}

ErrorReport report_bad_base64_encoded_string(std::string decoder_error) {
  return make_kind_report(kind("BadBase64EncodedString", "eval::coercion_bad_base_64",
                               "cannot decode string as base64-encoded bytes: " + decoder_error,
                               "BadBase64EncodedString(" + quoted_debug_text(decoder_error) + ")"));
}

ErrorReport report_data_coercion_from_bot() {
  return make_kind_report(kind("DataCoercionFromBot", "eval::coercion_from_bot",
                               "data coercion failed: internal type Bot not allowed",
                               "DataCoercionFromBot"));
}

ErrorReport report_invalid_validity(DataValue value) {
  return make_kind_report(kind("InvalidValidity", "eval::invalid_validity",
                               data_value_text(value) + " cannot be coerced into validity",
                               "InvalidValidity(" + data_value_text(value) + ")"));
}

ErrorReport report_column_not_found(std::string column) {
  return make_kind_report(kind("ColumnNotFound", "eval::required_col_not_found",
                               "required column " + column + " not found",
                               "ColumnNotFound(" + quoted_debug_text(column) + ")"));
}

ErrorReport report_column_not_provided(std::string column) {
  return make_kind_report(kind("ColumnNotProvided", "eval::required_col_not_provided",
                               "required column " + column + " not provided by input",
                               "ColumnNotProvided(" + quoted_debug_text(column) + ")"));
}

// Both typings have the same C++ type, so swapping them would compile and turn the message round:
// the stored one comes first.
ErrorReport report_incompatible_typing(std::string column, NullableColType stored,
                                       NullableColType requested) {
  return make_kind_report(
      kind("IncompatibleTyping", "eval::col_type_mismatch",
           "requested column " + column + " has typing " + fmt_col_type(stored) +
               ", but the requested typing is " + fmt_col_type(requested),
           "IncompatibleTyping(" + quoted_debug_text(column) + ", " + col_type_debug(stored) +
               ", " + col_type_debug(requested) + ")"));
}

// ---- RFC 3339

namespace {
// Reads exactly `n` decimal digits at `at`, with no sign or space allowed. The bounds test comes
// first, so callers may ask beyond the end, and `out` is written only on success.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that the leap day is the last day of its year; January and
  // February belong to the year before. For 1970-01-01 this gives y = 1969, era 4, year 369 of the
  // era and day 306 of the year, so 135080 days into the era. 4 * 146097 + 135080 - 719468 is 0,
  // as it must be.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 becomes y = -1, which belongs to era -1
  // and not 0.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0. The -3 wraps in unsigned arithmetic and the sum comes out right,
  // since it is used only when m is above 2. The division gives the days before the month: 0 for
  // March, 31 for April, 61 for May.
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
}  // namespace

// Gives microseconds since 1970-01-01 UTC, or nothing when the text is malformed, names an
// impossible date, lacks a zone or lies before 1970. For example 1970-01-01T01:00:00+01:00 gives
// 0.
std::optional<std::int64_t> parse_rfc3339_micros(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The order of the tests matters: the size is known to be at least 10 before s[4] and s[7] are
  // read.
  if (!digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day)) {
    return std::nullopt;
  }
  // With 19 characters present, the separators at 13 and 16 can be read without further checks.
  if (s.size() < 19 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be in range before it is used as an index into `kDays`.
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  if (day > kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return std::nullopt;
  // Second 60 is refused, so a leap second cannot be written.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int used = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are passed over without being added, which keeps `nanos` below 10^9
      // however long the fraction is.
      if (used < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++used;
      }
      ++pos;
    }
    // A point must be followed by at least one digit.
    if (pos == start) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" has one digit used, so 5 is multiplied by
    // ten eight times to 500000000.
    for (; used < 9; ++used) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset_secs = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The first `digits` call only shows that pos + 3 is not beyond the size; the second test
    // excludes equality before s[pos + 3] is read.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_secs = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone, not even a space.
  if (pos != s.size()) return std::nullopt;
  // The text holds local time, so the offset is subtracted to reach UTC.
  std::int64_t secs =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset_secs;
  // Tested after the offset is applied: midnight of 1970-01-01 at +01:00 is -3600 and is refused.
  if (secs < 0) return std::nullopt;
  // The part finer than a microsecond is cut off, not rounded.
  return secs * 1000000 + nanos / 1000;
}

// ---- coercion

namespace {

// Being noreturn, it can end a function that returns a value without a dummy return after it.
[[noreturn]] void refuse(const NullableColType& typing, DataValue value) {
  throw report_data_coercion_failed(typing, std::move(value));
}

// Accepts a Validity as it is, the words ASSERT and RETRACT at `current`, a timestamp text where a
// leading `~` means retract, or a list of a number and a boolean. Whatever falls through these
// branches reaches the throw at the end.
DataValue coerce_validity(DataValue value, std::int64_t current) {
  if (value.is_validity()) return value;
  if (value.is_str()) {
    std::string_view s = value.get_str();
    if (s == "ASSERT") return DataValue::validity(current, true);
    if (s == "RETRACT") return DataValue::validity(current, false);
    bool retract = s.starts_with('~');
    auto ts = parse_rfc3339_micros(retract ? s.substr(1) : s);
    if (!ts || *ts == INT64_MAX || *ts == INT64_MIN) throw report_invalid_validity(value);
    return DataValue::validity(*ts, !retract);
  }
  if (value.is_list()) {
    auto items = value.get_list();
    if (items.size() == 2 && items[1].is_bool() && items[0].is_num()) {
      std::optional<std::int64_t> ts;
      if (items[0].is_int()) {
        ts = items[0].get_int();
      } else {
        double f = items[0].get_float();
        // A float counts only when whole: 3.0 gives 3, while 3.5 leaves `ts` empty. NaN also
        // fails, as it does not equal itself.
        if (std::round(f) == f) ts = saturating_f64_to_i64(f);
      }
      // Both ends of the int64 range are refused as timestamps given by the user.
      if (ts && *ts != INT64_MAX && *ts != INT64_MIN) {
        return DataValue::validity(*ts, items[1].get_bool());
      }
    }
  }
  throw report_invalid_validity(std::move(value));
}

// Builds a vector of exactly the column's element type and length from a list of numbers, a
// matching vector or base64 text. The whole typing is passed along because the error reports print
// it.
DataValue coerce_vec(const NullableColType& typing, DataValue value) {
  const ColType& t = typing.coltype;
  bool f32 = t.vec_eltype == VecElementType::F32;
  if (value.is_list()) {
    auto items = value.get_list();
    if (items.size() != t.vec_len) throw report_bad_list_length(typing, items.size());
    // Checks all elements before converting any, so the report shows the whole list. A null
    // element is not a number and is refused here, even in a nullable column.
    for (const auto& item : items) {
      if (!item.is_num()) refuse(typing, value);
    }
    if (f32) {
      std::vector<float> xs;
      xs.reserve(items.size());
      for (const auto& item : items) xs.push_back(narrow_to_f32(item.get_num().as_f64()));
      return DataValue::vec(Vector(std::move(xs)));
    }
    std::vector<double> xs;
    xs.reserve(items.size());
    for (const auto& item : items) xs.push_back(item.get_num().as_f64());
    return DataValue::vec(Vector(std::move(xs)));
  }
  if (value.is_vec()) {
    const Vector& v = value.get_vec();
    // A vector is taken only as it is; F32 and F64 are not converted into each other.
    if (v.type() == t.vec_eltype && v.size() == t.vec_len) return value;
    refuse(typing, std::move(value));
  }
  if (value.is_str()) {
    // The text holds the raw elements. A failed decode is reported as a failed coercion to this
    // typing, without the decoder's own message that a Bytes column would give.
    auto decoded = base64_decode(value.get_str());
    const std::string* bytes = std::get_if<std::string>(&decoded);
    std::size_t width = f32 ? 4 : 8;
    if (bytes == nullptr || bytes->size() / width != t.vec_len) refuse(typing, std::move(value));
    if (f32) {
      std::vector<float> xs(t.vec_len);
      for (std::size_t i = 0; i < xs.size(); ++i) {
        std::uint32_t b = 0;
        // Starting at the highest index puts the last byte on top, so the element is read as
        // little-endian on every machine: 00 00 80 3F becomes 0x3F800000, which is 1.0f. The cast
        // to an unsigned byte keeps a negative `char` from setting the upper bits.
        for (int k = 3; k >= 0; --k) b = (b << 8) | static_cast<std::uint8_t>((*bytes)[i * 4 + k]);
        xs[i] = std::bit_cast<float>(b);
      }
      return DataValue::vec(Vector(std::move(xs)));
    }
    std::vector<double> xs(t.vec_len);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      std::uint64_t b = 0;
      // The same byte order over eight bytes.
      for (int k = 7; k >= 0; --k) b = (b << 8) | static_cast<std::uint8_t>((*bytes)[i * 8 + k]);
      xs[i] = std::bit_cast<double>(b);
    }
    return DataValue::vec(Vector(std::move(xs)));
  }
  refuse(typing, std::move(value));
}

nlohmann::json vec_json(const Vector& v) {
  auto arr = nlohmann::json::array();
  for (std::size_t i = 0; i < v.size(); ++i) {
    double x = v.at(i);
    // JSON cannot hold infinities or NaN, so they become null and keep their position.
    arr.push_back(std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(nullptr));
  }
  return arr;
}

nlohmann::json byte_array_json(std::span<const std::uint8_t> bytes) {
  auto arr = nlohmann::json::array();
  for (auto b : bytes) arr.push_back(static_cast<std::uint64_t>(b));
  return arr;
}

// Turns a value of each kind into a Json value; `typing` and `current` are needed only to convert
// the elements of lists and sets.
DataValue coerce_json(const NullableColType& typing, DataValue value, std::int64_t current) {
  using J = nlohmann::json;
  switch (value.kind()) {
    case ValueKind::Bool:
      return DataValue::json(J(value.get_bool()));
    case ValueKind::Num:
      if (value.is_int()) {
        std::int64_t i = value.get_int();
        // Non-negative integers are stored as unsigned, the kind the JSON library's parser gives
        // them, so a coerced 5 has the same number type as a parsed one.
        return DataValue::json(i >= 0 ? J(static_cast<std::uint64_t>(i)) : J(i));
      }
      return DataValue::json(std::isfinite(value.get_float()) ? J(value.get_float()) : J(nullptr));
    case ValueKind::Str:
      return DataValue::json(J(std::string(value.get_str())));
    case ValueKind::Regex:
      return DataValue::json(J(std::string(value.regex_pattern())));
    case ValueKind::Bytes:
      return DataValue::json(byte_array_json(value.get_byte_span()));
    case ValueKind::Uuid:
      return DataValue::json(byte_array_json(value.get_uuid().bytes));
    case ValueKind::List:
    case ValueKind::Set: {
      auto arr = J::array();
      for (const auto& item : value.get_list()) {
        // Elements are coerced to the column's own Json typing, so its nullability applies to them
        // as well: a null inside the list throws unless the column is nullable. When it is, the
        // null comes back uncoerced, which is why the next line has to handle a result that is not
        // Json.
        DataValue c = coerce_to_col_type(typing, item, current);
        arr.push_back(c.is_json() ? c.get_json() : data_value_to_json(c));
      }
      return DataValue::json(std::move(arr));
    }
    case ValueKind::Vec:
      return DataValue::json(vec_json(value.get_vec()));
    case ValueKind::Json:
      return value;
    case ValueKind::Validity: {
      Validity v = value.get_validity();
      // Timestamp first, then the flag, the order `coerce_validity` reads from a list.
      return DataValue::json(J::array({v.timestamp, v.is_assert}));
    }
    case ValueKind::Bot:
    case ValueKind::Null:
      return DataValue::json(J(nullptr));
  }
  return DataValue::json(J(nullptr));
}

// Serves List and Tuple columns; a tuple also comes out as a list value. Lengths are compared
// before any element is converted.
DataValue coerce_elements(const NullableColType& typing, DataValue value, std::int64_t current) {
  const ColType& t = typing.coltype;
  if (!value.is_list()) refuse(typing, std::move(value));
  auto items = value.get_list();
  if (t.kind == ColTypeKind::List) {
    if (t.list_len && *t.list_len != items.size()) {
      throw report_bad_list_length(typing, items.size());
    }
    // Works on a copy of the elements, since `coerce_list_elements` rewrites its vector in place.
    // An element that fails is reported against the element type, not the list's.
    return DataValue::list(coerce_list_elements(std::vector<DataValue>(items.begin(), items.end()),
                                                *t.list_eltype, current));
  }
  // Past this point the kind is Tuple, and the equal sizes let one index serve both the types and
  // the items.
  if (t.tuple.size() != items.size()) throw report_bad_list_length(typing, items.size());
  std::vector<DataValue> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.push_back(coerce_to_col_type(t.tuple[i], items[i], current));
  }
  return DataValue::list(std::move(out));
}

}  // namespace

// The entry point, reached again for each element of lists, tuples and JSON arrays. Cases either
// return, throw, or break out of the switch to the common refusal at the end.
DataValue coerce_to_col_type(const NullableColType& typing, DataValue value,
                             std::int64_t current_validity) {
  // Null is settled before the kinds are looked at, so a nullable Json column keeps a plain null
  // instead of a JSON null.
  if (value.is_null()) {
    if (typing.nullable) return value;
    throw report_invalid_null_value(typing);
  }
  const ColType& t = typing.coltype;
  switch (t.kind) {
    case ColTypeKind::Any:
      if (value.is_bot()) throw report_data_coercion_from_bot();
      // An Any column stores a set as a list with the set's elements in their order.
      if (value.is_set()) {
        auto items = value.get_set();
        return DataValue::list(std::vector<DataValue>(items.begin(), items.end()));
      }
      return value;
    case ColTypeKind::Bool:
      if (value.is_bool()) return value;
      break;
    case ColTypeKind::Int:
      if (value.is_int()) return value;
      if (value.is_float()) {
        double f = value.get_float();
        // Only whole floats become integers: 2.0 gives 2, while 2.5 and NaN go on to the refusal.
        if (std::round(f) == f) return DataValue::from_int(saturating_f64_to_i64(f));
      }
      break;
    case ColTypeKind::Float:
      if (value.is_float()) return value;
      // Integers beyond 2^53 may be rounded here, since a double cannot hold all of them.
      if (value.is_int()) return DataValue::from_float(static_cast<double>(value.get_int()));
      break;
    case ColTypeKind::String:
      if (value.is_str()) return value;
      break;
    case ColTypeKind::Bytes:
      if (value.is_bytes()) return value;
      if (value.is_str()) {
        auto decoded = base64_decode(value.get_str());
        // Bad base64 gets its own report with the decoder's description, instead of the general
        // refusal.
        if (auto* err = std::get_if<Base64Error>(&decoded)) {
          throw report_bad_base64_encoded_string(err->description);
        }
        return DataValue::bytes(std::get<std::string>(decoded));
      }
      break;
    case ColTypeKind::Uuid:
      if (value.is_uuid()) return value;
      if (value.is_str()) {
        // Text that does not parse as a UUID falls out of the switch and is refused like a value
        // of the wrong kind.
        if (auto u = UuidWrapper::parse(value.get_str())) return DataValue::uuid(*u);
      }
      break;
    case ColTypeKind::List:
    case ColTypeKind::Tuple:
      return coerce_elements(typing, std::move(value), current_validity);
    case ColTypeKind::Vec:
      return coerce_vec(typing, std::move(value));
    case ColTypeKind::Validity:
      return coerce_validity(std::move(value), current_validity);
    case ColTypeKind::Json:
      return coerce_json(typing, std::move(value), current_validity);
  }
  refuse(typing, std::move(value));
}

std::vector<DataValue> coerce_list_elements(std::vector<DataValue> items,
                                            const NullableColType& eltype,
                                            std::int64_t current_validity) {
  // Each element is moved out and replaced by its coerced form. If one throws, the half-converted
  // vector is dropped, as it belongs to this call.
  for (auto& item : items) item = coerce_to_col_type(eltype, std::move(item), current_validity);
  return items;
}

// ---- column checks

namespace {
// Looks through the keys first, then the other columns. The pointer leads into `meta` and is good
// only while `meta` lives unchanged; null means there is no such name.
const ColumnDef* find_column(const StoredRelationMetadata& meta, std::string_view name) {
  for (const auto& c : meta.keys) {
    if (c.name == name) return &c;
  }
  for (const auto& c : meta.non_keys) {
    if (c.name == name) return &c;
  }
  return nullptr;
}
}  // namespace

void check_column_compatible(const StoredRelationMetadata& stored, const ColumnDef& requested) {
  const ColumnDef* found = find_column(stored, requested.name);
  if (found == nullptr) throw report_column_not_found(requested.name);
  const NullableColType& req = requested.typing;
  // A request for `Any?` matches whatever is stored. Plain `Any` does not, and has to equal the
  // stored typing like other types.
  if (req.nullable && req.coltype.kind == ColTypeKind::Any) return;
  // Typings must be identical, nullability included: a request for `Int?` on a stored `Int` is
  // refused.
  if (!(req == found->typing)) {
    throw report_incompatible_typing(requested.name, found->typing, req);
  }
}

// Looks only at the name; the types of the two columns are not compared here. A stored column
// missing from the input passes when it has a default generator.
void check_column_provided(const StoredRelationMetadata& input, const ColumnDef& stored_col) {
  if (find_column(input, stored_col.name) != nullptr) return;
  if (stored_col.default_gen) return;
  throw report_column_not_provided(stored_col.name);
}

}  // namespace drelm
