// Saving a posted conversation: its vault file and its index rows together, so that the vault
// keeps one file per conversation and a restart, which rebuilds the index from the files, finds
// exactly what the index held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/fair_mutex.hpp"
#include "vault/markdown_writer.hpp"

namespace nusk {

// The start of the error of a capture refused for holding too many messages: a fault of what
// was sent, not of the vault.
inline constexpr std::string_view TOO_MANY_MESSAGES = "Too many messages: ";

class IndexDb;
struct IngestPayload;

// Held by save_conversation for its whole run, and by reindex_vault for each conversation it
// indexes or moves aside (and for its last sweep), so that a capture and a re-index never write
// one conversation at once. Taken before the IndexDb lock. Fair (served in the order asked), so a
// capture that waits gets in after the batch that holds it, not after the whole run.
FairMutex& vault_files_mutex();

// What the captures that landed while it was open changed: the conversation ids they saved and
// the files they wrote or removed. A re-index opens one before its first look at the vault and
// reads it under vault_files_mutex(), so its decisions about a file, made earlier, give way to
// a capture that since rewrote the file's conversation. A re-index of `db` also records in it the
// file it found for each conversation id (claim), so that a capture meanwhile, which finds no row
// of its conversation in an index still filling, finds that earlier file there. Once it has
// claimed every file, the index counts as knowing the vault (IndexDb::vault_known) unless the file
// was replaced since it opened; a watch of `db` closed before finished() leaves it unknown, since
// a run cut short may have left files without rows. Opening and closing take vault_files_mutex().
class CaptureWatch {
 public:
  explicit CaptureWatch(IndexDb* db = nullptr);
  ~CaptureWatch();
  CaptureWatch(const CaptureWatch&) = delete;
  CaptureWatch& operator=(const CaptureWatch&) = delete;

  // All REQUIRE vault_files_mutex().
  bool saw_id(const std::string& conversation_id) const { return ids_.contains(conversation_id); }
  bool saw_file(const std::string& path) const { return files_.contains(path); }
  const std::set<std::string>& ids() const { return ids_; }
  void claim(const std::string& conversation_id, const std::string& path) {
    claims_[conversation_id] = path;
  }
  void claim_first(const std::string& conversation_id, const std::string& path) {
    claims_.try_emplace(conversation_id, path);
  }
  // Every file the re-index found is claimed: a capture finds its earlier file among the claims.
  void claims_complete();
  // The re-index ended well: every file it kept has its rows.
  void finished() { finished_ = true; }

 private:
  friend void note_capture(const std::string&, const std::string&,
                           const std::optional<std::string>&);
  friend std::optional<std::string> claimed_file(const IndexDb&, const std::string&);
  friend bool claims_incomplete(const IndexDb&);
  IndexDb* db_;
  std::uint64_t generation_ = 0;               // of db_'s file when the watch opened
  bool complete_ = false;                      // GUARDED_BY(vault_files_mutex())
  bool finished_ = false;                      // GUARDED_BY(vault_files_mutex())
  std::set<std::string> ids_;                  // GUARDED_BY(vault_files_mutex())
  std::set<std::string> files_;                // GUARDED_BY(vault_files_mutex())
  std::map<std::string, std::string> claims_;  // GUARDED_BY(vault_files_mutex())
};

// The file that an open CaptureWatch of a re-index of `db` recorded for `conversation_id`; none
// when no re-index of it runs or it found none. REQUIRES vault_files_mutex().
std::optional<std::string> claimed_file(const IndexDb& db, const std::string& conversation_id);

// True while a re-index of `db` has not yet claimed every file it found (claims_complete): a
// capture meanwhile may find no record of its conversation's file. REQUIRES vault_files_mutex().
bool claims_incomplete(const IndexDb& db);

// Removes the earlier file of conversation `conversation_id` at `path` when it lies inside
// `vault_root` and still records this conversation (or none); judged and removed inside its
// opened folder. Does nothing otherwise.
void remove_earlier_file(const std::string& path, const std::string& conversation_id,
                         const std::filesystem::path& vault_root);

// Tells every open CaptureWatch of a capture of `conversation_id` into `file_path` that removed
// (or replaced) `earlier`. REQUIRES vault_files_mutex().
void note_capture(const std::string& conversation_id, const std::string& file_path,
                  const std::optional<std::string>& earlier);

// Writes the file and indexes it, in an order that a crash cannot break: the text goes to a
// temporary file (plan_conversation_file chooses the name, told which file holds the conversation
// id: the one a capture the index could not take wrote, else the index's, else the one a re-index
// still filling the index found, else, while the index may not know it (a re-index still reading
// the vault, or an index that holds no conversation), the one find_conversation_file finds in the
// vault's platform folder, looked up before the capture queues for vault_files_mutex()), the index
// commits the conversation as read back from that text (so the rows are what a re-index of the file
// gives) and the file is renamed into place: the rename first when the file is the conversation's
// earlier one or its first (the rows then keep the stamp of the named file, which the next start
// passes over unread), the rows first when it replaces another file; only then the conversation's
// earlier file, when it was another one, is removed: if it lies inside `vault_root` and belongs to
// the same conversation (its front matter names the id, or names none). A skipped write changes
// nothing. Errors are the writer's. When the index cannot take the rows, whatever its error, the
// capture still stands: the file is written and the earlier one removed, the file is listed for the
// repair (IndexDb::note_unindexed) and the repair asked for (IndexDb::request_repair). A
// conversation of more than MAX_CONVERSATION_MESSAGES messages is refused with TOO_MANY_MESSAGES
// followed by the count, and nothing is written.
std::expected<VaultWriteResult, std::string> save_conversation(
    IndexDb& db, const IngestPayload& payload,
    const std::optional<std::filesystem::path>& target_dir,
    const std::filesystem::path& vault_root);

// The same with the data folder's vault.
std::expected<VaultWriteResult, std::string> save_conversation(
    IndexDb& db, const IngestPayload& payload,
    const std::optional<std::filesystem::path>& target_dir);

// Indexes each file that captures wrote while the index could not take it (IndexDb::take_unindexed)
// as the capture would have, under vault_files_mutex(): the conversation's rows replaced by those
// of the file, and the earlier file the index held for it removed as save_conversation removes it.
// A file no longer there, or that no longer records its conversation, is passed over; one whose
// rows still cannot be written stays listed (IndexDb::keep_unindexed). The number indexed.
std::size_t index_unindexed_captures(IndexDb& db, const std::filesystem::path& vault_root);

// The payload of the event "vault_conversation_ingested" for a conversation written to the
// vault, whatever wrote it (a capture, a chat saved from the chat page), so the pages that list
// the vault learn of each one.
std::string conversation_written_event(const IngestPayload& payload,
                                       const VaultWriteResult& written);

}  // namespace nusk
