// Renaming a conversation: its title in the index and in its vault file together, so that the
// next re-index (which rebuilds the index from the files) keeps the new title.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace nusk {

class IndexDb;

// Sets the title of the conversation indexed for `file_path`: the index row's title, and the
// front-matter title of the file (rewritten by temporary file and rename), with the id added to
// a file that records none. The row's content hash stays the hash of the text last posted, so
// that posting that text again is recognised and skipped. A path without a row changes nothing
// and succeeds; a row whose file is gone gets its new title in the index only. Errors: "Update
// error: {}", "Failed to read file: {}", "Failed to write file: {}"; after an error neither the
// index nor the file changed. The file is read by the vault reader as a file of `vault_root`
// (vault/vault_file.hpp): a link, a special, private or hard-linked file, or one outside the
// vault, is refused with "Failed to read file: " and the reader's text.
std::expected<void, std::string> rename_conversation(IndexDb& db, const std::string& file_path,
                                                     const std::string& new_title,
                                                     const std::filesystem::path& vault_root);

// The same in the data folder's vault.
std::expected<void, std::string> rename_conversation(IndexDb& db, const std::string& file_path,
                                                     const std::string& new_title);

}  // namespace nusk
