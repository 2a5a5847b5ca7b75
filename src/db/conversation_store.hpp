// The conversation tables of the index (conversations, messages, messages_fts): writing one
// conversation with its messages and full-text rows, listing, reading by ids, renaming,
// deleting, looking up by file path and emptying. Each operation locks the IndexDb once for its
// whole run; a poisoned lock gives "Lock error: ...". Renaming, which also rewrites the vault
// file, is vault/rename.hpp's.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nusk {

class IndexDb;
struct IngestPayload;
struct ConversationRow;

// What the index holds for a conversation: its file and the hash of the text last posted for
// it (a rename rewrites the file but keeps this hash).
struct IndexedFile {
  std::string file_path;
  std::string content_hash;
};

// What index_conversation does with a conversation whose stored hash equals the new one.
enum class WhenUnchanged { skip, rewrite };

// Writes the conversation in one transaction, replacing its earlier rows, and any message row
// that stands under its new row id or search row under the id of one of its new messages. Gives false, writing
// nothing, when the stored content hash equals `content_hash` (unless `unchanged` is rewrite, as
// a rebuild of the index from the files wants). On failure the index holds the conversation
// exactly as before.
std::expected<bool, std::string> index_conversation(IndexDb& db, const IngestPayload& payload,
                                                    const std::string& file_path,
                                                    const std::string& content_hash,
                                                    WhenUnchanged unchanged = WhenUnchanged::skip);

// Removes, in one transaction, every conversation whose service id is not in `kept` from the
// conversation tables (digest items stay), then every message row that no conversation holds
// and every search row that no message holds. Gives the number of conversations removed.
std::expected<std::size_t, std::string> remove_conversations_except(
    IndexDb& db, const std::set<std::string>& kept);

// Every conversation, or those of `platform`, newest created_at first (NULL last).
std::expected<std::vector<ConversationRow>, std::string> list_indexed_conversations(
    IndexDb& db, const std::optional<std::string>& platform);

// The conversations whose service id is in `conversation_ids` (each once), without preview,
// newest created_at first. An empty list gives an empty list without locking.
std::expected<std::vector<ConversationRow>, std::string> conversations_by_ids(
    IndexDb& db, const std::vector<std::string>& conversation_ids);

// Removes the conversation stored for `file_path` from the conversation tables in one
// transaction, then deletes the file (or link) when it lies inside `vault_root`, whether a row
// named it or not (remove_file_inside: judged from its opened folder, never a folder). A failure
// to delete the file is ignored; a failed query or delete leaves rows and file untouched. The
// digest row is kept.
std::expected<void, std::string> delete_conversation_by_path(
    IndexDb& db, const std::string& file_path, const std::filesystem::path& vault_root);

// The same with the data folder's vault; when the data folder cannot be determined no file is
// deleted.
std::expected<void, std::string> delete_conversation_by_path(IndexDb& db,
                                                             const std::string& file_path);

// The service conversation id stored for `file_path`, or none.
std::expected<std::optional<std::string>, std::string> conversation_id_for_path(
    IndexDb& db, const std::string& file_path);

// The file and hash stored for the service id `conversation_id`; none when it is not indexed
// or the lookup fails.
std::optional<IndexedFile> indexed_file(IndexDb& db, const std::string& conversation_id);

// Every indexed conversation's file, as file path -> service id: where the index last put each
// conversation. Read before a re-index empties the tables.
std::expected<std::map<std::string, std::string>, std::string> indexed_places(IndexDb& db);

// Empties messages_fts, messages and conversations (in one transaction); digest items stay.
std::expected<void, std::string> clear_index(IndexDb& db);

}  // namespace nusk
