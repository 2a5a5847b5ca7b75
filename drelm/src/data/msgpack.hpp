#pragma once
// The engine's MessagePack writer and pull reader.
//
// Writer: every item in its smallest form (positive integers always in the unsigned items),
// floats always as float 64, byte strings as bin items. `struct_as_map` selects the map form of
// records. The writer keeps the nesting depth of the arrays and maps it has open
// (`enter`/`leave`) and refuses to go deeper than the reader can read back (kMaxDepth).
//
// Reader: a cursor over a byte slice with a nesting budget of 1024: every array or map entered
// takes one level and gives it back when left, and entering one while a single level remains
// fails with "depth limit exceeded", so at most 1023 can be open at once. Every failure is a
// thrown ErrorReport (no code) whose message is the reader's text: "invalid type: <what>,
// expected <what>", "invalid length <n>, expected <what>", "array had incorrect length, expected
// <n>", "IO error while reading marker: failed to fill whole buffer", ... (see msgpack.cpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace drelm {

inline constexpr std::size_t kMsgpackMaxDepth = 1023;

class MsgpackWriter {
 public:
  explicit MsgpackWriter(std::string& out, bool struct_as_map = false)
      : out_(out), struct_as_map_(struct_as_map) {}

  bool struct_as_map() const { return struct_as_map_; }
  std::string& buffer() { return out_; }

  void nil();
  void boolean(bool b);
  void uint(std::uint64_t v);
  void sint(std::int64_t v);  // a non-negative value as uint
  void f64(double v);
  void str(std::string_view s);
  void bin(std::string_view bytes);
  void array_header(std::size_t n);
  void map_header(std::size_t n);

  // Marks the start and end of one array or map for the depth check; `enter` throws an
  // ErrorReport (eval::value_too_deep) when the reader could not read the result back.
  void enter();
  void leave() { --depth_; }
  std::size_t depth() const { return depth_; }
  // The levels open around the values being written (a stored row's array), which the depth
  // refusal leaves out of the bound it names for a value.
  void set_enclosing_levels(std::size_t levels) { enclosing_ = levels; }
  std::size_t enclosing_levels() const { return enclosing_; }

 private:
  std::string& out_;
  bool struct_as_map_;
  std::size_t depth_ = 0;
  std::size_t enclosing_ = 0;
};

enum class MpKind : std::uint8_t { Nil, Bool, UInt, SInt, F32, F64, Str, Bin, Array, Map, Ext };

// One item header. For Str and Bin `len` is the byte count (the bytes follow, unread); for Array
// and Map it is the element or entry count.
struct MpHeader {
  MpKind kind = MpKind::Nil;
  std::uint8_t marker = 0;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::uint32_t len = 0;
};

class MsgpackReader {
 public:
  explicit MsgpackReader(std::string_view data) : data_(data) {}

  std::string_view rest() const { return data_.substr(pos_); }
  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ >= data_.size(); }

  std::uint8_t peek_marker() const;
  MpHeader peek_header() const;
  MpHeader read_header();
  std::string_view read_bytes(std::size_t n);  // the payload of a Str or Bin header

  // The nesting budget.
  void enter();
  void leave() { ++budget_; }

  // Fails with "invalid type: <h described>, expected <expected>" (a text's payload, which
  // follows `h`, is read for the description).
  [[noreturn]] void invalid_type(const MpHeader& h, std::string_view expected);

  // Reads and drops one whole item (nested items included).
  void skip_item();

  // Typed reads with the reader's messages; `expected` names what the caller wanted.
  std::string read_string(std::string_view expected);  // Str with valid UTF-8
  // The same, as a view of the reader's bytes.
  std::string_view read_string_view(std::string_view expected);
  std::uint64_t read_uint(std::string_view expected);  // any non-negative integer
  std::int64_t read_int(std::string_view expected);    // any integer within int64
  double read_f64(std::string_view expected);          // any float or integer
  bool read_bool(std::string_view expected);

 private:
  std::uint8_t take_u8(bool marker);
  std::uint64_t take_be(std::size_t n);
  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t budget_ = 1024;
};

// Thrown failures of the codec.
[[noreturn]] void msgpack_fail(std::string message);
// The description of an item in reader messages ("integer `5`", "string \"a\"", "sequence", ...).
std::string msgpack_describe(const MpHeader& h, std::string_view str_payload = {});
// The marker's name ("FixMap(2)", "Str8", "Null", ...).
std::string msgpack_marker_name(std::uint8_t marker);
// Whether `s` is well-formed UTF-8 (the test read_string applies to text payloads).
bool msgpack_valid_utf8(std::string_view s);

// Runs `write`; when it throws, the writer's buffer and depth are restored before the rethrow.
// A template, so that a stored row's value is encoded with no function object between.
template <class F>
void write_atomically(MsgpackWriter& w, F&& write) {
  const std::size_t mark = w.buffer().size();
  const std::size_t depth = w.depth();
  try {
    write();
  } catch (...) {
    w.buffer().resize(mark);
    while (w.depth() > depth) w.leave();
    throw;
  }
}

// ---- records and enumerations in the engine's catalogue forms

// Writes a record header: an array of `n` or, with struct_as_map, a map of `n` (the caller then
// writes each field name with `str` before its value).
void write_record_header(MsgpackWriter& w, std::size_t n);

struct FieldSpec {
  std::string_view name;
  bool optional = false;  // missing from a map: read as absent
};
struct RecordSpec {
  std::string_view record_text;  // "struct TokenizerConfig"
  std::string_view length_text;  // "struct TokenizerConfig with 2 elements"
  std::span<const FieldSpec> fields;
};
using RecordFieldReader = std::function<void(std::size_t field, MsgpackReader& r)>;

// Reads one record in array or map form (a bin item counts as an array of its bytes) and calls
// `read_field(i, reader)` with a reader standing on field i's value, each field present exactly
// once, in declaration order for the array form and as met for the map form. Unknown map keys are
// skipped with their values; a field given twice fails with "duplicate field `f`", a missing one
// that is not optional with "missing field `f`" (after the whole map). The record takes one level
// of the nesting budget.
void read_record(MsgpackReader& r, const RecordSpec& spec, const RecordFieldReader& read_field);

// Reads the bin item `h` (already taken from `r`) as an array of its bytes: one nesting level of
// `r`, and a reader over the bytes as unsigned integer items for `body(reader, count)`.
void read_bin_as_items(MsgpackReader& r, const MpHeader& h,
                       const std::function<void(MsgpackReader&, std::size_t)>& body);
// Whether `r` is the reader over the bytes of a bin item read as a list of integers.
bool reading_bin_bytes(const MsgpackReader& r);

enum class VariantShape : std::uint8_t { Unit, Newtype, Struct };
struct VariantSpec {
  std::string_view name;
  VariantShape shape;
};
struct EnumPick {
  std::size_t index = 0;
  bool has_content = false;  // the reader stands on the variant's content
};
// Reads an enumeration's variant identifier: a one-entry map {identifier: content} or a bare
// identifier (unit variants only). A unit variant in map form must carry nil, which is consumed.
EnumPick read_enum(MsgpackReader& r, std::span<const VariantSpec> variants,
                   std::string_view index_text);

}  // namespace drelm
