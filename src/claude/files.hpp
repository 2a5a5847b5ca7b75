// The Claude Code workspace's file operations on one project folder (the home folder for the
// global entry): reading its instructions and settings, writing, copying, comparing and deleting
// its files. Texts travel as UTF-8; a file that is not UTF-8 cannot be read here.
//
// Every path taken relative to a project passes claude_path_guard: resolved (the longest part
// that exists made canonical, links followed, the rest appended as given), it must lie inside the
// resolved project folder by whole components, and no ".." may stand in the part that does not
// exist. Whatever writes or removes is held tighter still (WorkspaceRoots): only into the home
// folder, a pinned project or a folder inside a scan root, and only CLAUDE.md or a file below
// .claude/ of it, also once links are resolved; so neither ~/.bashrc nor a folder the page names
// at will can be written through these commands. Reads are held the same way, and are judged by
// the opened file itself (where it really lies, which file it is): never one of Nusk's private
// files, never a special file, never more than MAX_WORKSPACE_FILE_BYTES.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/workspace.hpp"

namespace nusk {

class OpenedPath;

inline constexpr const char* OUTSIDE_PROJECT = "Access denied: path outside project";

// No workspace file larger than this is read.
inline constexpr std::uint64_t MAX_WORKSPACE_FILE_BYTES = 16u << 20;

// The folders the workspace may write into: the home folder, the pinned projects and the folders
// inside the scan roots.
struct WorkspaceRoots {
  std::vector<std::string> scan_roots;
  std::vector<std::string> pinned;
};

// The roots of config.toml's claude_scan_paths and claude_pinned_projects (absent: none), or
// load_config's error.
std::expected<WorkspaceRoots, std::string> load_workspace_roots();

// `path` resolved as the guard resolves it, or none when a ".." stands in its unresolved part.
std::optional<std::filesystem::path> resolve_for_guard(const std::filesystem::path& path);

// Nothing when `target` lies inside `project`; else "Access denied: path outside project".
std::expected<void, std::string> claude_path_guard(const std::filesystem::path& project,
                                                   const std::filesystem::path& target);

// The resolved file that a write of `relative_path` into `project` may change, or the refusal:
// "Access denied: path outside project", "Access denied: not a folder of the workspace" or
// "Access denied: only CLAUDE.md and files below .claude/ can be written".
std::expected<std::filesystem::path, std::string> claude_write_target(
    const WorkspaceRoots& roots, const std::string& project, const std::string& relative_path);

// Whether `project` (resolved) is the home folder, a pinned project or a folder inside a scan
// root: the folders the workspace reads and writes.
bool claude_is_workspace_folder(const WorkspaceRoots& roots, const std::string& project);

// The workspace file at `relative_path` of `project`, opened for reading (links followed), or
// none when no regular file is there (nothing, a folder; a device, FIFO or kernel file is
// skipped with a warning). Refusals: "Access denied: not a folder of the
// workspace", "Access denied: only CLAUDE.md and files below .claude/ can be read", "Access
// denied: path outside project" (the opened file lies elsewhere, a link leading out), "Access
// denied: the file is one of Nusk's private files, or has more than one hard link"; or the
// system's text.
std::expected<std::optional<OpenedPath>, std::string> open_workspace_file(
    const WorkspaceRoots& roots, const std::string& project, const std::string& relative_path);

// The opened file's whole text. Errors: read_all's ("file is larger than 16 MiB"), "stream did
// not contain valid UTF-8".
std::expected<std::string, std::string> read_workspace_text(const OpenedPath& file);

// Writes `content` as the whole file. Each folder below the project is opened from its parent
// without following a link, the file renamed into place inside it. Errors: the refusals above,
// "Failed to create directory: {cause}", "Failed to write file: {cause}".
std::expected<void, std::string> claude_write_file(const WorkspaceRoots& roots,
                                                   const std::string& project,
                                                   const std::string& relative_path,
                                                   const std::string& content);

// Copies the text of the file at `relative_path` from one project to the same place in the
// other (the source is guarded, the target held as for a write). Errors: the refusals, "Failed to
// read source file: ", "Failed to create target directory: ", "Failed to write target file: ",
// each with the cause.
std::expected<void, std::string> claude_copy_file(const WorkspaceRoots& roots,
                                                  const std::string& source_project,
                                                  const std::string& relative_path,
                                                  const std::string& target_project);

// The texts of the file in project A and in project B (empty where it is not a file). Errors:
// the guard's refusal, "Failed to read {project as given}: {cause}" (open_workspace_file's
// refusals among the causes).
std::expected<std::pair<std::string, std::string>, std::string> claude_diff_file(
    const WorkspaceRoots& roots, const std::string& project_a, const std::string& project_b,
    const std::string& relative_path);

// CLAUDE.md and .claude/CLAUDE.md, those that exist. Errors: "Failed to read CLAUDE.md: ",
// "Failed to read .claude/CLAUDE.md: " with the cause (open_workspace_file's refusals among
// them).
std::expected<std::vector<ClaudeMemoryFile>, std::string> claude_read_instructions(
    const WorkspaceRoots& roots, const std::string& project);

// .claude/settings.json and .claude/settings.local.json, those that exist. Error: "Failed to
// read {name}: {cause}".
std::expected<std::vector<ClaudeMemoryFile>, std::string> claude_read_settings(
    const WorkspaceRoots& roots, const std::string& project);

// Removes .claude/commands/{filename}. Errors: "Invalid filename" (a name holding "..", "/" or
// "\"), the refusals, "Skill file not found", "Failed to delete skill: {cause}".
std::expected<void, std::string> claude_delete_skill(const WorkspaceRoots& roots,
                                                     const std::string& project,
                                                     const std::string& filename);

}  // namespace nusk
