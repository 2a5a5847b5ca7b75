// The vault tree: one node per platform folder (ascending by name) holding one node per
// Markdown file directly inside it (descending by name, so the newest date prefix comes first),
// each file carrying the title and update time read from its first 8192 bytes. Only what the
// vault reader opens is listed: a folder link is not entered, and a file link, a special,
// private or hard-linked file is not listed, so no listing, re-index or clearing built on the
// tree reaches outside the vault. A file whose path is not UTF-8 is listed by its lossy name
// without a path (its path names no file), and so is never read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "vault/vault_file.hpp"

namespace nusk {

struct VaultTreeNode;

// The tree of `vault_root`; a missing vault gives an empty list. Fails only when the vault
// itself cannot be listed ("Failed to read vault dir: {}"). A platform folder that cannot be
// listed is left out with a warning that names it (and its path added to `unreadable` when
// given); a file that cannot be read is still listed, without a title.
std::expected<std::vector<VaultTreeNode>, std::string> scan_vault_files(
    const std::filesystem::path& vault_root,
    std::vector<std::filesystem::path>* unreadable = nullptr);

// The same listing without reading any file: each file node has its path and stamp (as the
// folder's listing gave it, or its open where the listing cannot tell) but no title or update
// time. What the re-index starts from, so that a file
// whose stamp the index holds is never read.
std::expected<std::vector<VaultTreeNode>, std::string> scan_vault_stamps(
    const std::filesystem::path& vault_root, std::vector<std::filesystem::path>* unreadable);

// The same for the data folder's vault, as cmd_vault_tree answers it: a platform folder that
// cannot be listed stands in it too, without children, its `error` saying why, so that the
// window can name it.
std::expected<std::vector<VaultTreeNode>, std::string> scan_vault_files();

// The answer of the command cmd_vault_tree: the data folder's vault tree (as above) as a JSON
// array of VaultTreeNode objects, or the scan's error text.
std::expected<std::string, std::string> cmd_vault_tree();

}  // namespace nusk
