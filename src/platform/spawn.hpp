// Starting outside programs with an argument vector, never through a shell.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace nusk::platform {

// The file that `program` names: itself when it holds a '/', else the first executable regular
// file of that name in the folders of `search_path` (as $PATH; empty entries, which would mean
// the working folder, are skipped). Nothing when there is none.
std::optional<std::string> find_program(const std::string& program, const std::string& search_path);

// Starts `argv` (program first, found with find_program) in a session of its own, its input
// from /dev/null, and does not wait for it: a thread reaps it when it ends. The error is
// "<program> not found" or the system's text (a program that exists but cannot be executed).
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                const std::string& search_path);

// Runs `argv` and gives what it writes on standard output, at most `max_bytes` of it (the rest
// is drained and dropped). A program still running after `limit` is killed and gives what it
// wrote so far. Its exit status is not looked at. Errors as spawn_detached's.
std::expected<std::string, std::string> run_captured(const std::vector<std::string>& argv,
                                                     const std::string& search_path,
                                                     std::size_t max_bytes,
                                                     std::chrono::milliseconds limit);

}  // namespace nusk::platform
