// Whether the index already answers what the vault's files hold, told from the files' sizes and
// modification times alone: over a vault unchanged since the index was last filled, a start knows
// its list and search are whole long before the re-index has read every file again.
#pragma once

#include <filesystem>

namespace nusk {

class IndexDb;

// True when each conversation file of `vault_root` that the re-index would index (a regular
// ".md" file of a platform folder that the vault reader opens, its name UTF-8) has the rows
// read from it as it is now (the same path, size and modification time, each of its messages
// with its message and search row), and each indexed conversation has its file. Reads no file.
// False when a folder cannot be listed or the index cannot be read. A file changed since
// without a change of size or modification time is not seen; the re-index that runs beside
// reads the files and mends that.
bool index_matches_vault(IndexDb& db, const std::filesystem::path& vault_root);

}  // namespace nusk
