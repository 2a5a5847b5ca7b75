// What start-up creates in the data folder, and the auth token.
//
// The data folder is made 0700; the token, config.toml and the secrets file are 0600 and are
// written whole to a temporary file and renamed into place, so a crash never leaves them
// half-written.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace nusk {

// Creates, in this order and each only when missing: the data folder, `vault`, each
// platform's folder and its `assets` folder, the token (a new random UUID v4), a default
// config.toml and the default tools.md; an existing file is never touched. Stops at the first
// failure, keeping what it made, so a later call goes on from there. Logs one info line (target
// "nusk_lib::config") per file created. Errors: "Could not determine home directory",
// "Failed to create {path}: {cause}", "Failed to write token: {cause}", "Failed to serialize
// config: {cause}", "Failed to write config: {cause}", "Failed to write tools.md: {cause}".
std::expected<void, std::string> ensure_data_dirs();

// The token file's text without leading and trailing white space, read afresh.
// Error: "Failed to read token: {cause}" (missing, not UTF-8, a folder) or the home error.
std::expected<std::string, std::string> read_token();

// Replaces the token file with `token` trimmed of surrounding white space.
// Error: "Failed to write token: {cause}" or the home error.
std::expected<void, std::string> write_token(std::string_view token);

// IPC command: the token as read_token gives it.
std::expected<std::string, std::string> cmd_get_token();

}  // namespace nusk
