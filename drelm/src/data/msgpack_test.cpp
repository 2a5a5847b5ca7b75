/*
 * Checks the stored byte form of data values in both directions, along with the exact text of the
 * reader's failures. The helpers `write`, `read` and `read_error` wrap one fresh writer or reader
 * per call, so the tests share no state. Expected bytes are given as spaced hex and compared
 * through `hex`, or turned back into input through `unhex`. The tests go from plain values and
 * size boundaries to stored rows, nesting and length limits, looser input forms, truncated input,
 * records, and the tagged JSON and digest forms.
 */
#include "data/value_msgpack.hpp"

#include <sys/mman.h>

#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/test_hex.hpp"
#include "data/test_values.hpp"
#include "drelm/error.hpp"

namespace drelm {
namespace {

using test::hex;
using test::unhex;
using V = DataValue;

// `as_map` reaches the writer as `struct_as_map`, so it changes only values holding a record, such
// as a Validity.
std::string write(const V& v, bool as_map = false) {
  std::string out;
  MsgpackWriter w(out, as_map);
  data_value_to_msgpack(v, w);
  return out;
}

// Decodes the first value and does not ask whether bytes are left over; CommonValuesCutShortFail
// relies on that when it appends "tail".
V read(std::string_view bytes) {
  MsgpackReader r(bytes);
  return data_value_from_msgpack(r);
}

// Turns a decode into text so that a whole table can be compared with one EXPECT_EQ. If the decode
// succeeds, the returned text names the value, so the mismatch shows what was accepted. An
// exception other than ErrorReport is not caught and fails the test by itself.
std::string read_error(std::string_view bytes) {
  try {
    V v = read(bytes);
    return "no error, got " + data_value_text(v);
  } catch (const ErrorReport& e) {
    return e.message();
  }
}

// Each row is compared as bytes and then read back, so a change to the stored form fails even when
// writer and reader still agree with each other.
TEST(Msgpack, ValueBytes) {
  struct Case {
    V value;
    const char* bytes;
    bool as_map = false;
  };
  // Rows chosen for a rule: 200 is above 127 and takes CC C8, while -33 is below -32 and takes D0
  // DF. Numbers are big-endian as MessagePack demands, but a vector's payload is little-endian:
  // 1.0f is 00 00 80 3F. The set built from 2, 1 comes out as 1, 2, and the JSON object's keys
  // come out sorted, so equal values give equal bytes.
  std::vector<Case> cases = {
      {V::validity(1700000000000000, true),
       "81 A8 56 61 6C 69 64 69 74 79 92 CF 00 06 0A 24 18 1E 40 00 C3"},
      {V::validity(1700000000000000, true),
       "81 A8 56 61 6C 69 64 69 74 79 82 A9 74 69 6D 65 73 74 61 6D 70 CF 00 06 0A 24 18 1E 40 00 "
       "A9 69 73 5F 61 73 73 65 72 74 C3",
       true},
      {V::vec(Vector(std::vector<float>{1.0f})), "81 A3 56 65 63 92 00 C4 04 00 00 80 3F"},
      {V::vec(Vector(std::vector<double>{1.0})),
       "81 A3 56 65 63 92 01 C4 08 00 00 00 00 00 00 F0 3F"},
      {V::from_int(-1), "81 A3 4E 75 6D 81 A3 49 6E 74 FF"},
      {V::from_int(200), "81 A3 4E 75 6D 81 A3 49 6E 74 CC C8"},
      {V::from_int(-33), "81 A3 4E 75 6D 81 A3 49 6E 74 D0 DF"},
      {V::from_int(300), "81 A3 4E 75 6D 81 A3 49 6E 74 CD 01 2C"},
      {V::from_float(1.5), "81 A3 4E 75 6D 81 A5 46 6C 6F 61 74 CB 3F F8 00 00 00 00 00 00"},
      {V::bot(), "A3 42 6F 74"},
      {V::null(), "A4 4E 75 6C 6C"},
      {V::list({}), "81 A4 4C 69 73 74 90"},
      {V::json(nlohmann::json::parse(R"({"a": 1})")), "81 A4 4A 73 6F 6E 81 A1 61 01"},
      {V::json(nlohmann::json::parse(R"({"b": 1, "a": null})")),
       "81 A4 4A 73 6F 6E 82 A1 61 C0 A1 62 01"},
      {V::json(nlohmann::json::parse("-5")), "81 A4 4A 73 6F 6E FB"},
      {V::bytes(std::string_view("\x01\x02")), "81 A5 42 79 74 65 73 C4 02 01 02"},
      {V::bytes(std::string_view("")), "81 A5 42 79 74 65 73 C4 00"},
      {V::uuid(*UuidWrapper::parse("00112233-4455-6677-8899-aabbccddeeff")),
       "81 A4 55 75 69 64 C4 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"},
      {V::set({V::from_int(2), V::from_int(1)}),
       "81 A3 53 65 74 92 81 A3 4E 75 6D 81 A3 49 6E 74 01 81 A3 4E 75 6D 81 A3 49 6E 74 02"},
      {V::str(""), "81 A3 53 74 72 A0"},
  };
  for (const auto& c : cases) {
    std::string bytes = write(c.value, c.as_map);
    EXPECT_EQ(hex(bytes), c.bytes) << data_value_text(c.value);
    EXPECT_EQ(read(bytes), c.value) << c.bytes;
  }
}

TEST(Msgpack, RandomValuesRoundTripInBothRecordForms) {
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 2000; ++round) {
    V v = test::random_value(rng, 0, true);
    for (bool as_map : {false, true}) {
      V back = read(write(v, as_map));
      // ASSERT ends the test at the first mismatch instead of reporting up to 4000 of them.
      ASSERT_EQ(back, v) << data_value_text(v);
    }
  }
}

// Pairs sit on both sides of the points where the item form changes: 127 fits in the marker byte
// and 128 needs one more byte, 255 fits one byte and 256 needs two, -32 is still a single byte and
// -33 is not.
TEST(Msgpack, IntegerAndLengthBoundaries) {
  struct Case {
    std::int64_t n;
    const char* bytes;
  };
  for (auto c : {Case{127, "7F"}, Case{128, "CC 80"}, Case{255, "CC FF"}, Case{256, "CD 01 00"},
                 Case{-32, "E0"}, Case{-33, "D0 DF"}, Case{-128, "D0 80"}, Case{-129, "D1 FF 7F"},
                 Case{4294967296, "CF 00 00 00 01 00 00 00 00"},
                 Case{INT64_MIN, "D3 80 00 00 00 00 00 00 00"}}) {
    std::string out;
    MsgpackWriter(out).sint(c.n);
    EXPECT_EQ(hex(out), c.bytes) << c.n;
    // The bare integer is wrapped by hand in the Num and Int variant maps, because the value
    // reader expects the tagged form.
    EXPECT_EQ(read("\x81\xa3Num\x81\xa3Int" + out), V::from_int(c.n));
  }
  // `hex` gives three characters per byte less the last space, so 20 characters cover 7 bytes.
  // Length 31 is the last that fits in the string marker (A0 + 31 = BF); 32 moves to D9 with a
  // length byte of 20 hex. Arrays change form between 15 and 16 in the same way.
  EXPECT_EQ(hex(write(V::str(std::string(31, 'a')))).substr(0, 20), "81 A3 53 74 72 BF 61");
  EXPECT_EQ(hex(write(V::str(std::string(32, 'a')))).substr(0, 23), "81 A3 53 74 72 D9 20 61");
  EXPECT_EQ(hex(write(V::list(std::vector<V>(15)))).substr(0, 20), "81 A4 4C 69 73 74 9F");
  EXPECT_EQ(hex(write(V::list(std::vector<V>(16)))).substr(0, 26), "81 A4 4C 69 73 74 DC 00 10");
}

TEST(Msgpack, StoredRows) {
  Tuple row = {V::from_int(99),    V::str("ab"), V::from_int(7),
               V::from_float(1.5), V::null(),    V::boolean(true)};
  // The 5 becomes the eight big-endian bytes in front, and the 1 leaves out that many leading
  // columns. Six columns less one gives the array header 95, and the 99 appears nowhere in the
  // bytes.
  std::string bytes = encode_val_for_store(5, 1, row);
  EXPECT_EQ(hex(bytes),
            "00 00 00 00 00 00 00 05 95 81 A3 53 74 72 A2 61 62 81 A3 4E 75 6D 81 A3 49 6E 74 07 "
            "81 A3 4E 75 6D 81 A5 46 6C 6F 61 74 CB 3F F8 00 00 00 00 00 00 A4 4E 75 6C 6C 81 A4 "
            "42 6F 6F 6C C3");
  // Decoding appends to the tuple, so it has to hold the left-out leading column beforehand for
  // the result to equal the whole row.
  Tuple back = {V::from_int(99)};
  decode_value_into_tuple(back, bytes);
  EXPECT_TRUE(tuple_cmp(back, row) == 0);

  // With nothing left to store, the row is still the prefix followed by an empty array, 90.
  std::string keys_only = encode_val_for_store(5, 1, Tuple{V::from_int(1)});
  EXPECT_EQ(hex(keys_only), "00 00 00 00 00 00 00 05 90");
  Tuple t = {V::from_int(1)};
  decode_value_into_tuple(t, keys_only);
  // Empty bytes are accepted too, and add no column.
  decode_value_into_tuple(t, "");
  EXPECT_EQ(t.size(), 1u);
  // The length is passed explicitly because the text begins with a zero byte, which would end a C
  // string at once. Two bytes are fewer than the eight of the prefix, hence the failure.
  EXPECT_THROW(decode_value_into_tuple(t, std::string("\x00\x01", 2)), ErrorReport);
  // The size check that follows requires a decode that throws to leave the tuple with the one
  // value it had.
  EXPECT_THROW(decode_value_into_tuple(t, unhex("00 00 00 00 00 00 00 05 92 C0")), ErrorReport);
  EXPECT_EQ(t.size(), 1u);
  // A Validity inside a stored row is always the array form.
  std::string vrow = encode_val_only_for_store(1, Tuple{V::validity(10, true)});
  // Here the 1 is the prefix, not a number of columns to leave out, so the one value is stored:
  // array header 91, with 0A for the timestamp 10 and C3 for true.
  EXPECT_EQ(hex(vrow), "00 00 00 00 00 00 00 01 91 81 A8 56 61 6C 69 64 69 74 79 92 0A C3");
}

TEST(Msgpack, RegexIsRefusedWithoutBytes) {
  std::string out = "prefix";
  MsgpackWriter w(out);
  try {
    // The regex is second in the list, so a writer that merely stopped there would leave a list
    // header and the integer 1 in the buffer. The checks below require the buffer and the depth to
    // be as they were before the call.
    data_value_to_msgpack(V::list({V::from_int(1), *V::compile_regex("a")}), w);
    FAIL();
  } catch (const ErrorReport& e) {
    EXPECT_EQ(e.message(), "serializing regex");
  }
  EXPECT_EQ(out, "prefix");
  EXPECT_EQ(w.depth(), 0u);
  EXPECT_THROW(encode_val_only_for_store(1, Tuple{*V::compile_regex("a")}), ErrorReport);
  EXPECT_THROW(data_value_to_tagged_json(V::list({*V::compile_regex("a")})), ErrorReport);
  // The literal is split because `a` is a hex digit and would otherwise be taken into the \xa1
  // escape.
  EXPECT_EQ(read_error("\x81\xa5Regex\xa1"
                       "a"),
            "deserializing regex");
}

// `depth` counts the lists, including the innermost empty one: 1 gives [] and 3 gives [[[]]].
V nested_list(std::size_t depth) {
  V v = V::list({});
  for (std::size_t i = 1; i < depth; ++i) v = V::list({v});
  return v;
}

// A value nested deeper than the reader can take is refused when written, not stored.
TEST(Msgpack, NestingLimitIsTheSameForWriterAndReader) {
  // The row's own array takes one level, so 1022 lists make 1023, the most allowed, and 1023 lists
  // make 1024 and are refused.
  std::string ok = encode_val_only_for_store(1, Tuple{nested_list(1022)});
  Tuple t;
  decode_value_into_tuple(t, ok);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], nested_list(1022));
  EXPECT_THROW(encode_val_only_for_store(1, Tuple{nested_list(1023)}), ErrorReport);

  std::string deep;
  // Each round opens a one-entry map and an array, but only the array costs a level, as the 1023
  // rounds accepted below show. The 1024th array finds a single level left and fails.
  for (int i = 0; i < 1024; ++i) deep += "\x81\xa4List\x91";
  deep += "\xa4Null";
  EXPECT_EQ(read_error(deep), "depth limit exceeded");
  std::string fine;
  for (int i = 0; i < 1023; ++i) fine += "\x81\xa4List\x91";
  fine += "\xa4Null";
  EXPECT_EQ(read(fine).kind(), ValueKind::List);
}

// Lengths of 2^32 or more do not fit the 4-byte fields: refused before a byte is written. The
// texts are views over reserved, never touched address space.
TEST(Msgpack, WriterRefusesLengthsBeyondFourBytes) {
  constexpr std::size_t kBig = std::size_t{1} << 32;
  // PROT_READ with MAP_NORESERVE gives 4 GiB of addresses without committing memory, which is
  // enough for a view whose length is all that should be looked at.
  void* space = mmap(nullptr, kBig, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(space, MAP_FAILED);
  std::string_view huge(static_cast<const char*>(space), kBig);
  // Starting with "row" lets the check after each refusal see a stray byte as well as lost
  // content.
  std::string out = "row";
  MsgpackWriter w(out);
  struct Case {
    std::function<void()> write;
    const char* message;
  };
  const Case cases[] = {
      {[&] { w.str(huge); }, "a string of 4294967296 bytes is too long to store"},
      {[&] { w.bin(huge); }, "a byte string of 4294967296 bytes is too long to store"},
      {[&] { w.array_header(kBig); }, "an array of 4294967296 items is too long to store"},
      {[&] { w.map_header(kBig + 5); }, "a map of 4294967301 entries is too long to store"},
  };
  for (const Case& c : cases) {
    try {
      c.write();
      ADD_FAILURE() << c.message;
    } catch (const ErrorReport& e) {
      EXPECT_EQ(e.message(), std::string(c.message) + " (at most 4294967295)");
    }
    EXPECT_EQ(out, "row");
  }
  // One less than 2^32 is the greatest count the four length bytes can hold. Only the header is
  // written, so no items are needed, and `substr(3)` drops "row".
  w.array_header(kBig - 1);
  EXPECT_EQ(hex(out.substr(3)), "DD FF FF FF FF");
  munmap(space, kBig);
}

TEST(Msgpack, ReaderAcceptsAlternativeForms) {
  struct Case {
    const char* bytes;
    V value;
  };
  // Input the writer does not produce but the reader must take. Variants may be given by index: in
  // 81 02 81 01 07, 02 is Num, 01 is Float, and the integer 7 is read as 7.0. Lengths may be in a
  // longer form than needed, record fields may come in another order, and a set's repeated element
  // collapses into one.
  std::vector<Case> cases = {
      {"A4 4E 75 6C 6C", V::null()},
      {"00", V::null()},
      {"81 A4 4E 75 6C 6C C0", V::null()},
      {"81 C4 03 42 6F 74 C0", V::bot()},
      {"81 02 81 01 07", V::from_float(7.0)},                          // index forms
      {"81 A3 4E 75 6D 81 A5 46 6C 6F 61 74 07", V::from_float(7.0)},  // int item as Float
      {"81 A5 42 79 74 65 73 92 01 CC FF", V::bytes(std::string_view("\x01\xff"))},
      {"81 A5 42 79 74 65 73 A1 61", V::bytes(std::string_view("a"))},
      {"81 A3 56 65 63 92 00 C4 0C 00 00 80 3F 00 00 80 3F 00 00 80 3F",
       V::vec(Vector(std::vector<float>{1, 1, 1}))},
      {"81 A8 56 61 6C 69 64 69 74 79 82 A9 69 73 5F 61 73 73 65 72 74 C2 A9 74 69 6D 65 73 74 "
       "61 6D 70 05",
       V::validity(5, false)},
      {"81 A3 53 65 74 92 81 A3 4E 75 6D 81 A3 49 6E 74 02 81 A3 4E 75 6D 81 A3 49 6E 74 02",
       V::set({V::from_int(2)})},
      {"81 A3 4E 75 6D 81 A5 46 6C 6F 61 74 CA 3F C0 00 00", V::from_float(1.5)},
      {"81 A3 4E 75 6D 81 00 05", V::from_int(5)},
      {"81 A3 53 74 72 DB 00 00 00 01 61", V::str("a")},
      {"81 A3 53 74 72 DA 00 01 61", V::str("a")},
  };
  for (const auto& c : cases) EXPECT_EQ(read(unhex(c.bytes)), c.value) << c.bytes;
  // The length byte 24 hex is 36, the hyphenated form's length. The literal is split so that the
  // digits after it do not join the escape.
  std::string text_uuid =
      "\x81\xa4Uuid\xd9\x24"
      "00112233-4455-6677-8899-aabbccddeeff";
  EXPECT_EQ(read(text_uuid), V::uuid(*UuidWrapper::parse("00112233445566778899aabbccddeeff")));
}

TEST(Msgpack, ReaderMessages) {
  struct Case {
    const char* bytes;
    const char* message;
  };
  // A cut in a marker or a length says "failed to fill whole buffer", while a short payload says
  // "unexpected end of file". Index 13 is one past the last of 13 variants. The list claiming
  // 4294967295 items holds one, and must fail at the next marker; an allocation sized from the
  // claimed count could throw something `read_error` does not catch.
  for (auto c : {
           Case{"0D", "invalid value: integer `13`, expected variant index 0 <= i < 13"},
           Case{"81 06 A1 61", "deserializing regex"},
           Case{"81 A3 53 74 72 C0", "invalid type: unit value, expected a string"},
           Case{"81 A3 53 74 72", "IO error while reading marker: failed to fill whole buffer"},
           Case{"81 A3 53 74 72 A3 61", "IO error while reading data: unexpected end of file"},
           Case{"81 A3 53 74 72 D9", "IO error while reading data: failed to fill whole buffer"},
           Case{"A3 53 74 72", "invalid type: unit variant, expected newtype variant"},
           Case{"82 A4 4E 75 6C 6C C0 A3 42 6F 74 C0", "array had incorrect length, expected 2"},
           Case{"A3 46 6F 6F",
                "unknown variant `Foo`, expected one of `Null`, `Bool`, `Num`, `Str`, `Bytes`, "
                "`Uuid`, `Regex`, `List`, `Set`, `Vec`, `Json`, `Validity`, `Bot`"},
           Case{"81 A3 4E 75 6D 81 A3 49 6E 74 CB 3F F8 00 00 00 00 00 00",
                "invalid type: floating point `1.5`, expected i64"},
           Case{"81 A3 4E 75 6D 81 A3 49 6E 74 CF FF FF FF FF FF FF FF FF",
                "invalid value: integer `18446744073709551615`, expected i64"},
           Case{"81 A3 56 65 63 92 01 C4 0C 00 00 00 00 00 00 00 00 00 00 00 00",
                "invalid value: byte array, expected vector representation"},
           Case{"81 A3 56 65 63 92 02 C4 00",
                "invalid value: integer `2`, expected vector representation"},
           Case{"81 A3 56 65 63 91 00", "invalid length 1, expected vector representation"},
           Case{"81 A3 56 65 63 93 00 C4 00 00", "array had incorrect length, expected 2"},
           Case{"81 A3 56 65 63 92 00 C4 06 00 00 00 00 00 00",
                "invalid value: byte array, expected vector representation"},
           Case{"81 A8 56 61 6C 69 64 69 74 79 93 01 C3 C3",
                "invalid length 3, expected struct Validity with 2 elements"},
           Case{"81 A8 56 61 6C 69 64 69 74 79 91 01",
                "invalid length 1, expected struct Validity with 2 elements"},
           Case{"81 A8 56 61 6C 69 64 69 74 79 81 A9 74 69 6D 65 73 74 61 6D 70 01",
                "missing field `is_assert`"},
           Case{"81 A4 4E 75 6C 6C C3", "wrong msgpack marker True"},
           Case{"81 A4 4A 73 6F 6E C4 00",
                "invalid type: byte array, expected any valid JSON value"},
           Case{"81 A3 53 74 72 A1 FF", "string found to be invalid utf8: invalid utf-8 sequence"},
           Case{"81 A4 4C 69 73 74 DD FF FF FF FF 00",
                "IO error while reading marker: failed to fill whole buffer"},
           Case{"81 A4 42 6F 6F 6C 01", "invalid type: integer `1`, expected a boolean"},
           Case{"81 A3 4E 75 6D 82 A3 49 6E 74 01 A3 49 6E 74 01",
                "array had incorrect length, expected 2"},
           Case{"81 A3 53 74 72 DA 00 02 61", "IO error while reading data: unexpected end of file"},
       }) {
    EXPECT_EQ(read_error(unhex(c.bytes)), c.message) << c.bytes;
  }
}

// The common values are read straight from their bytes: cut short anywhere, they fail as the
// general reader fails, and never read past the end.
TEST(Msgpack, CommonValuesCutShortFail) {
  for (const V& v : {V::boolean(true), V::from_int(5), V::from_int(-100), V::from_int(70000),
                     V::from_int(INT64_MIN), V::from_float(-2.5), V::str("é"),
                     V::str(std::string(40, 'x')), V::str(std::string(300, 'y'))}) {
    const std::string bytes = write(v);
    // Bytes after the value must neither change it nor make it fail.
    EXPECT_EQ(read(bytes + "tail"), v);
    // Covers each proper prefix, the empty one included. A cut inside the two bytes of "é" must be
    // reported as missing data, not as bad UTF-8, so the length has to be checked before the text.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      const std::string cut = bytes.substr(0, n);
      EXPECT_TRUE(read_error(cut).starts_with("IO error while reading")) << hex(cut);
    }
  }
}

TEST(Msgpack, RecordReader) {
  static constexpr FieldSpec kFields[] = {{"name"}, {"args"}};
  // The spec only views `kFields` and the texts, so they must outlive it.
  RecordSpec spec{"struct TokenizerConfig", "struct TokenizerConfig with 2 elements", kFields};
  auto read_rec = [&](std::string_view bytes) -> std::string {
    MsgpackReader r(bytes);
    std::string name;
    // 99 is a count no input here has, so a field that was never visited would show in the result.
    std::size_t args = 99;
    try {
      // The callback has to consume exactly the value the reader stands on, since the next key or
      // field is read from where it stops.
      read_record(r, spec, [&](std::size_t i, MsgpackReader& in) {
        if (i == 0) {
          name = in.read_string("a string");
        } else {
          args = values_from_msgpack(in).size();
        }
      });
    } catch (const ErrorReport& e) {
      return e.message();
    }
    return name + "/" + std::to_string(args);
  };
  EXPECT_EQ(read_rec(unhex("92 A6 53 69 6D 70 6C 65 90")), "Simple/0");
  EXPECT_EQ(read_rec(unhex("82 A4 6E 61 6D 65 A1 78 A4 61 72 67 73 91 00")), "x/1");
  // The key "c" is unknown and skipped together with its nil. Integer keys name fields by
  // position, so 01 is `args` and 00 is `name`, here in reverse order.
  EXPECT_EQ(read_rec(unhex("83 A1 63 C0 01 90 00 A1 78")), "x/0");  // extra key, positions
  EXPECT_EQ(read_rec(unhex("91 A1 78")),
            "invalid length 1, expected struct TokenizerConfig with 2 elements");
  EXPECT_EQ(read_rec(unhex("93 A1 78 90 90")), "array had incorrect length, expected 2");
  EXPECT_EQ(read_rec(unhex("82 A4 6E 61 6D 65 A1 78 A4 6E 61 6D 65 A1 78")),
            "duplicate field `name`");
  EXPECT_EQ(read_rec(unhex("81 A4 6E 61 6D 65 A1 78")), "missing field `args`");
  EXPECT_EQ(read_rec(unhex("A1 78")),
            "invalid type: string \"x\", expected struct TokenizerConfig");
  EXPECT_EQ(read_rec(unhex("81 C0 C0")), "invalid type: unit value, expected field identifier");
}

TEST(Msgpack, TaggedJsonAndDigest) {
  struct Case {
    V value;
    const char* json;
  };
  // JSON has no NaN, so it becomes null. The vector's bytes are listed as stored, little-endian:
  // 0, 0, 128, 63 for 1.0f.
  std::vector<Case> cases = {
      {V::null(), R"("Null")"},
      {V::from_float(std::numeric_limits<double>::quiet_NaN()), R"({"Num":{"Float":null}})"},
      {V::from_int(2), R"({"Num":{"Int":2}})"},
      {V::bytes(std::string_view("\x01\x02")), R"({"Bytes":[1,2]})"},
      {V::uuid(*UuidWrapper::parse("00112233445566778899aabbccddeeff")),
       R"({"Uuid":"00112233-4455-6677-8899-aabbccddeeff"})"},
      {V::vec(Vector(std::vector<float>{1.0f})), R"({"Vec":[0,[0,0,128,63]]})"},
      {V::validity(3, true), R"({"Validity":{"is_assert":true,"timestamp":3}})"},
      {V::list({V::str("a")}), R"({"List":[{"Str":"a"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_value_to_tagged_json(c.value).dump(), c.json);
  auto empty = vector_digest(Vector(std::vector<float>{}));
  EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(empty.data()), 4)), "E3 B0 C4 42");
  // The same number held as float and as double must give two digests.
  EXPECT_NE(vector_digest(Vector(std::vector<float>{1})),
            vector_digest(Vector(std::vector<double>{1})));
}

}  // namespace
}  // namespace drelm
