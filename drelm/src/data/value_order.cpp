// The total order, equality and hashing of values. None of them allocates.
#include <bit>
#include <cmath>
#include <cstring>

#include <xxhash.h>

#include "data/float_bits.hpp"
#include "drelm/value.hpp"

namespace drelm {

namespace {

// string_view compares chars as unsigned bytes, so "\x7f" sorts before "\xc3\xa9", and a text
// sorts before any longer text it begins.
std::strong_ordering bytes_cmp(std::string_view a, std::string_view b) { return a <=> b; }

// Never returns equal for an Int against a Float, which keeps the order in step with
// data_value_eq. Int 2^53 + 1 has no exact double and rounds to 2^53, so against Float 2^53 it
// ties and sorts below it, just as Int 1 sorts below Float 1.0. Int 0 converts to +0.0 and so
// lands between Float -0.0 and Float 0.0.
std::strong_ordering num_cmp(const DataValue& a, const DataValue& b) {
  if (a.is_int() && b.is_int()) return a.get_int() <=> b.get_int();
  if (a.is_float() && b.is_float()) {
    return float_total_key(a.get_float()) <=> float_total_key(b.get_float());
  }
  // Mixed: the Int through its nearest double; an Int wins a tie.
  if (a.is_int()) {
    auto c = float_total_key(static_cast<double>(a.get_int())) <=> float_total_key(b.get_float());
    return c == 0 ? std::strong_ordering::less : c;
  }
  auto c = float_total_key(a.get_float()) <=> float_total_key(static_cast<double>(b.get_int()));
  return c == 0 ? std::strong_ordering::greater : c;
}

// Compares bytes 6-7, then 4-5, then 0-3, which in a time-based UUID are the high, middle and low
// parts of the timestamp, so such ids sort by time. 00000001-0000-0000-... sorts below
// 00000000-0000-0001-... because byte 7 is reached before byte 3.
std::strong_ordering uuid_cmp(const UuidWrapper& a, const UuidWrapper& b) {
  static constexpr int kOrder[16] = {6, 7, 4, 5, 0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i : kOrder) {
    if (a.bytes[i] != b.bytes[i]) return a.bytes[i] <=> b.bytes[i];
  }
  return std::strong_ordering::equal;
}

// Vector elements: numeric, NaN equal to NaN and above every number, -0.0 equal to +0.0.
std::strong_ordering elem_cmp(double x, double y) {
  // NaN must be settled first: both comparisons further down are false for it, so it would come
  // out equal to every number.
  bool nx = std::isnan(x), ny = std::isnan(y);
  if (nx || ny)
    return nx && ny ? std::strong_ordering::equal
           : nx     ? std::strong_ordering::greater
                    : std::strong_ordering::less;
  if (x < y) return std::strong_ordering::less;
  if (x > y) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

// Needs a and b of equal length, since the loop bound comes from a alone; vector_cmp checks this
// before calling. Floats widen to double exactly, so one elem_cmp serves both element types.
template <class T>
std::strong_ordering elems_cmp(const std::vector<T>& a, const std::vector<T>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto c = elem_cmp(a[i], b[i]);
    if (c != 0) return c;
  }
  return std::strong_ordering::equal;
}

}  // namespace

// Element type decides first, then length, and the contents only when both agree. F32 [9, 9] is
// therefore below F32 [1, 2, 3], which in turn is below F64 [0].
std::strong_ordering vector_cmp(const Vector& a, const Vector& b) {
  if (a.type() != b.type()) return a.type() <=> b.type();
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.type() == VecElementType::F32 ? elems_cmp(a.f32(), b.f32())
                                         : elems_cmp(a.f64(), b.f64());
}

// Goes through the order rather than comparing elements with ==, so a vector holding NaN equals
// its copy and -0.0 matches 0.0.
bool vector_eq(const Vector& a, const Vector& b) { return vector_cmp(a, b) == 0; }

// Vectors of different element types give 0, and vectors of different lengths use just their
// common prefix; neither case is reported to the caller.
double vector_dot(const Vector& a, const Vector& b) {
  if (a.type() != b.type()) return 0;
  std::size_t n = std::min(a.size(), b.size());
  if (a.type() == VecElementType::F32) {
    // The F32 sum accumulates in single precision and is widened on return, so it can differ from
    // the same sum done in double.
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += a.f32()[i] * b.f32()[i];
    return sum;
  }
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += a.f64()[i] * b.f64()[i];
  return sum;
}

// Lexicographic: the first differing value decides, and length counts only when one tuple is a
// prefix of the other. [1, 2] < [1, 2, 0] < [1, 3].
std::strong_ordering tuple_cmp(std::span<const DataValue> a, std::span<const DataValue> b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto c = a[i] <=> b[i];  // two integers or two texts without a call
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

// Orders documents by their text, not by numeric value: 10 sorts before 2, and {"a":1.0} before
// {"a":1} because '.' is a smaller byte than '}'.
std::strong_ordering json_data_cmp(const DataValue& a, const DataValue& b) {
  return bytes_cmp(a.json_text(), b.json_text());
}

std::strong_ordering data_value_cmp(const DataValue& a, const DataValue& b) {
  // Shortcuts for two integers or two texts; the switch would give the same answers, so a change
  // to either order has to be made in both places.
  if (a.is_int() && b.is_int()) return a.get_int() <=> b.get_int();
  if (a.is_str() && b.is_str()) return bytes_cmp(a.get_str(), b.get_str());
  ValueKind ka = a.kind(), kb = b.kind();
  if (ka != kb) return ka <=> kb;
  switch (ka) {
    case ValueKind::Null:
    case ValueKind::Bot:
      return std::strong_ordering::equal;
    case ValueKind::Bool:
      return a.get_bool() <=> b.get_bool();
    case ValueKind::Num:
      return num_cmp(a, b);
    case ValueKind::Str:
      return bytes_cmp(a.get_str(), b.get_str());
    case ValueKind::Bytes:
      return bytes_cmp(a.get_bytes(), b.get_bytes());
    case ValueKind::Uuid:
      return uuid_cmp(a.get_uuid(), b.get_uuid());
    case ValueKind::Regex:
      return bytes_cmp(a.regex_pattern(), b.regex_pattern());
    case ValueKind::List:
    case ValueKind::Set:
      // Nested values come back to this order through tuple_cmp. A Set holds its elements
      // ascending, so comparing by position does not depend on insertion order.
      return tuple_cmp(a.get_list(), b.get_list());
    case ValueKind::Vec:
      return vector_cmp(a.get_vec(), b.get_vec());
    case ValueKind::Json:
      return json_data_cmp(a, b);
    case ValueKind::Validity: {
      Validity va = a.get_validity(), vb = b.get_validity();
      // The operands are swapped on purpose: newer timestamps sort first (20 before 10), and at
      // one timestamp an assertion sorts before a retraction.
      if (va.timestamp != vb.timestamp) return vb.timestamp <=> va.timestamp;
      return vb.is_assert <=> va.is_assert;
    }
  }
  return std::strong_ordering::equal;
}

// Equality has its own switch instead of calling data_value_cmp, so each kind must keep the same
// notion of equal as the order, and values equal here must feed the same hash.
bool data_value_eq(const DataValue& a, const DataValue& b) {
  ValueKind ka = a.kind();
  if (ka != b.kind()) return false;
  switch (ka) {
    case ValueKind::Null:
    case ValueKind::Bot:
      return true;
    case ValueKind::Bool:
      return a.get_bool() == b.get_bool();
    case ValueKind::Num:
      if (a.is_int() != b.is_int()) return false;
      if (a.is_int()) return a.get_int() == b.get_int();
      // Comparing bits makes a NaN equal to itself and keeps -0.0 apart from 0.0, as the order
      // does. Inside a Vec the two zeros are equal, because vector_eq follows the numeric rule.
      return std::bit_cast<std::uint64_t>(a.get_float()) ==
             std::bit_cast<std::uint64_t>(b.get_float());
    case ValueKind::Str:
      return a.get_str() == b.get_str();
    case ValueKind::Bytes:
      return a.get_bytes() == b.get_bytes();
    case ValueKind::Uuid:
      return a.get_uuid() == b.get_uuid();
    case ValueKind::Regex:
      return a.regex_pattern() == b.regex_pattern();
    case ValueKind::List:
    case ValueKind::Set: {
      auto la = a.get_list(), lb = b.get_list();
      // Checked first because the loop indexes lb by the length of la.
      if (la.size() != lb.size()) return false;
      for (std::size_t i = 0; i < la.size(); ++i) {
        if (!data_value_eq(la[i], lb[i])) return false;
      }
      return true;
    }
    case ValueKind::Vec:
      return vector_eq(a.get_vec(), b.get_vec());
    case ValueKind::Json:
      // The compact text is the document's identity, as in the order and the hash.
      return a.json_text() == b.json_text();
    case ValueKind::Validity:
      return a.get_validity() == b.get_validity();
  }
  return false;
}

// ---- hashing

namespace {

// Sink of the hash feed that keeps the exact bytes (little-endian numbers).
struct ByteFeed {
  // Borrowed, so the string must outlive the sink; bytes are appended after whatever it already
  // holds.
  std::string& out;
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void u8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
  void bytes(std::string_view s) { out.append(s); }
};

// Sink that folds the feed into one 64-bit FxHash state: each word is one step, state =
// (rotl(state, 5) ^ word) * 0x517cc1b727220a95; byte strings go 8 bytes (little-endian) a step,
// then 4, 2 and 1 for the rest; a single byte is one step.
struct FastFeed {
  std::uint64_t h = 0;
  void u64(std::uint64_t v) { h = (std::rotl(h, 5) ^ v) * 0x517cc1b727220a95ULL; }
  // A full step, unlike ByteFeed, where the same call adds one byte.
  void u8(std::uint8_t v) { u64(v); }
  void bytes(std::string_view s) {
    const char* p = s.data();
    std::size_t n = s.size();
    // Consumes `width` bytes as one little-endian word and moves p and n on, which the size tests
    // below rely on. "ab" becomes 0x6261. The cast to unsigned char keeps bytes from 0x80 up from
    // sign-extending over the rest of the word.
    auto take = [&](std::size_t width) {
      std::uint64_t w = 0;
      for (std::size_t i = 0; i < width; ++i) {
        w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
      }
      p += width;
      n -= width;
      u64(w);
    };
    while (n >= 8) take(8);
    // Fewer than 8 bytes are left here, so each width is needed at most once: 7 bytes take three
    // steps (4, 2, 1), and an empty string takes none.
    if (n >= 4) take(4);
    if (n >= 2) take(2);
    if (n >= 1) take(1);
  }
};

// Feeds the kind, then the payload in a form that marks where it ends. Values that compare equal
// must produce the same feed; unequal ones may share it. HashFeedBytes in the tests pins the exact
// bytes, so changing this sequence changes the hashes.
template <class Feed>
void feed(const DataValue& v, Feed& f) {
  ValueKind k = v.kind();
  f.u64(static_cast<std::uint64_t>(k));
  switch (k) {
    case ValueKind::Null:
    case ValueKind::Bot:
      return;
    case ValueKind::Bool:
      f.u8(v.get_bool() ? 1 : 0);
      return;
    case ValueKind::Num:
      if (v.is_int()) {
        f.u64(static_cast<std::uint64_t>(v.get_int()));
      } else {
        // Canonical words give -0.0 and 0.0 the same feed although they are unequal as numbers,
        // which costs a collision but breaks nothing.
        f.u64(canonical_f64_word(v.get_float()));
      }
      return;
    case ValueKind::Str:
      f.bytes(v.get_str());
      // 0xFF never occurs in UTF-8, so it ends the text unambiguously: "a", "b" and "ab", "" feed
      // differently.
      f.u8(0xFF);
      return;
    case ValueKind::Regex:
      f.bytes(v.regex_pattern());
      f.u8(0xFF);
      return;
    case ValueKind::Bytes:
      // Bytes may contain 0xFF themselves, so the length goes in front instead of an end mark.
      f.u64(v.get_bytes().size());
      f.bytes(v.get_bytes());
      return;
    case ValueKind::Uuid:
      f.bytes(std::string_view(reinterpret_cast<const char*>(v.get_uuid().bytes.data()), 16));
      return;
    case ValueKind::List:
    case ValueKind::Set: {
      auto items = v.get_list();
      f.u64(items.size());
      for (const auto& item : items) feed(item, f);
      return;
    }
    case ValueKind::Vec: {
      const Vector& vec = v.get_vec();
      // Equal vectors may differ in raw bits (-0.0 against 0.0), so elements go in as canonical
      // words. Neither length nor element type is fed.
      if (vec.type() == VecElementType::F32) {
        for (float x : vec.f32()) f.u64(canonical_f32_word(x));
      } else {
        for (double x : vec.f64()) f.u64(canonical_f64_word(x));
      }
      return;
    }
    case ValueKind::Json:
      f.bytes(v.json_text());
      f.u8(0xFF);
      return;
    case ValueKind::Validity: {
      Validity val = v.get_validity();
      f.u64(static_cast<std::uint64_t>(val.timestamp));
      f.u8(val.is_assert ? 1 : 0);
      return;
    }
  }
}

}  // namespace

std::uint64_t data_value_hash(const DataValue& v) {
  FastFeed f;
  feed(v, f);
  return f.h;
}

// One state runs through all the values, so order matters. The count goes first; the feed is that
// of a List without its kind word.
std::uint64_t hash_tuple(std::span<const DataValue> t) {
  FastFeed f;
  f.u64(t.size());
  for (const auto& v : t) feed(v, f);
  return f.h;
}

// Gives the byte sequence behind data_value_hash rather than a hash. Str "ab" yields 11 bytes:
// kind 3 in eight bytes, then 'a', 'b' and 0xFF.
void data_value_hash_feed(const DataValue& v, std::string& out) {
  ByteFeed f{out};
  feed(v, f);
}

// Hashes the name alone, in line with Symbol equality, which ignores the position. It uses a
// different function from data_value_hash, so the two results are not interchangeable.
std::uint64_t symbol_hash(const Symbol& s) { return XXH3_64bits(s.view().data(), s.view().size()); }

}  // namespace drelm
