#include "vault/rename.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/file_io.hpp"
#include "common/opened_path.hpp"
#include "config/paths.hpp"
#include "db/index_db.hpp"
#include "vault/front_matter.hpp"
#include "vault/vault_file.hpp"
#include "vault/vault_folder.hpp"

namespace nusk {

std::expected<void, std::string> rename_conversation(IndexDb& db, const std::string& file_path,
                                                     const std::string& new_title,
                                                     const std::filesystem::path& vault_root) {
  return db.locked([&](sql::Connection& conn) -> std::expected<void, std::string> {
    auto found = sql::prepare_bound(
        conn, "SELECT conversation_id FROM conversations WHERE file_path = ?1", file_path);
    if (!found) return sql::fail("Update error: ", found.error());
    auto step = found->step();
    if (!step) return sql::fail("Update error: ", step.error());
    if (*step == sql::Step::done) return {};
    auto conversation_id = found->text(0);
    if (!conversation_id) return sql::fail("Update error: ", conversation_id.error());

    // The file is found from its opened folder, each folder below the vault opened without
    // following a link, and rewritten inside that same folder: a folder swapped for a link after
    // the read cannot lead the write elsewhere. Anything at the name (a link too) is judged by
    // the vault reader, which refuses what is not a plain file of the vault's own; only a file
    // (or a folder) that is not there leaves the index alone to change.
    std::optional<std::string> new_text;
    auto place = open_vault_place(file_path, vault_root);
    std::optional<OpenedPath> file;
    if (place) {
      auto opened = open_vault_entry(place->folder, place->name);
      if (opened) {
        file = std::move(*opened);
      } else if (opened.error() != std::strerror(ENOENT)) {
        return sql::fail("Failed to read file: ", opened.error());
      }
    } else if (std::error_code ec; place.error() != std::strerror(ENOENT) &&
                                   std::filesystem::symlink_status(file_path, ec).type() !=
                                       std::filesystem::file_type::not_found) {
      return sql::fail("Failed to read file: ", place.error());
    }
    if (file) {
      auto text = read_opened_vault_text(*file);
      if (!text) return sql::fail("Failed to read file: ", text.error());
      // The id goes in too where the file has none, so that a restart keeps the file with
      // its conversation rather than naming the conversation after the file.
      new_text = with_front_matter_id(with_front_matter_title(*text, new_title), *conversation_id);
    }
    auto tx = sql::Transaction::begin(conn);
    if (!tx) return sql::fail("Update error: ", tx.error());
    auto updated = sql::run_bound(conn, "UPDATE conversations SET title = ?1 WHERE file_path = ?2",
                                  new_title, file_path);
    if (!updated) return sql::fail("Update error: ", updated.error());
    if (new_text) {
      if (auto r = write_file_atomic_at(place->folder.descriptor(), place->name, *new_text, 0644);
          !r) {
        return sql::fail("Failed to write file: ", r.error());
      }
    }
    if (auto r = tx->commit(); !r) return sql::fail("Update error: ", r.error());
    return {};
  });
}

std::expected<void, std::string> rename_conversation(IndexDb& db, const std::string& file_path,
                                                     const std::string& new_title) {
  auto vault = vault_dir();
  if (!vault) return std::unexpected(vault.error());
  return rename_conversation(db, file_path, new_title, *vault);
}

}  // namespace nusk
