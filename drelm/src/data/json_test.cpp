#include "data/json.hpp"

#include <limits>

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
  EXPECT_TRUE(data_value_to_json(V::from_float(2.0)).is_number_float());
  try {
    data_value_to_json(V::bot());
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
