// DrelmScript: the grammar and the parser into the syntax tree, with one parameter bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "drelm/error.hpp"
#include "parse/parse_script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  drelm::ParamMap params;
  params.emplace("x", drelm::DataValue::from_int(1));
  try {
    (void)drelm::parse_script(text, params, drelm::FixedRuleRegistry{}, 0);
  } catch (const drelm::ErrorReport&) {
  }
  return 0;
}
