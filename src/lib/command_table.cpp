// The merged table of every area's commands, and the check that it holds the 88 names the
// front end calls.
#include <algorithm>
#include <bitset>
#include <initializer_list>
#include <map>

#include "chat/commands.hpp"
#include "claude/commands.hpp"
#include "digest/commands.hpp"
#include "export/commands.hpp"
#include "kg/commands.hpp"
#include "lib/commands.hpp"
#include "server/commands.hpp"
#include "settings/commands.hpp"
#include "tools/commands.hpp"
#include "vault/commands.hpp"

namespace nusk::lib {

namespace {

// Joins the areas' rows into one table sorted by name, the order that the binary search in
// find_command needs. The rows are copied, so the areas' own tables stay as they are.
CommandTable merged(std::initializer_list<const CommandTable*> tables) {
  CommandTable table;
  for (const auto* area : tables) table.insert(table.end(), area->begin(), area->end());
  // Repeated names are kept, not dropped: they end up side by side, in the order the areas were
  // passed, so that check_command_table can report them.
  std::stable_sort(table.begin(), table.end(),
                   [](const Command& a, const Command& b) { return a.name < b.name; });
  return table;
}

// The lengths of the table's names: a name of another length is refused without comparing.
std::bitset<64> name_lengths(const CommandTable& table) {
  std::bitset<64> lengths;
  for (const auto& command : table) {
    // bitset::set throws std::out_of_range from position 64 on, so a longer name gets no bit.
    // find_command refuses such lengths as well, so a command named that long could not be called.
    if (command.name.size() < lengths.size()) lengths.set(command.name.size());
  }
  return lengths;
}

}  // namespace

// The first call merges the table and later calls return the same object. It does not change
// afterwards, so the pointers find_command hands out stay valid while the program runs.
const CommandTable& command_table() {
  static const CommandTable table = merged(
      {&chat_commands(), &claude_commands(), &digest_commands(), &export_commands(), &kg_commands(),
       &server_commands(), &settings_commands(), &tools_commands(), &vault_commands()});
  return table;
}

// Checks the length first, then searches by halves. "cmd_searc" has 9 characters, a length no
// command has, and is refused at once. "cmd_Search" has 10, like "cmd_search", so it reaches the
// search; as 'S' sorts before 'a', the search stops at "cmd_agent_cancel" and the final comparison
// yields null.
const Command* find_command(std::string_view name) {
  static const std::bitset<64> lengths = name_lengths(command_table());
  // The range test must come first, since bitset::test throws for a position of 64 or more.
  if (name.size() >= lengths.size() || !lengths.test(name.size())) return nullptr;
  const auto& table = command_table();
  auto found =
      std::lower_bound(table.begin(), table.end(), name,
                       [](const Command& command, std::string_view n) { return command.name < n; });
  return found != table.end() && found->name == name ? &*found : nullptr;
}

const std::vector<std::string_view>& command_names() {
  // Written out rather than taken from the table, so that a row lost from an area shows up as
  // missing. A command the front end starts to call needs an entry here besides its row.
  static const std::vector<std::string_view> names = {
      "cmd_agent_cancel",
      "cmd_agent_chat",
      "cmd_bulk_update_digest_items",
      "cmd_check_providers",
      "cmd_claude_copy_file",
      "cmd_claude_delete_skill",
      "cmd_claude_diff_file",
      "cmd_claude_get_scan_config",
      "cmd_claude_get_templates",
      "cmd_claude_list_memory",
      "cmd_claude_list_skills",
      "cmd_claude_read_instructions",
      "cmd_claude_read_settings",
      "cmd_claude_scan_all_memory",
      "cmd_claude_scan_all_skills",
      "cmd_claude_scan_projects",
      "cmd_claude_set_scan_config",
      "cmd_claude_set_templates",
      "cmd_claude_write_file",
      "cmd_clear_vault",
      "cmd_clipboard_text",
      "cmd_create_project_from_digest",
      "cmd_create_project_with_conversation",
      "cmd_delete_conversation",
      "cmd_export_to_obsidian",
      "cmd_export_validate",
      "cmd_extension_status",
      "cmd_extension_zip",
      "cmd_generate_digest",
      "cmd_generate_title",
      "cmd_get_config",
      "cmd_get_conversation",
      "cmd_get_digest_items",
      "cmd_get_suggested_projects",
      "cmd_get_token",
      "cmd_idle_summarizer_status",
      "cmd_kb_add_paths",
      "cmd_kb_grep",
      "cmd_kb_list_files",
      "cmd_kb_read_file",
      "cmd_kb_remove_path",
      "cmd_kb_search",
      "cmd_kg_classify_new_conversations",
      "cmd_kg_create_project",
      "cmd_kg_delete_project",
      "cmd_kg_discover_topics",
      "cmd_kg_extract_keywords",
      "cmd_kg_get_graph",
      "cmd_kg_get_neighbors",
      "cmd_kg_get_projects",
      "cmd_kg_get_topic_conversations",
      "cmd_kg_get_topic_graph",
      "cmd_kg_get_topics",
      "cmd_kg_index_vault",
      "cmd_kg_link_conversation",
      "cmd_kg_reset_db",
      "cmd_kg_search",
      "cmd_kg_stats",
      "cmd_kg_summary",
      "cmd_kg_unlink_conversation",
      "cmd_kg_update_project",
      "cmd_link_conversation_to_project",
      "cmd_list_conversations",
      "cmd_list_models",
      "cmd_mark_digest_items_seen",
      "cmd_migrate_downloads",
      "cmd_open_vault",
      "cmd_read_file_base64",
      "cmd_read_conversation_part",
      "cmd_refresh_digest",
      "cmd_refresh_token",
      "cmd_reindex",
      "cmd_rename_conversation",
      "cmd_request_extension_sync",
      "cmd_respond_code_consent",
      "cmd_resume_idle_summarizer",
      "cmd_reveal_file",
      "cmd_save_nusk_chat",
      "cmd_search",
      "cmd_set_config",
      "cmd_stop_extension_sync",
      "cmd_suggest_project_conversations",
      "cmd_trigger_digest_auto_pass",
      "cmd_update_digest_item",
      "cmd_validate_path",
      "cmd_vault_path",
      "cmd_vault_stats",
      "cmd_vault_tree",
  };
  return names;
}

// Counts the rows per name, then lists the missing names in the order of command_names and after
// them the repeated ones alphabetically. A name in the table that command_names lacks is no fault
// unless it is repeated.
std::expected<void, std::string> check_command_table(const CommandTable& table) {
  std::map<std::string_view, int> rows;
  for (const auto& command : table) ++rows[command.name];
  std::string faults;
  for (auto name : command_names()) {
    if (!rows.contains(name)) faults += "missing command " + std::string(name) + "\n";
  }
  for (const auto& [name, count] : rows) {
    if (count > 1) faults += "command " + std::string(name) + " twice\n";
  }
  if (faults.empty()) return {};
  // Drops the newline after the last fault; the return above ensures there is one to drop.
  faults.pop_back();
  return std::unexpected(faults);
}

}  // namespace nusk::lib
