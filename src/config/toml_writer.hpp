// The text of config.toml: our own writer, so the layout is fixed and known.
//
// Layout: plain "key = value" lines first, in field order (texts, booleans, integers, lists of
// texts, and `claude_templates` when empty); then one "[[claude_templates]]" section per
// template with its "[[claude_templates.entries]]" sections; then `model_assignments` as
// "[model_assignments]" (only when the map is empty or a role's list is, such a role written
// "role = []" under it) and one "[[model_assignments.<role>]]" section per entry. Every section
// line is preceded by an empty line unless it opens the file. A list of two or more values
// spans several lines, each value indented by four spaces and followed by a comma. Texts that
// hold a backslash are written as literal strings where TOML allows it. Absent fields are left
// out; every line ends with a line feed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace nusk {

struct AppConfig;

// The whole document for `config`, every present field included (the caller removes what must
// not reach the file). Fails only on a text that is not valid UTF-8, which TOML cannot hold.
std::expected<std::string, std::string> app_config_to_toml(const AppConfig& config);

// A TOML string for `text` (literal or basic, one-line or multi-line as the rules above say).
std::string toml_string(std::string_view text);

// A TOML key: bare when it is made of ASCII letters, digits, "-" and "_", else quoted.
std::string toml_key(std::string_view key);

}  // namespace nusk
