// The knowledge base: the folders and single files listed under kb_paths. The command bodies
// here serve both the IPC commands and the agent's knowledge tools; each loads the settings
// afresh. Nothing here passes through the filesystem tools' guard, but the data folder's
// secrets are never read: kb_read_file refuses them and the searches pass over them. The
// searches walk below each entry without following a link (so never out of the knowledge base)
// and read each file under kb_read_file's rules; a file over 64 MiB is not searched, and the
// answer ends by naming it ("[Not searched, larger than 64 MiB: ...]").
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "records/vault.hpp"

namespace nusk::tools {

// Adds the canonical form of each existing path not listed yet; the added texts, in order.
std::expected<std::vector<std::string>, std::string> kb_add_paths(
    const std::vector<std::string>& paths);
// Removes every entry equal to `path` byte for byte and saves the settings.
std::expected<void, std::string> kb_remove_path(const std::string& path);
// The configured files and the direct children of the configured folders.
std::expected<std::vector<FileEntry>, std::string> kb_list_files();
// The text of one file inside the knowledge base, capped at 512 KB.
std::expected<std::string, std::string> kb_read_file(const std::string& path);
// Lines matching the regular expression (RE2), at most 100: "{path}:{n}: {line}" joined with
// line feeds; only inside `file_path` when given. At most 512 KiB of text: a longer answer is
// cut on a character and ends "\n\n[Truncated: results exceed 512KB]".
std::expected<std::string, std::string> kb_grep(const std::string& pattern,
                                                const std::optional<std::string>& file_path);
// Lines holding `query` in any letter case, at most `max_results` (default 50), in the same
// form and under the same cap as kb_grep.
std::expected<std::string, std::string> kb_search(const std::string& query,
                                                  std::optional<std::uint64_t> max_results);

}  // namespace nusk::tools
