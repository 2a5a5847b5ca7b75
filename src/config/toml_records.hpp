// The readers of the nested settings records from one value of a parsed config.toml.
//
// A record is read from a table (keys matched byte for byte, other keys skipped, given fields
// read before missing ones are looked for), from an array (its first two elements in field
// order, later ones dropped unread) or, for a datetime, as a table lacking the first field.
// Errors carry the span of the innermost value that failed and the key path from there.
// Includes toml++: meant for the configuration code and its tests only.
#pragma once

#include <expected>
#include <string>

#include <toml++/toml.h>

#include "config/app_config.hpp"
#include "config/toml_error.hpp"

namespace nusk {

std::expected<ModelEntry, TomlReadError> model_entry_from_toml(const toml::node& value);
std::expected<ClaudeTemplate, TomlReadError> claude_template_from_toml(const toml::node& value);
std::expected<ClaudeTemplateEntry, TomlReadError> claude_template_entry_from_toml(
    const toml::node& value);

// How a value is named in an "invalid type" message ("integer `5`", "map", ...).
std::string toml_found(const toml::node& value);

// The text of a TOML date, time or date-time ("1979-05-27T07:32:00Z").
std::string datetime_text(const toml::node& value);

// The keys of `table` in the order they stand in the text.
std::vector<std::pair<const toml::key*, const toml::node*>> keys_in_text_order(
    const toml::table& table);

// A reading error at `value`.
TomlReadError toml_error_at(const toml::node& value, std::string reason);

// "invalid type: <what value is>, expected <expected>" at `value`.
TomlReadError toml_invalid_type(const toml::node& value, std::string_view expected);

}  // namespace nusk
