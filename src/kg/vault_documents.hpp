// The vault's conversation files as the knowledge graph reads them: one document per Markdown
// file directly inside a platform folder, in the vault tree's order (platforms ascending, files
// descending by name), each with its path, title, platform folder, body and conversation id.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace nusk {

struct VaultDocument {
  std::string file_path;  // the file's full path
  std::string title;      // front-matter title, else made from the file name
  std::string platform;   // the name of the folder that holds the file
  std::string body;       // the text after the front matter, leading white space removed
  // The index's conversation id: the front-matter id, or the path for a file without one.
  std::string conversation_id;
};

// The documents of `vault_root`. A file that cannot be read or is not UTF-8 is skipped; a
// missing vault gives an empty list. Fails only with the vault scan's texts ("Failed to read
// vault dir: ...", "Failed to read entry: ...", "Failed to walk dir: ...").
std::expected<std::vector<VaultDocument>, std::string> load_vault_conversations(
    const std::filesystem::path& vault_root);

// The same for the data folder's vault.
std::expected<std::vector<VaultDocument>, std::string> load_vault_conversations();

// The documents load_vault_conversations gives, in its order, handed to `each` in batches of at
// most `batch` documents (at least one); each batch is let go before the next is read, so no
// more than one batch of texts is held at once. The number of documents, or the scan's error.
std::expected<std::size_t, std::string> read_vault_conversations(
    const std::filesystem::path& vault_root, std::size_t batch,
    const std::function<void(std::vector<VaultDocument>&)>& each);

// The same for the data folder's vault.
std::expected<std::size_t, std::string> read_vault_conversations(
    std::size_t batch, const std::function<void(std::vector<VaultDocument>&)>& each);

// The title a file name gives: ".md" removed (repeatedly), a leading date dddd-dd-dd with one
// following "-" or "_" dropped from names of at least 12 bytes, "-" and "_" turned into
// spaces, the first character upper-cased; `fallback` when that leaves nothing.
std::string vault_file_title(std::string_view file_name, std::string_view fallback);

// The text after the front matter: after the first "---" following the opening one, with
// leading white space removed; the whole text when it does not open with "---" or has no
// second one.
std::string vault_document_body(std::string_view text);

}  // namespace nusk
