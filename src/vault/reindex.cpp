#include "vault/reindex.hpp"

#include <spdlog/spdlog.h>

#include "common/logging.hpp"
#include "config/file_io.hpp"
#include "config/paths.hpp"
#include "db/conversation_store.hpp"
#include "records/ingest.hpp"
#include "records/vault.hpp"
#include "vault/body.hpp"
#include "vault/front_matter.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/vault_tree.hpp"

namespace nusk {
namespace {

IngestPayload payload_from_file(const VaultTreeNode& folder, const VaultTreeNode& file,
                                std::string text) {
  FrontMatter fm = parse_front_matter(text);
  IngestPayload p;
  p.conversation_id = fm.id ? *fm.id : file.name;
  p.platform = fm.platform ? *fm.platform : folder.name;
  if (fm.title && !fm.title->empty()) {
    p.title = *fm.title;
  } else if (auto heading = vault_body_title(text)) {
    p.title = std::move(*heading);
  } else {
    p.title = file.name;
  }
  p.model = fm.model;
  p.messages = parse_vault_messages(text);
  p.created_at = fm.created_at;
  p.updated_at = fm.updated_at ? fm.updated_at : fm.created_at;
  p.markdown = std::move(text);
  return p;
}

}  // namespace

std::expected<std::string, std::string> reindex_vault(IndexDb& db,
                                                      const std::filesystem::path& vault_root) {
  if (auto r = clear_index(db); !r) return std::unexpected(r.error());
  auto tree = scan_vault_files(vault_root);
  if (!tree) return std::unexpected(tree.error());
  std::size_t count = 0;
  for (const auto& folder : *tree) {
    for (const auto& file : folder.children) {
      if (!file.path) continue;
      const std::string& path = *file.path;
      auto text = read_utf8_file(path);
      if (!text) {
        // One unreadable file must not hide every conversation after it.
        logger("nusk_lib::vault")
            ->warn("Skipping vault file {}: Failed to read file: {}", path, text.error());
        continue;
      }
      std::string hash = compute_content_hash(*text);
      IngestPayload payload = payload_from_file(folder, file, std::move(*text));
      if (auto r = index_conversation(db, payload, path, hash); !r) {
        return std::unexpected(r.error());
      }
      ++count;
    }
  }
  return "Reindexed " + std::to_string(count) + " conversations";
}

std::expected<std::string, std::string> reindex_vault(IndexDb& db) {
  auto vault = vault_dir();
  if (!vault) return std::unexpected(vault.error());
  return reindex_vault(db, *vault);
}

}  // namespace nusk
