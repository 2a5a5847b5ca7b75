// The knowledge base: the folders and single files listed under kb_paths. The command bodies
// here serve both the IPC commands and the agent's knowledge tools; each loads the settings
// afresh. The filesystem tools' rule holds here too: below a knowledge-base folder, hidden files
// and folders (a name beginning with ".", where keys and tokens live) and Nusk's data folder are
// neither listed, read nor searched, unless the configured entry itself lies inside them; the
// data folder, a folder inside it or one that holds it is never an entry (config/
// knowledge_roots.hpp), and the data folder's secrets are never read. The searches walk below
// each entry without following a link (so never out of the knowledge base) and read each file
// under kb_read_file's rules. An answer ends by naming what it passed over: a file over 64 MiB
// ("[Not searched, larger than 64 MiB: ...]"), the count of hidden entries left out ("[3 hidden
// entries not searched: ...]") and each refused entry ("[Not searched: ...]").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "records/vault.hpp"

namespace nusk::tools {

// What kb_list_files found: the entries, and what it left out.
struct KnowledgeListing {
  std::vector<FileEntry> entries;
  std::size_t left_out = 0;          // hidden children and the data folder, not listed
  std::vector<std::string> refused;  // why each configured entry refused as a root was skipped
  // One bracketed line per kind of entry left out, joined with line feeds; empty for none.
  std::string notes() const;
};

// Adds the canonical form of each existing path not listed yet; the added texts, in order.
// Nothing is saved when one of them is Nusk's data folder, lies in it or holds it: the error
// says so.
std::expected<std::vector<std::string>, std::string> kb_add_paths(
    const std::vector<std::string>& paths);
// Removes every entry equal to `path` byte for byte and saves the settings.
std::expected<void, std::string> kb_remove_path(const std::string& path);
// The configured files and the direct children of the configured folders, but for hidden
// children and Nusk's data folder, which are counted; entries refused as roots are passed over.
std::expected<KnowledgeListing, std::string> kb_list_files();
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
