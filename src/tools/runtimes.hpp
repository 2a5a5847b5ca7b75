// The managed runtimes of the code-execution tool and the files of a run.
//
// Two shared runtimes live in the data folder: a Python project driven by uv (runtime/python,
// where we write only pyproject.toml) and a Node.js package folder driven by npm (runtime/node,
// where we write only package.json). Packages added once stay for every later run. Scripts run
// in run folders under artifacts: one per chat ("chat_" + the sanitised conversation id) or one
// per run without a chat ("adhoc_" + time stamp + "_" + the run id's first 8 characters). We
// never delete a runtime or a run folder. uv and npm are started with argument vectors, and
// dependency names that could be options, URLs or paths are refused before either starts.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nusk::tools {

struct LaunchSpec {
  std::string program;
  std::vector<std::string> leading_args;  // the script's path follows them
  std::string extension;                  // without the dot
  std::vector<std::pair<std::string, std::string>> env;
};

std::expected<std::filesystem::path, std::string> ensure_python_runtime();
std::expected<std::filesystem::path, std::string> ensure_node_runtime();

// The install note ("Installed/verified via uv: a, b") or the failure text.
std::expected<std::string, std::string> install_python_dependencies(
    const std::vector<std::string>& dependencies, std::stop_token stop = {});
std::expected<std::string, std::string> install_node_dependencies(
    const std::vector<std::string>& dependencies, std::stop_token stop = {});

// None when `name` may be handed to the installer of `language` ("python" or "javascript");
// otherwise the refusal text.
std::optional<std::string> check_dependency_name(std::string_view language, std::string_view name);

// "python", "javascript", "bash" or "shell"; the unsupported-language text otherwise.
std::expected<LaunchSpec, std::string> launch_spec(const std::string& language);
std::string runtime_display_name(const std::string& language);

// The run folder, created; for JavaScript runs its node_modules links to the runtime's.
std::expected<std::filesystem::path, std::string> prepare_run_folder(
    const std::optional<std::string>& conversation_id, const std::string& run_id);
// Links run_folder/node_modules to the Node runtime's node_modules when that exists and the run
// folder has none, so the scripts' ES-module imports find installed packages.
void link_node_modules(const std::filesystem::path& run_folder);

// The local time as "%Y-%m-%d--%H%M%S".
std::string run_time_stamp();
std::string script_file_name(const std::string& run_id, const std::string& extension);
// Python code without a leading "# /// script" metadata block.
std::string strip_script_metadata(const std::string& code);

// The regular files at or below `folder` (links neither entered nor listed).
std::set<std::filesystem::path> snapshot_files(const std::filesystem::path& folder);
// "" for no paths; otherwise "\n\n{header}:" and "\n  - {path relative to the run folder}" each.
std::string format_file_listing(std::string_view header, const std::filesystem::path& run_folder,
                                const std::vector<std::filesystem::path>& paths);

}  // namespace nusk::tools
