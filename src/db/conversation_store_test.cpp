/*
 * Checks the conversation tables from two sides: a test writes or deletes through the public
 * functions, then reads the raw tables with SQL, so a leftover message or search row shows even
 * where the functions would not return it. Failures are forced by SQL triggers that abort a
 * statement midway, which shows whether the earlier steps were undone. Digest rows are put in by
 * hand where a write, delete or clear must leave them alone. The delete test also uses real files
 * in and around a vault folder, as rows and files have to go or stay by different rules.
 */
#include "db/conversation_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "db/testing/fixture.hpp"
#include "records/conversation.hpp"

namespace nusk {
namespace {

using testing::conversation;
using testing::exec_sql;
using testing::query_count;
using testing::query_value;

class ConversationStoreTest : public testing::IndexFixture {
 protected:
  // The table name is pasted into the SQL, since SQLite cannot bind a name as a parameter.
  std::int64_t rows_of(const std::string& table) {
    return query_count(db(), "SELECT COUNT(*) FROM " + table);
  }
};

TEST_F(ConversationStoreTest, IndexesMessagesCountsAndPreview) {
  std::string long_user;
  // 500 characters make 1000 bytes, so a limit in bytes and one in characters can be told apart:
  // the 400 bytes expected below are 200 whole characters.
  for (int i = 0; i < 500; ++i) long_user += "\xC3\xA9";  // é, two bytes each
  auto p = conversation(
      "c1", "claude",
      {{"system", "rules"}, {"user", long_user}, {"assistant", "a"}, {"user", "second"}});
  p.model = "m";
  // Comparing the result with true fails for an error as well as for false, so this also proves
  // that the rows were written and not skipped.
  ASSERT_EQ(index_conversation(db(), p, "/v/c1.md", "h1"), true);
  // Positions count from 0 and include the system message, although message_count below leaves it
  // out.
  EXPECT_EQ(query_value(db(),
                        "SELECT group_concat(role || position, ',') FROM "
                        "(SELECT role, position FROM messages ORDER BY position)"),
            "system0,user1,assistant2,user3");
  EXPECT_EQ(rows_of("messages_fts"), 4);
  auto rows = list_indexed_conversations(db(), std::nullopt);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = (*rows)[0];
  EXPECT_EQ(row.message_count, 3);  // user and assistant messages, as the recount gives
  EXPECT_EQ(row.model, "m");
  EXPECT_EQ(row.preview, std::string(long_user.substr(0, 400)));
  EXPECT_EQ(row.file_path, "/v/c1.md");
  EXPECT_EQ(row.content_hash, "h1");
  EXPECT_FALSE(row.indexed_at.empty());

  auto empty = conversation("c2", "claude", {});
  // ASSERT_TRUE on the result asks only that no error came back; a skipped write (false) would
  // pass here too.
  ASSERT_TRUE(index_conversation(db(), empty, "/v/c2.md", "h"));
  // Without messages the preview is expected to be NULL, not an empty text.
  EXPECT_EQ(query_value(db(), "SELECT preview FROM conversations WHERE conversation_id = 'c2'"),
            std::nullopt);
}

TEST_F(ConversationStoreTest, SameHashIsSkippedOtherHashReplacesRows) {
  auto p = conversation("c1", "claude", {{"user", "one"}, {"assistant", "two"}});
  ASSERT_EQ(index_conversation(db(), p, "/v/a.md", "h1"), true);
  // The marker 'then' would be overwritten by a new write. The call with the same hash must leave
  // both it and the old path, although that call names /v/other.md.
  exec_sql(db(), "UPDATE conversations SET indexed_at = 'then'");
  exec_sql(db(), "INSERT INTO digest_items (conversation_id, status) VALUES ('c1', 'dismissed')");
  EXPECT_EQ(index_conversation(db(), p, "/v/other.md", "h1"), false);
  EXPECT_EQ(query_value(db(), "SELECT indexed_at || file_path FROM conversations"), "then/v/a.md");

  // Another conversation's rows are untouched by the replacement; every search row is its
  // message's.
  ASSERT_TRUE(
      index_conversation(db(), conversation("c2", "claude", {{"user", "three"}}), "/v/c.md", "h3"));
  // c1 shrinks from two messages to one. With c2's single message each table must then hold two
  // rows; a leftover of the old "two" would make three.
  p.messages.pop_back();
  ASSERT_EQ(index_conversation(db(), p, "/v/b.md", "h2"), true);
  EXPECT_EQ(rows_of("conversations"), 2);
  EXPECT_EQ(rows_of("messages"), 2);
  EXPECT_EQ(rows_of("messages_fts"), 2);
  // The join pairs a search row with its message by rowid and text, so a search row left under a
  // wrong id would lower the count below 2.
  EXPECT_EQ(query_value(db(),
                        "SELECT COUNT(*) FROM messages_fts f "
                        "JOIN messages m ON m.id = f.rowid AND m.content = f.content"),
            "2");
  // Removing c2's row directly leaves c1 as the sole conversation, so the next query can read its
  // path without a WHERE.
  exec_sql(db(), "DELETE FROM conversations WHERE conversation_id = 'c2'");
  EXPECT_EQ(query_value(db(), "SELECT file_path FROM conversations"), "/v/b.md");
  EXPECT_EQ(query_value(db(), "SELECT status FROM digest_items"), "dismissed");
}

TEST_F(ConversationStoreTest, FailedWriteLeavesEarlierRowsUnchanged) {
  auto p = conversation("c1", "claude", {{"user", "one"}});
  ASSERT_TRUE(index_conversation(db(), p, "/v/a.md", "h1"));
  // The trigger refuses just the text 'boom', the third message, so the write fails after two
  // inserts have gone through. The old hash and the lone "one" can be there afterwards only if
  // those inserts were undone as well.
  exec_sql(db(),
           "CREATE TRIGGER boom BEFORE INSERT ON messages WHEN NEW.content = 'boom' "
           "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  auto bad = conversation("c1", "claude", {{"user", "fine"}, {"user", "x"}, {"user", "boom"}});
  auto r = index_conversation(db(), bad, "/v/a.md", "h2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to insert message: injected");
  EXPECT_EQ(query_value(db(), "SELECT content_hash FROM conversations"), "h1");
  EXPECT_EQ(query_value(db(), "SELECT group_concat(content) FROM messages"), "one");
  EXPECT_EQ(rows_of("messages_fts"), 1);
}

TEST_F(ConversationStoreTest, ListsByPlatformAndIds) {
  struct Seed {
    const char* id;
    const char* platform;
    std::optional<std::string> created;
  };
  for (const Seed& s : {Seed{"a", "claude", "2024-01-01"}, Seed{"b", "claude", std::nullopt},
                        Seed{"c", "claude", "2024-03-01"}, Seed{"d", "chatgpt", "2024-02-01"}}) {
    auto p = conversation(s.id, s.platform, {});
    p.created_at = s.created;
    ASSERT_TRUE(index_conversation(db(), p, std::string("/v/") + s.id, "h"));
  }
  // Joins the one-letter ids in row order, so that one comparison checks order, duplicates and
  // missing rows together.
  auto ids = [](const std::vector<ConversationRow>& rows) {
    std::string out;
    for (const auto& r : rows) out += r.conversation_id;
    return out;
  };
  // Newest first: c (March), d (February), a (January), then b, which has no created_at. The
  // claude filter drops d and keeps the order; the platform is matched with its case.
  EXPECT_EQ(ids(*list_indexed_conversations(db(), std::nullopt)), "cdab");
  EXPECT_EQ(ids(*list_indexed_conversations(db(), std::string("claude"))), "cab");
  EXPECT_EQ(ids(*list_indexed_conversations(db(), std::string("Claude"))), "");
  EXPECT_EQ(ids(*conversations_by_ids(db(), {})), "");
  // The repeated "a" may give one row only, and "zzz" none. The last id is SQL text that would
  // match every row if it were pasted into the query; bound as a value it matches nothing.
  auto some = conversations_by_ids(db(), {"d", "a", "a", "zzz", "a') OR 1=1 --"});
  ASSERT_TRUE(some) << some.error();
  EXPECT_EQ(ids(*some), "da");
  EXPECT_FALSE((*some)[0].preview);
}

TEST_F(ConversationStoreTest, LooksUpByPath) {
  ASSERT_TRUE(index_conversation(db(), conversation("c1", "claude", {}), "/v/a.md", "h"));
  EXPECT_EQ(*conversation_id_for_path(db(), "/v/a.md"), std::optional<std::string>("c1"));
  // An unknown path is a successful lookup that holds no id, not an error.
  EXPECT_EQ(*conversation_id_for_path(db(), "/v/none.md"), std::optional<std::string>());
}

TEST_F(ConversationStoreTest, DeleteKeepsFilesAndRowsInStep) {
  auto vault = dir() / "vault";
  // A sibling of the vault, so files in it count as outside even when a link in the vault leads to
  // them.
  auto target = dir() / "target";
  auto outside = dir() / "outside.md";
  std::filesystem::create_directories(vault / "claude");
  std::filesystem::create_directories(target / "claude");
  auto indexed = (vault / "claude" / "a.md").string();
  auto loose = (vault / "claude" / "loose.md").string();
  auto synced = (target / "claude" / "s.md").string();
  for (const auto& f : {indexed, loose, synced, outside.string()}) std::ofstream(f) << "x";
  ASSERT_TRUE(
      index_conversation(db(), conversation("a", "claude", {{"user", "hi"}}), indexed, "h"));
  ASSERT_TRUE(index_conversation(db(), conversation("s", "claude", {{"user", "yo"}}), synced, "h"));
  exec_sql(db(), "INSERT INTO digest_items (conversation_id) VALUES ('a')");

  ASSERT_TRUE(delete_conversation_by_path(db(), indexed, vault));
  EXPECT_FALSE(std::filesystem::exists(indexed));
  // The rows still counted are those of "s", and the digest row is that of the deleted "a".
  EXPECT_EQ(rows_of("conversations"), 1);
  EXPECT_EQ(rows_of("messages"), 1);
  EXPECT_EQ(rows_of("messages_fts"), 1);
  EXPECT_EQ(rows_of("digest_items"), 1);

  // Indexed, but outside the vault: the row goes, the file stays (a row may name any path).
  ASSERT_TRUE(delete_conversation_by_path(db(), synced, vault));
  EXPECT_TRUE(std::filesystem::exists(synced));
  EXPECT_EQ(rows_of("conversations"), 0);
  // A folder link inside the vault leads out of it: nothing behind it is removed.
  std::filesystem::create_directory_symlink(target / "claude", vault / "notes");
  ASSERT_TRUE(delete_conversation_by_path(db(), (vault / "notes" / "s.md").string(), vault));
  EXPECT_TRUE(std::filesystem::exists(synced));
  ASSERT_TRUE(delete_conversation_by_path(db(), loose, vault));  // in the vault, not indexed
  EXPECT_FALSE(std::filesystem::exists(loose));
  ASSERT_TRUE(delete_conversation_by_path(db(), outside.string(), vault));
  EXPECT_TRUE(std::filesystem::exists(outside));
  // Neither a row nor a file exists for this path, and the call still succeeds.
  ASSERT_TRUE(delete_conversation_by_path(db(), (vault / "gone.md").string(), vault));
  // Folders are never removed, not even empty ones inside the vault.
  std::filesystem::create_directories(vault / "chatgpt" / "assets");
  // Both folders are empty by now, as a.md and loose.md were deleted above. An ordinary remove
  // would therefore succeed on them, so their survival shows that folders are refused as such.
  for (const auto& folder : {vault / "chatgpt" / "assets", vault / "claude"}) {
    ASSERT_TRUE(delete_conversation_by_path(db(), folder.string(), vault));
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
  }
}

TEST_F(ConversationStoreTest, FailedDeleteRemovesNothing) {
  auto path = (dir() / "a.md").string();
  std::ofstream(path) << "x";
  ASSERT_TRUE(index_conversation(db(), conversation("a", "claude", {{"user", "hi"}}), path, "h"));
  exec_sql(db(),
           "CREATE TRIGGER keep BEFORE DELETE ON conversations "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The vault root is the folder that holds the file, so the file would be deleted if the call
  // went on after the refused row delete.
  auto r = delete_conversation_by_path(db(), path, dir());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Conversation delete error: refused");
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(rows_of("messages_fts"), 1);
  EXPECT_EQ(rows_of("messages"), 1);
}

TEST_F(ConversationStoreTest, ClearKeepsDigestItems) {
  ASSERT_TRUE(index_conversation(db(), conversation("a", "claude", {{"user", "hi"}}), "/a", "h"));
  exec_sql(db(), "INSERT INTO digest_items (conversation_id) VALUES ('a')");
  ASSERT_TRUE(clear_index(db()));
  // Counts cannot be negative, so a sum of 0 means that each of the three tables is empty.
  EXPECT_EQ(rows_of("conversations") + rows_of("messages") + rows_of("messages_fts"), 0);
  EXPECT_EQ(rows_of("digest_items"), 1);
}

}  // namespace
}  // namespace nusk
