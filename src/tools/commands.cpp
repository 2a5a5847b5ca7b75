/*
 * Adapts the knowledge base, code consent, path, clipboard and file helpers to the command
 * interface. Each handler reads its arguments by position, calls the helper and turns the outcome
 * into JSON text or an error. The table at the end binds command names to handlers, and its
 * parameter lists fix the positions the handlers rely on. The consent handler is the one that
 * touches shared state: it takes a promise out of the pending map under the lock and fulfils it
 * after release.
 */
#include "tools/commands.hpp"

#include <filesystem>
#include <future>

#include "common/base64.hpp"
#include "common/opened_path.hpp"
#include "config/paths.hpp"
#include "json/writer.hpp"
#include "records/vault.hpp"
#include "shell/clipboard.hpp"
#include "state/states.hpp"
#include "tools/knowledge_base.hpp"
#include "tools/private_files.hpp"

namespace nusk {

namespace {

namespace fs = std::filesystem;

CommandResult kb_add_paths_command(const Args& args) {
  // The list comes back from the helper and may be shorter than the one passed in, so the answer
  // is built from `added` and not from the arguments.
  auto added = tools::kb_add_paths(with_home_expanded(args.text_list(0)));
  if (!added) return std::unexpected(added.error());
  std::string out = "[";
  // The comma goes before every item but the first, so an empty list gives `[]` and two paths give
  // `["/a","/b"]`.
  for (std::size_t i = 0; i < added->size(); ++i) out += (i ? "," : "") + json::quote((*added)[i]);
  return out + "]";
}

CommandResult kb_remove_path_command(const Args& args) {
  return answer::none(tools::kb_remove_path(with_home_expanded(args.text(0))));
}

CommandResult kb_list_files_command(const Args&) {
  auto listing = tools::kb_list_files();
  if (!listing) return std::unexpected(listing.error());
  return file_entries_to_json(listing->entries);
}

CommandResult kb_read_file_command(const Args& args) {
  return answer::text(tools::kb_read_file(with_home_expanded(args.text(0))));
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
  // Declared outside the block so that the promise outlives both the map entry and the lock.
  std::promise<bool> channel;
  {
    auto pending = state.pending->lock();
    if (!pending) return std::unexpected(LOCK_ERROR + pending.error());
    auto found = (*pending)->find(id);
    if (found == (*pending)->end()) return std::unexpected("No pending consent request: " + id);
    // Moved out before the erase, which would otherwise destroy the promise and break the channel.
    // A second answer with the same id then finds no entry and gets the error above.
    channel = std::move(found->second);
    (*pending)->erase(found);
  }
  // Runs after the lock is released, so the woken run does not find the map still held by this
  // command.
  channel.set_value(args.boolean(2));
  return std::string(answer::NONE);
}

// True for an existing folder (links followed; "~" read as the home folder); a file, a missing
// path or one that cannot be examined is false.
CommandResult validate_path_command(const Args& args) {
  // With an error code passed in, is_directory reports a failure as false instead of throwing.
  std::error_code error;
  return answer::flag(fs::is_directory(fs::path(with_home_expanded(args.text(0))), error));
}

CommandResult clipboard_text_command(const Args&) { return answer::text(shell::clipboard_text()); }

// A file's bytes as standard Base64. The data folder's secrets are refused (the page sees API
// keys only masked), and so is a file too large to be read whole.
CommandResult read_file_base64_command(const Args& args) {
  const std::string prefix = "Cannot read file: ";
  // Opened once, and the checks and the read below all use this object, so replacing the path in
  // between cannot separate what was checked from what is read.
  auto file = OpenedPath::open(fs::path(args.text(0)));
  if (!file) return std::unexpected(prefix + file.error());
  // Two reasons share this refusal; the link count only picks the message, so a regular file with
  // several names is reported as such even if it is also a secret.
  if (tools::is_private_file(*file)) {
    return std::unexpected(prefix + (file->link_count() > 1 && file->is_regular_file()
                                         ? "it has more than one hard link"
                                         : "it is one of Nusk's private files"));
  }
  // The size is tested only for regular files. The same limit is passed to read_all as well, since
  // a file can grow after this test.
  if (file->is_regular_file() && file->size() > tools::MAX_TOOL_READ_BYTES) {
    return std::unexpected(prefix + "it is larger than 64 MiB");
  }
  auto bytes = file->read_all(tools::MAX_TOOL_READ_BYTES);
  if (!bytes) return std::unexpected(prefix + bytes.error());
  return json::quote(base64_encode(*bytes));
}

}  // namespace

const CommandTable& tools_commands() {
  using K = CommandKind;
  // Parameter order must match the indexes used in the handlers: the consent command reads its
  // state at 0, the id at 1 and the decision at 2. The table is built on the first call and shared
  // afterwards.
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
      {"cmd_clipboard_text", K::Inline, {}, clipboard_text_command},
      {"cmd_read_file_base64", K::Sync, {param::text("path")}, read_file_base64_command},
  };
  return table;
}

}  // namespace nusk
