// Saving a posted conversation: its vault file and its index rows together, so that the vault
// keeps one file per conversation and a restart, which rebuilds the index from the files, finds
// exactly what the index held.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "vault/markdown_writer.hpp"

namespace nusk {

class IndexDb;
struct IngestPayload;

// Held by save_conversation and reindex_vault for their whole run, so that a capture never
// lands between the re-index's look at the vault and its decisions about it. Taken before the
// IndexDb lock.
std::mutex& vault_files_mutex();

// Writes the file and indexes it, in an order that a crash cannot break: the text goes to a
// temporary file (plan_conversation_file chooses the name, told which file the index holds for
// the conversation id), the index commits the conversation as read back from that text (so the
// rows are what a re-index of the file gives), then the file is renamed into place, and only
// then the conversation's earlier file, when the index held another one, is removed: if it lies
// inside `vault_root` and belongs to the same conversation (its front matter names the id, or
// names none). A skipped write changes nothing. Errors are the writer's and the index's; on an
// index error nothing is written and the index holds the conversation as before.
std::expected<VaultWriteResult, std::string> save_conversation(
    IndexDb& db, const IngestPayload& payload,
    const std::optional<std::filesystem::path>& target_dir,
    const std::filesystem::path& vault_root);

// The same with the data folder's vault.
std::expected<VaultWriteResult, std::string> save_conversation(
    IndexDb& db, const IngestPayload& payload,
    const std::optional<std::filesystem::path>& target_dir);

}  // namespace nusk
