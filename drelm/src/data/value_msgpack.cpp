// Tagged MessagePack and tagged JSON forms of values; stored row value bytes.
#include "data/value_msgpack.hpp"

#include <bit>
#include <cmath>

// The direct SHA-256 routines (deprecated by OpenSSL 3 in favour of EVP) need no library
// context: SHA256() goes through EVP, whose first use in a process loads the default provider
// and configuration, about 2 MB of library pages and tables.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "drelm/error.hpp"

namespace drelm {

namespace {

constexpr std::string_view kRegexWrite = "serializing regex";

// Puts the lowest byte first whatever the host's byte order: 0x0102 in 2 bytes becomes 02 01.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Packs the elements end to end without a count; read_vec works it out from the byte size and the
// width. The bit patterns are kept, so -0.0 and 0.0 give different bytes, and vector_digest hashes
// this same form.
std::string vector_bytes(const Vector& v) {
  std::string out;
  if (v.type() == VecElementType::F32) {
    out.reserve(v.size() * 4);
    for (float x : v.f32()) put_le(out, std::bit_cast<std::uint32_t>(x), 4);
  } else {
    out.reserve(v.size() * 8);
    for (double x : v.f64()) put_le(out, std::bit_cast<std::uint64_t>(x), 8);
  }
  return out;
}

// Writes the document untagged; write_value has already put the variant name before it. Each
// container is bracketed by enter and leave, which must stay paired for the writer's depth to be
// right.
void json_to_msgpack(const nlohmann::json& j, MsgpackWriter& w) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
      w.nil();
      return;
    case T::boolean:
      w.boolean(j.get<bool>());
      return;
    // Kept apart from signed numbers, as a value above INT64_MAX would not survive a read as
    // int64.
    case T::number_unsigned:
      w.uint(j.get<std::uint64_t>());
      return;
    case T::number_integer:
      w.sint(j.get<std::int64_t>());
      return;
    case T::number_float:
      w.f64(j.get<double>());
      return;
    case T::string:
      w.str(j.get_ref<const std::string&>());
      return;
    case T::array:
      w.enter();
      w.array_header(j.size());
      for (const auto& item : j) json_to_msgpack(item, w);
      w.leave();
      return;
    case T::object:
      w.enter();
      w.map_header(j.size());
      // nlohmann::json keeps object keys sorted by default, so documents with the same entries are
      // written in the same order.
      for (const auto& [key, item] : j.items()) {
        w.str(key);
        json_to_msgpack(item, w);
      }
      w.leave();
      return;
    // Written as an array of integers, which json_from_msgpack can read back as numbers; it
    // refuses a bin item.
    case T::binary:
      w.enter();
      w.array_header(j.get_binary().size());
      for (auto b : j.get_binary()) w.uint(b);
      w.leave();
      return;
  }
}

// Null and Bot are a bare name. The other kinds that can be written are a map of one entry from
// name to payload, so the integer 5 becomes {"Num": {"Int": 5}}.
void write_value(const DataValue& v, MsgpackWriter& w) {
  ValueKind k = v.kind();
  if (k == ValueKind::Null || k == ValueKind::Bot) {
    w.str(value_kind_name(k));
    return;
  }
  // A regex inside a list is met after earlier items have been written, so the public functions
  // run this under write_atomically.
  if (k == ValueKind::Regex) throw adhoc_error(std::string(kRegexWrite));
  w.map_header(1);
  w.str(value_kind_name(k));
  switch (k) {
    case ValueKind::Bool:
      w.boolean(v.get_bool());
      return;
    case ValueKind::Num:
      w.map_header(1);
      if (v.is_int()) {
        w.str("Int");
        w.sint(v.get_int());
      } else {
        w.str("Float");
        w.f64(v.get_float());
      }
      return;
    case ValueKind::Str:
      w.str(v.get_str());
      return;
    case ValueKind::Bytes:
      w.bin(v.get_bytes());
      return;
    case ValueKind::Uuid:
      w.bin(std::string_view(reinterpret_cast<const char*>(v.get_uuid().bytes.data()), 16));
      return;
    case ValueKind::List:
    case ValueKind::Set: {
      // get_list serves sets too; a set goes out in its sorted order.
      auto items = v.get_list();
      w.enter();
      w.array_header(items.size());
      for (const auto& item : items) write_value(item, w);
      w.leave();
      return;
    }
    case ValueKind::Vec: {
      const Vector& vec = v.get_vec();
      w.enter();
      w.array_header(2);
      // 0 marks elements of 4 bytes and 1 elements of 8, which is how read_vec picks the width.
      w.uint(vec.type() == VecElementType::F32 ? 0 : 1);
      w.bin(vector_bytes(vec));
      w.leave();
      return;
    }
    case ValueKind::Json:
      json_to_msgpack(v.get_json(), w);
      return;
    case ValueKind::Validity: {
      Validity val = v.get_validity();
      w.enter();
      // The array form leaves the names out, so its order has to match kFields in read_validity:
      // timestamp, then is_assert.
      if (w.struct_as_map()) {
        w.map_header(2);
        w.str("timestamp");
        w.sint(val.timestamp);
        w.str("is_assert");
        w.boolean(val.is_assert);
      } else {
        w.array_header(2);
        w.sint(val.timestamp);
        w.boolean(val.is_assert);
      }
      w.leave();
      return;
    }
    default:
      return;
  }
}

// ---- reading

constexpr VariantSpec kValueVariants[] = {
    {"Null", VariantShape::Unit},     {"Bool", VariantShape::Newtype},
    {"Num", VariantShape::Newtype},   {"Str", VariantShape::Newtype},
    {"Bytes", VariantShape::Newtype}, {"Uuid", VariantShape::Newtype},
    {"Regex", VariantShape::Newtype}, {"List", VariantShape::Newtype},
    {"Set", VariantShape::Newtype},   {"Vec", VariantShape::Newtype},
    {"Json", VariantShape::Newtype},  {"Validity", VariantShape::Newtype},
    {"Bot", VariantShape::Unit}};
// The position is the index that read_num tests: 0 for Int, 1 for Float.
constexpr VariantSpec kNumVariants[] = {{"Int", VariantShape::Newtype},
                                        {"Float", VariantShape::Newtype}};

// Reads what json_to_msgpack writes, one call deeper per container level. Binary data comes back
// as an array of numbers.
nlohmann::json json_from_msgpack(MsgpackReader& r) {
  MpHeader h = r.read_header();
  switch (h.kind) {
    case MpKind::Nil:
      return nullptr;
    case MpKind::Bool:
      return h.b;
    case MpKind::UInt:
      return h.u;
    case MpKind::SInt:
      return h.i;
    case MpKind::F32:
    case MpKind::F64:
      // JSON has no NaN or infinity, so both become null.
      return std::isfinite(h.f) ? nlohmann::json(h.f) : nlohmann::json(nullptr);
    case MpKind::Str:
      return std::string(r.read_bytes(h.len));
    case MpKind::Array: {
      r.enter();
      auto arr = nlohmann::json::array();
      for (std::uint32_t i = 0; i < h.len; ++i) arr.push_back(json_from_msgpack(r));
      r.leave();
      return arr;
    }
    case MpKind::Map: {
      r.enter();
      auto obj = nlohmann::json::object();
      for (std::uint32_t i = 0; i < h.len; ++i) {
        std::string key = r.read_string("a string key");
        // Assignment through the key means that the last of several equal keys wins.
        obj[key] = json_from_msgpack(r);
      }
      r.leave();
      return obj;
    }
    case MpKind::Bin:
    case MpKind::Ext:
      break;
  }
  r.invalid_type(h, "any valid JSON value");
}

DataValue read_num(MsgpackReader& r) {
  EnumPick pick = read_enum(r, kNumVariants, "variant index 0 <= i < 2");
  if (pick.index == 0) return DataValue::from_int(r.read_int("i64"));
  return DataValue::from_float(r.read_f64("f64"));
}

// Takes a bin item, a string or an array of integers; write_value itself writes bin.
DataValue read_bytes_payload(MsgpackReader& r) {
  MpHeader h = r.read_header();
  if (h.kind == MpKind::Bin || h.kind == MpKind::Str) return DataValue::bytes(r.read_bytes(h.len));
  if (h.kind == MpKind::Array) {
    r.enter();
    std::string out;
    for (std::uint32_t i = 0; i < h.len; ++i) {
      std::uint64_t b = r.read_uint("u8");
      // Tested before the cast, which would cut 256 down to 0.
      if (b > 255) msgpack_fail("invalid value: integer `" + std::to_string(b) + "`, expected u8");
      out.push_back(static_cast<char>(b));
    }
    r.leave();
    return DataValue::bytes(out);
  }
  r.invalid_type(h, "a byte array");
}

// Takes the 16 raw bytes that write_value emits, or a string in one of the forms
// UuidWrapper::parse accepts.
DataValue read_uuid(MsgpackReader& r) {
  MpHeader h = r.read_header();
  if (h.kind == MpKind::Bin) {
    std::string_view b = r.read_bytes(h.len);
    if (b.size() != 16) {
      msgpack_fail("invalid length " + std::to_string(b.size()) + ", expected 16 bytes");
    }
    UuidWrapper u;
    std::memcpy(u.bytes.data(), b.data(), 16);
    return DataValue::uuid(u);
  }
  if (h.kind == MpKind::Str) {
    std::string_view s = r.read_bytes(h.len);
    if (auto u = UuidWrapper::parse(s)) return DataValue::uuid(*u);
    msgpack_fail("invalid value: " + msgpack_describe(h, s) + ", expected a UUID");
  }
  r.invalid_type(h, "a UUID");
}

DataValue read_vec(MsgpackReader& r) {
  MpHeader h = r.read_header();
  if (h.kind != MpKind::Array) r.invalid_type(h, "vector representation");
  // Both length tests come before any element is read, so the two reads below match the array
  // exactly.
  if (h.len < 2) {
    msgpack_fail("invalid length " + std::to_string(h.len) + ", expected vector representation");
  }
  if (h.len > 2) msgpack_fail("array had incorrect length, expected 2");
  r.enter();
  MpHeader c = r.read_header();
  // Only an unsigned 0 or 1 passes, because this number alone decides the width below.
  if (c.kind != MpKind::UInt || c.u > 1) {
    msgpack_fail("invalid value: " + msgpack_describe(c) + ", expected vector representation");
  }
  MpHeader b = r.read_header();
  if (b.kind != MpKind::Bin && b.kind != MpKind::Str) {
    r.invalid_type(b, "vector representation");
  }
  std::string_view bytes = r.read_bytes(b.len);
  r.leave();
  std::size_t width = c.u == 0 ? 4 : 8;
  // A remainder means a cut element: 10 bytes are no whole number of 4-byte floats. Zero bytes
  // pass and give an empty vector.
  if (bytes.size() % width != 0) {
    msgpack_fail("invalid value: byte array, expected vector representation");
  }
  // The reverse of put_le: it starts at the highest byte, so 02 01 becomes first 0x01 and then
  // 0x0102.
  auto le = [&](std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t k = n; k-- > 0;) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + k]);
    return v;
  };
  if (width == 4) {
    std::vector<float> xs(bytes.size() / 4);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      xs[i] = std::bit_cast<float>(static_cast<std::uint32_t>(le(i * 4, 4)));
    }
    return DataValue::vec(Vector(std::move(xs)));
  }
  std::vector<double> xs(bytes.size() / 8);
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = std::bit_cast<double>(le(i * 8, 8));
  return DataValue::vec(Vector(std::move(xs)));
}

DataValue read_validity(MsgpackReader& r) {
  static constexpr FieldSpec kFields[] = {{"timestamp"}, {"is_assert"}};
  // Only looked at, because read_record needs the header still in place.
  MpHeader h = r.peek_header();
  if (h.kind == MpKind::Array && h.len > 2) {
    msgpack_fail("invalid length " + std::to_string(h.len) +
                 ", expected struct Validity with 2 elements");
  }
  std::int64_t ts = 0;
  bool flag = false;
  // The callback receives a position in kFields, so reordering that table would swap the two
  // branches.
  read_record(r, RecordSpec{"struct Validity", "struct Validity with 2 elements", kFields},
              [&](std::size_t i, MsgpackReader& in) {
                if (i == 0) {
                  ts = in.read_int("i64");
                } else {
                  flag = in.read_bool("a boolean");
                }
              });
  return DataValue::validity(ts, flag);
}

DataValue read_payload(std::size_t variant, MsgpackReader& r) {
  // The index found in kValueVariants is cast straight to ValueKind, so that table must list the
  // kinds in the order of the enum.
  switch (static_cast<ValueKind>(variant)) {
    case ValueKind::Bool:
      return DataValue::boolean(r.read_bool("a boolean"));
    case ValueKind::Num:
      return read_num(r);
    case ValueKind::Str:
      return DataValue::str(r.read_string_view("a string"));
    case ValueKind::Bytes:
      return read_bytes_payload(r);
    case ValueKind::Uuid:
      return read_uuid(r);
    case ValueKind::Regex:
      msgpack_fail("deserializing regex");
    case ValueKind::List:
      // Lists nest through here: values_from_msgpack calls data_value_from_msgpack for each item,
      // which can come back to this function.
      return DataValue::list(values_from_msgpack(r));
    case ValueKind::Set:
      // set() sorts and drops duplicates, so input in another order still gives a well-formed set.
      return DataValue::set(values_from_msgpack(r));
    case ValueKind::Vec:
      return read_vec(r);
    case ValueKind::Json:
      return DataValue::json(json_from_msgpack(r));
    case ValueKind::Validity:
      return read_validity(r);
    default:
      return DataValue::null();
  }
}

}  // namespace

void data_value_to_msgpack(const DataValue& v, MsgpackWriter& w) {
  write_atomically(w, [&] { write_value(v, w); });
}

void values_to_msgpack(std::span<const DataValue> values, MsgpackWriter& w) {
  write_atomically(w, [&] {
    w.enter();
    w.array_header(values.size());
    // Puts the caller's count back on every way out, including the throw for a regex among the
    // values.
    struct Enclosing {
      MsgpackWriter& w;
      std::size_t saved;
      ~Enclosing() { w.set_enclosing_levels(saved); }
    } enclosing{w, w.enclosing_levels()};
    // Taken after enter(), so the count includes the level of this array.
    w.set_enclosing_levels(w.depth());
    for (const auto& v : values) write_value(v, w);
    w.leave();
  });
}

namespace {

// An integer item at the start of `b` that fits int64, as the reader would take it: its value
// and size, or a size of 0 for anything else (left to the general reader).
std::pair<std::int64_t, std::size_t> leading_int(std::string_view b) {
  if (b.empty()) return {0, 0};
  const auto m = static_cast<std::uint8_t>(b[0]);
  // One-byte integers: 0x00 to 0x7F stand for 0 to 127, and 0xE0 to 0xFF for -32 to -1.
  if (m <= 0x7F) return {m, 1};
  if (m >= 0xE0) return {static_cast<std::int8_t>(m), 1};
  if (m < 0xCC || m > 0xD3) return {0, 0};
  // 0xCC to 0xCF are unsigned and 0xD0 to 0xD3 signed, in both cases with 1, 2, 4 or 8 bytes. For
  // 0xD1 the distance is 5, 5 & 3 is 1 and n is 2.
  const std::size_t n = std::size_t{1} << ((m - 0xCC) & 3);
  if (b.size() < 1 + n) return {0, 0};
  std::uint64_t u = 0;
  for (std::size_t i = 1; i <= n; ++i) u = (u << 8) | static_cast<std::uint8_t>(b[i]);
  if (m <= 0xCF) {
    // Only the 8-byte form can be this large; a size of 0 hands it to the general reader.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return {0, 0};
    return {static_cast<std::int64_t>(u), 1 + n};
  }
  // Sign-extend the n-byte two's complement value.
  const unsigned shift = static_cast<unsigned>(64 - 8 * n);
  // For D1 FF FE the shift is 48: 0xFFFE moves to the top and the arithmetic shift back gives -2.
  // With n from 1 to 8 the shift stays between 0 and 56.
  return {static_cast<std::int64_t>(u << shift) >> shift, 1 + n};
}

// The values rows hold most, in the form the writer gives them, read straight from the bytes:
// a one-entry map under "Bool", "Num" (then "Int" or "Float") or "Str", with the payload in
// a form the general reader takes alike. Anything else, short or malformed included, is left
// to the general reader: nothing is consumed and false comes back.
bool read_common_value(MsgpackReader& r, DataValue& out) {
  const std::string_view b = r.rest();
  // 0x81 is a map of one entry. The shortest form taken here is an empty Str: 0x81, 0xA3, three
  // letters and 0xA0, six bytes in all.
  if (b.size() < 6 || static_cast<std::uint8_t>(b[0]) != 0x81) return false;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
  // The literal is split because the B would otherwise be read as one more digit of the hex
  // escape; the F of Float below needs the same.
  if (b.substr(1, 5) == "\xA4" "Bool") {
    // 0xC2 is false and 0xC3 true, so masking the lowest bit tests for both at once.
    if (b.size() < 7 || (byte(6) & 0xFE) != 0xC2) return false;
    out = DataValue::boolean(byte(6) == 0xC3);
    // rest() only looked ahead. The reader moves here, after the last test that could refuse the
    // item, and the other branches keep the same order.
    r.read_bytes(7);
    return true;
  }
  if (b.substr(1, 4) == "\xA3" "Str") {
    const std::string_view tail = b.substr(5);
    std::size_t len = 0;
    std::size_t head = 0;
    // 0xA0 to 0xBF hold the length in their low five bits, 0xD9 in the next byte and 0xDA in the
    // next two, high byte first: DA 01 00 is 256. head counts the marker with its length bytes.
    if (!tail.empty() && (byte(5) & 0xE0) == 0xA0) {
      len = byte(5) & 0x1F, head = 1;
    } else if (tail.size() >= 2 && byte(5) == 0xD9) {
      len = byte(6), head = 2;
    } else if (tail.size() >= 3 && byte(5) == 0xDA) {
      len = std::size_t{byte(6)} << 8 | byte(7), head = 3;
    } else {
      return false;
    }
    // Each branch above made sure that tail holds at least head bytes, so the subtraction cannot
    // wrap.
    if (tail.size() - head < len) return false;
    const std::string_view text = tail.substr(head, len);
    if (!msgpack_valid_utf8(text)) return false;
    out = DataValue::str(text);
    r.read_bytes(5 + head + len);
    return true;
  }
  // The 0x81 after the name is the inner map of one entry, which holds Int or Float.
  if (b.substr(1, 5) != "\xA3" "Num\x81") return false;
  const std::string_view num = b.substr(6);
  if (num.starts_with("\xA3" "Int")) {
    const auto [value, size] = leading_int(num.substr(4));
    if (size == 0) return false;
    out = DataValue::from_int(value);
    // Six bytes reach past the inner map marker, four are the name Int with its own marker, and
    // the integer follows: {"Num": {"Int": 5}} takes 6 + 4 + 1 = 11.
    r.read_bytes(6 + 4 + size);
    return true;
  }
  // Fifteen bytes are a marker, five letters, 0xCB and the eight bytes of a double. A number in
  // another form under Float is left to the general reader.
  if (num.size() >= 15 && num.starts_with("\xA5" "Float\xCB")) {
    std::uint64_t bits = 0;
    // MessagePack puts the high byte of a double first, the opposite of the bytes inside a Vec.
    for (std::size_t i = 7; i < 15; ++i) bits = (bits << 8) | static_cast<std::uint8_t>(num[i]);
    out = DataValue::from_float(std::bit_cast<double>(bits));
    r.read_bytes(6 + 15);
    return true;
  }
  return false;
}

}  // namespace

DataValue data_value_from_msgpack(MsgpackReader& r) {
  // When this gives false the reader has not moved, so read_enum starts on the same item.
  if (DataValue common; read_common_value(r, common)) return common;
  EnumPick pick = read_enum(r, kValueVariants, "variant index 0 <= i < 13");
  // Of the 13 variants only Null, at index 0, and Bot, at index 12, have no content, so one test
  // tells them apart.
  if (!pick.has_content) return pick.index == 0 ? DataValue::null() : DataValue::bot();
  return read_payload(pick.index, r);
}

namespace {

// The forms of a value list other than an array: a bin item of byte values.
std::vector<DataValue> values_in_other_forms(MsgpackReader& r) {
  MpHeader h = r.read_header();
  std::vector<DataValue> out;
  if (h.kind == MpKind::Bin) {
    // Each byte is rewritten as an integer item and decoded by data_value_from_msgpack, so it is
    // accepted or refused just as it would be in an array.
    std::string items;
    MsgpackWriter w(items);
    for (char c : r.read_bytes(h.len)) w.uint(static_cast<std::uint8_t>(c));
    MsgpackReader sub(items);
    r.enter();
    for (std::uint32_t i = 0; i < h.len; ++i) out.push_back(data_value_from_msgpack(sub));
    r.leave();
    return out;
  }
  r.invalid_type(h, "a sequence");
}

}  // namespace

std::vector<DataValue> values_from_msgpack(MsgpackReader& r) {
  std::vector<DataValue> out;
  append_values_from_msgpack(r, out);
  return out;
}

// Keeps what out already holds. If an item fails, those read before it stay in out, and a caller
// that minds has to remove them, as decode_value_into_tuple does.
void append_values_from_msgpack(MsgpackReader& r, std::vector<DataValue>& out) {
  // Peeked, so that values_in_other_forms can still read the header when this is no array.
  MpHeader h = r.peek_header();
  if (h.kind == MpKind::Array) {
    r.read_header();
    r.enter();
    // Each value takes at least one byte: a corrupt count cannot make this reserve huge.
    out.reserve(out.size() + std::min<std::size_t>(h.len, r.rest().size()));
    for (std::uint32_t i = 0; i < h.len; ++i) out.push_back(data_value_from_msgpack(r));
    r.leave();
    return;
  }
  std::vector<DataValue> other = values_in_other_forms(r);
  out.insert(out.end(), std::make_move_iterator(other.begin()),
             std::make_move_iterator(other.end()));
}

// ---- tagged JSON

nlohmann::json data_value_to_tagged_json(const DataValue& v) {
  using J = nlohmann::json;
  ValueKind k = v.kind();
  std::string name(value_kind_name(k));
  // Bytes become numbers from 0 to 255. The inner cast keeps a char such as 0xFF from being
  // sign-extended into a huge number.
  auto bytes_json = [](std::string_view b) {
    auto arr = J::array();
    for (char c : b) arr.push_back(static_cast<std::uint64_t>(static_cast<std::uint8_t>(c)));
    return arr;
  };
  switch (k) {
    case ValueKind::Null:
    case ValueKind::Bot:
      return name;
    case ValueKind::Regex:
      throw adhoc_error(std::string(kRegexWrite));
    case ValueKind::Bool:
      // The double braces make an object: a list of one pair whose first item is a string.
      return J{{name, v.get_bool()}};
    case ValueKind::Num: {
      if (v.is_int()) {
        std::int64_t i = v.get_int();
        // Held as unsigned when not negative, the number type that nlohmann's parser also gives
        // such a literal.
        return J{{name, J{{"Int", i >= 0 ? J(static_cast<std::uint64_t>(i)) : J(i)}}}};
      }
      double x = v.get_float();
      // NaN and both infinities turn into null and cannot be told apart afterwards.
      return J{{name, J{{"Float", std::isfinite(x) ? J(x) : J(nullptr)}}}};
    }
    case ValueKind::Str:
      return J{{name, std::string(v.get_str())}};
    case ValueKind::Bytes:
      return J{{name, bytes_json(v.get_bytes())}};
    case ValueKind::Uuid:
      // Text here, while the MessagePack form holds the 16 raw bytes.
      return J{{name, v.get_uuid().to_string()}};
    case ValueKind::List:
    case ValueKind::Set: {
      auto arr = J::array();
      for (const auto& item : v.get_list()) arr.push_back(data_value_to_tagged_json(item));
      return J{{name, std::move(arr)}};
    }
    case ValueKind::Vec: {
      const Vector& vec = v.get_vec();
      // The same marker and low-byte-first data as in MessagePack: a float vector holding 1.0
      // gives [0, [0, 0, 128, 63]].
      auto pair =
          J::array({vec.type() == VecElementType::F32 ? 0 : 1, bytes_json(vector_bytes(vec))});
      return J{{name, std::move(pair)}};
    }
    case ValueKind::Json:
      return J{{name, v.get_json()}};
    case ValueKind::Validity: {
      Validity val = v.get_validity();
      return J{{name, J{{"timestamp", val.timestamp}, {"is_assert", val.is_assert}}}};
    }
  }
  return name;
}

// Hashes the packed element bytes alone; the element type and the count do not go in.
std::array<std::uint8_t, 32> vector_digest(const Vector& v) {
  std::string bytes = vector_bytes(v);
  std::array<std::uint8_t, 32> out{};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(out.data(), &ctx);
  return out;
}

// ---- stored rows

namespace {
std::string row_bytes(std::uint64_t id, std::span<const DataValue> values) {
  std::string out;
  // Only an estimate; the string grows when the values need more.
  out.reserve(4 + 14 * values.size() + 8);
  // The id takes the first eight bytes, high byte first, so 258 ends in 01 02. The values follow
  // as one array.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((id >> (8 * i)) & 0xFF));
  MsgpackWriter w(out);
  values_to_msgpack(values, w);
  return out;
}
}  // namespace

std::string encode_val_for_store(std::uint64_t relation_id, std::size_t num_keys,
                                 std::span<const DataValue> tuple) {
  // Leaves out the key columns. The clamp is needed because subspan past the end is undefined; a
  // tuple with nothing beyond its keys gives an empty array, the single byte 0x90.
  return row_bytes(relation_id, tuple.subspan(std::min(num_keys, tuple.size())));
}

// Takes the non-key columns already cut out, so nothing is skipped here.
std::string encode_val_only_for_store(std::uint64_t relation_id,
                                      std::span<const DataValue> values) {
  return row_bytes(relation_id, values);
}

// The tuple should already hold the key columns; the stored ones are appended after them. Empty
// bytes add nothing, while 1 to 7 bytes are an error because the id is incomplete.
void decode_value_into_tuple(Tuple& tuple, std::string_view value_bytes) {
  if (value_bytes.empty()) return;
  if (value_bytes.size() < 8) msgpack_fail("corrupt stored value: shorter than 8 bytes");
  // The value of a row without non-key columns: an empty array, nothing to append.
  if (value_bytes.size() == 9 && value_bytes[8] == '\x90') return;
  // The relation id is stepped over without being compared to anything.
  MsgpackReader r(value_bytes.substr(8));
  const std::size_t keys = tuple.size();
  try {
    append_values_from_msgpack(r, tuple);
  } catch (...) {
    // keys is the size before decoding, so a failure midway cuts the tuple back to what the caller
    // passed in.
    tuple.erase(tuple.begin() + static_cast<std::ptrdiff_t>(keys), tuple.end());
    throw;
  }
}

}  // namespace drelm
