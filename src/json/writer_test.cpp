/*
 * Checks the exact text produced for floats, for whole values in both layouts and for output taken
 * through a drain. The first two tests compare with strings spelled out in full. The drain test
 * compares with dump() instead, so it shows that the pieces add up, while the layout itself is
 * pinned down by the test before it.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace nusk::json {
namespace {

TEST(FloatForm, Boundaries) {
  struct Case {
    double value;
    const char* text;
  };
  // Both limits of the plain form are tried from each side: 0.00001 against 9.999999999999999e-6,
  // and 9999999999999998 against 1e16.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {-2.0, "-2.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {9.999999999999999e-6, "9.999999999999999e-6"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {2.5e20, "2.5e+20"},
      {-1.5e300, "-1.5e+300"},
      {123.456, "123.456"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(Writer, CompactAndIndentedForms) {
  auto value = nlohmann::json::parse(
      R"({"b":[1,-2,{}],"a":"x\"y\\z\n\u0001\u007f é","c":[],"d":null,"e":true,"f":0.5})");
  // The keys go in with b first and come out sorted. The space after \x7f also ends the hex escape
  // in the literal.
  EXPECT_EQ(dump(value),
            "{\"a\":\"x\\\"y\\\\z\\n\\u0001\x7f é\",\"b\":[1,-2,{}],\"c\":[],\"d\":null,"
            "\"e\":true,\"f\":0.5}");
  EXPECT_EQ(dump(value, Style::indented),
            "{\n  \"a\": \"x\\\"y\\\\z\\n\\u0001\x7f é\",\n  \"b\": [\n    1,\n    -2,\n    {}\n"
            "  ],\n  \"c\": [],\n  \"d\": null,\n  \"e\": true,\n  \"f\": 0.5\n}");
  EXPECT_EQ(dump(nlohmann::json::array()), "[]");
  // The largest unsigned 64-bit value does not fit a signed one, so this covers the unsigned
  // branch of any().
  EXPECT_EQ(dump(nlohmann::json(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(quote("\b\f\r\t"), "\"\\b\\f\\r\\t\"");
}

// Handed on through any buffer, the text is the one made whole; written values go in as given.
TEST(Writer, DrainedTextIsTheWholeText) {
  auto value = nlohmann::json::parse(
      R"({"b":[1,-2,{"x":[[],{}]}],"a":"x\"y\\z\n\u0001 é 汉字 🙂","c":[],"d":null,"e":true})");
  for (const Style style : {Style::compact, Style::indented}) {
    // A buffer of 1 drains before every value or closing bracket that finds text held; 4096
    // exceeds the document, so only flush() hands it on.
    for (const std::size_t buffer : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
      std::string drained;
      JsonWriter writer(
          style, [&](std::string_view piece) { drained += piece; }, buffer);
      writer.any(value);
      writer.flush();
      EXPECT_EQ(drained, dump(value, style)) << buffer;
      EXPECT_EQ(writer.text(), "");
    }
  }
  JsonWriter writer(Style::indented);
  writer.begin_array();
  // written() adds the comma and indentation itself, so the pieces carry none.
  writer.written(quote("é\n"));
  writer.written("{}");
  writer.end_array();
  EXPECT_EQ(writer.text(), "[\n  \"é\\n\",\n  {}\n]");
}

}  // namespace
}  // namespace nusk::json
