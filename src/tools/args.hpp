// Reading a tool call's arguments. Arguments that are not a JSON object hold no member; a member
// of another JSON type than the one asked for counts as absent. Floats never count as integers
// (5.0 is not 5).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nusk::tools {

// The member's text when it is a JSON string.
std::optional<std::string> string_arg(const nlohmann::json& args, std::string_view key);
// The member's text, or "" when it is absent or not a string.
std::string text_arg(const nlohmann::json& args, std::string_view key);
// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> signed_arg(const nlohmann::json& args, std::string_view key);
// A non-negative JSON integer that fits an unsigned 64-bit value.
std::optional<std::uint64_t> unsigned_arg(const nlohmann::json& args, std::string_view key);
// True only for the JSON value true.
bool true_arg(const nlohmann::json& args, std::string_view key);
// The member itself, or null when absent.
const nlohmann::json* member(const nlohmann::json& args, std::string_view key);

}  // namespace nusk::tools
