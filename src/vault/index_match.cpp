#include "vault/index_match.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <system_error>

#include "common/opened_path.hpp"
#include "common/utf8.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "vault/vault_file.hpp"

namespace nusk {

bool index_matches_vault(IndexDb& db, const std::filesystem::path& vault_root) {
  auto indexed = indexed_stamps(db);
  if (!indexed) return false;
  std::error_code ec;
  if (!std::filesystem::exists(vault_root, ec)) return !ec && indexed->empty();
  // The folders are opened as the vault tree opens them: from the vault, never through a link.
  auto root = OpenedPath::open(vault_root);
  if (!root) return false;
  auto platforms = root->list();
  if (!platforms) return false;
  std::size_t matched = 0;
  for (const auto& platform : *platforms) {
    if (!platform.is_directory) continue;
    auto folder = root->open_entry(platform.name);
    if (!folder || !folder->is_directory()) continue;
    auto entries = folder->list();
    if (!entries) return false;
    const std::filesystem::path folder_path = vault_root / platform.name;
    for (const auto& entry : *entries) {
      if (!entry.is_regular_file || std::filesystem::path(entry.name).extension() != ".md") {
        continue;
      }
      const std::string path = (folder_path / entry.name).string();
      if (!is_valid_utf8(path)) continue;  // never indexed: its name names no file
      const auto row = indexed->find(path);
      if (row == indexed->end()) {
        // A file the vault reader refuses (a private or hard-linked one) is never indexed.
        if (!open_vault_entry(*folder, entry.name)) continue;
        return false;
      }
      // The size and modification time the rows were read at.
      const IndexedStamp& held = row->second;
      if (!held.rows_whole || !held.stamp || held.stamp->size != entry.size ||
          held.stamp->modified_ns != entry.modified_ns) {
        return false;
      }
      ++matched;
    }
  }
  return matched == indexed->size();
}

}  // namespace nusk
