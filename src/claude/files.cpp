#include "claude/files.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "claude/scanner.hpp"
#include "common/file_io.hpp"
#include "common/home.hpp"
#include "common/logging.hpp"
#include "common/opened_path.hpp"
#include "common/path_within.hpp"
#include "common/utf8.hpp"
#include "config/private_files.hpp"
#include "config/settings.hpp"

namespace nusk {

namespace fs = std::filesystem;

namespace {

constexpr const char* NOT_A_WORKSPACE_FOLDER = "Access denied: not a folder of the workspace";
constexpr const char* NOT_A_WORKSPACE_FILE =
    "Access denied: only CLAUDE.md and files below .claude/ can be written";
constexpr const char* NOT_A_READABLE_FILE =
    "Access denied: only CLAUDE.md and files below .claude/ can be read";
constexpr const char* PRIVATE_FILE =
    "Access denied: the file is one of Nusk's private files, or has more than one hard link";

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

// Writes `content` as the file `target`, which lies below the resolved workspace folder
// `folder`. Only the folder itself is reached by its path (made when missing); each folder below
// it is opened (or made) from its opened parent without following a link, and the file is
// written and renamed inside its own opened folder. So a folder swapped for a link meanwhile
// fails the write ("Too many levels of symbolic links") instead of leading it elsewhere.
std::expected<void, std::string> write_text(const fs::path& folder, const fs::path& target,
                                            const std::string& content, const char* folder_error,
                                            const char* write_error) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(folder_error + error.message());
  auto opened = OpenedPath::open(folder);
  if (!opened) return std::unexpected(folder_error + opened.error());
  if (!opened->is_directory() || opened->real_path() != folder) {
    return std::unexpected(std::string(NOT_A_WORKSPACE_FOLDER));
  }
  const fs::path relative = target.lexically_relative(folder);
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  if (parts.empty()) return std::unexpected(std::string(NOT_A_WORKSPACE_FILE));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto below = opened->make_folder_entry(parts[i], 0755);
    if (!below) return std::unexpected(folder_error + below.error());
    opened = std::move(*below);
  }
  mode_t mode = 0644;
  if (struct stat status{};
      ::fstatat(opened->descriptor(), parts.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(status.st_mode)) {
    mode = status.st_mode & 07777;
  }
  if (auto written = write_file_atomic_at(opened->descriptor(), parts.back(), content, mode);
      !written) {
    return std::unexpected(write_error + written.error());
  }
  return {};
}

}  // namespace

std::expected<WorkspaceRoots, std::string> load_workspace_roots() {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  // load_config gives the folders with "~" read as the home folder.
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

bool claude_is_workspace_folder(const WorkspaceRoots& roots, const std::string& project) {
  const auto folder = resolve_for_guard(project);
  return folder && is_workspace_folder(roots, *folder);
}

std::expected<std::optional<OpenedPath>, std::string> open_workspace_file(
    const WorkspaceRoots& roots, const std::string& project, const std::string& relative_path) {
  const fs::path relative(relative_path);
  if (relative.has_root_path() || !names_claude_file(relative)) {
    return std::unexpected(std::string(NOT_A_READABLE_FILE));
  }
  const auto folder = resolve_for_guard(project);
  if (!folder || !is_workspace_folder(roots, *folder)) {
    return std::unexpected(std::string(NOT_A_WORKSPACE_FOLDER));
  }
  auto file = OpenedPath::open(*folder / relative);
  if (!file) {
    if (file.error() == std::strerror(ENOENT) || file.error() == std::strerror(ENOTDIR)) {
      return std::optional<OpenedPath>();
    }
    return std::unexpected(file.error());
  }
  if (file->is_directory()) return std::optional<OpenedPath>();
  if (!file->is_regular_file()) {
    logger("nusk_lib::claude")->warn("Skipping {}: not a regular file", file->real_path().string());
    return std::optional<OpenedPath>();
  }
  // Judged by where the opened file really lies: a link (CLAUDE.md -> ../../.nusk/token) or a
  // folder swapped in cannot lead the read out of the workspace's own files.
  const fs::path& real = file->real_path();
  if (!path_is_within(real, *folder) || !names_claude_file(real.lexically_relative(*folder))) {
    return std::unexpected(std::string(OUTSIDE_PROJECT));
  }
  if (is_private_file(*file)) return std::unexpected(std::string(PRIVATE_FILE));
  return std::optional<OpenedPath>(std::move(*file));
}

std::expected<std::string, std::string> read_workspace_text(const OpenedPath& file) {
  auto bytes = file.read_all(MAX_WORKSPACE_FILE_BYTES);
  if (bytes && !is_valid_utf8(*bytes)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return bytes;
}

std::expected<void, std::string> claude_write_file(const WorkspaceRoots& roots,
                                                   const std::string& project,
                                                   const std::string& relative_path,
                                                   const std::string& content) {
  auto target = claude_write_target(roots, project, relative_path);
  if (!target) return std::unexpected(target.error());
  return write_text(*resolve_for_guard(project), *target, content,
                    "Failed to create directory: ", "Failed to write file: ");
}

namespace {

// The text of a workspace file, empty when there is none; a refusal or a read failure is
// "{prefix}{cause}".
std::expected<std::optional<std::string>, std::string> text_or_none(const WorkspaceRoots& roots,
                                                                    const std::string& project,
                                                                    const std::string& relative,
                                                                    const std::string& prefix) {
  auto file = open_workspace_file(roots, project, relative);
  if (!file) return std::unexpected(prefix + file.error());
  if (!*file) return std::optional<std::string>();
  auto text = read_workspace_text(**file);
  if (!text) return std::unexpected(prefix + text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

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
  const std::string prefix = "Failed to read source file: ";
  auto text = text_or_none(roots, source_project, relative_path, prefix);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(prefix + std::strerror(ENOENT));
  return write_text(*resolve_for_guard(target_project), *target, **text,
                    "Failed to create target directory: ", "Failed to write target file: ");
}

std::expected<std::pair<std::string, std::string>, std::string> claude_diff_file(
    const WorkspaceRoots& roots, const std::string& project_a, const std::string& project_b,
    const std::string& relative_path) {
  const fs::path a = fs::path(project_a) / relative_path;
  const fs::path b = fs::path(project_b) / relative_path;
  if (auto guarded = claude_path_guard(project_a, a); !guarded) {
    return std::unexpected(guarded.error());
  }
  if (auto guarded = claude_path_guard(project_b, b); !guarded) {
    return std::unexpected(guarded.error());
  }
  auto text_a = text_or_none(roots, project_a, relative_path, "Failed to read " + project_a + ": ");
  if (!text_a) return std::unexpected(text_a.error());
  auto text_b = text_or_none(roots, project_b, relative_path, "Failed to read " + project_b + ": ");
  if (!text_b) return std::unexpected(text_b.error());
  return std::pair{text_a->value_or(""), text_b->value_or("")};
}

namespace {

// The records of the fixed files (name, path below the project) that exist; the first that
// cannot be read (or is refused) fails the whole list with "Failed to read {name}: {cause}".
std::expected<std::vector<ClaudeMemoryFile>, std::string> read_fixed_files(
    const WorkspaceRoots& roots, const std::string& project,
    const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<ClaudeMemoryFile> out;
  for (const auto& [name, relative] : files) {
    auto text = text_or_none(roots, project, relative, "Failed to read " + name + ": ");
    if (!text) return std::unexpected(text.error());
    if (!*text) continue;
    out.push_back(
        claude_file_record(fs::path(project) / relative, name, relative, std::move(**text)));
  }
  return out;
}

}  // namespace

std::expected<std::vector<ClaudeMemoryFile>, std::string> claude_read_instructions(
    const WorkspaceRoots& roots, const std::string& project) {
  return read_fixed_files(roots, project,
                          {{"CLAUDE.md", "CLAUDE.md"}, {".claude/CLAUDE.md", ".claude/CLAUDE.md"}});
}

std::expected<std::vector<ClaudeMemoryFile>, std::string> claude_read_settings(
    const WorkspaceRoots& roots, const std::string& project) {
  return read_fixed_files(roots, project,
                          {{"settings.json", ".claude/settings.json"},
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
  const std::string not_found = "Skill file not found";
  if (filename.empty()) return std::unexpected(not_found);
  // From the opened project folder down to the commands folder as resolved now, links not
  // followed on the way: the name removed is the one in this project's own commands folder,
  // whatever a folder is swapped for meanwhile.
  const auto place = resolve_for_guard(commands);
  if (!place || !path_is_within(*place, *folder)) return std::unexpected(not_found);
  auto opened = OpenedPath::open(*folder);
  if (!opened || opened->real_path() != *folder) return std::unexpected(not_found);
  for (const auto& part : place->lexically_relative(*folder)) {
    if (part.empty() || part == ".") continue;
    auto below = opened->open_entry(part.string());
    if (!below || !below->is_directory()) return std::unexpected(not_found);
    opened = std::move(*below);
  }
  auto entry = opened->open_entry(filename, true);
  if (!entry || !entry->is_regular_file()) return std::unexpected(not_found);
  if (auto removed = opened->remove_entry(filename); !removed) {
    return std::unexpected("Failed to delete skill: " + removed.error());
  }
  return {};
}

}  // namespace nusk
