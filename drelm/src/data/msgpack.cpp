// MessagePack writer and pull reader (contract in msgpack.hpp).
#include "data/msgpack.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <vector>

#include <unicode/utf8.h>

#include "data/errors.hpp"
#include "data/value_text.hpp"
#include "drelm/error.hpp"

namespace drelm {

// ---- writer

namespace {
// Writes the low `bytes` bytes of v, highest first: 0x1234 with bytes = 2 gives 12 34. Higher bits
// are dropped, which is what lets sint pass a sign-extended negative number. `bytes` must not
// exceed 8, the size of buf.
void put_be(std::string& out, std::uint64_t v, int bytes) {
  char buf[8];
  for (int i = 0; i < bytes; ++i) buf[i] = static_cast<char>((v >> (8 * (bytes - 1 - i))) & 0xFF);
  out.append(buf, static_cast<std::size_t>(bytes));
}

// The widest length field is 4 bytes: a longer text, byte string, array or map is refused
// before anything is written, never truncated into a corrupt row.
[[noreturn, gnu::cold, gnu::noinline]] void refuse_length(std::size_t n, const char* what,
                                                          const char* unit) {
  throw adhoc_error(std::string(what) + " of " + std::to_string(n) + " " + unit +
                    " is too long to store (at most 4294967295)");
}
// Runs before the marker is written, so a refused item leaves the output as it was. The writers
// rely on it when they fall through to their 4-byte length form without another test.
inline void check_length(std::size_t n, const char* what, const char* unit) {
  if (n > 0xFFFFFFFFu) [[unlikely]]
    refuse_length(n, what, unit);
}
}  // namespace

void MsgpackWriter::nil() { out_.push_back(static_cast<char>(0xC0)); }

void MsgpackWriter::boolean(bool b) { out_.push_back(static_cast<char>(b ? 0xC3 : 0xC2)); }

// Picks the shortest form that holds v, so equal numbers get equal bytes. Below 128 the value is
// its own marker; 300 becomes CD 01 2C.
void MsgpackWriter::uint(std::uint64_t v) {
  if (v < 128) {
    out_.push_back(static_cast<char>(v));
  } else if (v < 256) {
    out_.push_back(static_cast<char>(0xCC));
    put_be(out_, v, 1);
  } else if (v < 65536) {
    out_.push_back(static_cast<char>(0xCD));
    put_be(out_, v, 2);
  } else if (v < (std::uint64_t{1} << 32)) {
    out_.push_back(static_cast<char>(0xCE));
    put_be(out_, v, 4);
  } else {
    out_.push_back(static_cast<char>(0xCF));
    put_be(out_, v, 8);
  }
}

void MsgpackWriter::sint(std::int64_t v) {
  // Non-negative numbers take the unsigned forms, so 5 gets the same bytes through sint as through
  // uint.
  if (v >= 0) return uint(static_cast<std::uint64_t>(v));
  auto u = static_cast<std::uint64_t>(v);
  if (v >= -32) {
    // The low byte of -32..-1 is E0..FF, which is at once marker and value: -1 is FF. The wider
    // forms keep the low bytes of the two's complement, so -200 becomes D1 FF 38.
    out_.push_back(static_cast<char>(u & 0xFF));
  } else if (v >= -128) {
    out_.push_back(static_cast<char>(0xD0));
    put_be(out_, u, 1);
  } else if (v >= -32768) {
    out_.push_back(static_cast<char>(0xD1));
    put_be(out_, u, 2);
  } else if (v >= -2147483648LL) {
    out_.push_back(static_cast<char>(0xD2));
    put_be(out_, u, 4);
  } else {
    out_.push_back(static_cast<char>(0xD3));
    put_be(out_, u, 8);
  }
}

// Keeps the exact bits, so -0.0 and the payload of a NaN survive. The 8-byte form is used even
// where 4 bytes would do; 32-bit floats are understood by the reader but not written here.
void MsgpackWriter::f64(double v) {
  out_.push_back(static_cast<char>(0xCB));
  put_be(out_, std::bit_cast<std::uint64_t>(v), 8);
}

// The length counts bytes, not characters, and sits in the marker below 32: "abc" becomes A3 61 62
// 63. The text is not checked for UTF-8 here, while read_string_view refuses it when it is
// malformed.
void MsgpackWriter::str(std::string_view s) {
  std::size_t n = s.size();
  check_length(n, "a string", "bytes");
  if (n < 32) {
    out_.push_back(static_cast<char>(0xA0 + n));
  } else if (n < 256) {
    out_.push_back(static_cast<char>(0xD9));
    put_be(out_, n, 1);
  } else if (n < 65536) {
    out_.push_back(static_cast<char>(0xDA));
    put_be(out_, n, 2);
  } else {
    out_.push_back(static_cast<char>(0xDB));
    put_be(out_, n, 4);
  }
  out_.append(s);
}

// Byte strings have no form with the length inside the marker, so even an empty one takes two
// bytes, C4 00.
void MsgpackWriter::bin(std::string_view bytes) {
  std::size_t n = bytes.size();
  check_length(n, "a byte string", "bytes");
  if (n < 256) {
    out_.push_back(static_cast<char>(0xC4));
    put_be(out_, n, 1);
  } else if (n < 65536) {
    out_.push_back(static_cast<char>(0xC5));
    put_be(out_, n, 2);
  } else {
    out_.push_back(static_cast<char>(0xC6));
    put_be(out_, n, 4);
  }
  out_.append(bytes);
}

// Writes just the header; the caller must follow it with exactly n items, or the reader takes
// whatever comes next as part of this array.
void MsgpackWriter::array_header(std::size_t n) {
  check_length(n, "an array", "items");
  if (n < 16) {
    out_.push_back(static_cast<char>(0x90 + n));
  } else if (n < 65536) {
    out_.push_back(static_cast<char>(0xDC));
    put_be(out_, n, 2);
  } else {
    out_.push_back(static_cast<char>(0xDD));
    put_be(out_, n, 4);
  }
}

// n counts entries, so 2n items must follow, key before value: two entries start with 82 and are
// followed by four items.
void MsgpackWriter::map_header(std::size_t n) {
  check_length(n, "a map", "entries");
  if (n < 16) {
    out_.push_back(static_cast<char>(0x80 + n));
  } else if (n < 65536) {
    out_.push_back(static_cast<char>(0xDE));
    put_be(out_, n, 2);
  } else {
    out_.push_back(static_cast<char>(0xDF));
    put_be(out_, n, 4);
  }
}

void MsgpackWriter::enter() {
  // Tested before the increment, so a refused level leaves depth_ unchanged. The limit given in
  // the report is lowered by enclosing_.
  if (depth_ >= kMsgpackMaxDepth) throw report_value_too_deep(kMsgpackMaxDepth - enclosing_, true);
  ++depth_;
}

// In the map form the caller must write a key before each of the n values, in the array form the
// values alone in field order; read_record accepts both.
void write_record_header(MsgpackWriter& w, std::size_t n) {
  if (w.struct_as_map()) {
    w.map_header(n);
  } else {
    w.array_header(n);
  }
}

// ---- reader: failures and descriptions

void msgpack_fail(std::string message) { throw report_from_std_error(std::move(message)); }

// The ranges are tested in rising order, so each test needs just its upper bound, and markers from
// E0 up must be gone before the table is used. 93 gives FixArray(3), FF gives FixNeg(-1).
std::string msgpack_marker_name(std::uint8_t m) {
  auto n = [](const char* name, int v) {
    return std::string(name) + "(" + std::to_string(v) + ")";
  };
  if (m <= 0x7F) return n("FixPos", m);
  if (m <= 0x8F) return n("FixMap", m & 0x0F);
  if (m <= 0x9F) return n("FixArray", m & 0x0F);
  if (m <= 0xBF) return n("FixStr", m & 0x1F);
  if (m >= 0xE0) return n("FixNeg", static_cast<std::int8_t>(m));
  static constexpr const char* kNames[] = {
      "Null",     "Reserved", "False", "True",  "Bin8",    "Bin16",   "Bin32",   "Ext8",
      "Ext16",    "Ext32",    "F32",   "F64",   "U8",      "U16",     "U32",     "U64",
      "I8",       "I16",      "I32",   "I64",   "FixExt1", "FixExt2", "FixExt4", "FixExt8",
      "FixExt16", "Str8",     "Str16", "Str32", "Array16", "Array32", "Map16",   "Map32"};
  // The table has 32 names for C0 to DF in marker order; the tests above leave exactly that range,
  // so the index stays within 0..31.
  return kNames[m - 0xC0];
}

// Supplies the "found" half of a type error. A header does not hold the text of a string, so the
// caller passes it as str_payload; the other kinds ignore that argument.
std::string msgpack_describe(const MpHeader& h, std::string_view str_payload) {
  switch (h.kind) {
    case MpKind::Nil:
      return "unit value";
    case MpKind::Bool:
      return std::string("boolean `") + (h.b ? "true" : "false") + "`";
    case MpKind::UInt:
      return "integer `" + std::to_string(h.u) + "`";
    case MpKind::SInt:
      return "integer `" + std::to_string(h.i) + "`";
    case MpKind::F32:
    case MpKind::F64: {
      char buf[64];
      // The shortest text that reads back as the same number: 2.0 is shown as 2, without a decimal
      // point.
      auto res = std::to_chars(buf, buf + sizeof buf, h.f);
      return "floating point `" + std::string(buf, res.ptr) + "`";
    }
    case MpKind::Str: {
      std::string out = "string ";
      quoted_str_text(str_payload, out);
      return out;
    }
    case MpKind::Bin:
      return "byte array";
    case MpKind::Array:
      return "sequence";
    case MpKind::Map:
      return "map";
    case MpKind::Ext:
      return "extension";
  }
  return "unknown";
}

// ---- reader: items

std::uint8_t MsgpackReader::take_u8(bool marker) {
  // The flag chooses the wording alone: the input ended before an item, or inside one that had
  // begun.
  if (pos_ >= data_.size()) {
    msgpack_fail(marker ? "IO error while reading marker: failed to fill whole buffer"
                        : "IO error while reading data: failed to fill whole buffer");
  }
  return static_cast<std::uint8_t>(data_[pos_++]);
}

std::uint64_t MsgpackReader::take_be(std::size_t n) {
  // Comparing with the remaining length avoids a sum that could overflow; it relies on pos_ never
  // passing the end. A failure here leaves pos_ where it was.
  if (data_.size() - pos_ < n) {
    msgpack_fail("IO error while reading data: failed to fill whole buffer");
  }
  std::uint64_t v = 0;
  // Builds the number from the highest byte down: 01 2C gives 1 * 256 + 44 = 300. The result is
  // zero-extended, so callers reading signed items must cast it to the item's width.
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(data_[pos_ + i]);
  pos_ += n;
  return v;
}

std::uint8_t MsgpackReader::peek_marker() const {
  if (pos_ >= data_.size())
    msgpack_fail("IO error while reading marker: failed to fill whole buffer");
  return static_cast<std::uint8_t>(data_[pos_]);
}

// Reads on a copy, so this reader does not move, yet a bad marker or a cut-off length raises the
// same error as in read_header.
MpHeader MsgpackReader::peek_header() const {
  MsgpackReader copy = *this;
  return copy.read_header();
}

MpHeader MsgpackReader::read_header() {
  MpHeader h;
  std::uint8_t m = take_u8(true);
  h.marker = m;
  auto sized = [&](MpKind k, std::size_t n) {
    h.kind = k;
    h.len = static_cast<std::uint32_t>(take_be(n));
  };
  if (m <= 0x7F) {
    h.kind = MpKind::UInt;
    h.u = m;
  } else if (m <= 0x8F) {
    h.kind = MpKind::Map;
    h.len = m & 0x0F;
  } else if (m <= 0x9F) {
    h.kind = MpKind::Array;
    h.len = m & 0x0F;
  } else if (m <= 0xBF) {
    h.kind = MpKind::Str;
    h.len = m & 0x1F;
  } else if (m >= 0xE0) {
    h.kind = MpKind::SInt;
    h.i = static_cast<std::int8_t>(m);
  } else {
    switch (m) {
      case 0xC0:
        h.kind = MpKind::Nil;
        break;
      case 0xC2:
      case 0xC3:
        h.kind = MpKind::Bool;
        h.b = m == 0xC3;
        break;
      case 0xC4:
        sized(MpKind::Bin, 1);
        break;
      case 0xC5:
        sized(MpKind::Bin, 2);
        break;
      case 0xC6:
        sized(MpKind::Bin, 4);
        break;
      case 0xCA:
        h.kind = MpKind::F32;
        // The 4 bytes are narrowed to 32 bits first because bit_cast needs equal sizes; the float
        // then goes into the same field as a double.
        h.f = std::bit_cast<float>(static_cast<std::uint32_t>(take_be(4)));
        break;
      case 0xCB:
        h.kind = MpKind::F64;
        h.f = std::bit_cast<double>(take_be(8));
        break;
      case 0xCC:
      case 0xCD:
      case 0xCE:
      case 0xCF:
        h.kind = MpKind::UInt;
        // The four markers stand in order of width, so the shift gives 1, 2, 4 and 8 bytes for CC,
        // CD, CE and CF.
        h.u = take_be(std::size_t{1} << (m - 0xCC));
        break;
      case 0xD0:
        h.kind = MpKind::SInt;
        // The cast to the item's own width restores the sign: byte DF is read as 223 and becomes
        // -33. Without it a negative number would come out positive.
        h.i = static_cast<std::int8_t>(take_be(1));
        break;
      case 0xD1:
        h.kind = MpKind::SInt;
        h.i = static_cast<std::int16_t>(take_be(2));
        break;
      case 0xD2:
        h.kind = MpKind::SInt;
        h.i = static_cast<std::int32_t>(take_be(4));
        break;
      case 0xD3:
        h.kind = MpKind::SInt;
        h.i = static_cast<std::int64_t>(take_be(8));
        break;
      case 0xD9:
        sized(MpKind::Str, 1);
        break;
      case 0xDA:
        sized(MpKind::Str, 2);
        break;
      case 0xDB:
        sized(MpKind::Str, 4);
        break;
      case 0xDC:
        sized(MpKind::Array, 2);
        break;
      case 0xDD:
        sized(MpKind::Array, 4);
        break;
      case 0xDE:
        sized(MpKind::Map, 2);
        break;
      case 0xDF:
        sized(MpKind::Map, 4);
        break;
      case 0xD4:
      case 0xD5:
      case 0xD6:
      case 0xD7:
      case 0xD8: {  // fixext: type byte and 1..16 bytes
        h.kind = MpKind::Ext;
        // D4 to D8 carry 1, 2, 4, 8 and 16 bytes. The type byte is consumed and dropped, so len
        // covers just the payload that read_bytes must take.
        h.len = 1u << (m - 0xD4);
        take_u8(false);
        break;
      }
      case 0xC7:
      case 0xC8:
      case 0xC9:
        h.kind = MpKind::Ext;
        // C7, C8 and C9 have a length of 1, 2 or 4 bytes, and the type byte comes after it, so the
        // order of these two reads matters.
        h.len = static_cast<std::uint32_t>(take_be(std::size_t{1} << (m - 0xC7)));
        take_u8(false);
        break;
      default:
        // Of all markers only C1 gets here, and it is named Reserved in the message.
        msgpack_fail("wrong msgpack marker " + msgpack_marker_name(m));
    }
  }
  return h;
}

// The result points into the reader's input and is valid only as long as that buffer is. When too
// few bytes remain, the position goes to the end before the error is raised, unlike in take_be.
std::string_view MsgpackReader::read_bytes(std::size_t n) {
  if (data_.size() - pos_ < n) {
    pos_ = data_.size();
    msgpack_fail("IO error while reading data: unexpected end of file");
  }
  std::string_view out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

void MsgpackReader::invalid_type(const MpHeader& h, std::string_view expected) {
  std::string_view payload;
  // Call this right after read_header, while the position is at the string's text. The text is
  // consumed to be quoted; if it is cut short, an empty text is quoted, so the type error is still
  // the one reported.
  if (h.kind == MpKind::Str && data_.size() - pos_ >= h.len) payload = read_bytes(h.len);
  msgpack_fail("invalid type: " + msgpack_describe(h, payload) + ", expected " +
               std::string(expected));
}

void MsgpackReader::enter() {
  // A budget of N allows N - 1 open containers: starting from 3, two calls succeed and the third
  // fails. Each successful call needs a matching leave once the container has been read.
  if (budget_ <= 1) msgpack_fail("depth limit exceeded");
  --budget_;
}

void MsgpackReader::skip_item() {
  MpHeader h = read_header();
  switch (h.kind) {
    case MpKind::Str:
    case MpKind::Bin:
    case MpKind::Ext:
      read_bytes(h.len);
      return;
    case MpKind::Array:
    case MpKind::Map: {
      // Every level of recursion passes through here, so input nested without end hits the depth
      // limit instead of using up the stack.
      enter();
      // Counted in 64 bits because a map of 2^32 - 1 entries has almost 2^33 items. A count larger
      // than the input fails at the first item that is not there.
      std::uint64_t items = h.kind == MpKind::Map ? std::uint64_t{h.len} * 2 : h.len;
      for (std::uint64_t i = 0; i < items; ++i) skip_item();
      leave();
      return;
    }
    // The header read has already consumed these values whole.
    default:
      return;
  }
}

bool msgpack_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t k = 0;
  while (k < n) {
    // ASCII eight bytes at a time, then byte by byte up to the next other character.
    for (std::uint64_t w; k + 8 <= n; k += 8) {
      // Copying makes the load valid at any alignment. The mask tests the top bit of all eight
      // bytes at once, so the byte order of the machine does not matter.
      std::memcpy(&w, p + k, 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
    }
    while (k < n && p[k] < 0x80) ++k;
    if (k == n) break;
    // One character of at most four bytes, judged within the bytes that remain.
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(n - k, 4));
    std::int32_t len = 0;
    UChar32 c;
    // U8_NEXT moves len past the character and sets c negative for malformed input, such as
    // overlong forms, surrogates and a character cut off at the end. Its offsets are 32-bit, so it
    // gets a small window from p + k rather than the whole text.
    U8_NEXT(p + k, len, window, c);
    if (c < 0) return false;
    k += static_cast<std::size_t>(len);
  }
  return true;
}

// Returns a view into the input without copying; a caller that needs the text after the buffer is
// gone uses read_string.
std::string_view MsgpackReader::read_string_view(std::string_view expected) {
  MpHeader h = read_header();
  if (h.kind != MpKind::Str) invalid_type(h, expected);
  std::string_view s = read_bytes(h.len);
  if (!msgpack_valid_utf8(s))
    msgpack_fail("string found to be invalid utf8: invalid utf-8 sequence");
  return s;
}

std::string MsgpackReader::read_string(std::string_view expected) {
  return std::string(read_string_view(expected));
}

std::uint64_t MsgpackReader::read_uint(std::string_view expected) {
  MpHeader h = read_header();
  if (h.kind == MpKind::UInt) return h.u;
  // A small number may have been stored in a signed form: D0 05 reads as 5. A negative one has the
  // right type but the wrong range, so it is reported as an invalid value, not an invalid type.
  if (h.kind == MpKind::SInt && h.i >= 0) return static_cast<std::uint64_t>(h.i);
  if (h.kind == MpKind::SInt) {
    msgpack_fail("invalid value: integer `" + std::to_string(h.i) + "`, expected " +
                 std::string(expected));
  }
  invalid_type(h, expected);
}

std::int64_t MsgpackReader::read_int(std::string_view expected) {
  MpHeader h = read_header();
  if (h.kind == MpKind::SInt) return h.i;
  if (h.kind == MpKind::UInt) {
    // sint writes non-negative numbers as unsigned items, so this is the usual path for them; from
    // 2^63 on the value does not fit and is refused rather than wrapped.
    if (h.u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(h.u);
    msgpack_fail("invalid value: integer `" + std::to_string(h.u) + "`, expected " +
                 std::string(expected));
  }
  invalid_type(h, expected);
}

double MsgpackReader::read_f64(std::string_view expected) {
  MpHeader h = read_header();
  if (h.kind == MpKind::F64 || h.kind == MpKind::F32) return h.f;
  // Integers are accepted as floats, and above 2^53 they may be rounded: 2^53 + 1 becomes 2^53.
  if (h.kind == MpKind::UInt) return static_cast<double>(h.u);
  if (h.kind == MpKind::SInt) return static_cast<double>(h.i);
  invalid_type(h, expected);
}

bool MsgpackReader::read_bool(std::string_view expected) {
  MpHeader h = read_header();
  if (h.kind == MpKind::Bool) return h.b;
  invalid_type(h, expected);
}

// ---- records and enumerations

namespace {

// The bytes of a bin item re-encoded as a sequence of unsigned integer items.
// The reader standing on the bytes of a bin item read as a list, while one is being read.
thread_local const MsgpackReader* g_bin_reader = nullptr;

// Fields are taken by position, so all must be present, even those marked optional. With three
// fields and count 2, the first two are read and the third fails with "invalid length 2".
void read_array_fields(MsgpackReader& r, std::size_t count, const RecordSpec& spec,
                       const RecordFieldReader& read_field) {
  const std::size_t n = spec.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= count) {
      msgpack_fail("invalid length " + std::to_string(count) + ", expected " +
                   std::string(spec.length_text));
    }
    read_field(i, r);
  }
  // Surplus items are noticed after the known fields have been read, so a bad field is reported
  // before a wrong length.
  if (count > n) msgpack_fail("array had incorrect length, expected " + std::to_string(n));
}

void read_map_fields(MsgpackReader& r, std::uint32_t entries, const RecordSpec& spec,
                     const RecordFieldReader& read_field) {
  const std::size_t n = spec.fields.size();
  std::vector<bool> seen(n, false);
  for (std::uint32_t e = 0; e < entries; ++e) {
    MpHeader k = r.read_header();
    // n stands for "no such field". Unknown names and indexes out of range both keep it, and the
    // entry's value is then skipped, so records with additional fields can still be read.
    std::size_t idx = n;
    if (k.kind == MpKind::Str || k.kind == MpKind::Bin) {
      std::string_view name = r.read_bytes(k.len);
      for (std::size_t i = 0; i < n; ++i) {
        if (spec.fields[i].name == name) idx = i;
      }
    } else if (k.kind == MpKind::UInt) {
      idx = k.u < n ? static_cast<std::size_t>(k.u) : n;
    } else {
      r.invalid_type(k, "field identifier");
    }
    if (idx == n) {
      r.skip_item();
      continue;
    }
    // Tested before the value is read, so a second entry cannot overwrite the first.
    if (seen[idx]) msgpack_fail("duplicate field `" + std::string(spec.fields[idx].name) + "`");
    seen[idx] = true;
    read_field(idx, r);
  }
  for (std::size_t i = 0; i < n; ++i) {
    // read_field is not called for an optional field that is missing, so the caller must have set
    // its default beforehand.
    if (!seen[i] && !spec.fields[i].optional) {
      msgpack_fail("missing field `" + std::string(spec.fields[i].name) + "`");
    }
  }
}

}  // namespace

void read_bin_as_items(MsgpackReader& r, const MpHeader& h,
                       const std::function<void(MsgpackReader&, std::size_t)>& body) {
  std::string items;
  MsgpackWriter w(items);
  // Each byte becomes an integer item, so the body can read it as it reads an array: 05 C8 turns
  // into 05 CC C8. Views taken from the sub-reader point into the local buffer and must not be
  // kept after the body returns.
  for (char c : r.read_bytes(h.len)) w.uint(static_cast<std::uint8_t>(c));
  MsgpackReader sub(items);
  r.enter();
  // The previous pointer is put back on both ways out, so nested calls work and g_bin_reader does
  // not keep the address of a sub-reader that is gone.
  const MsgpackReader* saved = g_bin_reader;
  g_bin_reader = &sub;
  try {
    body(sub, h.len);
  } catch (...) {
    g_bin_reader = saved;
    throw;
  }
  g_bin_reader = saved;
  r.leave();
}

// Compares addresses, so the answer is true just for the innermost sub-reader itself on this
// thread, not for a copy of it.
bool reading_bin_bytes(const MsgpackReader& r) { return &r == g_bin_reader; }

void read_record(MsgpackReader& r, const RecordSpec& spec, const RecordFieldReader& read_field) {
  MpHeader h = r.read_header();
  switch (h.kind) {
    case MpKind::Bin:
      // A byte string is read as an array of small integers, each byte giving one field.
      read_bin_as_items(r, h, [&](MsgpackReader& sub, std::size_t count) {
        read_array_fields(sub, count, spec, read_field);
      });
      return;
    case MpKind::Array:
      r.enter();
      read_array_fields(r, h.len, spec, read_field);
      r.leave();
      return;
    case MpKind::Map:
      r.enter();
      read_map_fields(r, h.len, spec, read_field);
      r.leave();
      return;
    default:
      r.invalid_type(h, spec.record_text);
  }
}

namespace {

std::size_t variant_by_identifier(MsgpackReader& r, std::span<const VariantSpec> variants,
                                  std::string_view index_text) {
  MpHeader h = r.read_header();
  if (h.kind == MpKind::Str || h.kind == MpKind::Bin) {
    std::string_view name = r.read_bytes(h.len);
    // Names are compared as raw bytes without a UTF-8 check. An integer is taken as the position
    // in `variants`, so the order of that list is part of the stored format.
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i].name == name) return i;
    }
    std::string msg = "unknown variant `" + std::string(name) + "`, expected ";
    if (variants.size() == 1) {
      msg += "`" + std::string(variants[0].name) + "`";
    } else if (variants.size() == 2) {
      msg += "`" + std::string(variants[0].name) + "` or `" + std::string(variants[1].name) + "`";
    } else {
      msg += "one of ";
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i != 0) msg += ", ";
        msg += "`" + std::string(variants[i].name) + "`";
      }
    }
    msgpack_fail(std::move(msg));
  }
  if (h.kind == MpKind::UInt) {
    if (h.u < variants.size()) return static_cast<std::size_t>(h.u);
    msgpack_fail("invalid value: integer `" + std::to_string(h.u) + "`, expected " +
                 std::string(index_text));
  }
  r.invalid_type(h, "variant identifier");
}

}  // namespace

// Returns the variant's index and whether content follows. If it does, the reader stands on the
// content and the caller must read it before anything else.
EnumPick read_enum(MsgpackReader& r, std::span<const VariantSpec> variants,
                   std::string_view index_text) {
  // The form every stored value takes, a one-entry map under a short name with content, read
  // straight from the bytes; anything else (and every failure) takes the general path below.
  const std::string_view bytes = r.rest();
  // 81 is a map with one entry, and the mask accepts A0 to BF, a string whose length is in the low
  // five bits.
  if (bytes.size() >= 2 && static_cast<std::uint8_t>(bytes[0]) == 0x81 &&
      (static_cast<std::uint8_t>(bytes[1]) & 0xE0) == 0xA0) {
    const std::size_t len = static_cast<std::uint8_t>(bytes[1]) & 0x1F;
    const std::string_view name = bytes.substr(2, len);
    // substr shortens the name when the input ends early, so the size test catches a cut-off name;
    // len > 0 makes name[0] valid below. Nothing has been consumed yet, so the general path can
    // start from the same position and report the error.
    for (std::size_t i = 0; len > 0 && name.size() == len && i < variants.size(); ++i) {
      const std::string_view candidate = variants[i].name;
      if (candidate.size() == len && candidate[0] == name[0] &&
          std::memcmp(candidate.data(), name.data(), len) == 0 &&
          variants[i].shape != VariantShape::Unit) {
        // Consumes the map marker, the string marker and the name: for 81 A3 and a three-letter
        // name that is 5 bytes.
        r.read_bytes(2 + len);
        return {i, true};
      }
    }
  }
  // Peeked, not read, because without a map the item is itself the identifier and is read in full
  // further down.
  MpHeader h = r.peek_header();
  if (h.kind == MpKind::Map) {
    if (h.len != 1) msgpack_fail("array had incorrect length, expected " + std::to_string(h.len));
    r.read_header();
    std::size_t idx = variant_by_identifier(r, variants, index_text);
    // A variant without content may still come as a map entry, but its value must be nil. It is
    // consumed here, so the caller has nothing left to read.
    if (variants[idx].shape == VariantShape::Unit) {
      MpHeader v = r.read_header();
      if (v.kind != MpKind::Nil)
        msgpack_fail("wrong msgpack marker " + msgpack_marker_name(v.marker));
      return {idx, false};
    }
    return {idx, true};
  }
  // A bare name or index carries no content, so it is valid for unit variants alone; the other
  // shapes fail with a message that names the expected shape.
  std::size_t idx = variant_by_identifier(r, variants, index_text);
  switch (variants[idx].shape) {
    case VariantShape::Unit:
      return {idx, false};
    case VariantShape::Struct:
      msgpack_fail("invalid type: unit variant, expected struct variant");
    case VariantShape::Newtype:
      break;
  }
  msgpack_fail("invalid type: unit variant, expected newtype variant");
}

}  // namespace drelm
