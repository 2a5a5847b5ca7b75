/*
 * Looks up values in JSON of uncertain shape, answering a failed step with a reference to a static
 * null or empty array instead of throwing. Since null is itself not an object, calls to member can
 * be nested and the outcome tested once at the end. A reference to a value that was found points
 * into the caller's document and must not outlive it.
 */
#include "chat/json_access.hpp"

namespace nusk::chat {

namespace {
const nlohmann::json NONE;
}  // namespace

const nlohmann::json& member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return NONE;
  // A const operator[] requires the key to exist, so the lookup goes through find.
  auto it = value.find(name);
  return it == value.end() ? NONE : *it;
}

std::optional<std::string> string_member(const nlohmann::json& value, const char* name) {
  const auto& m = member(value, name);
  if (!m.is_string()) return std::nullopt;
  return m.get<std::string>();
}

std::string string_or_empty(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

const nlohmann::json& array_or_empty(const nlohmann::json& value) {
  static const nlohmann::json empty = nlohmann::json::array();
  return value.is_array() ? value : empty;
}

const nlohmann::json& first_choice(const nlohmann::json& reply) {
  const auto& choices = member(reply, "choices");
  return choices.is_array() && !choices.empty() ? choices[0] : NONE;
}

const nlohmann::json& at_path(const nlohmann::json& value,
                              std::initializer_list<std::variant<const char*, std::size_t>> path) {
  static const nlohmann::json none;
  const nlohmann::json* current = &value;
  for (const auto& step : path) {
    if (const auto* name = std::get_if<const char*>(&step)) {
      if (!current->is_object() || !current->contains(*name)) return none;
      current = &(*current)[*name];
    } else {
      const auto index = std::get<std::size_t>(step);
      // Index 0 of an empty array stops here, since size 0 <= 0.
      if (!current->is_array() || current->size() <= index) return none;
      current = &(*current)[index];
    }
  }
  return *current;
}

}  // namespace nusk::chat
