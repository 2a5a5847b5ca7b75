// Order-preserving key encoding (layout in memcmp.hpp).
#include "data/memcmp.hpp"

#include <bit>
#include <cstring>

#include <nlohmann/json.hpp>

#include "data/errors.hpp"
#include "data/msgpack.hpp"
#include "drelm/error.hpp"

namespace drelm {

namespace {

// The subtag follows the eight float bytes and breaks ties between them: 1 and 1.0 share those
// bytes, and the Int sorts first because 0x00 is below 0x10.
constexpr std::uint8_t kSubFloat = 0x10, kSubInt = 0x00, kSubBigInt = 0x04;
// Up to 2^53 - 1 in magnitude, an integer has a double of its own. From 2^53 on that fails: 2^53 +
// 1 rounds to 2^53.
constexpr std::int64_t kExactIntLimit = (std::int64_t{1} << 53) - 1;

void put_u64_be(std::string& buf, std::uint64_t v) {
  char bytes[8];
  v = std::byteswap(v);
  std::memcpy(bytes, &v, 8);
  buf.append(bytes, 8);
}

void put_u32_be(std::string& buf, std::uint32_t v) {
  char bytes[4];
  v = std::byteswap(v);
  std::memcpy(bytes, &v, 4);
  buf.append(bytes, 4);
}

// Sign bit clear: set it; set: invert all bits. Bytewise order is then the IEEE total order.
std::uint64_t order_float_bits(double x) {
  auto b = std::bit_cast<std::uint64_t>(x);
  return (b >> 63) == 0 ? b | (std::uint64_t{1} << 63) : ~b;
}

// The inverse of order_float_bits. A set top bit marks a number that had a clear sign: 1.0 is
// stored as 0xBFF0000000000000 and only loses that bit, while -1.0 is stored as 0x400FFFFFFFFFFFFF
// and is inverted back.
double unorder_float_bits(std::uint64_t b) {
  b = (b >> 63) != 0 ? b & ~(std::uint64_t{1} << 63) : ~b;
  return std::bit_cast<double>(b);
}

[[noreturn]] void corrupt(const char* what) {
  internal_error(std::string("corrupt stored key: ") + what);
}

// The take functions check the length, read from the front and advance the caller's view, so
// successive calls walk through the key.
std::uint8_t take_u8(std::string_view& in) {
  if (in.empty()) corrupt("unexpected end");
  auto b = static_cast<std::uint8_t>(in.front());
  in.remove_prefix(1);
  return b;
}

std::uint64_t take_u64_be(std::string_view& in) {
  if (in.size() < 8) corrupt("unexpected end");
  std::uint64_t v = 0;
  std::memcpy(&v, in.data(), 8);
  in.remove_prefix(8);
  return std::byteswap(v);
}

std::uint32_t take_u32_be(std::string_view& in) {
  if (in.size() < 4) corrupt("unexpected end");
  std::uint32_t v = 0;
  std::memcpy(&v, in.data(), 4);
  in.remove_prefix(4);
  return std::byteswap(v);
}

// Lists and sets open at most this many levels, as in the MessagePack rows: a deeper value is
// refused when written, and a key claiming one is corrupt.
constexpr std::size_t kMaxKeyNesting = kMsgpackMaxDepth;

void encode_value_at(std::string& buf, const DataValue& v, std::size_t depth);
DataValue decode_value_at(std::string_view& in, std::size_t depth);

}  // namespace

// Writes groups of 8 data bytes and a marker: 0xFF when another group follows, 0xF7 + n when this
// is the last with n bytes. "abc" gives 61 62 63, five zeros, FA. Padding alone could not tell
// "ab" from "ab\0"; their markers F9 and FA do, and put the shorter one first.
void encode_byte_groups(std::string& buf, std::string_view bytes) {
  // There is a closing group even when the length divides by 8, so 8 bytes take 18: one full
  // group, then eight zeros and F7. An empty run takes 9.
  const std::size_t full = bytes.size() / 8;
  const std::size_t n = bytes.size() % 8;
  const std::size_t at = buf.size();
  // One resize, then every group copied in place: the last one is zero-filled by the resize.
  buf.resize(at + (full + 1) * 9);
  char* out = buf.data() + at;
  const char* in = bytes.data();
  for (std::size_t i = 0; i < full; ++i, out += 9, in += 8) {
    std::memcpy(out, in, 8);
    out[8] = static_cast<char>(0xFF);
  }
  if (n > 0) std::memcpy(out, in, n);
  std::memset(out + n, 0, 8 - n);
  out[8] = static_cast<char>(0xF7 + n);
}

std::string decode_byte_groups(std::string_view& in) {
  // Find the end of the run first, so the output is allocated once.
  std::size_t groups = 0;
  while (true) {
    // Group g keeps its marker at g * 9 + 8. The bound is checked before the read, so a cut-off
    // key is reported and not read past its end.
    std::size_t marker_at = groups * 9 + 8;
    if (marker_at >= in.size()) corrupt("unexpected end in byte groups");
    auto marker = static_cast<std::uint8_t>(in[marker_at]);
    ++groups;
    if (marker == 0xFF) continue;
    if (marker < 0xF7) corrupt("bad group marker");
    break;
  }
  std::string out;
  out.reserve(groups * 8);
  for (std::size_t g = 0; g < groups; ++g) {
    auto marker = static_cast<std::uint8_t>(in[g * 9 + 8]);
    // The last marker gives the length: FA - F7 takes 3 bytes and leaves the padding out.
    out.append(in.substr(g * 9, marker == 0xFF ? 8 : marker - 0xF7));
  }
  in.remove_prefix(groups * 9);
  return out;
}

void encode_value_key(std::string& buf, const DataValue& v) { encode_value_at(buf, v, 0); }

DataValue decode_value_key(std::string_view& in) {
  // An integer within 2^53 (the usual key column) is read here, without the general decoder.
  if (in.size() >= 10 && static_cast<std::uint8_t>(in[0]) == key_tag::kNum &&
      static_cast<std::uint8_t>(in[9]) == kSubInt) {
    // Reads from a copy of the view, so `in` is still whole if the value is out of range and the
    // general decoder must start over. NaN fails both comparisons and goes that way too.
    std::string_view bits = in.substr(1, 8);
    const double f = unorder_float_bits(take_u64_be(bits));
    if (f >= -static_cast<double>(kExactIntLimit) && f <= static_cast<double>(kExactIntLimit)) {
      in.remove_prefix(10);
      return DataValue::from_int(static_cast<std::int64_t>(f));
    }
  }
  return decode_value_at(in, 0);
}

namespace {

void encode_value_at(std::string& buf, const DataValue& v, std::size_t depth) {
  using namespace key_tag;
  switch (v.kind()) {
    case ValueKind::Null:
      buf.push_back(static_cast<char>(kNull));
      return;
    case ValueKind::Bool:
      buf.push_back(static_cast<char>(v.get_bool() ? kTrue : kFalse));
      return;
    case ValueKind::Vec: {
      const Vector& vec = v.get_vec();
      buf.push_back(static_cast<char>(kVec));
      buf.push_back(static_cast<char>(vec.type() == VecElementType::F32 ? 0x01 : 0x02));
      // The element count comes before the elements, so vectors of one element type sort by length
      // first and then by the raw bits of their elements.
      put_u64_be(buf, vec.size());
      if (vec.type() == VecElementType::F32) {
        for (float x : vec.f32()) put_u32_be(buf, std::bit_cast<std::uint32_t>(x));
      } else {
        for (double x : vec.f64()) put_u64_be(buf, std::bit_cast<std::uint64_t>(x));
      }
      return;
    }
    case ValueKind::Num: {
      buf.push_back(static_cast<char>(kNum));
      if (v.is_float()) {
        put_u64_be(buf, order_float_bits(v.get_float()));
        buf.push_back(static_cast<char>(kSubFloat));
        return;
      }
      std::int64_t i = v.get_int();
      // Ints and Floats share the same leading eight bytes, so they sort among each other by
      // numeric value.
      put_u64_be(buf, order_float_bits(static_cast<double>(i)));
      if (i >= -kExactIntLimit && i <= kExactIntLimit) {
        buf.push_back(static_cast<char>(kSubInt));
      } else {
        buf.push_back(static_cast<char>(kSubBigInt));
        // Large integers can share a rounded double, as 2^53 and 2^53 + 1 do, so the exact value
        // follows. Flipping the sign bit makes signed order bytewise: INT64_MIN becomes 0 and 0
        // becomes 0x8000000000000000.
        put_u64_be(buf, static_cast<std::uint64_t>(i) ^ (std::uint64_t{1} << 63));
      }
      return;
    }
    case ValueKind::Str:
      buf.push_back(static_cast<char>(kStr));
      encode_byte_groups(buf, v.get_str());
      return;
    case ValueKind::Bytes:
      buf.push_back(static_cast<char>(kBytes));
      encode_byte_groups(buf, v.get_bytes());
      return;
    case ValueKind::Uuid: {
      // Bytes 6 and 7 go first, then 4 and 5, then 0 to 3. In a version 1 UUID these are the high,
      // middle and low parts of the time, so such keys sort by time. kFrom in the decoder is the
      // inverse and must change with it.
      static constexpr int kOrder[16] = {6, 7, 4, 5, 0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15};
      buf.push_back(static_cast<char>(kUuid));
      const auto& b = v.get_uuid().bytes;
      for (int i : kOrder) buf.push_back(static_cast<char>(b[i]));
      return;
    }
    case ValueKind::Regex:
      buf.push_back(static_cast<char>(kRegex));
      encode_byte_groups(buf, v.regex_pattern());
      return;
    case ValueKind::List:
    case ValueKind::Set:
      if (depth >= kMaxKeyNesting) throw report_value_too_deep(kMaxKeyNesting, true);
      buf.push_back(static_cast<char>(v.is_list() ? kList : kSet));
      for (const auto& item : v.get_list()) encode_value_at(buf, item, depth + 1);
      // The zero byte ends the list and sorts before any further item, so [1] comes before [1,2].
      // This needs every tag to be non-zero, as the decoder also takes a zero in an item's place
      // for the end.
      buf.push_back('\0');
      return;
    case ValueKind::Validity: {
      Validity val = v.get_validity();
      buf.push_back(static_cast<char>(kValidity));
      // Flips every bit but the sign, which makes later timestamps sort first: INT64_MAX becomes
      // 0, 0 becomes 0x7FFFFFFFFFFFFFFF and INT64_MIN becomes all ones. At equal timestamps the
      // assertion, flag 0, precedes the retraction, flag 1.
      put_u64_be(buf, static_cast<std::uint64_t>(val.timestamp) ^ 0x7FFFFFFFFFFFFFFFULL);
      buf.push_back(val.is_assert ? '\0' : '\1');
      return;
    }
    case ValueKind::Json:
      buf.push_back(static_cast<char>(kJson));
      encode_byte_groups(buf, v.json_text());
      return;
    case ValueKind::Bot:
      buf.push_back(static_cast<char>(kBot));
      return;
  }
}

DataValue decode_value_at(std::string_view& in, std::size_t depth) {
  using namespace key_tag;
  std::uint8_t tag = take_u8(in);
  switch (tag) {
    case kNull:
      return DataValue::null();
    case kFalse:
      return DataValue::boolean(false);
    case kTrue:
      return DataValue::boolean(true);
    case kVec: {
      std::uint8_t type = take_u8(in);
      if (type != 0x01 && type != 0x02) corrupt("bad vector element type");
      std::uint64_t n = take_u64_be(in);
      std::size_t width = type == 0x01 ? 4 : 8;
      // Dividing the remaining size avoids the overflow that n * width could have, and a false
      // count is refused before anything is allocated for it.
      if (n > in.size() / width) corrupt("unexpected end in vector");
      if (type == 0x01) {
        std::vector<float> xs(n);
        for (auto& x : xs) x = std::bit_cast<float>(take_u32_be(in));
        return DataValue::vec(Vector(std::move(xs)));
      }
      std::vector<double> xs(n);
      for (auto& x : xs) x = std::bit_cast<double>(take_u64_be(in));
      return DataValue::vec(Vector(std::move(xs)));
    }
    case kNum: {
      double f = unorder_float_bits(take_u64_be(in));
      std::uint8_t sub = take_u8(in);
      if (sub == kSubFloat) return DataValue::from_float(f);
      if (sub == kSubInt) return DataValue::from_int(saturating_f64_to_i64(f));
      if (sub == kSubBigInt) {
        return DataValue::from_int(
            static_cast<std::int64_t>(take_u64_be(in) ^ (std::uint64_t{1} << 63)));
      }
      corrupt("bad number subtag");
    }
    case kStr:
      return DataValue::str(decode_byte_groups(in));
    case kBytes:
      return DataValue::bytes(decode_byte_groups(in));
    case kUuid: {
      if (in.size() < 16) corrupt("unexpected end in uuid");
      // Entry i is the place in the key that holds UUID byte i: byte 0 was written fifth, so it is
      // read from index 4.
      static constexpr int kFrom[16] = {4, 5, 6, 7, 2, 3, 0, 1, 8, 9, 10, 11, 12, 13, 14, 15};
      UuidWrapper u;
      for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(in[kFrom[i]]);
      in.remove_prefix(16);
      return DataValue::uuid(u);
    }
    case kRegex: {
      std::string pattern = decode_byte_groups(in);
      auto re = DataValue::compile_regex(pattern);
      if (!re) corrupt("pattern does not compile");
      return *std::move(re);
    }
    case kList:
    case kSet: {
      // Checked before the items are read, so a key full of list tags cannot drive the recursion
      // deeper than the bound.
      if (depth >= kMaxKeyNesting) corrupt("lists nested too deep");
      std::vector<DataValue> items;
      while (true) {
        if (in.empty()) corrupt("unterminated list");
        if (in.front() == '\0') {
          in.remove_prefix(1);
          break;
        }
        items.push_back(decode_value_at(in, depth + 1));
      }
      return tag == kList ? DataValue::list(std::move(items)) : DataValue::set(std::move(items));
    }
    case kValidity: {
      auto ts = static_cast<std::int64_t>(take_u64_be(in) ^ 0x7FFFFFFFFFFFFFFFULL);
      std::uint8_t flag = take_u8(in);
      return DataValue::validity(ts, flag == 0);
    }
    case kJson: {
      std::string text = decode_byte_groups(in);
      // Parsed with exceptions off; a failure comes back as a discarded document and is reported
      // as a corrupt key like the other errors here.
      auto doc = nlohmann::json::parse(text, nullptr, false);
      if (doc.is_discarded()) corrupt("bad json");
      return DataValue::json(std::move(doc));
    }
    case kBot:
      return DataValue::bot();
    default:
      corrupt("unknown tag");
  }
}

}  // namespace

// The second part is what follows the value, still a view into the caller's bytes, which must
// outlive it.
std::pair<DataValue, std::string_view> decode_value_key_split(std::string_view in) {
  DataValue v = decode_value_key(in);
  return {std::move(v), in};
}

std::string encode_tuple_key(RelationIdValue id, std::span<const DataValue> values) {
  std::string key;
  encode_tuple_key_into(key, id, values);
  return key;
}

void encode_tuple_key_into(std::string& out, RelationIdValue id,
                           std::span<const DataValue> values) {
  out.clear();
  // An estimate, not a bound. For 3 small integers it reserves 46 bytes, and 8 for the id plus 10
  // for each gives 38; long strings make the buffer grow.
  out.reserve(std::max<std::size_t>(8, values.size() * 14 + 4));
  put_u64_be(out, id);
  for (const auto& v : values) encode_value_key(out, v);
}

RelationIdValue checked_relation_id_value(std::uint64_t id) {
  if (id > kMaxRelationIdValue) {
    throw adhoc_error("StoredRelId overflow: " + std::to_string(id));
  }
  return id;
}

RelationIdValue key_relation_id(std::string_view key) {
  if (key.size() < 8) corrupt("key shorter than 8 bytes");
  return checked_relation_id_value(take_u64_be(key));
}

Tuple decode_tuple_key(std::string_view key, std::size_t hint) {
  Tuple t;
  decode_tuple_key_into(t, key, hint);
  return t;
}

// Appends to `out` without clearing it. The 8 bytes of the relation id are skipped, then columns
// are read until the key is used up, so `hint` only sizes the reservation.
void decode_tuple_key_into(Tuple& out, std::string_view key, std::size_t hint) {
  if (key.size() < 8) corrupt("key shorter than 8 bytes");
  key.remove_prefix(8);
  out.reserve(out.size() + hint);
  while (!key.empty()) out.push_back(decode_value_key(key));
}

// Decides what one row means for a scan as of valid_at, and which key to seek next. Rows that
// differ only in validity lie newest first. With rows at 10 and 5 and valid_at 7, the row at 10 is
// too new and gives a seek to 7, which lands on the row at 5; that row is returned if it is an
// assertion.
ValiditySeek validity_seek_step(std::string_view key, std::int64_t valid_at,
                                std::optional<std::size_t> hint) {
  Tuple t = decode_tuple_key(key, hint.value_or(16));
  RelationIdValue id = key_relation_id(key);
  if (t.empty() || !t.back().is_validity()) internal_error("last key column is not a validity");
  Validity v = t.back().get_validity();
  if (valid_at < v.timestamp) {
    Tuple seek = t;
    // Built with the assert flag because that sorts first at a timestamp, so neither row stored at
    // exactly valid_at is passed over.
    seek.back() = DataValue::validity(valid_at, true);
    return {std::nullopt, encode_tuple_key(id, seek)};
  }
  Tuple skip = t;
  // The oldest timestamp with the retract flag is the largest key these columns can have, so
  // seeking there passes the older rows of the group.
  skip.back() = DataValue::validity(INT64_MIN, false);
  std::string next = encode_tuple_key(id, skip);
  // The next key is encoded before the tuple is moved out. A retraction yields no row, but the
  // scan still leaves the group, since older assertions no longer hold.
  if (v.is_assert) return {std::move(t), std::move(next)};
  return {std::nullopt, std::move(next)};
}

}  // namespace drelm
