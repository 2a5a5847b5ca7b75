// list_fs_allowed_paths, read_file and list_directory: read-only access inside the allowed
// folders, through the path guard.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "common/opened_path.hpp"
#include "common/utf8.hpp"
#include "tools/args.hpp"
#include "tools/path_guard.hpp"
#include "tools/private_files.hpp"
#include "tools/registry.hpp"

namespace nusk::tools {

namespace {

constexpr std::size_t PROBE_BYTES = 8192;
constexpr std::size_t READ_RESULT_BYTES = 524288;
constexpr std::size_t LISTING_ENTRIES = 150;
constexpr int RECURSIVE_DEPTH = 2;

// The requested path through the guard, or the tool's refusal text.
std::expected<std::pair<std::string, OpenedPath>, std::string> guarded_path(
    const ToolContext& context, const nlohmann::json& args) {
  auto requested = string_arg(args, "path");
  if (!requested || requested->empty()) {
    return std::unexpected(std::string("Error: 'path' parameter is required."));
  }
  auto opened = resolve_allowed_path(*requested, context.config);
  if (!opened) return std::unexpected("Error: " + opened.error());
  return std::pair{*requested, std::move(*opened)};
}

std::string list_fs_allowed_paths(const ToolContext& context, const nlohmann::json&,
                                  std::stop_token) {
  const auto& roots = context.config.fs_allowed_paths;
  if (!roots || roots->empty()) {
    return "No allowed filesystem paths configured. Add fs_allowed_paths to config.toml.";
  }
  std::string out = "Allowed filesystem paths:";
  for (const auto& entry : *roots) out += "\n  - " + entry;
  out +=
      "\nBelow them, hidden files and folders (names beginning with \".\") and Nusk's data folder "
      "are not read unless listed here themselves.";
  return out;
}

std::string read_file(const ToolContext& context, const nlohmann::json& args, std::stop_token) {
  auto guarded = guarded_path(context, args);
  if (!guarded) return guarded.error();
  const auto& [requested, file] = *guarded;
  if (!file.is_regular_file()) return "Error: '" + requested + "' is not a file.";
  auto head = file.read_head(PROBE_BYTES);
  if (!head) return "Error reading file: " + head.error();
  if (head->find('\0') != std::string::npos) {
    return "Binary file detected \u2014 cannot read as text.";
  }
  auto text = file.read_all(MAX_TOOL_READ_BYTES);
  if (!text) return "Error reading file: " + text.error();
  if (!is_valid_utf8(*text)) return "Error reading file: stream did not contain valid UTF-8";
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
std::string entry_line(const std::string& label, const OpenedPath::Entry& entry) {
  if (entry.is_directory) return label + "/ (dir)";
  return label + " (" + format_file_size(entry.size) + ")";
}

std::string list_directory(const ToolContext& context, const nlohmann::json& args,
                           std::stop_token) {
  auto guarded = guarded_path(context, args);
  if (!guarded) return guarded.error();
  const auto& [requested, root] = *guarded;
  if (!root.is_directory()) return "Error: '" + requested + "' is not a directory.";

  std::vector<std::string> lines;
  bool truncated = false;
  std::size_t hidden = 0;
  // What the guard would refuse to read is not listed either: hidden entries and Nusk's data
  // folder below the listed folder (which the guard let through).
  auto shown = [&](const OpenedPath& folder, const OpenedPath::Entry& entry) {
    if (!hidden_below(folder.real_path() / entry.name, folder.real_path())) return true;
    ++hidden;
    return false;
  };
  auto add = [&](std::string line) {
    if (lines.size() == LISTING_ENTRIES) {
      truncated = true;
      return false;
    }
    lines.push_back(std::move(line));
    return true;
  };

  if (!true_arg(args, "recursive")) {
    auto entries = root.list();
    if (!entries) return "Error reading directory: " + entries.error();
    std::sort(entries->begin(), entries->end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& entry : *entries) {
      if (!shown(root, entry)) continue;
      if (!add(entry_line(utf8_lossy(entry.name), entry))) break;
    }
  } else {
    // Each folder below is opened from its parent's descriptor without following a link, so
    // the walk stays inside the listed folder whatever is swapped in meanwhile.
    std::function<bool(const OpenedPath&, const std::string&, int)> walk =
        [&](const OpenedPath& folder, const std::string& prefix, int depth) {
          auto entries = folder.list();
          if (!entries) return true;
          for (const auto& entry : *entries) {
            if (!shown(folder, entry)) continue;
            const std::string label = prefix.empty() ? entry.name : prefix + "/" + entry.name;
            if (!add(entry_line(utf8_lossy(label), entry))) return false;
            if (depth >= RECURSIVE_DEPTH || !entry.is_directory) continue;
            auto child = folder.open_entry(entry.name);
            if (child && child->is_directory() && !walk(*child, label, depth + 1)) return false;
          }
          return true;
        };
    walk(root, "", 1);
  }
  const std::string hidden_note =
      hidden == 0 ? std::string()
                  : "[" + std::to_string(hidden) +
                        " hidden entries not listed: names beginning with \".\" are not read; to "
                        "allow one, add it to the folders the agent may read]";
  if (lines.empty())
    return hidden == 0 ? "Directory is empty." : "Directory is empty.\n" + hidden_note;
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  if (truncated) out += "\n[... truncated at 150 entries]";
  if (hidden > 0) out += "\n" + hidden_note;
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
