#include "vault/save.hpp"

#include <spdlog/spdlog.h>

#include <system_error>

#include "common/file_io.hpp"
#include "common/inside.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "config/paths.hpp"
#include "db/conversation_store.hpp"
#include "records/ingest.hpp"
#include "vault/front_matter.hpp"

namespace nusk {
namespace {

void remove_earlier_file(const std::string& path, const std::string& conversation_id,
                         const std::filesystem::path& vault_root) {
  if (!lies_inside_folder(path, vault_root)) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return;
  auto text = read_utf8_file(path);
  if (!text) return;
  if (auto id = front_matter_id(*text); id && *id != conversation_id) return;
  if (std::filesystem::remove(path, ec)) {
    logger("nusk_lib::vault")
        ->info("Removed the earlier file {} of conversation {}", utf8_lossy(path), conversation_id);
  }
}

}  // namespace

std::expected<VaultWriteResult, std::string> save_conversation(
    IndexDb& db, const IngestPayload& payload,
    const std::optional<std::filesystem::path>& target_dir,
    const std::filesystem::path& vault_root) {
  const auto earlier = indexed_file(db, payload.conversation_id);
  auto written = write_conversation_markdown(payload, target_dir, vault_root, earlier);
  if (!written || written->skipped) return written;
  auto indexed = index_conversation(db, payload, written->file_path, written->content_hash);
  if (!indexed) return std::unexpected(indexed.error());
  if (*indexed && earlier && earlier->file_path != written->file_path) {
    remove_earlier_file(earlier->file_path, payload.conversation_id, vault_root);
  }
  return written;
}

std::expected<VaultWriteResult, std::string> save_conversation(
    IndexDb& db, const IngestPayload& payload,
    const std::optional<std::filesystem::path>& target_dir) {
  auto vault = vault_dir();
  if (!vault) return std::unexpected(vault.error());
  return save_conversation(db, payload, target_dir, *vault);
}

}  // namespace nusk
