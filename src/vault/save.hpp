// Saving a posted conversation: its vault file and its index rows together, so that the vault
// keeps one file per conversation and a restart, which rebuilds the index from the files, finds
// what the index held.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vault/markdown_writer.hpp"

namespace nusk {

class IndexDb;
struct IngestPayload;

// Writes the file (write_conversation_markdown, told which file the index holds for the
// conversation id) and, unless the write was skipped, indexes it. When the index committed a
// file other than the one it held before (a changed title, another platform), the earlier file
// is removed if it lies inside `vault_root` and belongs to the same conversation: its front
// matter names the id, or it names none and the index held it for the id. Errors are the
// writer's and the index's; after an index error the new file stays and the old one too.
std::expected<VaultWriteResult, std::string> save_conversation(
    IndexDb& db, const IngestPayload& payload,
    const std::optional<std::filesystem::path>& target_dir,
    const std::filesystem::path& vault_root);

// The same with the data folder's vault.
std::expected<VaultWriteResult, std::string> save_conversation(
    IndexDb& db, const IngestPayload& payload,
    const std::optional<std::filesystem::path>& target_dir);

}  // namespace nusk
