#include "claude/files.hpp"

#include <sys/stat.h>

#include "claude/scanner.hpp"
#include "common/file_io.hpp"
#include "common/home.hpp"
#include "common/path_within.hpp"
#include "config/settings.hpp"

namespace nusk {

namespace fs = std::filesystem;

namespace {

constexpr const char* NOT_A_WORKSPACE_FOLDER = "Access denied: not a folder of the workspace";
constexpr const char* NOT_A_WORKSPACE_FILE =
    "Access denied: only CLAUDE.md and files below .claude/ can be written";

// True for "CLAUDE.md" and for a path of at least two components whose first is ".claude";
// "." components are passed over, an empty last one (a trailing "/") is not a file.
bool names_claude_file(const fs::path& relative) {
  std::vector<fs::path> parts;
  for (const auto& part : relative) {
    if (part == ".") continue;
    if (part == ".." || part.empty()) return false;
    parts.push_back(part);
  }
  if (parts.size() == 1) return parts[0] == "CLAUDE.md";
  return parts.size() >= 2 && parts[0] == ".claude";
}

// Whether the resolved `project` is the home folder, a pinned project or a folder inside a
// scan root.
bool is_workspace_folder(const WorkspaceRoots& roots, const fs::path& project) {
  auto same = [&project](const fs::path& other) {
    auto resolved = resolve_for_guard(other);
    return resolved && *resolved == project;
  };
  if (auto home = home_dir(); home && same(*home)) return true;
  for (const auto& pinned : roots.pinned) {
    if (same(pinned)) return true;
  }
  for (const auto& root : roots.scan_roots) {
    auto resolved = resolve_for_guard(root);
    if (resolved && *resolved != project && path_is_within(project, *resolved)) return true;
  }
  return false;
}

std::expected<void, std::string> write_text(const fs::path& file, const std::string& content,
                                            const char* folder_error, const char* write_error) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return std::unexpected(folder_error + error.message());
  mode_t mode = 0644;
  if (struct stat status{}; ::stat(file.c_str(), &status) == 0) mode = status.st_mode & 07777;
  if (auto written = write_file_atomic(file, content, mode); !written) {
    return std::unexpected(write_error + written.error());
  }
  return {};
}

}  // namespace

std::expected<WorkspaceRoots, std::string> load_workspace_roots() {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  return WorkspaceRoots{config->claude_scan_paths.value_or(std::vector<std::string>{}),
                        config->claude_pinned_projects.value_or(std::vector<std::string>{})};
}

std::optional<fs::path> resolve_for_guard(const fs::path& path) {
  const std::vector<fs::path> parts(path.begin(), path.end());
  for (std::size_t keep = parts.size(); keep > 0; --keep) {
    fs::path head;
    for (std::size_t i = 0; i < keep; ++i) head /= parts[i];
    std::error_code error;
    fs::path resolved = fs::canonical(head, error);
    if (error) continue;
    for (std::size_t i = keep; i < parts.size(); ++i) {
      if (parts[i] == "..") return std::nullopt;
      resolved /= parts[i];
    }
    return resolved;
  }
  for (const auto& part : parts) {
    if (part == "..") return std::nullopt;
  }
  return path;
}

std::expected<void, std::string> claude_path_guard(const fs::path& project,
                                                   const fs::path& target) {
  auto folder = resolve_for_guard(project);
  auto resolved = resolve_for_guard(target);
  if (!folder || !resolved || !path_is_within(*resolved, *folder)) {
    return std::unexpected(std::string(OUTSIDE_PROJECT));
  }
  return {};
}

std::expected<fs::path, std::string> claude_write_target(const WorkspaceRoots& roots,
                                                         const std::string& project,
                                                         const std::string& relative_path) {
  const fs::path relative(relative_path);
  const fs::path target = fs::path(project) / relative;
  if (auto guarded = claude_path_guard(project, target); !guarded) {
    return std::unexpected(guarded.error());
  }
  if (relative.has_root_path() || !names_claude_file(relative)) {
    return std::unexpected(std::string(NOT_A_WORKSPACE_FILE));
  }
  const fs::path folder = *resolve_for_guard(project);
  if (!is_workspace_folder(roots, folder))
    return std::unexpected(std::string(NOT_A_WORKSPACE_FOLDER));
  // Links resolved, the file must still be CLAUDE.md or below .claude/ of this folder: a
  // .claude or CLAUDE.md that is a link elsewhere in the folder leads nowhere else.
  const fs::path resolved = *resolve_for_guard(target);
  if (!names_claude_file(resolved.lexically_relative(folder))) {
    return std::unexpected(std::string(NOT_A_WORKSPACE_FILE));
  }
  return resolved;
}

std::expected<void, std::string> claude_write_file(const WorkspaceRoots& roots,
                                                   const std::string& project,
                                                   const std::string& relative_path,
                                                   const std::string& content) {
  auto target = claude_write_target(roots, project, relative_path);
  if (!target) return std::unexpected(target.error());
  return write_text(*target, content, "Failed to create directory: ", "Failed to write file: ");
}

std::expected<void, std::string> claude_copy_file(const WorkspaceRoots& roots,
                                                  const std::string& source_project,
                                                  const std::string& relative_path,
                                                  const std::string& target_project) {
  const fs::path source = fs::path(source_project) / relative_path;
  if (auto guarded = claude_path_guard(source_project, source); !guarded) {
    return std::unexpected(guarded.error());
  }
  auto target = claude_write_target(roots, target_project, relative_path);
  if (!target) return std::unexpected(target.error());
  auto text = read_utf8_file(source);
  if (!text) return std::unexpected("Failed to read source file: " + text.error());
  return write_text(*target, *text,
                    "Failed to create target directory: ", "Failed to write target file: ");
}

std::expected<std::pair<std::string, std::string>, std::string> claude_diff_file(
    const std::string& project_a, const std::string& project_b, const std::string& relative_path) {
  const fs::path a = fs::path(project_a) / relative_path;
  const fs::path b = fs::path(project_b) / relative_path;
  if (auto guarded = claude_path_guard(project_a, a); !guarded) {
    return std::unexpected(guarded.error());
  }
  if (auto guarded = claude_path_guard(project_b, b); !guarded) {
    return std::unexpected(guarded.error());
  }
  auto text_of = [](const fs::path& file,
                    const std::string& project) -> std::expected<std::string, std::string> {
    if (!workspace_is_file(file)) return std::string();
    auto text = read_utf8_file(file);
    if (!text) return std::unexpected("Failed to read " + project + ": " + text.error());
    return text;
  };
  auto text_a = text_of(a, project_a);
  if (!text_a) return std::unexpected(text_a.error());
  auto text_b = text_of(b, project_b);
  if (!text_b) return std::unexpected(text_b.error());
  return std::pair{std::move(*text_a), std::move(*text_b)};
}

namespace {

// The records of the fixed files (name, path below the project) that exist; the first that
// cannot be read fails the whole list with "Failed to read {name}: {cause}".
std::expected<std::vector<ClaudeMemoryFile>, std::string> read_fixed_files(
    const std::string& project, const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<ClaudeMemoryFile> out;
  for (const auto& [name, relative] : files) {
    const fs::path file = fs::path(project) / relative;
    if (!workspace_is_file(file)) continue;
    auto text = read_utf8_file(file);
    if (!text) return std::unexpected("Failed to read " + name + ": " + text.error());
    out.push_back(claude_file_record(file, name, relative, std::move(*text)));
  }
  return out;
}

}  // namespace

std::expected<std::vector<ClaudeMemoryFile>, std::string> claude_read_instructions(
    const std::string& project) {
  return read_fixed_files(project,
                          {{"CLAUDE.md", "CLAUDE.md"}, {".claude/CLAUDE.md", ".claude/CLAUDE.md"}});
}

std::expected<std::vector<ClaudeMemoryFile>, std::string> claude_read_settings(
    const std::string& project) {
  return read_fixed_files(project, {{"settings.json", ".claude/settings.json"},
                                    {"settings.local.json", ".claude/settings.local.json"}});
}

std::expected<void, std::string> claude_delete_skill(const WorkspaceRoots& roots,
                                                     const std::string& project,
                                                     const std::string& filename) {
  if (filename.find("..") != std::string::npos ||
      filename.find_first_of("/\\") != std::string::npos) {
    return std::unexpected(std::string("Invalid filename"));
  }
  const fs::path commands = fs::path(project) / ".claude" / "commands";
  const fs::path skill = commands / filename;
  if (auto guarded = claude_path_guard(commands, skill); !guarded) {
    return std::unexpected(guarded.error());
  }
  auto folder = resolve_for_guard(project);
  if (!folder || !is_workspace_folder(roots, *folder)) {
    return std::unexpected(std::string(NOT_A_WORKSPACE_FOLDER));
  }
  if (auto resolved = resolve_for_guard(skill);
      !resolved || !names_claude_file(resolved->lexically_relative(*folder))) {
    return std::unexpected(std::string(NOT_A_WORKSPACE_FILE));
  }
  if (!workspace_is_file(skill)) return std::unexpected(std::string("Skill file not found"));
  std::error_code error;
  fs::remove(skill, error);
  if (error) return std::unexpected("Failed to delete skill: " + error.message());
  return {};
}

}  // namespace nusk
