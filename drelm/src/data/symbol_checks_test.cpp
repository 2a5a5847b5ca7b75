/*
 * Checks the symbol name tests and the conversion of owned JSON into values, running each over a
 * table of inputs.
 */
#include "data/symbol_checks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/json.hpp"
#include "drelm/error.hpp"

namespace drelm {
namespace {

TEST(SymbolChecks, TempNamesAndFields) {
  const std::pair<const char*, bool> temp[] = {{"", false}, {"_", true}, {"_tmp", true},
                                               {"tmp_", false}, {" _x", false}};
  for (auto [name, want] : temp) EXPECT_EQ(symbol_is_temp_name(Symbol(name)), want) << name;
  for (const char* ok : {"a", "a.b", "a[0]", "a,b", ""}) {
    EXPECT_NO_THROW(symbol_check_valid_field(Symbol(ok))) << ok;
  }
  for (const char* bad : {"f(", ")", "count(x)"}) {
    try {
      symbol_check_valid_field(Symbol(bad, SourceSpan{3, 2}));
      // Reached only when the check does not throw; the failure is recorded and the loop goes on
      // to the next name.
      ADD_FAILURE() << bad;
    } catch (const ErrorReport& e) {
      EXPECT_EQ(e.message(), std::string("The symbol ") + bad + " is not valid as a field");
      EXPECT_EQ(e.code(), "parser::symbol_invalid_as_field");
    }
  }
}

TEST(SymbolChecks, OwnedJson) {
  using nlohmann::json;
  struct Case {
    json in;
    DataValue want;
  };
  // The numbers sit around the end of int64: 2^63 and UINT64_MAX do not fit and are expected as
  // floats, the latter rounded up to 2^64. An array is expected as a List, while an object stays a
  // Json value, even inside a list.
  const Case cases[] = {
      {json(INT64_MAX), DataValue::from_int(INT64_MAX)},
      {json(std::uint64_t{1} << 63), DataValue::from_float(9223372036854775808.0)},
      {json(UINT64_MAX), DataValue::from_float(18446744073709551616.0)},
      {json(-1), DataValue::from_int(-1)},
      {json(1.0), DataValue::from_float(1.0)},
      {json::parse("[1, [2]]"),
       DataValue::list({DataValue::from_int(1), DataValue::list({DataValue::from_int(2)})})},
      {json::parse("[{}]"), DataValue::list({DataValue::json(json::object())})},
      {json::object(), DataValue::json(json::object())},
      {json::array(), DataValue::list({})},
      {json(""), DataValue::str("")},
      {json(nullptr), DataValue::null()},
  };
  for (const auto& c : cases) {
    // The conversion is given an rvalue, so a copy is handed over and c.in stays whole for the
    // failure message.
    json copy = c.in;
    EXPECT_EQ(data_value_from_owned_json(std::move(copy)), c.want) << c.in.dump();
  }
}

}  // namespace
}  // namespace drelm
