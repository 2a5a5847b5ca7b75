#include "tools/commands.hpp"

#include <filesystem>
#include <future>

#include "json/writer.hpp"
#include "records/vault.hpp"
#include "state/states.hpp"
#include "tools/knowledge_base.hpp"

namespace nusk {

namespace {

namespace fs = std::filesystem;

CommandResult kb_add_paths_command(const Args& args) {
  auto added = tools::kb_add_paths(args.text_list(0));
  if (!added) return std::unexpected(added.error());
  std::string out = "[";
  for (std::size_t i = 0; i < added->size(); ++i) out += (i ? "," : "") + json::quote((*added)[i]);
  return out + "]";
}

CommandResult kb_remove_path_command(const Args& args) {
  return answer::none(tools::kb_remove_path(args.text(0)));
}

CommandResult kb_list_files_command(const Args&) {
  return answer::written(tools::kb_list_files(), file_entries_to_json);
}

CommandResult kb_read_file_command(const Args& args) {
  return answer::text(tools::kb_read_file(args.text(0)));
}

CommandResult kb_grep_command(const Args& args) {
  return answer::text(tools::kb_grep(args.text(0), args.opt_text(1)));
}

CommandResult kb_search_command(const Args& args) {
  return answer::text(tools::kb_search(args.text(0), args.opt_unsigned(1)));
}

// Hands the user's decision to the waiting code run, once: the entry is removed first.
CommandResult respond_code_consent_command(const Args& args) {
  auto& state = args.state<CodeConsentState>(0);
  const std::string& id = args.text(1);
  std::promise<bool> channel;
  {
    auto pending = state.pending->lock();
    if (!pending) return std::unexpected(LOCK_ERROR + pending.error());
    auto found = (*pending)->find(id);
    if (found == (*pending)->end()) return std::unexpected("No pending consent request: " + id);
    channel = std::move(found->second);
    (*pending)->erase(found);
  }
  channel.set_value(args.boolean(2));
  return std::string(answer::NONE);
}

// True for an existing folder (links followed); a file, a missing path or one that cannot be
// examined is false.
CommandResult validate_path_command(const Args& args) {
  std::error_code error;
  return answer::flag(fs::is_directory(fs::path(args.text(0)), error));
}

}  // namespace

const CommandTable& tools_commands() {
  using K = CommandKind;
  static const CommandTable table = {
      {"cmd_kb_add_paths", K::Inline, {param::text_list("paths")}, kb_add_paths_command},
      {"cmd_kb_remove_path", K::Sync, {param::text("path")}, kb_remove_path_command},
      {"cmd_kb_list_files", K::Sync, {}, kb_list_files_command},
      {"cmd_kb_read_file", K::Sync, {param::text("path")}, kb_read_file_command},
      {"cmd_kb_grep",
       K::Sync,
       {param::text("pattern"), param::opt_text("filePath")},
       kb_grep_command},
      {"cmd_kb_search",
       K::Sync,
       {param::text("query"), param::opt_u64("maxResults")},
       kb_search_command},
      {"cmd_respond_code_consent",
       K::Sync,
       {param::consent("state"), param::text("requestId"), param::boolean("approved")},
       respond_code_consent_command},
      {"cmd_validate_path", K::Inline, {param::text("path")}, validate_path_command},
      {"cmd_clipboard_text", K::Inline, {}, NOT_BUILT},
      {"cmd_read_file_base64", K::Sync, {param::text("path")}, NOT_BUILT},
  };
  return table;
}

}  // namespace nusk
