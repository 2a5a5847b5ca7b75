#include "vault/reindex.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <optional>
#include <system_error>

#include "common/file_io.hpp"
#include "common/logging.hpp"
#include "common/time.hpp"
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
                                std::string text, const FrontMatter& fm) {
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

// The file indexed so far for one conversation id, and what decides whether another file of the
// same id replaces it.
struct Kept {
  std::string path;
  std::optional<SysNanos> synced;
  std::filesystem::file_time_type modified;
};

// True when `candidate` is the later capture: by its written time of writing when both files
// have one and they differ, else by modification time.
bool is_later(const Kept& candidate, const Kept& kept) {
  if (candidate.synced && kept.synced && *candidate.synced != *kept.synced) {
    return *candidate.synced > *kept.synced;
  }
  return candidate.modified > kept.modified;
}

}  // namespace

std::expected<std::string, std::string> reindex_vault(IndexDb& db,
                                                      const std::filesystem::path& vault_root) {
  if (auto r = clear_index(db); !r) return std::unexpected(r.error());
  auto tree = scan_vault_files(vault_root);
  if (!tree) return std::unexpected(tree.error());
  std::size_t count = 0;
  std::map<std::string, Kept> kept;  // by conversation id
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
      const FrontMatter fm = parse_front_matter(*text);
      IngestPayload payload = payload_from_file(folder, file, std::move(*text), fm);
      std::error_code ec;
      Kept candidate{path, std::nullopt, std::filesystem::last_write_time(path, ec)};
      if (fm.synced) {
        if (auto synced = parse_rfc3339(*fm.synced)) candidate.synced = synced->utc;
      }
      // Two files of one conversation (an older capture left behind): the later one counts.
      auto earlier = kept.find(payload.conversation_id);
      if (earlier != kept.end()) {
        const bool later = is_later(candidate, earlier->second);
        logger("nusk_lib::vault")
            ->warn("Conversation {} has two files, {} and {}; keeping {}", payload.conversation_id,
                   earlier->second.path, path, later ? path : earlier->second.path);
        if (!later) continue;
      }
      if (auto r = index_conversation(db, payload, path, hash); !r) {
        return std::unexpected(r.error());
      }
      if (earlier == kept.end()) {
        ++count;
        kept.emplace(payload.conversation_id, std::move(candidate));
      } else {
        earlier->second = std::move(candidate);
      }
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
