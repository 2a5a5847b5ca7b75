// The workspace is not part of this build yet: every row reads its parameters and answers that
// the command is not available.
#include "claude/commands.hpp"

#include "config/app_config.hpp"
#include "json/declare.hpp"
#include "records/workspace.hpp"

namespace nusk {

const CommandTable& claude_commands() {
  using K = CommandKind;
  static const CommandTable table = {
      {"cmd_claude_scan_projects", K::Sync, {}, NOT_BUILT},
      {"cmd_claude_scan_all_memory", K::Sync, {}, NOT_BUILT},
      {"cmd_claude_scan_all_skills", K::Sync, {}, NOT_BUILT},
      {"cmd_claude_list_memory", K::Sync, {param::text("projectPath")}, NOT_BUILT},
      {"cmd_claude_list_skills", K::Sync, {param::text("projectPath")}, NOT_BUILT},
      {"cmd_claude_read_instructions", K::Sync, {param::text("projectPath")}, NOT_BUILT},
      {"cmd_claude_read_settings", K::Sync, {param::text("projectPath")}, NOT_BUILT},
      {"cmd_claude_write_file",
       K::Sync,
       {param::text("projectPath"), param::text("relativePath"), param::text("content")},
       NOT_BUILT},
      {"cmd_claude_copy_file",
       K::Sync,
       {param::text("sourceProject"), param::text("relativePath"), param::text("targetProject")},
       NOT_BUILT},
      {"cmd_claude_diff_file",
       K::Sync,
       {param::text("projectA"), param::text("projectB"), param::text("relativePath")},
       NOT_BUILT},
      {"cmd_claude_delete_skill",
       K::Sync,
       {param::text("projectPath"), param::text("filename")},
       NOT_BUILT},
      {"cmd_claude_get_scan_config", K::Sync, {}, NOT_BUILT},
      {"cmd_claude_set_scan_config",
       K::Sync,
       {param::record("scanConfig", claude_scan_config_from_value)},
       NOT_BUILT},
      {"cmd_claude_get_templates", K::Sync, {}, NOT_BUILT},
      {"cmd_claude_set_templates",
       K::Sync,
       {param::record("templates", json::read_value_as<std::vector<ClaudeTemplate>>)},
       NOT_BUILT},
  };
  return table;
}

}  // namespace nusk
