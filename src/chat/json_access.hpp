// Reading provider replies whose shape is not guaranteed: a member that is missing, or held by
// a value that is not an object, reads as null; a member of the wrong type counts as absent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>

namespace nusk::chat {

// The member `name` of `value`, or null.
const nlohmann::json& member(const nlohmann::json& value, const char* name);

// The member when it is a string.
std::optional<std::string> string_member(const nlohmann::json& value, const char* name);

// A string value's text, or the empty text.
std::string string_or_empty(const nlohmann::json& value);

// `value` when it is an array, else an empty array.
const nlohmann::json& array_or_empty(const nlohmann::json& value);

// The value at a path of member names and array indices, or null where a step is missing.
const nlohmann::json& at_path(const nlohmann::json& value,
                              std::initializer_list<std::variant<const char*, std::size_t>> path);

// Element 0 of "choices" when that is a non-empty array, else null.
const nlohmann::json& first_choice(const nlohmann::json& reply);

}  // namespace nusk::chat
