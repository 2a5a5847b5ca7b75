/*
 * Keeps the index's rows for conversations: one row for each conversation, one for each of its
 * messages, a full-text row bearing the id of its message, and, when a stamp is given, a record of
 * the source file's size and times. index_conversation writes one conversation in a transaction of
 * its own, while run_index_batch opens one transaction and lends its connection to an IndexBatch,
 * whose writes each sit in a savepoint; both end in write_conversation. IndexDb::locked hands out
 * the connection, so IndexBatch, which takes no lock itself, belongs inside the body given to
 * run_index_batch. Removal goes from search rows to messages to the conversation, because the
 * search rows are found through the messages. Failures come back as text with a prefix naming the
 * step, except in a few look-ups that treat failure as "not indexed".
 */
#include "db/conversation_store.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "common/inside.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "config/paths.hpp"
#include "db/index_db.hpp"
#include "db/search.hpp"
#include "db/sqlite.hpp"
#include "records/conversation.hpp"
#include "records/ingest.hpp"

namespace nusk {
namespace {

using sql::fail;

constexpr std::size_t kPreviewChars = 200;

// The order is a contract with read_row, which reads by position. The text stops before FROM so
// that the caller can add its own filter, but that FROM has to name the conversations table "c".
constexpr const char* kListColumns =
    "SELECT c.id, c.conversation_id, c.platform, c.title, c.model, c.message_count,\n"
    "c.file_path, c.content_hash, c.created_at, c.updated_at, c.indexed_at,\n"
    "c.preview\n";

// Maps the row's columns in ConversationRow order; column 11 (preview) only when `with_preview`.
std::expected<ConversationRow, std::string> read_row(const sql::Statement& s, bool with_preview) {
  // The numbers are positions in the SELECT, not names: a column put in the middle of a query's
  // list shifts each one after it, so the queries and these calls have to change together.
  ConversationRow row;
  sql::RowReader r(s);
  r.get(0, row.id).get(1, row.conversation_id).get(2, row.platform).get(3, row.title);
  r.get(4, row.model).get(5, row.message_count).get(6, row.file_path).get(7, row.content_hash);
  r.get(8, row.created_at).get(9, row.updated_at).get(10, row.indexed_at);
  // conversations_by_ids selects eleven columns, 0 to 10, so column 11 does not exist in its rows;
  // preview then keeps its default value.
  if (with_preview) r.get(11, row.preview);
  if (!r.ok()) return std::unexpected(r.error());
  return row;
}

// Steps an already bound statement to its end. The result is all or nothing: an error at a later
// row drops the rows read before it, while a query without matches succeeds with an empty vector.
std::expected<std::vector<ConversationRow>, std::string> read_rows(sql::Statement& stmt,
                                                                   bool with_preview) {
  std::vector<ConversationRow> rows;
  for (;;) {
    auto step = stmt.step();
    if (!step) return fail("Failed to read row: ", step.error());
    if (*step == sql::Step::done) return rows;
    auto row = read_row(stmt, with_preview);
    if (!row) return fail("Failed to read row: ", row.error());
    rows.push_back(std::move(*row));
  }
}

// The stored content hash of a conversation; any failure counts as none.
std::optional<std::string> stored_hash(sql::Connection& conn, const std::string& id) {
  // Callers use the result in two ways: its value tells whether the content changed, and its mere
  // presence tells write_conversation that earlier rows have to be replaced.
  auto stmt = sql::prepare_bound(conn,
                                 "SELECT content_hash FROM conversations "
                                 "WHERE conversation_id = ?1",
                                 id);
  if (!stmt) return std::nullopt;
  auto step = stmt->step();
  if (!step || *step != sql::Step::row) return std::nullopt;
  auto hash = stmt->text(0);
  if (!hash) return std::nullopt;
  return std::move(*hash);
}

// Deletes the message rows of conversation row `id` and their search rows.
std::expected<void, std::string> delete_messages(sql::Connection& conn, std::int64_t id,
                                                 std::string_view fts_error,
                                                 std::string_view messages_error) {
  // Each search row bears the row id of its message: deleting by row id finds them at once,
  // where a filter on the unindexed conversation column would read every row of the table.
  if (auto r = sql::run_bound(conn,
                              "DELETE FROM messages_fts WHERE rowid IN "
                              "(SELECT id FROM messages WHERE conversation_id = ?1)",
                              id);
      !r) {
    return fail(fts_error, r.error());
  }
  // Has to come after the search rows: the subquery above finds them through the messages, and
  // once these are deleted it would match nothing and leave the search rows behind.
  if (auto r = sql::run_bound(conn, "DELETE FROM messages WHERE conversation_id = ?1", id); !r) {
    return fail(messages_error, r.error());
  }
  return {};
}

// Deletes the rows of conversation row `id` from the three conversation tables.
std::expected<void, std::string> delete_rows(sql::Connection& conn, std::int64_t id,
                                             std::string_view fts_error,
                                             std::string_view messages_error,
                                             std::string_view conversation_error) {
  if (auto r = delete_messages(conn, id, fts_error, messages_error); !r) return r;
  // The conversation goes last, since its messages refer to its row id; removed first, it would
  // leave them pointing at no conversation, or fail where foreign keys are enforced.
  if (auto r = sql::run_bound(conn, "DELETE FROM conversations WHERE id = ?1", id); !r) {
    return fail(conversation_error, r.error());
  }
  return {};
}

// Writes the conversation's rows, replacing its earlier ones when `replace`. A `stamp` is kept
// with them (the file they were read from, for IndexBatch::holds); without one none is.
std::expected<void, std::string> write_conversation(sql::Connection& conn,
                                                    const IngestPayload& payload,
                                                    const std::string& file_path,
                                                    const std::string& content_hash, bool replace,
                                                    const FileStamp* stamp = nullptr) {
  // The old rows are deleted and new ones inserted, not updated in place, so a replaced
  // conversation may get another row id; code outside should hold on to conversation_id instead.
  // The caller has to have a transaction or savepoint open, because a failure after this step
  // would otherwise leave the old rows gone and the new ones incomplete.
  if (replace) {
    auto stmt = sql::prepare_bound(conn, "SELECT id FROM conversations WHERE conversation_id = ?1",
                                   payload.conversation_id);
    if (!stmt) return fail("Failed to get old conversation id: ", stmt.error());
    auto step = stmt->step();
    if (!step) return fail("Failed to get old conversation id: ", step.error());
    // `replace` promises an earlier row, so finding none is an error here and not an empty case to
    // pass over.
    if (*step != sql::Step::row) {
      return fail("Failed to get old conversation id: ", "Query returned no rows");
    }
    auto old_id = stmt->integer(0);
    if (!old_id) return fail("Failed to get old conversation id: ", old_id.error());
    if (auto r =
            delete_rows(conn, *old_id, "Failed to delete old FTS entries: ",
                        "Failed to delete old messages: ", "Failed to delete old conversation: ");
        !r) {
      return r;
    }
  }
  // Only user and assistant messages count towards message_count, though every message is stored.
  // With one system, one user and one assistant message, message_count is 2, while the positions
  // run 0, 1, 2 and file_messages in the stamp is 3.
  std::int64_t counted = 0;
  for (const auto& m : payload.messages) {
    if (m.role == "user" || m.role == "assistant") ++counted;
  }
  auto inserted = sql::run_bound(
      conn,
      "INSERT INTO conversations (conversation_id, platform, title, model, message_count, "
      "file_path, content_hash, created_at, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      payload.conversation_id, payload.platform, payload.title, payload.model, counted, file_path,
      content_hash, payload.created_at, payload.updated_at);
  if (!inserted) return fail("Failed to insert conversation: ", inserted.error());
  // Read at once, because each later insert on this connection, beginning with the stamp's,
  // changes what last_insert_rowid returns. The text form is what the search rows carry as their
  // conversation_id.
  std::int64_t row_id = conn.last_insert_rowid();
  std::string row_text = std::to_string(row_id);
  // A file's stamp may stand under the new row's id, left by a conversation removed with
  // foreign keys off: it goes first.
  if (auto r = sql::run_bound(conn, "DELETE FROM conversation_files WHERE conversation_row = ?1",
                              row_id);
      !r) {
    return fail("Failed to insert conversation: ", r.error());
  }
  // file_messages takes the full number of messages, not `counted`, since IndexBatch::holds and
  // indexed_stamps compare it with a COUNT over all message rows. A change time of 0 is stored as
  // NULL, meaning none is known, and known_files then reports no stamp for the file.
  if (stamp) {
    auto r = sql::run_bound(
        conn,
        "INSERT INTO conversation_files (conversation_row, file_size, "
        "file_mtime, file_messages, file_ctime) VALUES (?1, ?2, ?3, ?4, ?5)",
        row_id, static_cast<std::int64_t>(stamp->size), stamp->modified_ns,
        static_cast<std::int64_t>(payload.messages.size()),
        stamp->changed_ns != 0 ? std::optional<std::int64_t>(stamp->changed_ns) : std::nullopt);
    if (!r) return fail("Failed to insert conversation: ", r.error());
  }
  // Message rows may stand under the new row's id when conversations were removed without
  // theirs (with foreign keys off): they belonged to another conversation and go first.
  if (auto r = delete_messages(
          conn, row_id, "Failed to delete old FTS entries: ", "Failed to delete old messages: ");
      !r) {
    return r;
  }

  // Prepared only after the clean-up above has run; the three statements then serve the whole
  // loop, each reset before its parameters are bound again.
  auto message_stmt = sql::Statement::prepare(
      conn,
      "INSERT INTO messages (conversation_id, role, content, timestamp, position)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!message_stmt) return fail("Failed to insert message: ", message_stmt.error());
  auto fts_stmt =
      sql::Statement::prepare(conn,
                              "INSERT INTO messages_fts (rowid, content, role, conversation_id)\n"
                              "VALUES (?1, ?2, ?3, ?4)");
  if (!fts_stmt) return fail("Failed to insert FTS entry: ", fts_stmt.error());
  // Likewise a search row may stand under a new message's id when messages were removed without
  // theirs (the index is a copy of the vault, and its rows may be in any state): it goes first.
  auto stale_stmt = sql::Statement::prepare(conn, "DELETE FROM messages_fts WHERE rowid = ?1");
  if (!stale_stmt) return fail("Failed to delete old FTS entries: ", stale_stmt.error());

  std::optional<std::string> preview;
  std::int64_t position = 0;
  for (const auto& m : payload.messages) {
    // Both statements are compiled once and reset per message (a fresh statement per message
    // would dominate the cost of large conversations).
    auto& ms = *message_stmt;
    // `r` carries the first failure through the chain: once a step fails, the later ones are
    // skipped and the one check at the end reports that error.
    std::expected<void, std::string> r = ms.reset();
    if (r) r = ms.bind(1, row_id);
    if (r) r = ms.bind(2, m.role);
    if (r) r = ms.bind(3, m.content);
    if (r) r = ms.bind(4, m.timestamp);
    if (r) r = ms.bind(5, position);
    if (r) r = ms.run();
    if (!r) return fail("Failed to insert message: ", r.error());
    // Taken before the search row is written, as that insert changes the value too. The id is then
    // given to the search row as its rowid: message 42 has search row 42, and delete_messages, the
    // joins on messages_fts_docsize and the orphan clean-up all rest on this pairing.
    const std::int64_t message_id = conn.last_insert_rowid();
    auto& stale = *stale_stmt;
    r = stale.reset();
    if (r) r = stale.bind(1, message_id);
    if (r) r = stale.run();
    if (!r) return fail("Failed to delete old FTS entries: ", r.error());
    auto& fs = *fts_stmt;
    r = fs.reset();
    if (r) r = fs.bind(1, message_id);
    if (r) r = fs.bind(2, m.content);
    if (r) r = fs.bind(3, m.role);
    if (r) r = fs.bind(4, row_text);
    if (r) r = fs.run();
    if (!r) return fail("Failed to insert FTS entry: ", r.error());
    // The first user message alone gives the preview. Even an empty one sets it, to an empty
    // string, so later user messages are not looked at; without any user message the column is
    // left as the insert made it.
    if (!preview && m.role == "user") {
      preview = std::string(utf8_prefix_chars(m.content, kPreviewChars));
    }
    ++position;
  }
  // A separate UPDATE, because the conversation row has to exist before its messages can refer to
  // it, and the preview is found only while walking those messages.
  if (preview) {
    auto r = sql::run_bound(conn, "UPDATE conversations SET preview = ?1 WHERE id = ?2", *preview,
                            row_id);
    if (!r) return fail("Failed to update preview: ", r.error());
  }
  return {};
}

// Shared by both overloads of delete_conversation_by_path. A null `vault_root` means that only the
// rows are removed and the file is left alone. A path that is not indexed is no error, and its
// file is still handed to remove_file_inside.
std::expected<void, std::string> delete_by_path(IndexDb& db, const std::string& file_path,
                                                const std::filesystem::path* vault_root) {
  return db.locked([&](sql::Connection& conn) -> std::expected<void, std::string> {
    auto stmt = sql::prepare_bound(
        conn, "SELECT id, conversation_id FROM conversations WHERE file_path = ?1", file_path);
    if (!stmt) return fail("Query error: ", stmt.error());
    auto step = stmt->step();
    if (!step) return fail("Query error: ", step.error());
    bool indexed = *step == sql::Step::row;
    if (indexed) {
      auto id = stmt->integer(0);
      if (!id) return fail("Query error: ", id.error());
      auto tx = sql::Transaction::begin(conn);
      if (!tx) return fail("Failed to begin transaction: ", tx.error());
      if (auto r = delete_rows(conn, *id, "FTS delete error: ", "Messages delete error: ",
                               "Conversation delete error: ");
          !r) {
        return r;
      }
      // The rows are committed before the file is touched: if the database work fails, the
      // function returns with the file still in place. In the other order a failed commit would
      // leave rows for a file already gone.
      if (auto r = tx->commit(); !r) return fail("Failed to commit transaction: ", r.error());
    }
    // Only a file (or a link) inside the vault is removed, judged from its opened folder: an
    // indexed row may name any path, and a folder, such as a platform's or the vault itself,
    // stays. A missing or protected file is no failure.
    if (vault_root) (void)remove_file_inside(file_path, *vault_root);
    return {};
  });
}

}  // namespace

// Returns true when rows were written and false when the stored hash equals `content_hash` and the
// caller asked to skip unchanged content. Any other value of `unchanged` writes equal content
// again, which renews the rows, the path and the stamp. Without a stamp the new rows have none, so
// IndexBatch::holds will not recognise them.
std::expected<bool, std::string> index_conversation(IndexDb& db, const IngestPayload& payload,
                                                    const std::string& file_path,
                                                    const std::string& content_hash,
                                                    WhenUnchanged unchanged,
                                                    const FileStamp* stamp) {
  // The stored hash is read in the same locked call that writes, so the choice between skipping,
  // inserting and replacing rests on the state the write then meets.
  auto written = db.locked([&](sql::Connection& conn) -> std::expected<bool, std::string> {
    auto stored = stored_hash(conn, payload.conversation_id);
    if (stored && *stored == content_hash && unchanged == WhenUnchanged::skip) return false;
    auto tx = sql::Transaction::begin(conn);
    if (!tx) return fail("Failed to begin transaction: ", tx.error());
    if (auto r =
            write_conversation(conn, payload, file_path, content_hash, stored.has_value(), stamp);
        !r) {
      return std::unexpected(r.error());
    }
    if (auto r = tx->commit(); !r) return fail("Failed to commit transaction: ", r.error());
    logger("nusk_lib::db")
        ->info("Indexed conversation '{}' ({} messages)", payload.title, payload.messages.size());
    return true;
  });
  // Runs after the locked call has returned, as it is given the IndexDb itself and not the
  // connection. It is passed over when the conversation was skipped or the write failed, as no
  // search rows were added then.
  if (written && *written) merge_search_index_when_due(db);
  return written;
}

IndexBatch::IndexBatch(sql::Connection& conn) : conn_(conn) {}
// Defaulted here, where sql::Statement is a complete type, which destroying the statement kept in
// holds_ requires.
IndexBatch::~IndexBatch() = default;

// Answers whether a file can be skipped because the index already has it: id, path, content hash,
// size and modification time must all match, and the message and search rows must be complete.
// Every doubt, a failed query included, gives false, so the cost of an error is a file written
// again and not one left out. It may also write, since it refreshes a stored change time that
// differs.
bool IndexBatch::holds(const std::string& conversation_id, const std::string& file_path,
                       const std::string& content_hash, const FileStamp& stamp) {
  // Whole rows too: a message or search row that went missing (the index may be in any state)
  // makes the file be written again. The search rows are counted in the table where FTS5 keeps
  // one row of sizes for each (looked up by id, where a look-up through the search table itself
  // costs many times more); a table that cannot be read counts as rows missing.
  if (!holds_) {
    auto stmt = sql::Statement::prepare(
        conn_,
        "SELECT f.file_messages = (SELECT COUNT(*) FROM messages m WHERE m.conversation_id = "
        "c.id)\n"
        "   AND f.file_messages = (SELECT COUNT(*) FROM messages m\n"
        "       JOIN messages_fts_docsize d ON d.id = m.id WHERE m.conversation_id = c.id),\n"
        "   c.id, f.file_ctime IS ?6\n"
        "FROM conversations c JOIN conversation_files f ON f.conversation_row = c.id\n"
        "WHERE c.conversation_id = ?1 AND c.file_path = ?2 AND c.content_hash = ?3\n"
        "   AND f.file_size = ?4 AND f.file_mtime = ?5");
    if (!stmt) return false;
    // Kept for the life of the batch, so a run over many files compiles this query once; each call
    // starts with a reset and binds all six parameters anew.
    holds_ = std::make_unique<sql::Statement>(std::move(*stmt));
  }
  sql::Statement& stmt = *holds_;
  if (!stmt.reset() || !stmt.bind(1, conversation_id) || !stmt.bind(2, file_path) ||
      !stmt.bind(3, content_hash) || !stmt.bind(4, static_cast<std::int64_t>(stamp.size)) ||
      !stmt.bind(5, stamp.modified_ns) || !stmt.bind(6, stamp.changed_ns)) {
    return false;
  }
  auto step = stmt.step();
  if (!step || *step != sql::Step::row) return false;
  // Column 0 is 1 only when both counts equal file_messages. With 10 messages recorded, 10 message
  // rows and 9 size rows, the second comparison fails and the file is reported as not held.
  auto whole = stmt.integer(0);
  if (!whole || *whole != 1) return false;
  auto row = stmt.integer(1);
  auto same_change = stmt.integer(2);
  if (!row || !same_change) return false;
  const std::int64_t row_id = *row;
  // The query compares with IS, not =, so a stored NULL yields 0 here instead of NULL, which
  // integer could not tell apart from a real answer as simply.
  const bool same = *same_change != 0;
  (void)stmt.reset();  // done with: its read ends before any write below
  // A differing change time alone does not make the file count as changed, since hash, size and
  // modification time already agree. The new time is only recorded, and a failure to record it
  // leaves the answer true.
  if (!same) {
    (void)sql::run_bound(
        conn_, "UPDATE conversation_files SET file_ctime = ?2 WHERE conversation_row = ?1", row_id,
        stamp.changed_ns);
  }
  return true;
}

// Replaces or inserts one conversation inside the batch's open transaction. On failure only this
// conversation's changes are undone, so the body may go on with the next file and the earlier ones
// are still committed. It needs that outer transaction: in SQLite the release of an outermost
// savepoint is itself a commit.
std::expected<void, std::string> IndexBatch::write(const IngestPayload& payload,
                                                   const std::string& file_path,
                                                   const std::string& content_hash,
                                                   const FileStamp& stamp) {
  if (auto r = conn_.exec("SAVEPOINT reindex_file"); !r) {
    return fail("Failed to begin transaction: ", r.error());
  }
  // Only the presence of a hash matters here; it is not compared with the new one. Skipping
  // unchanged files is the caller's choice, made through holds.
  const bool replace = stored_hash(conn_, payload.conversation_id).has_value();
  auto written = write_conversation(conn_, payload, file_path, content_hash, replace, &stamp);
  // ROLLBACK TO undoes the changes but leaves the savepoint on the stack, so RELEASE has to
  // follow; otherwise savepoints of the same name would pile up with each failed file.
  if (!written) {
    (void)conn_.exec("ROLLBACK TO reindex_file; RELEASE reindex_file");
    return written;
  }
  if (auto r = conn_.exec("RELEASE reindex_file"); !r) {
    (void)conn_.exec("ROLLBACK TO reindex_file; RELEASE reindex_file");
    return fail("Failed to commit transaction: ", r.error());
  }
  return {};
}

// Runs `body` under one lock and one transaction, which spares a commit for each file but keeps
// other users of the index waiting until it ends. The body returns nothing, so a failed write
// inside it does not stop the commit; a caller that wants to know has to note the results itself.
// The IndexBatch lives only for this call and must not be kept.
std::expected<void, std::string> run_index_batch(IndexDb& db,
                                                 const std::function<void(IndexBatch&)>& body) {
  return db.locked([&](sql::Connection& conn) -> std::expected<void, std::string> {
    auto tx = sql::Transaction::begin(conn);
    if (!tx) return fail("Failed to begin transaction: ", tx.error());
    IndexBatch batch(conn);
    body(batch);
    if (auto r = tx->commit(); !r) return fail("Failed to commit transaction: ", r.error());
    return {};
  });
}

// Lists the newest conversations first, with their previews. Without a platform all are listed;
// with one the name has to match exactly, and it is bound as a parameter rather than put into the
// SQL text.
std::expected<std::vector<ConversationRow>, std::string> list_indexed_conversations(
    IndexDb& db, const std::optional<std::string>& platform) {
  return db.locked(
      [&](sql::Connection& conn) -> std::expected<std::vector<ConversationRow>, std::string> {
        std::string sql = kListColumns;
        sql += platform ? "FROM conversations c WHERE c.platform = ?1\n" : "FROM conversations c\n";
        sql += "ORDER BY c.created_at DESC";
        auto stmt = sql::Statement::prepare(conn, sql);
        if (!stmt) return fail("Failed to prepare query: ", stmt.error());
        if (platform) {
          if (auto r = stmt->bind(1, *platform); !r) {
            return fail("Failed to query conversations: ", r.error());
          }
        }
        return read_rows(*stmt, true);
      });
}

// The result is ordered by creation time, newest first, not by the order of the ids. Unknown ids
// are simply absent and a repeated id gives its row once, so callers have to match rows by
// conversation_id and not by place.
std::expected<std::vector<ConversationRow>, std::string> conversations_by_ids(
    IndexDb& db, const std::vector<std::string>& conversation_ids) {
  if (conversation_ids.empty()) return std::vector<ConversationRow>{};
  return db.locked(
      [&](sql::Connection& conn) -> std::expected<std::vector<ConversationRow>, std::string> {
        std::string sql =
            "SELECT id, conversation_id, platform, title, model, message_count, file_path, "
            "content_hash, created_at, updated_at, indexed_at\n"
            "FROM conversations WHERE conversation_id IN (";
        // Builds one numbered placeholder for each id: two ids give "IN (?1,?2)". Parameters count
        // from 1 and the vector from 0, hence the i + 1 both here and where they are bound.
        for (std::size_t i = 0; i < conversation_ids.size(); ++i) {
          if (i) sql += ',';
          sql += '?' + std::to_string(i + 1);
        }
        sql += ")\nORDER BY created_at DESC";
        auto stmt = sql::Statement::prepare(conn, sql);
        if (!stmt) return fail("Failed to prepare query: ", stmt.error());
        for (std::size_t i = 0; i < conversation_ids.size(); ++i) {
          if (auto r = stmt->bind(static_cast<int>(i + 1), conversation_ids[i]); !r) {
            return fail("Failed to query conversations: ", r.error());
          }
        }
        return read_rows(*stmt, false);
      });
}

std::expected<void, std::string> delete_conversation_by_path(
    IndexDb& db, const std::string& file_path, const std::filesystem::path& vault_root) {
  return delete_by_path(db, file_path, &vault_root);
}

std::expected<void, std::string> delete_conversation_by_path(IndexDb& db,
                                                             const std::string& file_path) {
  // When the vault folder cannot be determined, the rows are still deleted but no file is, since
  // there is no folder to judge the path against.
  auto vault = vault_dir();
  return delete_by_path(db, file_path, vault ? &*vault : nullptr);
}

std::expected<std::optional<std::string>, std::string> conversation_id_for_path(
    IndexDb& db, const std::string& file_path) {
  return db.locked(
      [&](sql::Connection& conn) -> std::expected<std::optional<std::string>, std::string> {
        auto stmt = sql::prepare_bound(
            conn, "SELECT conversation_id FROM conversations WHERE file_path = ?1", file_path);
        if (!stmt) return fail("Query error: ", stmt.error());
        auto step = stmt->step();
        if (!step) return fail("Query error: ", step.error());
        // A path without a conversation is a success holding an empty optional, kept apart from a
        // failed query, which comes back as the error.
        if (*step == sql::Step::done) return std::optional<std::string>();
        auto id = stmt->text(0);
        if (!id) return fail("Query error: ", id.error());
        return std::optional<std::string>(std::move(*id));
      });
}

std::optional<IndexedFile> indexed_file(IndexDb& db, const std::string& conversation_id) {
  auto found = db.locked(
      [&](sql::Connection& conn) -> std::expected<std::optional<IndexedFile>, std::string> {
        auto stmt = sql::prepare_bound(
            conn, "SELECT file_path, content_hash FROM conversations WHERE conversation_id = ?1",
            conversation_id);
        if (!stmt) return std::unexpected(stmt.error());
        auto step = stmt->step();
        if (!step) return std::unexpected(step.error());
        if (*step == sql::Step::done) return std::optional<IndexedFile>();
        auto path = stmt->text(0);
        auto hash = stmt->text(1);
        if (!path || !hash) return std::optional<IndexedFile>();
        return std::optional<IndexedFile>(IndexedFile{std::move(*path), std::move(*hash)});
      });
  // Unlike conversation_id_for_path, this gives no reason for a failure: a query error, an
  // unreadable column and an unknown id all become nullopt.
  return found ? std::move(*found) : std::nullopt;
}

std::expected<std::map<std::string, std::string>, std::string> indexed_places(IndexDb& db) {
  return db.locked(
      [&](sql::Connection& conn) -> std::expected<std::map<std::string, std::string>, std::string> {
        auto stmt =
            sql::Statement::prepare(conn, "SELECT file_path, conversation_id FROM conversations");
        if (!stmt) return fail("Query error: ", stmt.error());
        std::map<std::string, std::string> places;
        for (;;) {
          auto step = stmt->step();
          if (!step) return fail("Query error: ", step.error());
          if (*step == sql::Step::done) return places;
          auto path = stmt->text(0);
          auto id = stmt->text(1);
          if (!path || !id) return fail("Query error: ", !path ? path.error() : id.error());
          // Keyed by path, so two conversations on one file leave one entry, that of the row read
          // last; the query sets no order for them.
          places.insert_or_assign(std::move(*path), std::move(*id));
        }
      });
}

// Reads the table in parts of 512 rows and releases the lock between them, so that other work on
// the index can run in the meantime. The map is therefore no snapshot of one moment: a row changed
// after its part was read is not seen again. Any failed part fails the whole call.
std::expected<std::map<std::string, IndexedStamp>, std::string> indexed_stamps(IndexDb& db) {
  constexpr std::int64_t PART_ROWS = 512;
  std::map<std::string, IndexedStamp> stamps;
  std::int64_t after = 0;  // the last conversation row read
  for (;;) {
    auto part = db.locked([&](sql::Connection& conn) -> std::expected<std::int64_t, std::string> {
      // The counts as IndexBatch::holds compares them, for each conversation of the part.
      auto stmt = sql::prepare_bound(
          conn,
          "SELECT c.id, c.file_path, f.file_size, f.file_mtime,\n"
          "   f.file_messages = (SELECT COUNT(*) FROM messages m WHERE m.conversation_id = c.id)\n"
          "   AND f.file_messages = (SELECT COUNT(*) FROM messages m\n"
          "       JOIN messages_fts_docsize d ON d.id = m.id WHERE m.conversation_id = c.id)\n"
          "FROM conversations c LEFT JOIN conversation_files f ON f.conversation_row = c.id\n"
          "WHERE c.id > ?1 ORDER BY c.id LIMIT ?2",
          after, PART_ROWS);
      if (!stmt) return fail("Query error: ", stmt.error());
      // Counts the rows of this part, while `after` moves to the id of each row read, so the next
      // part starts just beyond it.
      std::int64_t read = 0;
      for (;; ++read) {
        auto step = stmt->step();
        if (!step) return fail("Query error: ", step.error());
        if (*step == sql::Step::done) return read;
        std::string path;
        std::optional<std::int64_t> size;
        std::optional<std::int64_t> modified;
        std::optional<bool> whole;
        sql::RowReader r(*stmt);
        r.get(0, after).get(1, path).get(2, size).get(3, modified).get(4, whole);
        if (!r.ok()) return fail("Query error: ", r.error());
        // `first` is false when another conversation already named this path, and rows_whole then
        // turns false and stays so for any further row. A conversation without a stamp row has
        // NULL for `whole`, which counts as not whole.
        auto [at, first] = stamps.try_emplace(std::move(path));
        IndexedStamp& stamp = at->second;
        // The change time is not selected, so the stamp carries 0 in its place. Without both size
        // and time, or with a negative size, this row sets no stamp.
        if (size && modified && *size >= 0) {
          stamp.stamp = FileStamp{static_cast<std::uint64_t>(*size), *modified, 0};
        }
        // Two conversations on one file: not what a re-index leaves.
        stamp.rows_whole = first && whole.value_or(false);
      }
    });
    if (!part) return std::unexpected(part.error());
    // A part that is not full was the last. With 1024 conversations two full parts are read, and a
    // third, empty one ends the loop.
    if (*part < PART_ROWS) return stamps;
  }
}

// Maps each indexed path to its conversation, hash and stamp. The LEFT JOIN keeps conversations
// that have no stamp row; they appear with an empty stamp. Where two share a path, the row read
// last stands.
std::expected<std::map<std::string, KnownFile>, std::string> known_files(IndexDb& db) {
  return db.locked(
      [&](sql::Connection& conn) -> std::expected<std::map<std::string, KnownFile>, std::string> {
        auto stmt = sql::Statement::prepare(
            conn,
            "SELECT c.file_path, c.conversation_id, c.content_hash, f.file_size, f.file_mtime,\n"
            "       f.file_ctime\n"
            "FROM conversations c LEFT JOIN conversation_files f ON f.conversation_row = c.id");
        if (!stmt) return fail("Query error: ", stmt.error());
        std::map<std::string, KnownFile> files;
        for (;;) {
          auto step = stmt->step();
          if (!step) return fail("Query error: ", step.error());
          if (*step == sql::Step::done) return files;
          auto path = stmt->text(0);
          auto id = stmt->text(1);
          auto hash = stmt->text(2);
          if (!path || !id || !hash) {
            return fail("Query error: ", !path ? path.error() : !id ? id.error() : hash.error());
          }
          KnownFile known{std::move(*id), std::move(*hash), std::nullopt};
          // A stamp is given only when size, modification time and change time are all present;
          // one of them alone is of no use for a comparison. The size is checked for its sign
          // before the cast, as -1 would become 18446744073709551615.
          if (!stmt->is_null(3) && !stmt->is_null(4) && !stmt->is_null(5)) {
            auto size = stmt->integer(3);
            auto modified = stmt->integer(4);
            auto changed = stmt->integer(5);
            if (size && modified && changed && *size >= 0) {
              known.stamp = FileStamp{static_cast<std::uint64_t>(*size), *modified, *changed};
            }
          }
          files.insert_or_assign(std::move(*path), std::move(known));
        }
      });
}

// Deletes each conversation whose id is not in `kept`, then the rows left without an owner. An
// empty set removes every conversation, so a caller must not pass one that is empty merely because
// its listing failed. Files are not touched.
std::expected<std::size_t, std::string> remove_conversations_except(
    IndexDb& db, const std::set<std::string>& kept) {
  return db.locked([&](sql::Connection& conn) -> std::expected<std::size_t, std::string> {
    // The rows to delete are collected first, and the inner block ends the SELECT before the
    // deletions begin, so the table is not changed under a running read of it.
    std::vector<std::int64_t> gone;
    {
      auto stmt = sql::Statement::prepare(conn, "SELECT id, conversation_id FROM conversations");
      if (!stmt) return fail("Query error: ", stmt.error());
      for (;;) {
        auto step = stmt->step();
        if (!step) return fail("Query error: ", step.error());
        if (*step == sql::Step::done) break;
        auto row = stmt->integer(0);
        auto id = stmt->text(1);
        if (!row || !id) return fail("Query error: ", !row ? row.error() : id.error());
        if (!kept.contains(*id)) gone.push_back(*row);
      }
    }
    auto tx = sql::Transaction::begin(conn);
    if (!tx) return fail("Failed to begin transaction: ", tx.error());
    for (const auto row : gone) {
      if (auto r = delete_rows(conn, row, "FTS delete error: ", "Messages delete error: ",
                               "Conversation delete error: ");
          !r) {
        return std::unexpected(r.error());
      }
    }
    // Rows that belong to nothing: messages of no conversation (left where foreign keys were
    // off), then search rows of no message (left where messages went without them). Each is
    // found through a small table beside the texts (the messages' index, the search table's
    // row sizes), never by reading every text: on a large vault that read held the index, and
    // every capture waiting for it, for seconds.
    if (auto r = conn.exec(
            "DELETE FROM messages WHERE id IN (SELECT id FROM messages INDEXED BY "
            "idx_messages_conv_role_pos WHERE conversation_id IS NULL OR conversation_id NOT IN "
            "(SELECT id FROM conversations));");
        !r) {
      return fail("Messages delete error: ", r.error());
    }
    // Second on purpose: messages deleted just above leave their search rows without an owner, and
    // this statement picks those up as well. INDEXED BY makes SQLite refuse the statement if
    // idx_messages_conv_role_pos does not exist, so renaming or dropping that index makes this
    // function fail.
    if (auto r = conn.exec(
            "DELETE FROM messages_fts WHERE rowid IN (SELECT id FROM messages_fts_docsize "
            "WHERE id NOT IN (SELECT id FROM messages INDEXED BY idx_messages_conv_role_pos));");
        !r) {
      return fail("FTS delete error: ", r.error());
    }
    if (auto r = tx->commit(); !r) return fail("Failed to commit transaction: ", r.error());
    // Counts the conversations that were not in `kept`; the ownerless messages and search rows
    // removed along the way are not included.
    return gone.size();
  });
}

// Empties the search, message and conversation tables in one transaction, so a failure part way
// does not leave only some of them emptied. Messages go before the conversations they refer to.
// The files themselves stay.
std::expected<void, std::string> clear_index(IndexDb& db) {
  return db.locked([&](sql::Connection& conn) -> std::expected<void, std::string> {
    auto tx = sql::Transaction::begin(conn);
    if (!tx) return fail("Failed to clear database: ", tx.error());
    auto r =
        conn.exec("DELETE FROM messages_fts;\nDELETE FROM messages;\nDELETE FROM conversations;");
    // Commits only if the deletions succeeded; either failure ends in the same message, with the
    // cause appended.
    if (r) r = tx->commit();
    if (!r) return fail("Failed to clear database: ", r.error());
    return {};
  });
}

}  // namespace nusk
