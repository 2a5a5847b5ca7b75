// list_fs_allowed_paths, read_file and list_directory: read-only access inside the allowed
// folders, through the path guard.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>

#include "common/file_io.hpp"
#include "common/utf8.hpp"
#include "tools/args.hpp"
#include "tools/path_guard.hpp"
#include "tools/private_files.hpp"
#include "tools/registry.hpp"

namespace nusk::tools {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t PROBE_BYTES = 8192;
constexpr std::size_t READ_RESULT_BYTES = 524288;
constexpr std::size_t LISTING_ENTRIES = 150;
constexpr int RECURSIVE_DEPTH = 2;

// The requested path through the guard, or the tool's refusal text.
std::expected<std::pair<std::string, fs::path>, std::string> guarded_path(
    const ToolContext& context, const nlohmann::json& args) {
  auto requested = string_arg(args, "path");
  if (!requested || requested->empty()) {
    return std::unexpected(std::string("Error: 'path' parameter is required."));
  }
  auto path = resolve_allowed_path(*requested, context.config);
  if (!path) return std::unexpected("Error: " + path.error());
  return std::pair{*requested, *path};
}

std::string list_fs_allowed_paths(const ToolContext& context, const nlohmann::json&,
                                  std::stop_token) {
  const auto& roots = context.config.fs_allowed_paths;
  if (!roots || roots->empty()) {
    return "No allowed filesystem paths configured. Add fs_allowed_paths to config.toml.";
  }
  std::string out = "Allowed filesystem paths:";
  for (const auto& entry : *roots) out += "\n  - " + entry;
  return out;
}

std::string read_file(const ToolContext& context, const nlohmann::json& args, std::stop_token) {
  auto guarded = guarded_path(context, args);
  if (!guarded) return guarded.error();
  const auto& [requested, path] = *guarded;
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return "Error: '" + requested + "' is not a file.";
  {
    std::ifstream probe(path, std::ios::binary);
    if (!probe)
      return "Error reading file: " + std::error_code(errno, std::generic_category()).message();
    std::string head(PROBE_BYTES, '\0');
    probe.read(head.data(), PROBE_BYTES);
    head.resize(static_cast<std::size_t>(probe.gcount()));
    if (head.find('\0') != std::string::npos)
      return "Binary file detected \u2014 cannot read as text.";
  }
  if (fs::file_size(path, error) > MAX_TOOL_READ_BYTES && !error) {
    return "Error reading file: file is larger than 64 MiB";
  }
  auto text = read_utf8_file(path);
  if (!text) return "Error reading file: " + text.error();
  const auto lines = split_text_lines(*text);
  const std::uint64_t offset = unsigned_arg(args, "offset").value_or(0);
  if (offset >= lines.size()) {
    return "Offset " + std::to_string(offset) + " is beyond end of file (" +
           std::to_string(lines.size()) + " lines).";
  }
  std::uint64_t count = lines.size() - offset;
  if (auto limit = unsigned_arg(args, "limit")) count = std::min(count, *limit);
  std::string out;
  for (std::uint64_t i = offset; i < offset + count; ++i) {
    if (i > offset) out += '\n';
    out += lines[i];
  }
  if (out.size() <= READ_RESULT_BYTES) return out;
  return std::string(utf8_prefix_chars(out, READ_RESULT_BYTES)) + "\n\n[Truncated: exceeds 512KB]";
}

// One listing line: folders (not links) with "/ (dir)", everything else with its size.
std::string entry_line(const std::string& label, const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (!error && fs::is_directory(status)) return label + "/ (dir)";
  std::uint64_t size = 0;
  if (!error && fs::is_regular_file(status)) {
    auto bytes = fs::file_size(path, error);
    if (!error) size = bytes;
  }
  return label + " (" + format_file_size(size) + ")";
}

std::string name_text(const fs::path& path) { return utf8_lossy(path.native()); }

std::string list_directory(const ToolContext& context, const nlohmann::json& args,
                           std::stop_token) {
  auto guarded = guarded_path(context, args);
  if (!guarded) return guarded.error();
  const auto& [requested, root] = *guarded;
  std::error_code error;
  if (!fs::is_directory(root, error)) return "Error: '" + requested + "' is not a directory.";

  std::vector<std::string> lines;
  bool truncated = false;
  auto add = [&](std::string line) {
    if (lines.size() == LISTING_ENTRIES) {
      truncated = true;
      return false;
    }
    lines.push_back(std::move(line));
    return true;
  };

  if (!true_arg(args, "recursive")) {
    fs::directory_iterator it(root, error);
    if (error) return "Error reading directory: " + error.message();
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().native() < b.filename().native();
    });
    for (const auto& entry : entries) {
      if (!add(entry_line(name_text(entry.filename()), entry))) break;
    }
  } else {
    std::function<bool(const fs::path&, int)> walk = [&](const fs::path& folder, int depth) {
      std::error_code walk_error;
      fs::directory_iterator it(folder, walk_error);
      if (walk_error) return true;
      for (; it != fs::directory_iterator(); it.increment(walk_error)) {
        if (walk_error) break;
        const fs::path entry = it->path();
        if (!add(entry_line(name_text(entry.lexically_relative(root)), entry))) return false;
        std::error_code kind_error;
        if (depth < RECURSIVE_DEPTH && fs::is_directory(fs::symlink_status(entry, kind_error)) &&
            !walk(entry, depth + 1)) {
          return false;
        }
      }
      return true;
    };
    walk(root, 1);
  }
  if (lines.empty()) return "Directory is empty.";
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  if (truncated) out += "\n[... truncated at 150 entries]";
  return out;
}

}  // namespace

std::vector<ToolDefinition> filesystem_tool_definitions() {
  using P = ParamType;
  return {
      {"list_fs_allowed_paths",
       "List the filesystem paths the agent is allowed to access.",
       {},
       list_fs_allowed_paths},
      {"read_file",
       "Read a file from the local filesystem (scoped to allowed directories).",
       {{"path", "Path to the file", P::String, true},
        {"offset", "Start line (0-indexed)", P::Integer, false},
        {"limit", "Max lines to read", P::Integer, false}},
       read_file},
      {"list_directory",
       "List contents of a directory.",
       {{"path", "Directory path", P::String, true},
        {"recursive", "Include subdirectories up to 2 levels deep (default false)", P::Boolean,
         false}},
       list_directory},
  };
}

}  // namespace nusk::tools
