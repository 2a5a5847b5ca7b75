// The workspace's commands: synchronous, no managed state. The scans and the writes read
// config.toml afresh for the scan roots and pinned projects; the setters change only their own
// keys, through update_config.
#include "claude/commands.hpp"

#include <string>
#include <vector>

#include "claude/files.hpp"
#include "claude/scanner.hpp"
#include "config/app_config.hpp"
#include "config/settings.hpp"
#include "json/declare.hpp"
#include "json/writer.hpp"
#include "records/workspace.hpp"

namespace nusk {

namespace {

// Runs a scan over the configured folders. The callable receives the scan roots and the pinned
// projects separately and returns finished JSON, which becomes the successful answer. If the roots
// cannot be loaded, their error is returned and the scan is not started.
template <typename Scan>
CommandResult scan_command(Scan scan) {
  auto roots = load_workspace_roots();
  if (!roots) return std::unexpected(roots.error());
  return scan(roots->scan_roots, roots->pinned);
}

// The argument list is unnamed because the table declares no parameters for the scans; what they
// cover comes from the config alone.
CommandResult scan_projects_command(const Args&) {
  return scan_command([](const auto& roots, const auto& pinned) {
    return claude_projects_to_json(claude_scan_projects(roots, pinned));
  });
}

CommandResult scan_all_memory_command(const Args&) {
  return scan_command([](const auto& roots, const auto& pinned) {
    return scanned_memory_files_to_json(claude_scan_all_memory(roots, pinned));
  });
}

CommandResult scan_all_skills_command(const Args&) {
  return scan_command([](const auto& roots, const auto& pinned) {
    return scanned_skills_to_json(claude_scan_all_skills(roots, pinned));
  });
}

// A file command that reads: the roots of the workspace first, as for a write.
template <typename Read, typename Write>
CommandResult reading_command(Read read, Write to_json) {
  auto roots = load_workspace_roots();
  if (!roots) return std::unexpected(roots.error());
  // The converter is handed over uncalled, next to the outcome of the read, so the commands built
  // on this differ just in the function they read with and the record type they write.
  return answer::written(read(*roots), to_json);
}

CommandResult list_memory_command(const Args& args) {
  // Capturing args by reference is sound here because reading_command runs the callable before it
  // returns and does not keep it.
  return reading_command(
      [&](const WorkspaceRoots& roots) { return claude_list_memory(roots, args.text(0)); },
      claude_memory_files_to_json);
}

CommandResult list_skills_command(const Args& args) {
  return reading_command(
      [&](const WorkspaceRoots& roots) { return claude_list_skills(roots, args.text(0)); },
      claude_skills_to_json);
}

CommandResult read_instructions_command(const Args& args) {
  return reading_command(
      [&](const WorkspaceRoots& roots) { return claude_read_instructions(roots, args.text(0)); },
      claude_memory_files_to_json);
}

CommandResult read_settings_command(const Args& args) {
  return reading_command(
      [&](const WorkspaceRoots& roots) { return claude_read_settings(roots, args.text(0)); },
      claude_memory_files_to_json);
}

// A file command that writes: the roots of the workspace first.
template <typename Write>
CommandResult writing_command(Write write) {
  auto roots = load_workspace_roots();
  if (!roots) return std::unexpected(roots.error());
  // A write has no value to report, so success is answered as the JSON text null and a failure
  // carries its error.
  return answer::none(write(*roots));
}

// Indexes follow the order of the parameters in the table below: 0 is the project, 1 the path
// inside it, 2 the new content. All are plain text, so a mix-up would still compile.
CommandResult write_file_command(const Args& args) {
  return writing_command([&](const WorkspaceRoots& roots) {
    return claude_write_file(roots, args.text(0), args.text(1), args.text(2));
  });
}

// The path stands between the two projects here: 0 is the source, 1 the relative path, 2 the
// target. The diff command has it last instead.
CommandResult copy_file_command(const Args& args) {
  return writing_command([&](const WorkspaceRoots& roots) {
    return claude_copy_file(roots, args.text(0), args.text(1), args.text(2));
  });
}

// Takes a bare file name such as new.md, where the write and copy commands take a path relative to
// the project.
CommandResult delete_skill_command(const Args& args) {
  return writing_command([&](const WorkspaceRoots& roots) {
    return claude_delete_skill(roots, args.text(0), args.text(1));
  });
}

// Does not go through reading_command because the result is a pair of texts and not a list of
// records. The pair is written by hand as a two-element array in the order of the projects, so "#
// New" against an empty text gives ["# New",""].
CommandResult diff_file_command(const Args& args) {
  auto roots = load_workspace_roots();
  if (!roots) return std::unexpected(roots.error());
  auto texts = claude_diff_file(*roots, args.text(0), args.text(1), args.text(2));
  if (!texts) return std::unexpected(texts.error());
  return "[" + json::quote(texts->first) + "," + json::quote(texts->second) + "]";
}

// Answers with the roots as the scans receive them, so the page shows the folders that are really
// searched. With nothing configured both lists are empty arrays.
CommandResult get_scan_config_command(const Args&) {
  auto roots = load_workspace_roots();
  if (!roots) return std::unexpected(roots.error());
  return claude_scan_config_to_json(ClaudeScanConfig{roots->scan_roots, roots->pinned});
}

CommandResult set_scan_config_command(const Args& args) {
  auto config = claude_scan_config_from_value(args.record(0));
  // A record that does not convert is refused before the config is touched.
  if (!config) return std::unexpected(config.error());
  // Both lists are replaced whole, not merged, so the caller has to send the entries it wants to
  // keep. An empty list is stored as an empty list.
  return answer::none(update_config([&](AppConfig& settings) {
    settings.claude_scan_paths = config->scan_paths;  // saving reads "~" as the home folder
    settings.claude_pinned_projects = config->pinned_projects;
  }));
}

CommandResult get_templates_command(const Args&) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  // Templates that were never saved and a saved empty list give the same answer, [].
  return claude_templates_to_json(config->claude_templates.value_or(std::vector<ClaudeTemplate>{}));
}

// As with the scan settings, the list sent becomes the complete new list: sending [] removes the
// templates saved before.
CommandResult set_templates_command(const Args& args) {
  auto templates = claude_templates_from_value(args.record(0));
  if (!templates) return std::unexpected(templates.error());
  return answer::none(
      update_config([&](AppConfig& settings) { settings.claude_templates = *templates; }));
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. Callers use the command and parameter names, while the handlers use positions: inserting
// a parameter before another shifts the index that args.text() needs.
const CommandTable& claude_commands() {
  using K = CommandKind;
  static const CommandTable table = {
      {"cmd_claude_scan_projects", K::Sync, {}, scan_projects_command},
      {"cmd_claude_scan_all_memory", K::Sync, {}, scan_all_memory_command},
      {"cmd_claude_scan_all_skills", K::Sync, {}, scan_all_skills_command},
      {"cmd_claude_list_memory", K::Sync, {param::text("projectPath")}, list_memory_command},
      {"cmd_claude_list_skills", K::Sync, {param::text("projectPath")}, list_skills_command},
      {"cmd_claude_read_instructions",
       K::Sync,
       {param::text("projectPath")},
       read_instructions_command},
      {"cmd_claude_read_settings", K::Sync, {param::text("projectPath")}, read_settings_command},
      {"cmd_claude_write_file",
       K::Sync,
       {param::text("projectPath"), param::text("relativePath"), param::text("content")},
       write_file_command},
      {"cmd_claude_copy_file",
       K::Sync,
       {param::text("sourceProject"), param::text("relativePath"), param::text("targetProject")},
       copy_file_command},
      {"cmd_claude_diff_file",
       K::Sync,
       {param::text("projectA"), param::text("projectB"), param::text("relativePath")},
       diff_file_command},
      {"cmd_claude_delete_skill",
       K::Sync,
       {param::text("projectPath"), param::text("filename")},
       delete_skill_command},
      {"cmd_claude_get_scan_config", K::Sync, {}, get_scan_config_command},
      {"cmd_claude_set_scan_config",
       K::Sync,
       {param::record("scanConfig", claude_scan_config_from_value)},
       set_scan_config_command},
      {"cmd_claude_get_templates", K::Sync, {}, get_templates_command},
      {"cmd_claude_set_templates",
       K::Sync,
       {param::record("templates", json::read_value_as<std::vector<ClaudeTemplate>>)},
       set_templates_command},
  };
  return table;
}

}  // namespace nusk
