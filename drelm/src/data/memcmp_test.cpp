/*
 * Checks the key encoding from both ends: fixed byte strings pin the stored layout, and random and
 * hand-picked values must come back unchanged and sort as their bytes do. Most tests go through
 * enc for a single value or encode_tuple_key for a relation id with columns, then decode and
 * compare. Damaged or hand-built bytes must raise ErrorReport, as must values nested too deep. The
 * random tests seed their generators with constants, so a failing round can be repeated. The tests
 * share no state and can run in any order.
 */
#include "data/memcmp.hpp"

#include <limits>
#include <random>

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

std::string enc(const V& v) {
  std::string out;
  encode_value_key(out, v);
  return out;
}

TEST(KeyEncoding, WorkedExamples) {
  struct Case {
    V value;
    const char* bytes;
  };
  // Numbers are stored as a double whose bits are changed to sort as unsigned bytes: a positive
  // one gets its sign bit flipped (1.0 is 3FF0..., stored BFF0...), a negative one has all bits
  // inverted (-2.0 is C000..., stored 3FFF...). The byte after it tells integer 00 from float 10.
  // A string of exactly 8 bytes needs a second, empty group, because marker FF says that more
  // follows.
  std::vector<Case> cases = {
      {V::from_int(1), "05 BF F0 00 00 00 00 00 00 00"},
      {V::from_float(1.0), "05 BF F0 00 00 00 00 00 00 10"},
      {V::from_float(-2.0), "05 3F FF FF FF FF FF FF FF 10"},
      {V::from_int(1152921504606846976), "05 C3 B0 00 00 00 00 00 00 04 90 00 00 00 00 00 00 00"},
      {V::str(""), "06 00 00 00 00 00 00 00 00 F7"},
      {V::str("abcdefghij"), "06 61 62 63 64 65 66 67 68 FF 69 6A 00 00 00 00 00 00 F9"},
      {V::str("abcdefgh"), "06 61 62 63 64 65 66 67 68 FF 00 00 00 00 00 00 00 00 F7"},
      {V::validity(1700000000000000, true), "0C 7F F9 F5 DB E7 E1 BF FF 00"},
      {V::list({}), "0A 00"},
      {V::list({V::null()}), "0A 01 00"},
      {V::bot(), "FF"},
      {V::vec(Vector(std::vector<float>{1.0f})), "04 01 00 00 00 00 00 00 00 01 3F 80 00 00"},
      {V::uuid(*UuidWrapper::parse("00112233-4455-6677-8899-aabbccddeeff")),
       "08 66 77 44 55 00 11 22 33 88 99 AA BB CC DD EE FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(enc(c.value)), c.bytes) << data_value_text(c.value);
  EXPECT_EQ(hex(encode_tuple_key(5, Tuple{V::from_int(1), V::str("ab")})),
            "00 00 00 00 00 00 00 05 05 BF F0 00 00 00 00 00 00 00 06 61 62 00 00 00 00 00 00 F9");
}

TEST(KeyEncoding, IntegerSubtags) {
  // From 2^53 on a double cannot tell neighbouring integers apart (2^53 + 1 rounds to 2^53), so
  // subtag 04 announces 8 more bytes with the exact integer: 1 + 8 + 1 = 10 bytes become 18.
  const std::int64_t p53 = std::int64_t{1} << 53;
  struct Case {
    std::int64_t i;
    std::uint8_t subtag;
  };
  for (auto c : {Case{p53 - 1, 0x00}, Case{p53, 0x04}, Case{-(p53 - 1), 0x00}, Case{-p53, 0x04},
                 Case{INT64_MIN, 0x04}, Case{INT64_MAX, 0x04}}) {
    std::string e = enc(V::from_int(c.i));
    EXPECT_EQ(static_cast<std::uint8_t>(e[9]), c.subtag) << c.i;
    EXPECT_EQ(e.size(), c.subtag == 0 ? 10u : 18u);
  }
}

TEST(KeyEncoding, ByteOrderIsValueOrderOnRandomTuples) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 4000; ++round) {
    Tuple a(rng() % 4), b(rng() % 4);
    for (auto& v : a) v = test::random_value(rng, 0, false);
    for (auto& v : b) v = test::random_value(rng, 0, false);
    // Independent tuples nearly always differ in their first column; giving b the first column of
    // a in about a third of the rounds makes the comparison reach later columns and tuples that
    // are prefixes of each other.
    if (rng() % 3 == 0 && !a.empty()) b.insert(b.begin(), a.begin(), a.begin() + 1);
    std::string ka = encode_tuple_key(7, a), kb = encode_tuple_key(7, b);
    auto by_value = tuple_cmp(a, b);
    auto by_bytes = ka <=> kb;
    ASSERT_EQ(by_value, by_bytes) << tuple_text(a) << " vs " << tuple_text(b);
    Tuple back = decode_tuple_key(ka);
    ASSERT_TRUE(tuple_cmp(back, a) == 0) << tuple_text(a);
  }
}

TEST(KeyEncoding, RandomValuesRoundTrip) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 2000; ++round) {
    Tuple t = {test::random_value(rng, 0, true), test::random_value(rng, 0, true)};
    Tuple back = decode_tuple_key(encode_tuple_key(4, t));
    ASSERT_TRUE(tuple_cmp(back, t) == 0) << tuple_text(t);
  }
}

TEST(KeyEncoding, RoundTripsEveryKind) {
  std::vector<V> vals = {V::null(),
                         V::boolean(false),
                         V::from_int(-7),
                         V::from_float(-0.0),
                         V::str(std::string(30, 'z')),
                         V::bytes(std::string_view("\0\xff", 2)),
                         V::uuid(*UuidWrapper::parse("00112233-4455-6677-8899-aabbccddeeff")),
                         *V::compile_regex("a.*b"),
                         V::list({V::from_int(1), V::list({})}),
                         V::set({V::str("b"), V::str("a")}),
                         V::vec(Vector(std::vector<double>{1.5, -2})),
                         V::json(nlohmann::json::parse(R"({"a":[1,2.5,"x"]})")),
                         V::validity(-3, false),
                         V::bot()};
  std::string key = encode_tuple_key(1, vals);
  Tuple back = decode_tuple_key(key, vals.size());
  ASSERT_EQ(back.size(), vals.size());
  for (std::size_t i = 0; i < vals.size(); ++i) EXPECT_EQ(back[i], vals[i]) << i;
  // Eight zero bytes are relation id 0 with no columns after it, which is a valid key and gives an
  // empty tuple.
  EXPECT_TRUE(decode_tuple_key(std::string(8, '\0')).empty());
}

TEST(KeyEncoding, OrderExceptionsAndBounds) {
  auto lt = [](const V& a, const V& b) { return enc(a) < enc(b); };
  EXPECT_TRUE(lt(V::vec(Vector(std::vector<float>{1})), V::from_int(-5)));
  EXPECT_TRUE(lt(V::validity(1, true), V::json(nlohmann::json::parse("1"))));
  // Raw bits put 1.0f (3F800000) before -1.0f (BF800000), the reverse of their numeric order.
  EXPECT_TRUE(
      lt(V::vec(Vector(std::vector<float>{1.0f})), V::vec(Vector(std::vector<float>{-1.0f}))));
  EXPECT_TRUE(lt(V::from_float(-0.0), V::from_int(0)));
  EXPECT_TRUE(lt(V::from_float(std::numeric_limits<double>::infinity()),
                 V::from_float(std::numeric_limits<double>::quiet_NaN())));
  std::string prefix = encode_tuple_key(3, Tuple{V::str("p")});
  // Tag FF is above every other tag, so appending a bot to a prefix gives an upper bound for the
  // keys that continue the prefix with another kind of value.
  std::string upper = encode_tuple_key(3, Tuple{V::str("p"), V::bot()});
  for (const V& next : {V::null(), V::str("zzzz"), V::list({V::bot()}), V::json(nullptr)}) {
    std::string k = encode_tuple_key(3, Tuple{V::str("p"), next});
    EXPECT_LT(prefix, k);
    EXPECT_LT(k, upper);
  }
}

TEST(KeyEncoding, CorruptKeysRaiseWithoutOverreading) {
  // In order: a key shorter than its relation id, an unknown tag, a number cut short, an unknown
  // number subtag 07, a group marker F0 below F7, a list without its end byte, a vector cut off
  // after its second byte, and a vector claiming 2^64 - 1 elements with none following.
  const char* bad[] = {"00",
                       "00 00 00 00 00 00 00 01 0E",
                       "00 00 00 00 00 00 00 01 05 BF F0",
                       "00 00 00 00 00 00 00 01 05 BF F0 00 00 00 00 00 00 07",
                       "00 00 00 00 00 00 00 01 06 61 00 00 00 00 00 00 00 F0",
                       "00 00 00 00 00 00 00 01 0A 01",
                       "00 00 00 00 00 00 00 01 04 03",
                       "00 00 00 00 00 00 00 01 04 01 FF FF FF FF FF FF FF FF"};
  for (const char* b : bad) {
    std::string key = unhex(b);
    EXPECT_THROW(decode_tuple_key(key), ErrorReport) << b;
  }
}

TEST(KeyEncoding, ValiditySeekStep) {
  auto key = [](std::int64_t ts, bool assert_) {
    return encode_tuple_key(9, Tuple{V::str("k"), V::validity(ts, assert_)});
  };
  // Timestamps sort newest first, and at one timestamp the assertion comes before the retraction,
  // so a forward scan meets the latest state of a row first.
  EXPECT_LT(key(20, true), key(10, true));
  EXPECT_LT(key(20, true), key(20, false));

  ValiditySeek later = validity_seek_step(key(20, true), 15);
  EXPECT_FALSE(later.row);
  // The row at 20 is too new for 15, so the scan jumps to (15, true), the first possible key of
  // "k" that is not later than 15.
  EXPECT_EQ(later.next_key, key(15, true));

  ValiditySeek visible = validity_seek_step(key(10, true), 15);
  ASSERT_TRUE(visible.row);
  EXPECT_EQ(tuple_text(*visible.row), tuple_text(Tuple{V::str("k"), V::validity(10, true)}));
  // Once the row is decided, its older versions no longer matter; (INT64_MIN, false) is the last
  // key "k" can have, so seeking there passes over them.
  EXPECT_EQ(visible.next_key, key(INT64_MIN, false));

  ValiditySeek retracted = validity_seek_step(key(10, false), 10);
  EXPECT_FALSE(retracted.row);
  EXPECT_EQ(retracted.next_key, key(INT64_MIN, false));

  EXPECT_THROW(validity_seek_step(encode_tuple_key(9, Tuple{V::str("k")}), 1), ErrorReport);
}

// A relation id above 2^48 in a key's first 8 bytes is refused by every reader of the id.
TEST(KeyEncoding, RelationIdAboveTheLimitIsRefused) {
  const std::uint64_t limit = kMaxRelationIdValue;
  Tuple cols{V::str("k"), V::validity(5, true)};
  EXPECT_EQ(key_relation_id(encode_tuple_key(limit, cols)), limit);
  EXPECT_TRUE(validity_seek_step(encode_tuple_key(limit, cols), 9).row);
  auto message = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const ErrorReport& e) {
      return e.message();
    }
    // Returned when f does not throw, so a missing refusal shows up as a text mismatch.
    return "no error";
  };
  const std::string over = encode_tuple_key(limit + 1, cols);
  EXPECT_EQ(message([&] { key_relation_id(over); }), "StoredRelId overflow: 281474976710657");
  EXPECT_EQ(message([&] { validity_seek_step(over, 9); }), "StoredRelId overflow: 281474976710657");
}

// Corrupt keys from a fuzzer: list tags without end must fail, not recurse until the stack is
// gone; a JSON value nested 100,000 deep decodes and prints without recursion.
TEST(KeyEncoding, DeepKeysAreBounded) {
  const std::string id(8, '\0');
  EXPECT_THROW(decode_tuple_key(id + std::string(20000, '\x0A')), ErrorReport);
  EXPECT_THROW(decode_tuple_key(id + std::string(20000, '\x0B') + std::string(20000, '\0')),
               ErrorReport);

  auto nested = [](std::size_t depth) {
    // An empty list already counts as one level, so nested(1023) holds exactly 1023 lists.
    V v = V::list({});
    for (std::size_t i = 1; i < depth; ++i) v = V::list({v});
    return v;
  };
  std::string ok = enc(nested(1023));
  std::string_view in = ok;
  EXPECT_EQ(decode_value_key(in), nested(1023));
  EXPECT_THROW(enc(nested(1024)), ErrorReport);
  // The encoder refuses 1024 levels, so the key is built by hand: a list tag, the 1023-level
  // encoding as its one element, and the end byte 00.
  std::string deeper = "\x0A" + ok + std::string(1, '\0');
  in = deeper;
  EXPECT_THROW(decode_value_key(in), ErrorReport);

  // A JSON key is its text, which nests as deep as it likes: read back up to the nesting bound of
  // values, refused beyond it.
  for (const std::size_t depth : {std::size_t{1023}, std::size_t{100000}}) {
    std::string text = std::string(depth, '[') + std::string(depth, ']');
    // Tag and text are put together by hand, so no JSON value of that depth has to be built first.
    std::string key = "\x0D";
    encode_byte_groups(key, text);
    in = key;
    if (depth <= kMaxValueNesting) {
      EXPECT_EQ(decode_value_key(in).json_text(), text);
    } else {
      EXPECT_THROW(decode_value_key(in), ErrorReport);
    }
  }
}

}  // namespace
}  // namespace drelm
