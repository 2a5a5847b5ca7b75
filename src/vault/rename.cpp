#include "vault/rename.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "common/file_io.hpp"
#include "db/index_db.hpp"
#include "vault/front_matter.hpp"
#include "vault/vault_tree.hpp"

namespace nusk {

std::expected<void, std::string> rename_conversation(IndexDb& db, const std::string& file_path,
                                                     const std::string& new_title) {
  return db.locked([&](sql::Connection& conn) -> std::expected<void, std::string> {
    auto found = sql::prepare_bound(
        conn, "SELECT conversation_id FROM conversations WHERE file_path = ?1", file_path);
    if (!found) return sql::fail("Update error: ", found.error());
    auto step = found->step();
    if (!step) return sql::fail("Update error: ", step.error());
    if (*step == sql::Step::done) return {};
    auto conversation_id = found->text(0);
    if (!conversation_id) return sql::fail("Update error: ", conversation_id.error());

    std::optional<std::string> new_text;
    std::error_code ec;
    if (std::filesystem::exists(file_path, ec) || ec) {
      auto text = read_vault_text(file_path);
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
      if (auto r = write_file_atomic(file_path, *new_text, 0644); !r) {
        return sql::fail("Failed to write file: ", r.error());
      }
    }
    if (auto r = tx->commit(); !r) return sql::fail("Update error: ", r.error());
    return {};
  });
}

}  // namespace nusk
