/*
 * Answers commands over the settings, the token, the vault and the index: a body passes the
 * arguments it needs to an operation and turns the std::expected it gets back into JSON text or an
 * error string. Index commands go through with_index, which checks the lock and the handle first.
 * The conversation reader instead makes its own path, size and encoding checks.
 */
#include "lib/store_bodies.hpp"

#include <filesystem>

#include "common/opened_path.hpp"
#include "common/path_within.hpp"
#include "config/app_config.hpp"
#include "config/data_dirs.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "common/utf8.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "db/search.hpp"
#include "json/writer.hpp"
#include "state/states.hpp"
#include "records/conversation.hpp"
#include "records/vault.hpp"
#include "vault/reindex.hpp"
#include "vault/rename.hpp"
#include "vault/vault_tree.hpp"

namespace nusk::lib {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t DEFAULT_SEARCH_LIMIT = 50;
// 256 shifted left by 20 bits is 268,435,456 bytes, or 256 MiB: the bound handed to read_all for
// one conversation file.
constexpr std::uint64_t MAX_CONVERSATION_FILE_BYTES = 256u << 20;

// Runs `operation(index)` holding DbState's mutex; `operation` gives the answer's JSON text.
template <typename F>
CommandResult with_index(const Args& args, std::size_t state_index, F&& operation) {
  // The guard lives until this function returns, so the operation and the writing of its JSON both
  // finish under the lock.
  auto guard = args.state<DbState>(state_index).db.lock();
  if (!guard) return std::unexpected(LOCK_ERROR + guard.error());
  const auto& handle = **guard;
  // The handle may be empty or hold a null pointer; both are ruled out here because the next line
  // dereferences twice.
  if (!handle || !*handle) return std::unexpected(std::string(DATABASE_NOT_INITIALIZED));
  return operation(**handle);
}

// The JSON text of a body's value, or its error.
template <typename T, typename Write>
CommandResult written(const std::expected<T, std::string>& value, Write write) {
  if (!value) return std::unexpected(value.error());
  return write(*value);
}

CommandResult null_or_error(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return std::string("null");
}

std::string text_json(const std::string& text) { return json::quote(text); }

}  // namespace

CommandResult body_get_config(const Args&) { return written(cmd_get_config(), app_config_to_json); }

CommandResult body_set_config(const Args& args) {
  auto config = app_config_from_value(args.record(0));
  if (!config) return std::unexpected(config.error());
  return null_or_error(cmd_set_config(std::move(*config)));
}

CommandResult body_get_token(const Args&) { return written(cmd_get_token(), text_json); }

CommandResult body_vault_path(const Args&) {
  return written(vault_dir(), [](const fs::path& path) { return text_json(path.string()); });
}

CommandResult body_vault_tree(const Args&) {
  return written(scan_vault_files(), vault_tree_to_json);
}

// The file must lie inside the vault: the path is opened once and judged by where the opened
// file really lies (links and ".." resolved), then read through the same descriptor, so no
// path of the arguments, nor a link swapped in meanwhile, can read outside it.
CommandResult body_get_conversation(const Args& args) {
  auto vault = vault_dir();
  if (!vault) return std::unexpected(vault.error());
  const std::string denied = "Access denied: path outside vault";
  std::error_code error;
  // The opened file's real path is compared with this root, so links in the vault's own path must
  // be resolved too, or files inside would seem to lie outside.
  const fs::path root = fs::weakly_canonical(*vault, error);
  if (error) return std::unexpected(denied);
  // The root itself does not count as inside, so naming the vault directory is denied.
  auto inside = [&](const fs::path& place) { return path_is_within(place, root) && place != root; };
  auto file = OpenedPath::open(fs::path(args.text(0)));
  if (!file) {
    // Nothing was opened, so the path itself is judged: a missing file in the vault gets the read
    // error, while one outside gets the same denial as a file that exists there.
    const fs::path place = fs::weakly_canonical(fs::path(args.text(0)), error);
    if (error || !inside(place)) return std::unexpected(denied);
    return std::unexpected("Failed to read file: " + file.error());
  }
  if (!inside(file->real_path())) return std::unexpected(denied);
  auto text = file->read_all(MAX_CONVERSATION_FILE_BYTES);
  if (!text) return std::unexpected("Failed to read file: " + text.error());
  // A file that is not UTF-8 text is refused, not mangled.
  if (!is_valid_utf8(*text)) {
    return std::unexpected(std::string("Failed to read file: stream did not contain valid UTF-8"));
  }
  return text_json(*text);
}

CommandResult body_list_conversations(const Args& args) {
  // Position 0 is the state, so the command's own arguments start at 1; here that is the optional
  // platform.
  return with_index(args, 0, [&](IndexDb& db) {
    return written(list_indexed_conversations(db, args.opt_text(1)), conversation_rows_to_json);
  });
}

CommandResult body_search(const Args& args) {
  return with_index(args, 0, [&](IndexDb& db) {
    // An absent limit becomes 50; a given one, 0 or negative included, goes to search_messages
    // unchanged.
    const auto limit = args.opt_signed(2).value_or(DEFAULT_SEARCH_LIMIT);
    return written(search_messages(db, args.text(1), limit), search_hits_to_json);
  });
}

CommandResult body_reindex(const Args& args) {
  // The lock is held for the whole reindexing, so other index commands wait until it ends.
  return with_index(args, 0, [](IndexDb& db) { return written(reindex_vault(db), text_json); });
}

CommandResult body_rename_conversation(const Args& args) {
  return with_index(args, 0, [&](IndexDb& db) {
    return null_or_error(rename_conversation(db, args.text(1), args.text(2)));
  });
}

CommandResult body_delete_conversation(const Args& args) {
  return with_index(args, 0, [&](IndexDb& db) {
    return null_or_error(delete_conversation_by_path(db, args.text(1)));
  });
}

}  // namespace nusk::lib
