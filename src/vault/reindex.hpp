// Rebuilding the index's conversation tables from the vault files. The files are the record of
// every conversation; digest items are not touched.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace nusk {

class IndexDb;

// Empties the conversation tables and indexes every conversation file of `vault_root` again,
// identity and dates from its front matter, messages from its body. A file that cannot be read
// as UTF-8 text is logged and skipped; a failure to clear, scan or index ends the run with its
// error. Two files of one conversation id resolve, with a warning, to the later capture: the
// later `synced` time when both have one and they differ, else the later modification time.
// Gives "Reindexed {} conversations" with the number of conversations indexed. Each index
// operation locks the IndexDb on its own, so other writers can run in between.
std::expected<std::string, std::string> reindex_vault(IndexDb& db,
                                                      const std::filesystem::path& vault_root);

// The same for the data folder's vault.
std::expected<std::string, std::string> reindex_vault(IndexDb& db);

}  // namespace nusk
