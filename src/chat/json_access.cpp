#include "chat/json_access.hpp"

namespace nusk::chat {

namespace {
const nlohmann::json NONE;
}  // namespace

const nlohmann::json& member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return NONE;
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

}  // namespace nusk::chat
