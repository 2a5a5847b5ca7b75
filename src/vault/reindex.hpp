// Rebuilding the index's conversation tables from the vault files. The files are the record of
// every conversation; digest items are not touched.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace nusk {

class IndexDb;

// What a re-index did: the number of files indexed, the files that were readable but whose rows
// could not be written, and the files passed over because their names are not UTF-8.
struct ReindexReport {
  std::size_t indexed = 0;
  std::size_t written = 0;  // of `indexed`, those whose rows were written anew (the others were
                            // already as their unchanged files give them)
  std::size_t read = 0;     // files whose bytes were read; the others were found with the stamp
                            // the index holds for them
  std::vector<std::string> skipped;
  std::vector<std::string> unnamed;     // files whose name is not UTF-8, by their lossy names
  std::vector<std::string> unreadable;  // platform folders that could not be listed
};

// Rebuilds the index's conversation tables from the files of `vault_root`: every conversation
// file is indexed again (read_conversation_file: identity and dates from its front matter,
// platform from its folder, messages from its body), replacing the conversation's earlier rows
// (and whatever search rows stand under the ids of its new messages), several files to a
// transaction, each file in a savepoint of its own; a file whose path, content hash, size and
// modification time the index holds from its last rewrite, with all its rows, is left as it is
// (its rows are what a rewrite would give). Last the rows of conversations that no file stands for
// are removed, with every message row that no conversation holds and every search row that no
// message holds. So the index comes back to what the files say from any state of its rows. Until
// then the earlier rows stay, so a run that is killed leaves the index's placements to the next. A
// file that cannot be read as UTF-8 text is logged and skipped; so is one whose rows cannot be
// written (listed in the report; the conversation keeps whatever rows it had), and so is one of
// more than MAX_CONVERSATION_MESSAGES messages, whose rows are removed as no file stood for it (it
// cannot be opened); every other one is indexed. A platform folder that cannot be listed is passed over with a warning that names it,
// and the conversations the index holds in it keep their rows. A failure to scan the vault or of
// the last sweep ends the run with its error. Several
// files that claim one conversation id resolve, with a warning, to one: the file a capture wrote
// while the index could not take it (IndexDb::take_unindexed, taken at the start and given back
// when the run fails), whose earlier files are removed as the capture would have removed them;
// else the file the index held for the id; without one, the file nearest to the name the writer gives that conversation
// ("<date>_<slug>.md", then "_2", "_3",
// ...), and of equally near ones the later capture (the later `synced` time when both have one
// and they differ, else the later modification time). Of the others, a later capture than the
// kept file is indexed as a conversation of its own ("<folder>/<file name>") when the kept one is
// the index's or nearer to the writer's name, since a file may claim any id; every other one is
// an older copy and is moved aside (renamed to "<file name>.superseded"), so that files and rows
// agree one to one.
//
// The files are read and judged without vault_files_mutex(); it is held for each batch of
// indexing or moving aside (a few hundred files or some 50 ms) and for the last sweep, so a
// capture waits for one batch at most. A capture that lands meanwhile wins over what the run
// decided earlier: a file it wrote or removed and a conversation it saved are left as the capture
// made them, and kept by the sweep; a file the run found for a conversation that such a capture
// saved into another file is that capture's earlier file, and is removed. While the run lasts, the
// file it found for each conversation (as it reads them, a few hundred at a time, then the one
// kept) is recorded for the captures (claimed_file), which find no row of their conversation in an
// index still filling. `after_each`, when given, is called (without the lock) with the count after
// each file indexed. Each index operation locks the IndexDb on its own.
std::expected<ReindexReport, std::string> reindex_vault_report(
    IndexDb& db, const std::filesystem::path& vault_root,
    const std::function<void(std::size_t)>& after_each = {});

// The same for the data folder's vault.
std::expected<ReindexReport, std::string> reindex_vault_report(IndexDb& db);

// "Reindexed {} conversations", followed by "; {} could not be indexed (see the log)" when files
// were skipped for their rows, and by "; skipped {k} file(s) whose name(s) are not UTF-8: " with
// the first ten of them (lossy, "claude/caf\uFFFD.md") when there are such files: their path
// names no file the index could keep, and by "; could not read {k} folder(s): " with the first
// ten of them when platform folders could not be listed.
std::string reindex_text(const ReindexReport& report);

// reindex_vault_report's outcome as its text.
std::expected<std::string, std::string> reindex_vault(
    IndexDb& db, const std::filesystem::path& vault_root,
    const std::function<void(std::size_t)>& after_each = {});

// The same for the data folder's vault.
std::expected<std::string, std::string> reindex_vault(IndexDb& db);

}  // namespace nusk
