// Rebuilding the index's conversation tables from the vault files. The files are the record of
// every conversation; digest items are not touched.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace nusk {

class IndexDb;

// Empties the conversation tables and indexes every conversation file of `vault_root` again
// (read_conversation_file: identity and dates from its front matter, platform from its folder,
// messages from its body). A file that cannot be read as UTF-8 text is logged and skipped; a
// failure to clear, scan or index ends the run with its error. Several files that claim one
// conversation id resolve, with a warning, to one: the file the index held for the id, else the
// later capture (the later `synced` time when both have one and they differ, else the later
// modification time). Of the others, a later capture than the index's file is indexed as a
// conversation of its own ("<folder>/<file name>"), since a file may claim any id; every other
// one is an older copy and is moved aside (renamed to "<file name>.superseded"), so that files
// and rows agree one to one. Gives "Reindexed {} conversations" with the number of files
// indexed. Holds vault_files_mutex(); each index operation locks the IndexDb on its own.
std::expected<std::string, std::string> reindex_vault(IndexDb& db,
                                                      const std::filesystem::path& vault_root);

// The same for the data folder's vault.
std::expected<std::string, std::string> reindex_vault(IndexDb& db);

}  // namespace nusk
