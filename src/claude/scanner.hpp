// The Claude Code workspace scanner: which folders are Claude Code projects (the home folder's
// global entry, the direct sub-folders of the scan roots, the pinned projects), their flags and
// counts, and their memory files and skills.
//
// Stateless: nothing is cached, every call walks the folders again and reads each file it lists
// whole. Folder and file kinds are tested on the targets of links; names and paths become text
// with invalid UTF-8 replaced by U+FFFD. For a folder D the places looked at are D/CLAUDE.md,
// D/.claude, D/.claude/CLAUDE.md, D/.claude/settings.json and settings.local.json,
// D/.claude/commands (skills: its *.md files) and D/.claude/projects/P/memory (memory files: the
// regular files in it, for every entry P).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude/files.hpp"
#include "records/workspace.hpp"

namespace nusk {

// Whether `path` is a regular file, or a folder, links followed; false when it cannot be told.
bool workspace_is_file(const std::filesystem::path& path);
bool workspace_is_folder(const std::filesystem::path& path);

// The project record of `folder`, or none when it has neither a .claude folder nor a CLAUDE.md
// file. Never fails.
std::optional<ClaudeProjectInfo> claude_project_info(const std::filesystem::path& folder,
                                                     bool is_global);

// The global entry (the home folder, when it has a .claude folder), each direct sub-folder of
// each scan root that is a project (one whose path text equals a pinned entry byte for byte is
// left to the pinned pass), then each pinned project; sorted stably with the global entry first,
// then by the lower-cased name, bytewise. Never fails.
std::vector<ClaudeProjectInfo> claude_scan_projects(const std::vector<std::string>& scan_roots,
                                                    const std::vector<std::string>& pinned);

// The memory files of `folder`, sorted bytewise by relative path; an unreadable file is listed
// with empty content, one that open_workspace_file refuses (a link out of the folder, a private
// file) is left out with a warning. Errors: "Access denied: not a folder of the workspace",
// "Failed to read projects dir: {cause}".
std::expected<std::vector<ClaudeMemoryFile>, std::string> claude_list_memory(
    const WorkspaceRoots& roots, const std::string& folder);

// The skills of `folder` (the regular *.md files of .claude/commands), sorted bytewise by file
// name; refused files are left out with a warning. Errors: "Access denied: not a folder of the
// workspace", "Failed to read commands dir: {cause}", "Failed to read skill {name}: {cause}".
std::expected<std::vector<ClaudeSkill>, std::string> claude_list_skills(const WorkspaceRoots& roots,
                                                                        const std::string& folder);

// The memory files (or skills) of every scanned project, projects in scan order; a project whose
// listing fails is left out. Never fails.
std::vector<ScannedMemoryFile> claude_scan_all_memory(const std::vector<std::string>& scan_roots,
                                                      const std::vector<std::string>& pinned);
std::vector<ScannedSkill> claude_scan_all_skills(const std::vector<std::string>& scan_roots,
                                                 const std::vector<std::string>& pinned);

// The name and description of a skill's front matter: the text between a "---" at its very
// first byte and the next "---" anywhere, read line by line for "name:" and "description:".
struct SkillFrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
};
SkillFrontMatter skill_front_matter(std::string_view text);

// A workspace file as a record: its whole text (empty when it cannot be read as UTF-8), its
// size and its modification time (0 and none when its metadata cannot be read).
ClaudeMemoryFile claude_file_record(const std::filesystem::path& file, std::string name,
                                    std::string relative_path, std::string content);

}  // namespace nusk
