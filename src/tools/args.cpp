/*
 * Reads typed members out of a tool call's JSON arguments. The typed readers look the key up
 * through member and then test the JSON type before they convert, so wrong input gives an empty
 * result instead of an exception.
 */
#include "tools/args.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace nusk::tools {

const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto found = args.find(key);
  // The pointer leads into args and is good only while args lives unchanged. A member holding JSON
  // null is found too, so the result is not a null pointer then.
  return found == args.end() ? nullptr : &*found;
}

std::optional<std::string> string_arg(const nlohmann::json& args, std::string_view key) {
  const auto* value = member(args, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string text_arg(const nlohmann::json& args, std::string_view key) {
  return string_arg(args, key).value_or("");
}

std::optional<std::int64_t> signed_arg(const nlohmann::json& args, std::string_view key) {
  const auto* value = member(args, key);
  if (!value) return std::nullopt;
  // The unsigned test comes first because is_number_integer is true for unsigned values as well.
  // 9223372036854775807 is returned; one more does not fit and gives nothing, where a plain cast
  // would turn negative.
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_arg(const nlohmann::json& args, std::string_view key) {
  const auto* value = member(args, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Reached by values stored as signed: 5 is accepted, -1 gives nothing.
  if (value->is_number_integer()) {
    auto n = value->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

bool true_arg(const nlohmann::json& args, std::string_view key) {
  const auto* value = member(args, key);
  return value && value->is_boolean() && value->get<bool>();
}

}  // namespace nusk::tools
