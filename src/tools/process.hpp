// Running an outside program: found on the PATH, started with an argument vector (never through
// a shell) in a process group of its own, its standard output and standard error captured
// through pipes, standard input inherited. A run that passes its time limit, or whose stop token
// fires, has its whole process group killed.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace nusk::tools {

struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing) our own
  std::optional<std::filesystem::path> cwd;
};

struct ProcessOutput {
  int exit_code = 0;  // 128 + the signal for a process ended by one
  std::string out;
  std::string err;
};

enum class ProcessFailure { NotFound, Spawn, TimedOut, Cancelled, Wait };

struct ProcessError {
  ProcessFailure kind;
  std::string message;  // the system's text for Spawn and Wait
};

// Captures at most `capture_bytes` of each stream (the rest is read and dropped).
std::expected<ProcessOutput, ProcessError> run_process(const ProcessSpec& spec,
                                                       std::chrono::milliseconds limit,
                                                       std::stop_token stop,
                                                       std::size_t capture_bytes = 4u << 20);

}  // namespace nusk::tools
