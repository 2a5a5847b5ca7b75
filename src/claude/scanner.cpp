/*
 * Finds the project folders of a workspace, then reads the memory files and skills inside them.
 * claude_scan_projects gathers candidates from the home folder, the scan roots and the pins, and
 * claude_project_info decides whether each one counts as a project. The two list functions first
 * check that the folder belongs to the workspace, then walk its .claude subfolders and open files
 * through open_workspace_file. scan_all joins both halves: it scans the projects, hands each
 * project's path to a list function and tags the results with the project. No state is shared
 * between calls.
 */
#include "claude/scanner.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include "common/home.hpp"
#include "common/logging.hpp"
#include "common/opened_path.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "records/text.hpp"

namespace nusk {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& path) { return workspace_is_folder(path); }
bool is_file(const fs::path& path) { return workspace_is_file(path); }

std::string text_of(const fs::path& path) { return utf8_lossy(path.string()); }

// The last component of `path`, trailing separators ignored ("/a/b/" gives "b"); empty for a
// path that has none ("/").
fs::path last_component(fs::path path) {
  while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  // The loop above ends on has_relative_path for "/": the parent of "/" is "/" again, so testing
  // the empty file name alone would never finish.
  return path.filename();
}

// The file `relative` of `folder` opened for reading; none (with a warning for a refusal) when
// it is not a readable workspace file.
std::optional<OpenedPath> readable(const WorkspaceRoots& roots, const std::string& folder,
                                   const std::string& relative) {
  auto file = open_workspace_file(roots, folder, relative);
  if (!file) {
    // A refusal costs one file: the list functions skip it and carry on with the next entry.
    logger("nusk_lib::claude")->warn("Skipping {}/{}: {}", folder, relative, file.error());
    return std::nullopt;
  }
  return std::move(*file);
}

// Refuses a folder that is not one of the workspace's.
std::expected<void, std::string> workspace_folder(const WorkspaceRoots& roots,
                                                  const std::string& folder) {
  if (!claude_is_workspace_folder(roots, folder)) {
    return std::unexpected(std::string("Access denied: not a folder of the workspace"));
  }
  return {};
}

// The entries of `folder` in listing order; unreadable entries are left out. The error is the
// system's text when the folder cannot be listed.
std::expected<std::vector<fs::path>, std::string> entries_of(const fs::path& folder) {
  // The error_code overloads report through this variable instead of throwing. Failing to open the
  // folder is an error for the caller, while a failure on a later step just ends the walk and the
  // entries gathered so far are returned.
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (error) return std::unexpected(error.message());
  std::vector<fs::path> out;
  for (; listing != fs::directory_iterator(); listing.increment(error)) {
    if (error) break;
    out.push_back(listing->path());
  }
  return out;
}

// For places where one folder that cannot be listed should count as empty rather than fail the
// whole scan.
std::vector<fs::path> entries_or_none(const fs::path& folder) {
  return entries_of(folder).value_or(std::vector<fs::path>{});
}

// Goes by name alone and opens nothing, so the count can exceed what claude_list_skills returns: a
// folder called x.md adds one here but is not listed there. The extension match is case-sensitive,
// and a file named just ".md" has no extension and is not counted.
std::uint32_t count_skills(const fs::path& dot_claude) {
  const fs::path commands = dot_claude / "commands";
  if (!is_folder(commands)) return 0;
  std::uint32_t count = 0;
  for (const auto& entry : entries_or_none(commands)) {
    if (entry.extension() == ".md") ++count;  // files or not
  }
  return count;
}

// Adds up the regular files directly inside each projects/P/memory, without descending further.
// With two files under p1, one under P2 and no memory folder under p3, the result is 3. Files are
// not opened, so one that the listing would refuse still counts.
std::uint32_t count_memory_files(const fs::path& dot_claude) {
  const fs::path projects = dot_claude / "projects";
  if (!is_folder(projects)) return 0;
  std::uint32_t count = 0;
  for (const auto& project : entries_or_none(projects)) {
    if (!is_folder(project / "memory")) continue;
    for (const auto& file : entries_or_none(project / "memory")) {
      if (is_file(file)) ++count;
    }
  }
  return count;
}

// The value of a "key:" line: trimmed, then stripped of double quotes, then of single quotes.
std::string front_matter_value(std::string_view rest) {
  // Trimming happens once, before the quotes go, so blanks inside the quotes survive. Each end is
  // stripped on its own and quotes need not pair up. The order matters: "'both'" gives both,
  // whereas '"x"' loses its single quotes last and keeps the double ones.
  std::string_view value = trim_unicode_whitespace(rest);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
  while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
  return std::string(value);
}

template <typename Record, typename Listing, typename Wrap>
std::vector<Record> scan_all(const std::vector<std::string>& scan_roots,
                             const std::vector<std::string>& pinned, Listing list, Wrap wrap) {
  std::vector<Record> out;
  const WorkspaceRoots roots{scan_roots, pinned};
  for (const auto& project : claude_scan_projects(scan_roots, pinned)) {
    auto listed = list(roots, project.path);
    // One skill whose text cannot be read fails its project's listing, so that project's other
    // skills are missing from the result too.
    if (!listed) continue;
    for (auto& item : *listed) out.push_back(wrap(project, std::move(item)));
  }
  return out;
}

}  // namespace

bool workspace_is_file(const fs::path& path) {
  // Passing an error code keeps a missing or unreadable path from throwing; the answer is then
  // false.
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool workspace_is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

std::optional<ClaudeProjectInfo> claude_project_info(const fs::path& folder, bool is_global) {
  const fs::path dot_claude = folder / ".claude";
  ClaudeProjectInfo info;
  info.has_claude_md = is_file(folder / "CLAUDE.md");
  info.has_dot_claude_md = is_file(dot_claude / "CLAUDE.md");
  info.has_settings =
      is_file(dot_claude / "settings.json") || is_file(dot_claude / "settings.local.json");
  // Comes before the counts, so folders that are not projects are not walked. A CLAUDE.md at the
  // top is enough without .claude, and in that case both counts come out as 0.
  if (!is_folder(dot_claude) && !info.has_claude_md) return std::nullopt;
  info.skill_count = count_skills(dot_claude);
  info.memory_file_count = count_memory_files(dot_claude);
  info.is_global = is_global;
  info.name = is_global ? "Global" : text_of(last_component(folder));
  info.path = text_of(folder);
  return info;
}

std::vector<ClaudeProjectInfo> claude_scan_projects(const std::vector<std::string>& scan_roots,
                                                    const std::vector<std::string>& pinned) {
  std::vector<ClaudeProjectInfo> found;
  // The .claude test is needed here because claude_project_info would also accept a home folder
  // holding nothing but CLAUDE.md.
  if (auto home = home_dir(); home && is_folder(*home / ".claude")) {
    if (auto info = claude_project_info(*home, true)) found.push_back(std::move(*info));
  }
  for (const auto& root : scan_roots) {
    if (!is_folder(root)) continue;
    for (const auto& entry : entries_or_none(root)) {
      if (!is_folder(entry)) continue;
      const fs::path listed = fs::path(root) / entry.filename();
      // Compares text, not the folders themselves: root "/w" with entry "a" gives "/w/a", which a
      // pin "/w/a" matches but a pin "/w/a/" does not.
      if (std::ranges::find(pinned, listed.string()) != pinned.end()) continue;
      if (auto info = claude_project_info(listed, false)) found.push_back(std::move(*info));
    }
  }
  // Pins are not compared with each other, so a project pinned twice appears twice.
  for (const auto& project : pinned) {
    if (!is_folder(project)) continue;
    if (auto info = claude_project_info(project, false)) found.push_back(std::move(*info));
  }
  std::vector<std::pair<std::string, ClaudeProjectInfo>> keyed;
  keyed.reserve(found.size());
  // std::move is just a cast here: the lower-cased key is built from info.name before the pair's
  // constructor takes info over.
  for (auto& info : found) keyed.emplace_back(lowercase_text(info.name), std::move(info));
  // Keys make "beta" come before "Zed", which raw bytes would reverse. When the global flags
  // differ, the global entry wins whatever its name. Equal names keep the order they were found
  // in, scan roots before pins.
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
    if (a.second.is_global != b.second.is_global) return a.second.is_global;
    return a.first < b.first;
  });
  std::vector<ClaudeProjectInfo> out;
  out.reserve(keyed.size());
  for (auto& [key, info] : keyed) out.push_back(std::move(info));
  return out;
}

ClaudeMemoryFile claude_file_record(const fs::path& file, std::string name,
                                    std::string relative_path, std::string content) {
  ClaudeMemoryFile record;
  record.name = std::move(name);
  record.relative_path = std::move(relative_path);
  record.content = std::move(content);
  // The struct keyword is required, since a function of the same name hides the type.
  struct stat status {};
  // Size comes from the file's metadata, not from content: a 5-byte file that is not UTF-8 has
  // size 5 and empty content. If the call fails, size and modified keep their defaults.
  if (::stat(file.c_str(), &status) == 0) {
    record.size = static_cast<std::uint64_t>(status.st_size);
    // Seconds and nanoseconds are added to keep the fraction: 1600000000 s plus 250000000 ns is
    // written as 12:26:40.250.
    const auto since_epoch = std::chrono::seconds(status.st_mtim.tv_sec) +
                             std::chrono::nanoseconds(status.st_mtim.tv_nsec);
    record.modified = format_rfc3339_utc(SysNanos(since_epoch));
  }
  return record;
}

std::expected<std::vector<ClaudeMemoryFile>, std::string> claude_list_memory(
    const WorkspaceRoots& roots, const std::string& folder) {
  // Checked before the disk is looked at, so a folder outside the workspace gets the error and not
  // the empty list that a missing projects folder gives.
  if (auto allowed = workspace_folder(roots, folder); !allowed) {
    return std::unexpected(allowed.error());
  }
  const fs::path projects = fs::path(folder) / ".claude" / "projects";
  if (!is_folder(projects)) return std::vector<ClaudeMemoryFile>{};
  auto listed = entries_of(projects);
  if (!listed) return std::unexpected("Failed to read projects dir: " + listed.error());
  std::vector<ClaudeMemoryFile> out;
  for (const auto& project : *listed) {
    const fs::path memory = project / "memory";
    if (!is_folder(memory)) continue;
    const std::string project_name = text_of(project.filename());
    for (const auto& file : entries_or_none(memory)) {
      // Built from the raw file names, because this is the path that gets opened. The record's
      // relative path below uses the cleaned text, which would not find a file whose name holds
      // invalid UTF-8.
      const std::string own =
          ".claude/projects/" + project.filename().string() + "/memory/" + file.filename().string();
      auto opened = readable(roots, folder, own);
      if (!opened) continue;
      std::string name = text_of(file.filename());
      // Must be built before name is moved into the record on the next statement.
      std::string relative = ".claude/projects/" + project_name + "/memory/" + name;
      out.push_back(claude_file_record(file, std::move(name), std::move(relative),
                                       read_workspace_text(*opened).value_or("")));
    }
  }
  // Directory listing order is unspecified; sorting makes the result repeatable.
  std::ranges::stable_sort(
      out, [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
  return out;
}

SkillFrontMatter skill_front_matter(std::string_view text) {
  SkillFrontMatter found;
  if (!text.starts_with("---")) return found;
  const std::string_view rest = text.substr(3);
  // The first "---" after the opening closes the block, even in the middle of a value: "name:
  // a---b" yields the name "a".
  const std::size_t close = rest.find("---");
  if (close == std::string_view::npos) return found;
  std::string_view block = rest.substr(0, close);
  while (!block.empty()) {
    const std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    // The last line has no newline, so the block becomes empty and the loop ends.
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_whitespace(line);
    for (auto [key, field] : {std::pair{std::string_view("name:"), &found.name},
                              std::pair{std::string_view("description:"), &found.description}}) {
      if (!line.starts_with(key)) continue;
      // An empty value leaves an earlier one in place, while a later non-empty value replaces it:
      // "name: a" then "name: b" gives b.
      if (std::string value = front_matter_value(line.substr(key.size())); !value.empty()) {
        *field = std::move(value);
      }
      break;
    }
  }
  return found;
}

std::expected<std::vector<ClaudeSkill>, std::string> claude_list_skills(const WorkspaceRoots& roots,
                                                                        const std::string& folder) {
  if (auto allowed = workspace_folder(roots, folder); !allowed) {
    return std::unexpected(allowed.error());
  }
  const fs::path commands = fs::path(folder) / ".claude" / "commands";
  if (!is_folder(commands)) return std::vector<ClaudeSkill>{};
  auto listed = entries_of(commands);
  if (!listed) return std::unexpected("Failed to read commands dir: " + listed.error());
  std::vector<ClaudeSkill> out;
  for (const auto& file : *listed) {
    // Tested before opening, so other files in the folder cause no warning.
    if (file.extension() != ".md") continue;
    auto opened = readable(roots, folder, ".claude/commands/" + file.filename().string());
    if (!opened) continue;
    std::string filename = text_of(file.filename());
    auto text = read_workspace_text(*opened);
    // Stricter than the memory listing, which keeps such a file with empty text: here the whole
    // call fails.
    if (!text) return std::unexpected("Failed to read skill " + filename + ": " + text.error());
    // The fields are copies rather than views into the text, so the text can be moved into the
    // record afterwards.
    auto front = skill_front_matter(*text);
    out.push_back({std::move(filename), std::move(front.name), std::move(front.description),
                   std::move(*text)});
  }
  std::ranges::stable_sort(out,
                           [](const auto& a, const auto& b) { return a.filename < b.filename; });
  return out;
}

std::vector<ScannedMemoryFile> claude_scan_all_memory(const std::vector<std::string>& scan_roots,
                                                      const std::vector<std::string>& pinned) {
  return scan_all<ScannedMemoryFile>(
      scan_roots, pinned, claude_list_memory,
      [](const ClaudeProjectInfo& project, ClaudeMemoryFile file) {
        // Two projects can share a name, so the path goes along to tell them apart.
        return ScannedMemoryFile{project.name, project.path, std::move(file)};
      });
}

std::vector<ScannedSkill> claude_scan_all_skills(const std::vector<std::string>& scan_roots,
                                                 const std::vector<std::string>& pinned) {
  return scan_all<ScannedSkill>(scan_roots, pinned, claude_list_skills,
                                [](const ClaudeProjectInfo& project, ClaudeSkill skill) {
                                  // The project is copied field by field because it is reused for
                                  // each of its skills; the skill itself is moved.
                                  return ScannedSkill{project.name, project.path, std::move(skill)};
                                });
}

}  // namespace nusk
