#include "db/index_db.hpp"

#include <gtest/gtest.h>

#include "db/testing/sql_helpers.hpp"
#include "db/testing/temp_dir.hpp"

namespace nusk {
namespace {

using testing::exec_sql;
using testing::query_count;
using testing::query_value;

std::shared_ptr<IndexDb> open_ok(const std::filesystem::path& path) {
  auto db = open_index_db(path);
  EXPECT_TRUE(db) << (db ? "" : db.error());
  return db ? *db : nullptr;
}

TEST(IndexDbTest, NewFileGetsFullSchemaWalAndForeignKeys) {
  testing::TempDir dir;
  auto db = open_ok(dir.path() / "index.db");
  ASSERT_TRUE(db);
  for (const char* name : {"conversations", "messages", "messages_fts", "digest_items",
                           "idx_messages_conv_role_pos", "idx_digest_items_status"}) {
    EXPECT_EQ(query_count(*db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") +
                                   name + "'"),
              1)
        << name;
  }
  EXPECT_EQ(query_value(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_value(*db, "PRAGMA foreign_keys"), "1");
  for (const char* column : {"is_unresolved", "attention_reason", "seen_at", "next_retry_at",
                             "error_kind", "failure_count"}) {
    EXPECT_EQ(query_count(*db, std::string("SELECT COUNT(*) FROM pragma_table_info('digest_items')"
                                           " WHERE name = '") +
                                   column + "'"),
              1)
        << column;
  }
  EXPECT_EQ(query_count(*db,
                        "SELECT COUNT(*) FROM pragma_table_info('conversations') "
                        "WHERE name = 'preview'"),
            1);
}

TEST(IndexDbTest, OldFileIsMigratedBackfilledAndRecounted) {
  testing::TempDir dir;
  auto path = dir.path() / "index.db";
  {
    // An index written before preview and the retry columns existed, with a wrong count.
    auto db = open_ok(path);
    ASSERT_TRUE(db);
    exec_sql(*db, R"sql(
      DROP TABLE digest_items; DROP TABLE messages; DROP TABLE conversations;
      CREATE TABLE conversations (id INTEGER PRIMARY KEY, conversation_id TEXT NOT NULL UNIQUE,
        platform TEXT NOT NULL, title TEXT NOT NULL, model TEXT, message_count INTEGER DEFAULT 0,
        file_path TEXT NOT NULL, content_hash TEXT NOT NULL, created_at TEXT, updated_at TEXT,
        indexed_at TEXT DEFAULT (datetime('now')));
      CREATE TABLE messages (id INTEGER PRIMARY KEY, conversation_id INTEGER REFERENCES
        conversations(id) ON DELETE CASCADE, role TEXT NOT NULL, content TEXT NOT NULL,
        timestamp TEXT, position INTEGER NOT NULL);
      CREATE TABLE digest_items (id INTEGER PRIMARY KEY, conversation_id TEXT NOT NULL UNIQUE,
        status TEXT NOT NULL DEFAULT 'active', reason TEXT NOT NULL DEFAULT 'stale',
        summary TEXT, last_role TEXT, days_inactive INTEGER, snoozed_until TEXT,
        created_at TEXT, updated_at TEXT);
      INSERT INTO conversations (id, conversation_id, platform, title, message_count, file_path,
        content_hash) VALUES (1, 'a', 'claude', 'A', 99, '/a.md', 'h'),
                             (2, 'b', 'claude', 'B', 0, '/b.md', 'h');
      INSERT INTO messages (conversation_id, role, content, position) VALUES
        (1, 'assistant', 'first', 0), (1, 'user', 'late question', 2),
        (1, 'user', replace(hex(zeroblob(250)), '00', 'é'), 1), (1, 'User', 'not counted', 3),
        (2, 'system', 'only system', 0);
    )sql");
  }
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(query_value(*db, "SELECT length(preview) FROM conversations WHERE id = 1"), "200");
  EXPECT_EQ(query_value(*db, "SELECT substr(preview, 1, 1) FROM conversations WHERE id = 1"), "é");
  EXPECT_EQ(query_value(*db, "SELECT preview FROM conversations WHERE id = 2"), std::nullopt);
  EXPECT_EQ(query_value(*db, "SELECT message_count FROM conversations WHERE id = 1"), "3");
  EXPECT_EQ(query_value(*db, "SELECT message_count FROM conversations WHERE id = 2"), "0");
  EXPECT_EQ(query_value(*db,
                        "SELECT group_concat(name, ',') FROM pragma_table_info("
                        "'digest_items') WHERE cid >= 10"),
            "is_unresolved,attention_reason,seen_at,next_retry_at,error_kind,failure_count");
}

TEST(IndexDbTest, ReopeningChangesNoSchemaButRecounts) {
  testing::TempDir dir;
  auto path = dir.path() / "index.db";
  std::optional<std::string> schema;
  {
    auto db = open_ok(path);
    ASSERT_TRUE(db);
    exec_sql(*db,
             "INSERT INTO conversations (id, conversation_id, platform, title, "
             "message_count, file_path, content_hash) VALUES (1, 'a', 'p', 't', 7, 'f', 'h')");
    schema = query_value(*db, "SELECT group_concat(sql, ';') FROM sqlite_master");
  }
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(query_value(*db, "SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
  EXPECT_EQ(query_value(*db, "SELECT message_count FROM conversations"), "0");
}

TEST(IndexDbTest, UnopenablePathNamesTheFile) {
  testing::TempDir dir;
  auto db = open_index_db(dir.path() / "missing" / "index.db");
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().starts_with("Failed to open database at " +
                                     (dir.path() / "missing" / "index.db").string() + ": "))
      << db.error();
}

TEST(IndexDbTest, PoisonedLockIsReported) {
  testing::TempDir dir;
  auto db = open_ok(dir.path() / "index.db");
  ASSERT_TRUE(db);
  EXPECT_THROW(db->locked([](sql::Connection&) -> std::expected<void, std::string> {
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  auto r = db->locked([](sql::Connection&) -> std::expected<void, std::string> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Lock error: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace nusk
