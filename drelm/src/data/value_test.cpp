/*
 * Pins down how values sort, compare, hash and print, mostly through tables of cases run in a
 * loop. Short builder functions make the values, and one list holding a value of each kind serves
 * both the kind order test and the copy test. Several tests check that equality, order and hash
 * agree with one another, since containers depend on that. The hash feed and display tests compare
 * exact bytes, so an intended change of format has to be made in their tables too.
 */
#include "drelm/value.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace drelm {
namespace {

using V = DataValue;
// Negating it sets the sign bit, which gives the NaN that sorts below -inf in TrickyNumbersOrder.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

V I(std::int64_t i) { return V::from_int(i); }
V F(double f) { return V::from_float(f); }
V S(std::string_view s) { return V::str(s); }
V L(std::vector<V> xs) { return V::list(std::move(xs)); }
// parse throws on malformed text, so a bad literal fails the test that uses it.
V J(std::string_view text) { return V::json(nlohmann::json::parse(text)); }
// Dereferences the parse result unchecked, so pass well-formed ids only; rejected forms are tested
// in UuidTextForms.
V uuid(std::string_view text) { return V::uuid(*UuidWrapper::parse(text)); }

// One value of every kind, in kind order.
std::vector<V> one_of_each_kind() {
  // Position matters: KindsSortInDeclarationOrder expects element i to have kind number i, so a
  // new kind has to go in at its own place.
  return {V::null(),
          V::boolean(true),
          I(5),
          S("a"),
          V::bytes(std::string_view("\x01")),
          uuid("00000000-0000-0000-0000-000000000000"),
          *V::compile_regex("a+"),
          L({I(1)}),
          V::set({I(1)}),
          V::vec(Vector(std::vector<float>{1.0f})),
          J("{\"a\":1}"),
          V::validity(1, true),
          V::bot()};
}

TEST(Value, LayoutIsSmallAndShortTextsInline) {
  EXPECT_EQ(sizeof(DataValue), 24u);
  // 23 and 24 characters sit on either side of the inline limit, so both storage forms get read
  // back.
  std::string t23(23, 'x'), t24(24, 'y');
  EXPECT_EQ(S(t23).get_str(), t23);
  EXPECT_EQ(S(t24).get_str(), t24);
  EXPECT_EQ(V::bytes(std::string_view(t24)).get_bytes(), t24);
  ShortStr a(t23), b(t24);
  EXPECT_TRUE(a.is_inline());
  EXPECT_FALSE(b.is_inline());
  // Copies a string that is not inline, the case where the text lives outside the object.
  ShortStr c = b;
  EXPECT_EQ(c.view(), t24);
}

TEST(Value, KindsSortInDeclarationOrder) {
  auto vals = one_of_each_kind();
  for (std::size_t i = 0; i < vals.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(vals[i].kind()), i);
    for (std::size_t j = 0; j < vals.size(); ++j) {
      // i <=> j is the expected answer itself, so all pairs are checked in both directions, and
      // the diagonal must be equal.
      EXPECT_EQ(data_value_cmp(vals[i], vals[j]), i <=> j) << i << " vs " << j;
      EXPECT_EQ(vals[i] == vals[j], i == j);
    }
  }
}

TEST(Value, TrickyNumbersOrder) {
  // Beyond 2^53 doubles skip integers: 2^53 + 1 rounds to 2^53, ties with that Float and, being an
  // Int, sorts just below it.
  const std::int64_t p53 = std::int64_t{1} << 53;
  // Each strictly below the next.
  std::vector<V> ascending = {F(-kNaN),     F(-kInf),
                              I(INT64_MIN), F(-1.5),
                              F(-0.0),      I(0),
                              F(0.0),       F(1e-300),
                              I(1),         F(1.0),
                              I(2),         I(p53),
                              I(p53 + 1),   F(static_cast<double>(p53)),
                              I(INT64_MAX), F(1e300),
                              F(kInf),      F(kNaN)};
  // Only neighbours are compared, so the table itself must stay strictly ascending.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(ascending[i], ascending[i + 1])
        << data_value_text(ascending[i]) << " < " << data_value_text(ascending[i + 1]);
  }
  EXPECT_NE(I(1), F(1.0));
  EXPECT_NE(F(-0.0), F(0.0));
  // Unequal values may share a hash; here the two zeros must.
  EXPECT_EQ(data_value_hash(F(-0.0)), data_value_hash(F(0.0)));
  EXPECT_EQ(F(kNaN), F(kNaN));
}

TEST(Value, CompoundOrders) {
  struct Case {
    V lo, hi;
  };
  // Each row isolates one rule: a prefix sorts first, vector length outranks contents, F32 sorts
  // below F64, NaN sorts above numbers, a newer validity comes first, and JSON compares as text,
  // which is why 1.0 precedes 1 inside an object but follows it when alone.
  std::vector<Case> cases = {
      {L({I(1), I(2)}), L({I(1), I(2), I(0)})},
      {L({I(1), I(2), I(0)}), L({I(1), I(3)})},
      {V::vec(Vector(std::vector<float>{9, 9})), V::vec(Vector(std::vector<float>{1, 2, 3}))},
      {V::vec(Vector(std::vector<float>{1, 2, 3})), V::vec(Vector(std::vector<double>{0}))},
      {V::vec(Vector(std::vector<double>{1e300})), V::vec(Vector(std::vector<double>{kNaN}))},
      {V::validity(20, true), V::validity(20, false)},
      {V::validity(20, false), V::validity(10, true)},
      {uuid("00000001-0000-0000-0000-000000000000"), uuid("00000000-0000-0001-0000-000000000000")},
      {J("{\"a\":2}"), J("{\"b\":1}")},
      {J("1"), J("1.0")},
      {J("{\"a\":1.0}"), J("{\"a\":1}")},
      {S("ab"), S("abc")},
      {S("\x7f"), S("\xc3\xa9")},  // bytes compare unsigned
  };
  for (const auto& c : cases) {
    EXPECT_LT(c.lo, c.hi) << data_value_text(c.lo) << " < " << data_value_text(c.hi);
    // The reverse direction catches a comparison that answers "less" both ways.
    EXPECT_GT(c.hi, c.lo);
  }
  EXPECT_EQ(V::vec(Vector(std::vector<double>{kNaN})), V::vec(Vector(std::vector<double>{kNaN})));
  EXPECT_EQ(V::vec(Vector(std::vector<double>{-0.0})), V::vec(Vector(std::vector<double>{0.0})));
}

TEST(Value, SetsCollapseEqualElements) {
  EXPECT_EQ(V::set({I(1), I(1), I(2)}).get_set().size(), 2u);
  // Int 1 and Float 1.0 are different values, so the set keeps both.
  EXPECT_EQ(V::set({I(1), F(1.0)}).get_set().size(), 2u);
  auto s = V::set({I(3), I(1), I(2)});
  EXPECT_EQ(s.get_set()[0], I(1));
}

// Equal JSON documents (equal compact texts) hash alike, and equality agrees with the order.
TEST(Value, JsonEqualityHashAndOrderAgree) {
  // The second pair differs only in key order, which parsing sorts away. The first differs in the
  // sign of zero, which the text keeps.
  std::vector<std::pair<V, V>> pairs = {
      {J("{\"a\":0.0}"), J("{\"a\":-0.0}")},
      {J("{\"b\":1,\"a\":[1,2]}"), J("{\"a\":[1,2],\"b\":1}")},
      {J("1"), J("1.0")},
      {J("[0.0]"), J("[0.0]")},
  };
  for (const auto& [a, b] : pairs) {
    EXPECT_EQ(a == b, data_value_cmp(a, b) == 0) << a.json_text() << " " << b.json_text();
    if (a == b) {
      EXPECT_EQ(data_value_hash(a), data_value_hash(b));
    }
  }
  // The loop checks only that the relations agree with each other, so these two lines fix which
  // answer is right.
  EXPECT_EQ(pairs[1].first, pairs[1].second);
  EXPECT_NE(pairs[0].first, pairs[0].second);
}

TEST(Value, EqualValuesHashAlike) {
  auto vals = one_of_each_kind();
  for (const auto& v : vals) {
    V copy = v;
    EXPECT_EQ(copy, v);
    EXPECT_EQ(data_value_hash(copy), data_value_hash(v));
  }
  EXPECT_EQ(hash_tuple(Tuple{I(1), S("x")}), hash_tuple(Tuple{I(1), S("x")}));
  // Swapping the same two values must change the hash.
  EXPECT_NE(hash_tuple(Tuple{I(1), S("x")}), hash_tuple(Tuple{S("x"), I(1)}));
}

TEST(Value, HashFeedBytes) {
  struct Case {
    V value;
    std::string feed;
  };
  // Spells out a word as eight little-endian bytes, the way the feed writes numbers.
  auto le = [](std::uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  // The first word is the kind number. For Float 1.0 the exponent field is 1023 - 1075 = -52,
  // which masked to 11 bits is 1996, with the top bit set for a positive sign. Zero has exponent
  // field 0, giving 973, and -0.0 is expected to carry the positive sign bit as well.
  std::vector<Case> cases = {
      {V::null(), le(0)},
      {V::boolean(true), le(1) + std::string(1, '\1')},
      {I(-1), le(2) + le(UINT64_MAX)},
      {F(kNaN), le(2) + le(0x7FF8000000000000ULL)},
      {F(1.0), le(2) + le((std::uint64_t{1} << 63) | ((1023ULL - 1075) & 0x7FF) << 52)},
      {S("ab"), le(3) + "ab\xff"},
      {V::bytes(std::string_view("ab")), le(4) + le(2) + "ab"},
      {L({V::null()}), le(7) + le(1) + le(0)},
      {V::validity(5, false), le(11) + le(5) + std::string(1, '\0')},
      {V::set({I(1)}), le(8) + le(1) + le(2) + le(1)},
      {J("[1]"), le(10) + "[1]\xff"},
      {V::vec(Vector(std::vector<double>{-0.0})),
       le(9) + le(1ULL << 63 | ((0ULL - 1075) & 0x7FF) << 52)},
  };
  for (const auto& c : cases) {
    std::string feed;
    data_value_hash_feed(c.value, feed);
    EXPECT_EQ(feed, c.feed) << data_value_text(c.value);
  }
  // Two separate strings, because the feed appends to its target.
  std::string a, b;
  data_value_hash_feed(F(-0.0), a);
  data_value_hash_feed(F(0.0), b);
  EXPECT_EQ(a, b);
}

TEST(Value, DisplayForms) {
  struct Case {
    V value;
    std::string text;
  };
  // 1e23 must print from its shortest digits, not its exact binary expansion. A whole Float prints
  // as "1" alone but as "1.0" in a vector. The bytes cc 81 are a combining accent and come out
  // escaped, while a plain accented letter stays as it is.
  std::vector<Case> cases = {
      {V::null(), "null"},
      {V::bot(), "null"},
      {V::boolean(false), "false"},
      {I(-42), "-42"},
      {F(1.0), "1"},
      {F(1e20), "100000000000000000000"},
      {F(0.25), "0.25"},
      {F(-0.0), "-0"},
      {F(1e300), "1" + std::string(300, '0')},
      {F(1e23), "100000000000000000000000"},
      {F(-1.5e-7), "-0.00000015"},
      {F(5e-324), "0." + std::string(323, '0') + "5"},
      {F(123456.789), "123456.789"},
      {F(kNaN), "to_float(\"NAN\")"},
      {F(kInf), "to_float(\"INF\")"},
      {F(-kInf), "to_float(\"NEG_INF\")"},
      {S("a\"b\\c\td\n\x01\xcc\x81"), "\"a\\\"b\\\\c\\td\\n\\u{1}\\u{301}\""},
      {S("h\xc3\xa9"), "\"h\xc3\xa9\""},
      {V::bytes(std::string_view("\x01\x02\x03")), "decode_base64(\"AQID\")"},
      {uuid("00112233-4455-6677-8899-AABBCCDDEEFF"),
       "to_uuid(\"00112233-4455-6677-8899-aabbccddeeff\")"},
      {*V::compile_regex("a\"b"), "regex(\"a\\\"b\")"},
      {L({I(1), S("x")}), "[1, \"x\"]"},
      {V::vec(Vector(std::vector<float>{1.0f, 2.5f})), "vec([1.0, 2.5])"},
      {V::vec(Vector(std::vector<double>{1.0, 2.5})), "vec([1.0, 2.5], \"F64\")"},
      {V::vec(Vector(std::vector<float>{0.1f})), "vec([0.1])"},
      {V::vec(Vector(std::vector<float>{1e15f, 3e10f, 1e16f, 1e-4f})),
       "vec([1000000000000000.0, 30000000000.0, 1e16, 0.0001])"},
      {V::vec(Vector(std::vector<double>{1e16, 1e-5, 1.5e16, -0.0, kNaN, -kInf})),
       "vec([1e16, 1e-5, 1.5e16, -0.0, NaN, -inf], \"F64\")"},
      {J("{\"a\":1}"), "{\"a\":1}"},
      {J("[1,2]"), "json([1,2])"},
      {V::validity(5, true), "Validity { timestamp: Reverse(5), retracted: Reverse(true) }"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_value_text(c.value), c.text);
  EXPECT_EQ(tuple_text(Tuple{I(1), V::null()}), "[1, null]");
}

TEST(Value, UuidTextForms) {
  const char* forms[] = {"00112233-4455-6677-8899-aabbccddeeff", "00112233445566778899AABBCCDDEEFF",
                         "{00112233-4455-6677-8899-aabbccddeeff}",
                         "urn:uuid:00112233-4455-6677-8899-aabbccddeeff"};
  for (const char* f : forms) {
    auto u = UuidWrapper::parse(f);
    // ASSERT rather than EXPECT, since the next line dereferences the result.
    ASSERT_TRUE(u) << f;
    EXPECT_EQ(u->to_string(), "00112233-4455-6677-8899-aabbccddeeff");
  }
  // The last character is not a hex digit.
  EXPECT_FALSE(UuidWrapper::parse("00112233-4455-6677-8899-aabbccddeefg"));
  EXPECT_FALSE(UuidWrapper::parse(""));
}

TEST(Value, SymbolsCompareByNameOnly) {
  // a and b differ only in their second argument, which must affect neither equality nor hash.
  Symbol a("x", {1, 2}), b("x", {5, 1}), c("y");
  EXPECT_EQ(a, b);
  EXPECT_EQ(symbol_hash(a), symbol_hash(b));
  EXPECT_LT(a, c);
  EXPECT_LT(Symbol("ab"), Symbol("abc"));
}

TEST(Value, SaturatingAndWrappingHelpers) {
  EXPECT_EQ(saturating_f64_to_i64(1e300), INT64_MAX);
  EXPECT_EQ(saturating_f64_to_i64(-kInf), INT64_MIN);
  // This is 2^63, one past INT64_MAX, so it saturates; -2^63 on the next line is exactly
  // INT64_MIN.
  EXPECT_EQ(saturating_f64_to_i64(9223372036854775808.0), INT64_MAX);
  EXPECT_EQ(saturating_f64_to_i64(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(saturating_f64_to_i64(kNaN), 0);
  // Truncates toward zero; rounding down would give -4.
  EXPECT_EQ(saturating_f64_to_i64(-3.9), -3);
  EXPECT_EQ(wrapping_add(INT64_MAX, 1), INT64_MIN);
  EXPECT_EQ(wrapping_neg(INT64_MIN), INT64_MIN);
  // INT64_MAX * 2 is 2^64 - 2, which wraps to -2.
  EXPECT_EQ(wrapping_mul(INT64_MAX, 2), -2);
}

}  // namespace
}  // namespace drelm
