// Looking after the vault as a whole: the sizes of the vault and of the stores beside it,
// emptying the vault with the index, and bringing in the Markdown files of ~/Downloads/Nusk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "records/vault.hpp"

namespace nusk {

struct DbState;

// Adds every file below `folder` (any kind, any depth) to the asset totals when one component
// of its path is exactly "assets", else to the conversation totals. Links are neither followed
// nor counted (a folder link is not entered), so nothing outside the folder is measured. What
// cannot be read is left out; it never fails.
void tally_vault_files(const std::filesystem::path& folder, std::uint64_t& conversation_bytes,
                       std::uint64_t& asset_bytes, std::uint64_t& conversation_count,
                       std::uint64_t& asset_count);

// The sum of the sizes of all files below `folder`, links not followed as above; 0 for what
// cannot be read.
std::uint64_t dir_total_size(const std::filesystem::path& folder);

// The sizes of the vault, index.db (with its -wal and -shm files) and kg.db (all below it, or the
// file's own size); 0 for what does not exist. Error: the data folder's. The vault's totals are
// kept with the status of each of its folders: while no entry was made, removed or renamed in
// any of them (every writer of the vault writes so), they are answered without a walk; a file
// that another program rewrote in place is seen at the next such change. Thread-safe.
std::expected<StorageStats, std::string> vault_storage_stats();

// Removes the *.md files directly inside each folder of the vault (assets, other files, deeper
// folders and files directly in the vault stay), then the index rows of every conversation but
// those whose file is still there: a file that could not be removed, or one in a platform folder
// that could not be listed (passed over with a warning that names it). Links are neither
// followed nor removed: a folder link in the vault is not entered. The answer is "Cleared {n}
// conversations" with the number removed, " ({k} could not be removed)" when some removals
// failed, and "; could not read {k} folder(s): " with the first ten of them. The vault's file
// lock is held from the first removal to the index's last change, so no capture lands between
// them. Errors: "Lock error: ", "Database not initialized", the index's, the data folder's,
// "Read vault dir: " (with the cause); on these nothing was removed.
std::expected<std::string, std::string> clear_vault(DbState& state);

// Copies the *.md files found at any depth below ~/Downloads/Nusk/chatgpt and .../claude into
// the vault folders of the same names (a name already in the vault is left alone; links are
// not followed, nor copied; a platform folder reached through a link is not entered), and when
// any was copied re-indexes the whole vault, also when the migration then stopped on an error.
// A file keeps its name unless a file of the same name nearer the top (or before it in path
// order) took it; then it is named after its path below the platform folder ("2025/plan.md"
// becomes "2025-plan.md"). A file that cannot be copied (unreadable, larger than the vault's
// bound) and one that is refused (more than one hard link, a special file, Nusk's private
// files, judged from the opened file) are passed over with a warning, and the others still
// come in. Answers "Migrated {n} file(s) from ~/Downloads/Nusk/", followed by "; skipped {k}
// file(s): " and the first ten of them ("claude/x.md (cause)") when any was passed over, or
// "No ~/Downloads/Nusk/ directory found". Errors: "Could not determine home directory", the
// data folder's, "Failed to create {path}: " (a platform folder of the vault that is a link
// among them: the copies are made inside the folder opened without following one), "Walk error: "
// (with the cause), and the re-index's.
std::expected<std::string, std::string> migrate_downloads(DbState& state);

}  // namespace nusk
