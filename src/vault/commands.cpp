// The index commands take DbState's mutex for the whole operation: "Lock error: " and the
// cause when it is poisoned, "Database not initialized" when the index failed to open at
// start-up.
#include "vault/commands.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/opened_path.hpp"
#include "common/path_within.hpp"
#include "common/utf8.hpp"
#include "config/paths.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "db/search.hpp"
#include "json/writer.hpp"
#include "platform/opener.hpp"
#include "records/conversation.hpp"
#include "records/vault.hpp"
#include "state/locked.hpp"
#include "vault/body.hpp"
#include "vault/maintenance.hpp"
#include "vault/reindex.hpp"
#include "vault/rename.hpp"
#include "vault/vault_file.hpp"
#include "vault/vault_tree.hpp"

namespace nusk {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t DEFAULT_SEARCH_LIMIT = 50;

std::string text_json(const std::string& text) { return json::quote(text); }

// Bytes of the path that are not UTF-8 (a home folder named in another encoding) show as
// U+FFFD, so the answer is always a valid JSON text.
CommandResult vault_path_command(const Args&) {
  return answer::written(vault_dir(),
                         [](const fs::path& path) { return text_json(utf8_lossy(path.string())); });
}

CommandResult vault_tree_command(const Args&) {
  return answer::written(scan_vault_files(), vault_tree_to_json);
}

// The path to read: `given` when it exists; otherwise, for a path recorded under another home
// or on another machine, what follows its first "/vault/" inside this vault. None when
// neither exists.
std::optional<fs::path> conversation_path(const std::string& given, const fs::path& vault) {
  std::error_code error;
  if (fs::exists(fs::path(given), error)) return fs::path(given);
  const std::size_t at = given.find("/vault/");
  if (at == std::string::npos) return std::nullopt;
  fs::path local = vault / fs::path(given.substr(at + 7)).relative_path();
  if (!fs::exists(local, error)) return std::nullopt;
  return local;
}

// The file is read by the vault reader (vault/vault_file.hpp): opened once from its folder, no
// link followed, judged by where it really lies and what it is, and read through the same
// descriptor, so no path of the arguments, nor a link swapped in meanwhile, reads outside the
// vault or one of Nusk's private files.
// The text of the conversation file `given`, read by the vault reader.
std::expected<std::string, std::string> conversation_text(const std::string& given) {
  auto vault = vault_dir();
  if (!vault) return std::unexpected(vault.error());
  const std::string denied = "Access denied: path outside vault";
  const std::string not_found = "File not found";
  std::error_code error;
  const fs::path root = fs::weakly_canonical(*vault, error);
  if (error) return std::unexpected(denied);
  const auto path = conversation_path(given, *vault);
  if (!path) return std::unexpected(not_found);
  auto file = open_vault_file(*path, *vault);
  if (!file) {
    if (file.error() == VAULT_FILE_OUTSIDE) return std::unexpected(denied);
    const fs::path place = fs::canonical(*path, error);
    if (error) return std::unexpected(not_found);
    if (!path_is_within(place, root) || place == root) return std::unexpected(denied);
    return std::unexpected("Failed to read file: " + file.error());
  }
  auto text = read_opened_vault_text(*file);  // a file that is not UTF-8 is refused, not mangled
  if (!text) return std::unexpected("Failed to read file: " + text.error());
  if (auto refused = too_many_messages(*text))
    return std::unexpected("Failed to read file: " + *refused);
  return text;
}

CommandResult get_conversation_command(const Args& args) {
  auto text = conversation_text(args.text(0));
  if (!text) return std::unexpected(text.error());
  return text_json(*text);
}

// A long conversation is read by the reader in parts of at most this many bytes, so that no
// answer carries more (the whole file, of up to 256 MiB, is what cmd_get_conversation gives).
constexpr std::size_t CONVERSATION_PART_BYTES = 1u << 20;

// {"text": the file's bytes from `offset` (0 when not given), at most CONVERSATION_PART_BYTES and
// ending on a character's boundary, "next_offset": where the next part starts (null after the
// last), "size": the file's size in bytes}. An offset past the end or inside a character is
// refused.
CommandResult get_conversation_part_command(const Args& args) {
  auto text = conversation_text(args.text(0));
  if (!text) return std::unexpected(text.error());
  const std::int64_t asked = args.opt_signed(1).value_or(0);
  const std::size_t size = text->size();
  if (asked < 0 || static_cast<std::uint64_t>(asked) > size ||
      !utf8_is_boundary(*text, static_cast<std::size_t>(asked)))
    return std::unexpected("Invalid offset: " + std::to_string(asked));
  const auto offset = static_cast<std::size_t>(asked);
  std::size_t end = std::min(size, offset + CONVERSATION_PART_BYTES);
  while (end > offset && !utf8_is_boundary(*text, end)) --end;
  std::string answer = "{\"text\":" + text_json(text->substr(offset, end - offset)) +
                       ",\"next_offset\":" + (end < size ? std::to_string(end) : "null") +
                       ",\"size\":" + std::to_string(size) + "}";
  return answer;
}

CommandResult list_conversations_command(const Args& args) {
  return with_db_state(args.state<DbState>(0), [&](IndexDb& db) {
    return answer::written(list_indexed_conversations(db, args.opt_text(1)),
                           conversation_rows_to_json);
  });
}

CommandResult search_command(const Args& args) {
  return with_db_state(args.state<DbState>(0), [&](IndexDb& db) {
    const auto limit = args.opt_signed(2).value_or(DEFAULT_SEARCH_LIMIT);
    return answer::written(search_messages(db, args.text(1), limit), search_hits_to_json);
  });
}

CommandResult reindex_command(const Args& args) {
  return with_db_state(args.state<DbState>(0),
                       [](IndexDb& db) { return answer::text(reindex_vault(db)); });
}

CommandResult rename_command(const Args& args) {
  return with_db_state(args.state<DbState>(0), [&](IndexDb& db) {
    return answer::none(rename_conversation(db, args.text(1), args.text(2)));
  });
}

CommandResult remove_command(const Args& args) {
  return with_db_state(args.state<DbState>(0), [&](IndexDb& db) {
    return answer::none(delete_conversation_by_path(db, args.text(1)));
  });
}

CommandResult vault_stats_command(const Args&) {
  return answer::written(vault_storage_stats(), storage_stats_to_json);
}

CommandResult clear_vault_command(const Args& args) {
  return answer::text(clear_vault(args.state<DbState>(0)));
}

CommandResult migrate_downloads_command(const Args& args) {
  return answer::text(migrate_downloads(args.state<DbState>(0)));
}

// null, or the failure's cause after `prefix`.
CommandResult done_or(const std::expected<void, std::string>& done, const std::string& prefix) {
  if (!done) return std::unexpected(prefix + done.error());
  return std::string(answer::NONE);
}

CommandResult open_vault_command(const Args&) {
  auto vault = vault_dir();
  if (!vault) return std::unexpected(vault.error());
  return done_or(platform::open_folder(*vault), "Failed to open vault: ");
}

// A folder opens in the file manager; anything else that exists shows in the folder that holds
// it. The opener only ever receives a folder.
CommandResult reveal_file_command(const Args& args) {
  const fs::path path(args.text(0));
  std::error_code error;
  if (fs::is_directory(path, error)) {
    return done_or(platform::open_folder(path), "Failed to open location: ");
  }
  return done_or(platform::reveal_in_folder(path), "Failed to reveal file: ");
}

}  // namespace

const CommandTable& vault_commands() {
  using K = CommandKind;
  static const CommandTable table = {
      {"cmd_list_conversations",
       K::Sync,
       {param::db(), param::opt_text("platform")},
       list_conversations_command},
      {"cmd_get_conversation", K::Sync, {param::text("filePath")}, get_conversation_command},
      {"cmd_read_conversation_part",
       K::Sync,
       {param::text("filePath"), param::opt_s64("offset")},
       get_conversation_part_command},
      {"cmd_rename_conversation",
       K::Sync,
       {param::db(), param::text("filePath"), param::text("newTitle")},
       rename_command},
      {"cmd_delete_conversation", K::Sync, {param::db(), param::text("filePath")}, remove_command},
      {"cmd_search",
       K::Sync,
       {param::db(), param::text("query"), param::opt_s64("limit")},
       search_command},
      {"cmd_reindex", K::Sync, {param::db()}, reindex_command},
      {"cmd_vault_path", K::Sync, {}, vault_path_command},
      {"cmd_vault_tree", K::Sync, {}, vault_tree_command},
      // maintenance
      {"cmd_vault_stats", K::Inline, {}, vault_stats_command},
      {"cmd_clear_vault", K::Sync, {param::db()}, clear_vault_command},
      {"cmd_open_vault", K::Sync, {}, open_vault_command},
      {"cmd_reveal_file", K::Sync, {param::text("path")}, reveal_file_command},
      {"cmd_migrate_downloads", K::Inline, {param::db()}, migrate_downloads_command},
  };
  return table;
}

}  // namespace nusk
