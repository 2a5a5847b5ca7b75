// Rebuilding the index's conversation tables from the vault files. The files are the record of
// every conversation; digest items are not touched.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace nusk {

class IndexDb;

// Rebuilds the index's conversation tables from the files of `vault_root`: every conversation
// file is indexed again (read_conversation_file: identity and dates from its front matter,
// platform from its folder, messages from its body), each in a transaction of its own that
// replaces the conversation's earlier rows, and last the rows of conversations that no file
// stands for are removed. Until then the earlier rows stay, so a run that is killed leaves the
// index's placements to the next. A file that cannot be read as UTF-8 text is logged and
// skipped; a failure to scan or index ends the run with its error. Several files that claim one
// conversation id resolve, with a warning, to one: the file the index held for the id; without
// one, the file nearest to the name the writer gives that conversation ("<date>_<slug>.md",
// then "_2", "_3", ...), and of equally near ones the later capture (the later `synced` time
// when both have one and they differ, else the later modification time). Of the others, a
// later capture than the kept file is indexed as a conversation of its own ("<folder>/<file
// name>") when the kept one is the index's or nearer to the writer's name, since a file may
// claim any id; every other one is an older copy and is moved aside (renamed to "<file
// name>.superseded"), so that files and rows agree one to one. `after_each`, when given, is
// called with the count after each file indexed. Gives "Reindexed {} conversations" with the
// number of files indexed, followed by "; skipped {k} file(s) whose name(s) are not UTF-8: " and
// the first ten of them (lossy, "claude/caf\uFFFD.md") when there are such files: their path
// names no file the index could keep. Holds vault_files_mutex(); each index operation locks the
// IndexDb on its own.
std::expected<std::string, std::string> reindex_vault(
    IndexDb& db, const std::filesystem::path& vault_root,
    const std::function<void(std::size_t)>& after_each = {});

// The same for the data folder's vault.
std::expected<std::string, std::string> reindex_vault(IndexDb& db);

}  // namespace nusk
