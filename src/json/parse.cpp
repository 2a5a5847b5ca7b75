/*
 * Reads one free-form value through TextSource and turns a thrown ReadFault into an error result,
 * whole or as its message alone.
 */
#include "json/parse.hpp"

#include <nlohmann/json.hpp>

#include "json/text_source.hpp"

namespace nusk::json {

std::expected<nlohmann::json, ReadFault> parse_fault(std::string_view text) {
  try {
    TextSource source(text);
    nlohmann::json value = source.read_any();
    // Without this, text after a complete value would be accepted.
    source.expect_end();
    return value;
  } catch (ReadFault& fault) {
    return std::unexpected(std::move(fault));
  }
}

std::expected<nlohmann::json, std::string> parse(std::string_view text) {
  auto value = parse_fault(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  return std::move(*value);
}

}  // namespace nusk::json
