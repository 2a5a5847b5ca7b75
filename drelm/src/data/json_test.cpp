/*
 * Checks the conversion between values and JSON in both directions, the nesting bound, and the
 * number and string forms of the compact text. The tests are tables of cases run in a loop, with
 * failure messages or traces that identify the case. Results of the value-to-JSON direction are
 * compared as compact text, so those cases depend on the text writer as well as on the conversion.
 * Refusals are checked by catching ErrorReport and, where the wording matters, comparing its code
 * or message.
 */
#include "data/json.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/json_text.hpp"
#include "drelm/error.hpp"

namespace drelm {
namespace {

using V = DataValue;
using nlohmann::json;

TEST(JsonConversion, ValueToJson) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    V value;
    const char* text;  // compact text of the result
  };
  // The set is given as 3, 1, 2 and expected as [1,2,3], so the table also pins the sorted order
  // of sets. The vector cases pin the widening of 0.1f and the null for non-finite elements, where
  // lone infinities give strings.
  std::vector<Case> cases = {
      {V::null(), "null"},
      {V::boolean(true), "true"},
      {V::from_int(-3), "-3"},
      {V::from_float(2.0), "2.0"},
      {V::from_float(std::numeric_limits<double>::quiet_NaN()), "null"},
      {V::from_float(inf), "\"INFINITY\""},
      {V::from_float(-inf), "\"NEGATIVE_INFINITY\""},
      {V::str("x"), "\"x\""},
      {V::bytes(std::string_view("\x01\x02\x03")), "\"AQID\""},
      {V::bytes(std::string_view("")), "\"\""},
      {V::uuid(*UuidWrapper::parse("00112233445566778899aabbccddeeff")),
       "\"00112233-4455-6677-8899-aabbccddeeff\""},
      {*V::compile_regex("a+"), "\"a+\""},
      {V::set({V::from_int(3), V::from_int(1), V::from_int(2)}), "[1,2,3]"},
      {V::vec(Vector(std::vector<float>{0.1f})), "[0.10000000149011612]"},
      {V::vec(Vector(std::vector<double>{1.5, std::numeric_limits<double>::quiet_NaN(), inf})),
       "[1.5,null,null]"},
      {V::validity(5, true), "[5,true]"},
      {V::json(json::parse(R"({"b":[1],"a":null})")), R"({"a":null,"b":[1]})"},
  };
  for (const auto& c : cases) {
    json j = data_value_to_json(c.value);
    EXPECT_EQ(compact_json(j), c.text) << data_value_text(c.value);
  }
  // The text "2.0" alone does not prove the stored type, so the float type is asserted on the
  // document itself.
  EXPECT_TRUE(data_value_to_json(V::from_float(2.0)).is_number_float());
  try {
    data_value_to_json(V::bot());
    // Reached only if nothing was thrown; FAIL returns from the test and does not raise an
    // ErrorReport, so the handler below cannot swallow it.
    FAIL();
  } catch (const ErrorReport& e) {
    EXPECT_EQ(e.message(), "found bottom");
  }
}

TEST(JsonConversion, JsonToValue) {
  struct Case {
    const char* json_text;
    V value;
  };
  // INT64_MAX is the last integer kept as Int, and the largest uint64 becomes the Float 2^64. The
  // strings "INFINITY" and "AQID" stay plain strings: text is not turned back into a float or
  // bytes.
  std::vector<Case> cases = {
      {"null", V::null()},
      {"false", V::boolean(false)},
      {"9223372036854775807", V::from_int(INT64_MAX)},
      {"18446744073709551615", V::from_float(18446744073709551616.0)},
      {"-5", V::from_int(-5)},
      {"2.0", V::from_float(2.0)},
      {"\"INFINITY\"", V::str("INFINITY")},
      {"\"AQID\"", V::str("AQID")},
      {R"([1,{"a":[2]}])", V::list({V::from_int(1), V::json(json::parse(R"({"a":[2]})"))})},
      {R"({"k":[1]})", V::json(json::parse(R"({"k":[1]})"))},
  };
  for (const auto& c : cases) {
    V v = data_value_from_json(json::parse(c.json_text));
    EXPECT_EQ(v, c.value) << c.json_text << " gave " << data_value_text(v);
  }
}

// Documents count their arrays and objects, lists count themselves and what they hold; both stop
// at 1023 levels, also for a document nested far deeper than a stack would allow.
TEST(JsonConversion, NestingBound) {
  // Builds n nested arrays around nothing: 3 gives [[[]]]. The object builder below wraps the
  // scalar 1 instead, which adds no level.
  auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "{\"a\":";
    return text + "1" + std::string(n, '}');
  };
  struct Case {
    std::string text;
    std::optional<std::uint32_t> nesting;  // none: refused
  };
  // The mixed cases show that arrays and objects share one budget: an array around 1022 objects is
  // 1023 levels and passes, around 1023 objects it is refused.
  const Case cases[] = {
      {"1", 0},
      {"[1,[2]]", 2},
      {R"([{"a":[1]}])", 3},
      {arrays(1023), 1023},
      {objects(1023), 1023},
      {"[" + objects(1022) + "]", 1023},
      {arrays(1024), std::nullopt},
      {"[" + objects(1023) + "]", std::nullopt},
      {arrays(50000), std::nullopt},
      {objects(50000), std::nullopt},
  };
  for (const auto& c : cases) {
    // Parsing must succeed even at 50000 levels, so that the refusal comes from the conversion and
    // not from the parser.
    const json doc = json::parse(c.text);
    SCOPED_TRACE(c.text.substr(0, 40));
    if (c.nesting) {
      EXPECT_EQ(data_value_from_json(doc).nesting(), *c.nesting);
      continue;
    }
    try {
      data_value_from_json(doc);
      ADD_FAILURE() << "not refused";
    } catch (const ErrorReport& e) {
      EXPECT_EQ(e.code(), "eval::value_too_deep");
      EXPECT_EQ(e.message(), "value nested deeper than 1023 levels");
    }
  }
  V inner = V::from_int(1);
  // Each pass adds one level, so 1023 passes land exactly on the bound. One more list or set
  // around it must then throw from the constructor itself, without any JSON conversion.
  for (int i = 0; i < 1023; ++i) inner = V::list({inner});
  EXPECT_EQ(inner.nesting(), 1023u);
  EXPECT_THROW(V::list({inner}), ErrorReport);
  EXPECT_THROW(V::set({inner}), ErrorReport);
  EXPECT_THROW(V::json(json::parse(arrays(1024))), ErrorReport);
}

TEST(JsonConversion, CompactTextFloatRule) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c :
       {Case{"1e20", "1e+20"}, Case{"0.000001", "1e-6"}, Case{"0.00001", "0.00001"},
        Case{"1e15", "1000000000000000.0"}, Case{"1e16", "1e+16"}, Case{"1.5e-7", "1.5e-7"},
        Case{"5e-324", "5e-324"}, Case{"0.0", "0.0"}, Case{"-0.0", "-0.0"}, Case{"0.25", "0.25"},
        Case{R"({"b":"\u0001\"\\é","a":[1.0,-2]})", R"({"a":[1.0,-2],"b":"\u0001\"\\é"})"}}) {
    EXPECT_EQ(compact_json(json::parse(c.in)), c.out) << c.in;
  }
}

}  // namespace
}  // namespace drelm
