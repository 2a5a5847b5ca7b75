#pragma once
// The engine's value type and its companions.
//
// Contract (every other part of the engine relies on it):
// - `DataValue` is one of thirteen kinds, in this order, which is also the first criterion of the
//   value order: Null, Bool, Num, Str, Bytes, Uuid, Regex, List, Set, Vec, Json, Validity, Bot.
// - The order (`data_value_cmp`, `operator<=>`) is total. Num: two Ints by value, two Floats by
//   the IEEE 754 total order (-0.0 < +0.0, negative NaNs first, positive NaNs last), an Int and a
//   Float through the Int's nearest double, the Int first on a tie (Int 1 < Float 1.0 < Int 2).
//   Str, Bytes, Regex (pattern): bytewise, shorter first. Uuid: bytes 6-7, 4-5, 0-3, 8-15.
//   List, Set: element-wise, shorter first. Vec: F32 before F64, shorter first, then elements
//   numerically (NaN equal to NaN and above every number, -0.0 equal to +0.0). Json: the compact
//   texts bytewise. Validity: later timestamp first, then assertion before retraction.
// - Equality (`==`) holds exactly when the order finds two values equal, for every kind,
//   Json included (Json compares its compact texts both ways). Hashing agrees with equality.
// - A value is 24 bytes. Texts and byte strings of up to 23 bytes live inside the value; longer
//   ones, lists, sets, vectors, JSON documents and regular expressions live in immutable,
//   reference-counted payloads (atomic counts), so copying a value never allocates and never
//   fails, and a copy behaves exactly like a deep copy (payloads are never changed in place).
// - Comparing, testing equality and hashing never allocate.
// - Values hold no hidden mutable state; they can be shared between threads freely.
#include <array>
#include <cassert>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace re2 {
class RE2;
}

namespace drelm {

// A range of script text: byte offset and byte length. The empty span is (0, 0).
struct SourceSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  std::uint64_t end() const { return offset + length; }
  // The smallest span covering both.
  SourceSpan merge(const SourceSpan& other) const;
  friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

// The kinds of `DataValue`, in value order; the numbers are the variant indices of the
// serialised forms and of the hash feed (fixed by stored data).
enum class ValueKind : std::uint8_t {
  Null = 0,
  Bool = 1,
  Num = 2,
  Str = 3,
  Bytes = 4,
  Uuid = 5,
  Regex = 6,
  List = 7,
  Set = 8,
  Vec = 9,
  Json = 10,
  Validity = 11,
  Bot = 12,
};
// "Null", "Bool", ... as the tagged forms name them.
std::string_view value_kind_name(ValueKind kind);

// Element type of a vector, in this order (0 F32, 1 F64: the stored codes).
enum class VecElementType : std::uint8_t { F32 = 0, F64 = 1 };

// A number: a signed 64-bit integer or a 64-bit float. `Int` 1 and `Float` 1.0 are different
// numbers; the order of `DataValue` puts them next to each other.
class Num {
 public:
  constexpr Num() : is_float_(false), i_(0) {}
  static constexpr Num from_int(std::int64_t v) { return Num(v); }
  static constexpr Num from_float(double v) { return Num(v); }

  constexpr bool is_int() const { return !is_float_; }
  constexpr bool is_float() const { return is_float_; }
  // Precondition: the matching kind.
  constexpr std::int64_t get_int() const { return i_; }
  constexpr double get_float() const { return f_; }
  // The number as a double (an Int converted to the nearest double).
  constexpr double as_f64() const { return is_float_ ? f_ : static_cast<double>(i_); }

 private:
  constexpr explicit Num(std::int64_t v) : is_float_(false), i_(v) {}
  constexpr explicit Num(double v) : is_float_(true), f_(v) {}
  bool is_float_;
  union {
    std::int64_t i_;
    double f_;
  };
};

// Integer helpers that never invoke undefined behaviour: wrapping arithmetic is done in
// unsigned types, and a float becomes an integer only through this one saturating helper
// (NaN gives 0; beyond the range, the infinities included, the largest or smallest integer).
std::int64_t saturating_f64_to_i64(double x);
constexpr std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
constexpr std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
constexpr std::int64_t wrapping_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
constexpr std::int64_t wrapping_neg(std::int64_t a) {
  return static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(a));
}

// A point in time of time travel: microseconds since 1970-01-01T00:00:00Z.
using ValidityTs = std::int64_t;

// The version stamp of a row with time travel.
struct Validity {
  ValidityTs timestamp = 0;
  bool is_assert = true;
  friend bool operator==(const Validity&, const Validity&) = default;
};

// A UUID as its 16 bytes in the order of RFC 4122 (the order of its text form).
struct UuidWrapper {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const UuidWrapper&, const UuidWrapper&) = default;
  // Lower-case hyphenated text, 36 characters.
  std::string to_string() const;
  // Parses the four standard text forms (hyphenated; 32 hex digits; in braces; "urn:uuid:"
  // prefix), hex digits in either case. Nothing on anything else.
  static std::optional<UuidWrapper> parse(std::string_view text);
};
using Uuid = UuidWrapper;

// A one-dimensional, contiguous array of F32 or F64 elements.
class Vector {
 public:
  Vector() = default;
  explicit Vector(std::vector<float> elements)
      : type_(VecElementType::F32), f32_(std::move(elements)) {}
  explicit Vector(std::vector<double> elements)
      : type_(VecElementType::F64), f64_(std::move(elements)) {}

  VecElementType type() const { return type_; }
  std::size_t size() const { return type_ == VecElementType::F32 ? f32_.size() : f64_.size(); }
  bool empty() const { return size() == 0; }
  // Element i as a double (an F32 element widened).
  double at(std::size_t i) const { return type_ == VecElementType::F32 ? f32_[i] : f64_[i]; }
  // The elements; only the one matching `type()` is filled.
  const std::vector<float>& f32() const { return f32_; }
  const std::vector<double>& f64() const { return f64_; }
  std::vector<float>& f32_mut() { return f32_; }
  std::vector<double>& f64_mut() { return f64_; }

 private:
  VecElementType type_ = VecElementType::F32;
  std::vector<float> f32_;
  std::vector<double> f64_;
};

std::strong_ordering vector_cmp(const Vector& a, const Vector& b);
bool vector_eq(const Vector& a, const Vector& b);
// Sum of products over the common length, in the element type's precision. Precondition: both
// vectors have the same element type (returns 0 otherwise).
double vector_dot(const Vector& a, const Vector& b);

class DataValue;
using Tuple = std::vector<DataValue>;

// The deepest that lists, sets and JSON arrays and objects may nest inside one another in one
// value: what the stored forms read back. Building a deeper value fails (eval::value_too_deep),
// so comparing, hashing, converting and showing a value never go deeper either.
inline constexpr std::uint32_t kMaxValueNesting = 1023;

namespace detail {
struct HeapPayload;  // reference-counted payload header, defined in data/value.cpp
}

// The engine's value. See the contract at the top of this file.
//
// The kind tests, the readers of inline payloads and copying and moving are defined in this
// header: values are copied, tested and read for every row, and these paths are a few
// instructions each. Only a value whose payload lives in the heap calls into data/value.cpp (to
// count a reference or to find the payload).
class alignas(8) DataValue {
 public:
  // The payload bytes of a payload-less value are zero, so copies never read undefined bytes.
  DataValue() noexcept : raw_{}, tag_(kTagNull) {}
  DataValue(const DataValue& other) noexcept {
    std::memcpy(raw_, other.raw_, kInline);
    tag_ = other.tag_;
    if (is_heap_tag(tag_)) retain();
  }
  DataValue(DataValue&& other) noexcept {
    std::memcpy(raw_, other.raw_, kInline);
    tag_ = other.tag_;
    other.tag_ = kTagNull;
  }
  DataValue& operator=(const DataValue& other) noexcept {
    if (this == &other) return *this;
    if (is_heap_tag(other.tag_)) other.retain();
    if (is_heap_tag(tag_)) release();
    std::memcpy(raw_, other.raw_, kInline);
    tag_ = other.tag_;
    return *this;
  }
  DataValue& operator=(DataValue&& other) noexcept {
    if (this == &other) return *this;
    if (is_heap_tag(tag_)) release();
    std::memcpy(raw_, other.raw_, kInline);
    tag_ = other.tag_;
    other.tag_ = kTagNull;
    return *this;
  }
  ~DataValue() {
    if (is_heap_tag(tag_)) release();
  }

  // Builders.
  static DataValue null() { return DataValue(); }
  static DataValue bot() { return DataValue(kTagBot); }
  static DataValue boolean(bool b) {
    DataValue v(kTagBool);
    v.raw_[0] = b ? 1 : 0;
    return v;
  }
  static DataValue from_int(std::int64_t i) {
    DataValue v(kTagInt);
    std::memcpy(v.raw_, &i, sizeof i);
    return v;
  }
  static DataValue from_float(double f) {
    DataValue v(kTagFloat);
    std::memcpy(v.raw_, &f, sizeof f);
    return v;
  }
  static DataValue num(Num n) {
    return n.is_int() ? from_int(n.get_int()) : from_float(n.get_float());
  }
  static DataValue str(std::string_view text);  // precondition: valid UTF-8
  static DataValue bytes(std::span<const std::uint8_t> data);
  static DataValue bytes(std::string_view data);
  static DataValue uuid(const UuidWrapper& u) {
    DataValue v(kTagUuid);
    std::memcpy(v.raw_, u.bytes.data(), 16);
    return v;
  }
  // The builders of lists, sets and JSON values throw ErrorReport eval::value_too_deep when the
  // value would nest deeper than kMaxValueNesting.
  static DataValue list(std::vector<DataValue> items);
  // Sorts into the value order and drops duplicates.
  static DataValue set(std::vector<DataValue> items);
  // Precondition: `items` is strictly ascending in the value order.
  static DataValue set_from_sorted(std::vector<DataValue> items);
  static DataValue vec(Vector v);
  // Takes the document over; its compact text is computed once here.
  static DataValue json(nlohmann::json doc);
  static DataValue validity(Validity val) {
    DataValue v(kTagValidity);
    std::memcpy(v.raw_, &val.timestamp, sizeof val.timestamp);
    v.raw_[8] = val.is_assert ? 1 : 0;
    return v;
  }
  static DataValue validity(std::int64_t timestamp, bool is_assert) {
    return validity(Validity{timestamp, is_assert});
  }
  // A regular expression from an already compiled form and its pattern text.
  static DataValue regex(std::string_view pattern, std::shared_ptr<const re2::RE2> compiled);
  // Compiles `pattern` with the engine's default options; nothing (and the compiler's message in
  // `error` when given) when it does not compile.
  static std::optional<DataValue> compile_regex(std::string_view pattern,
                                                std::string* error = nullptr);

  ValueKind kind() const;
  // How deep lists, sets and JSON arrays or objects nest in this value: 0 for any other kind, 1
  // for a list of scalars or a flat JSON array, at most kMaxValueNesting.
  std::uint32_t nesting() const;
  bool is_null() const { return tag_ == kTagNull; }
  bool is_bot() const { return tag_ == kTagBot; }
  bool is_bool() const { return tag_ == kTagBool; }
  bool is_num() const { return tag_ == kTagInt || tag_ == kTagFloat; }
  bool is_int() const { return tag_ == kTagInt; }
  bool is_float() const { return tag_ == kTagFloat; }
  bool is_str() const { return tag_ == kTagStrHeap || is_inline_str(tag_); }
  bool is_bytes() const { return tag_ == kTagBytesHeap || is_inline_bytes(tag_); }
  bool is_uuid() const { return tag_ == kTagUuid; }
  bool is_regex() const { return tag_ == kTagRegex; }
  bool is_list() const { return tag_ == kTagList; }
  bool is_set() const { return tag_ == kTagSet; }
  bool is_vec() const { return tag_ == kTagVec; }
  bool is_json() const { return tag_ == kTagJson; }
  bool is_validity() const { return tag_ == kTagValidity; }

  // Payload readers. Precondition: the matching kind (checked only by assertions).
  bool get_bool() const {
    assert(is_bool());
    return raw_[0] != 0;
  }
  Num get_num() const {
    assert(is_num());
    return tag_ == kTagInt ? Num::from_int(load<std::int64_t>()) : Num::from_float(load<double>());
  }
  std::int64_t get_int() const {
    assert(is_int());
    return load<std::int64_t>();
  }
  double get_float() const {
    assert(is_float());
    return load<double>();
  }
  std::string_view get_str() const {
    assert(is_str());
    if (tag_ == kTagStrHeap) return heap_bytes();
    return {reinterpret_cast<const char*>(raw_), static_cast<std::size_t>(tag_ - kTagInlineStr)};
  }
  std::string_view get_bytes() const {  // the bytes as chars
    assert(is_bytes());
    if (tag_ == kTagBytesHeap) return heap_bytes();
    return {reinterpret_cast<const char*>(raw_), static_cast<std::size_t>(tag_ - kTagInlineBytes)};
  }
  std::span<const std::uint8_t> get_byte_span() const {
    std::string_view b = get_bytes();
    return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
  }
  const UuidWrapper& get_uuid() const {
    assert(is_uuid());
    return *std::launder(reinterpret_cast<const UuidWrapper*>(raw_));
  }
  std::string_view regex_pattern() const;
  const re2::RE2& get_regex() const;
  std::shared_ptr<const re2::RE2> regex_shared() const;
  std::span<const DataValue> get_list() const;  // List or Set (a Set in ascending order)
  std::span<const DataValue> get_set() const;
  const Vector& get_vec() const;
  const nlohmann::json& get_json() const;
  std::string_view json_text() const;  // the compact text of the document
  Validity get_validity() const {
    assert(is_validity());
    return Validity{load<std::int64_t>(), raw_[8] != 0};
  }

  // The text of a Str value; nothing for every other kind.
  std::optional<std::string_view> as_str() const {
    if (!is_str()) return std::nullopt;
    return get_str();
  }

 private:
  friend struct DataValueAccess;
  // Tag byte values. Kinds with a payload in the heap are listed first (is_heap_tag).
  static constexpr std::uint8_t kTagStrHeap = 0, kTagBytesHeap = 1, kTagRegex = 2, kTagList = 3,
                                kTagSet = 4, kTagVec = 5, kTagJson = 6;
  static constexpr std::uint8_t kTagNull = 8, kTagBool = 9, kTagInt = 10, kTagFloat = 11,
                                kTagUuid = 12, kTagValidity = 13, kTagBot = 14;
  static constexpr std::uint8_t kTagInlineStr = 32;    // 32 + length, length 0..23
  static constexpr std::uint8_t kTagInlineBytes = 64;  // 64 + length, length 0..23
  static constexpr std::size_t kInline = 23;

  static constexpr bool is_heap_tag(std::uint8_t t) { return t <= kTagJson; }
  static constexpr bool is_inline_str(std::uint8_t t) {
    return t >= kTagInlineStr && t <= kTagInlineStr + kInline;
  }
  static constexpr bool is_inline_bytes(std::uint8_t t) {
    return t >= kTagInlineBytes && t <= kTagInlineBytes + kInline;
  }
  // A value of an inline kind whose payload the caller writes.
  explicit DataValue(std::uint8_t tag) noexcept : raw_{}, tag_(tag) {}
  template <class T>
  T load() const {
    T v;
    std::memcpy(&v, raw_, sizeof v);
    return v;
  }
  detail::HeapPayload* heap() const;
  // The bytes of a heap Str or Bytes payload.
  std::string_view heap_bytes() const;
  void release() noexcept;
  void retain() const noexcept;

  alignas(8) unsigned char raw_[kInline];
  std::uint8_t tag_;
};
static_assert(sizeof(DataValue) == 24);

inline ValueKind DataValue::kind() const {
  switch (tag_) {
    case kTagStrHeap:
      return ValueKind::Str;
    case kTagBytesHeap:
      return ValueKind::Bytes;
    case kTagRegex:
      return ValueKind::Regex;
    case kTagList:
      return ValueKind::List;
    case kTagSet:
      return ValueKind::Set;
    case kTagVec:
      return ValueKind::Vec;
    case kTagJson:
      return ValueKind::Json;
    case kTagNull:
      return ValueKind::Null;
    case kTagBool:
      return ValueKind::Bool;
    case kTagInt:
    case kTagFloat:
      return ValueKind::Num;
    case kTagUuid:
      return ValueKind::Uuid;
    case kTagValidity:
      return ValueKind::Validity;
    case kTagBot:
      return ValueKind::Bot;
    default:
      return is_inline_str(tag_) ? ValueKind::Str : ValueKind::Bytes;
  }
}

// The total order and equality (see the contract above).
std::strong_ordering data_value_cmp(const DataValue& a, const DataValue& b);
bool data_value_eq(const DataValue& a, const DataValue& b);
// The operators answer two integers and two texts (the commonest cells) without a call.
inline std::strong_ordering operator<=>(const DataValue& a, const DataValue& b) {
  if (a.is_int() && b.is_int()) return a.get_int() <=> b.get_int();
  if (a.is_str() && b.is_str()) return a.get_str() <=> b.get_str();
  return data_value_cmp(a, b);
}
inline bool operator==(const DataValue& a, const DataValue& b) {
  if (a.is_int() && b.is_int()) return a.get_int() == b.get_int();
  if (a.is_str() && b.is_str()) return a.get_str() == b.get_str();
  return data_value_eq(a, b);
}
std::strong_ordering tuple_cmp(std::span<const DataValue> a, std::span<const DataValue> b);
// The order of compact JSON texts.
std::strong_ordering json_data_cmp(const DataValue& a, const DataValue& b);

// A 64-bit hash for the engine's in-memory hash maps; equal values hash alike. Not stored.
std::uint64_t data_value_hash(const DataValue& v);
std::uint64_t hash_tuple(std::span<const DataValue> t);
// Appends the value's hash feed (the bytes a streaming hasher is given, little-endian numbers):
// the kind index as 64 bits, then the payload. The MinHash index stores hashes built from it, so
// these bytes are fixed.
void data_value_hash_feed(const DataValue& v, std::string& out);

struct DataValueHash {
  std::size_t operator()(const DataValue& v) const { return data_value_hash(v); }
};
struct TupleHash {
  std::size_t operator()(const Tuple& t) const { return hash_tuple(t); }
};

// The display form, as messages and printed expressions show values.
void data_value_text(const DataValue& v, std::string& out);
std::string data_value_text(const DataValue& v);
// The same display form under the names other parts of the engine use for it.
inline std::string display_data_value(const DataValue& v) { return data_value_text(v); }
inline std::string fmt_data_value(const DataValue& v) { return data_value_text(v); }
// "[" values' display forms joined by ", " "]".
std::string tuple_text(std::span<const DataValue> t);
// Writes the display form (test output and logs).
std::ostream& operator<<(std::ostream& os, const DataValue& v);
// The text of a Str value; nothing for every other kind.
inline std::optional<std::string_view> data_value_get_str(const DataValue& v) { return v.as_str(); }
// The deep copy (payloads are immutable, so this is the plain copy).
inline DataValue data_value_clone(const DataValue& v) { return v; }

// Text in 23 bytes inline, longer on the heap (shared, immutable). Compares bytewise, shorter
// first.
class ShortStr {
 public:
  ShortStr() noexcept { raw_[kInline] = kInline; }
  ShortStr(std::string_view text);  // NOLINT: implicit on purpose, like std::string
  ShortStr(const char* text) : ShortStr(std::string_view(text)) {}
  ShortStr(const ShortStr& other);
  ShortStr(ShortStr&& other) noexcept;
  ShortStr& operator=(const ShortStr& other);
  ShortStr& operator=(ShortStr&& other) noexcept;
  ~ShortStr();

  std::string_view view() const;
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  bool is_inline() const { return raw_[kInline] != kHeap; }

  friend bool operator==(const ShortStr& a, const ShortStr& b) { return a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const ShortStr& a, const ShortStr& b);

 private:
  static constexpr std::size_t kInline = 23;
  static constexpr unsigned char kHeap = 0xFF;  // last byte: 23 - length when inline
  alignas(8) unsigned char raw_[kInline + 1];
};
static_assert(sizeof(ShortStr) == 24);
std::strong_ordering symbol_text_cmp(const ShortStr& a, const ShortStr& b);

// An identifier of a script with the span it was read from. The name alone is its identity.
class Symbol {
 public:
  Symbol() = default;
  Symbol(ShortStr name, SourceSpan span = {}) : name_(std::move(name)), span_(span) {}

  const ShortStr& name() const { return name_; }
  std::string_view view() const { return name_.view(); }
  const SourceSpan& span() const { return span_; }
  void set_span(SourceSpan s) { span_ = s; }

  friend bool operator==(const Symbol& a, const Symbol& b) { return a.name_ == b.name_; }
  friend std::strong_ordering operator<=>(const Symbol& a, const Symbol& b) {
    return a.name_ <=> b.name_;
  }

 private:
  ShortStr name_;
  SourceSpan span_;
};
std::uint64_t symbol_hash(const Symbol& s);
struct SymbolHash {
  std::size_t operator()(const Symbol& s) const { return symbol_hash(s); }
};

}  // namespace drelm
