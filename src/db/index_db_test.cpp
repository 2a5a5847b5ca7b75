#include "db/index_db.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/conversation_store.hpp"
#include "db/search.hpp"
#include "db/sqlite.hpp"
#include "db/testing/damage.hpp"
#include "db/testing/fixture.hpp"
#include "db/testing/sql_helpers.hpp"
#include "db/testing/temp_dir.hpp"
#include "records/conversation.hpp"

namespace nusk {
namespace {

using testing::exec_sql;
using testing::open_ok;
using testing::query_count;
using testing::query_value;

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

TEST(IndexDbTest, ColumnsHaveTheirTypesAndConstraints) {
  testing::TempDir dir;
  auto db = open_ok(dir.path() / "index.db");
  ASSERT_TRUE(db);
  // name type notnull default pk, one column a line, in table order.
  const std::pair<const char*, const char*> tables[] = {
      {"conversations",
       "id INTEGER 0  1\nconversation_id TEXT 1  0\nplatform TEXT 1  0\ntitle TEXT 1  0\n"
       "model TEXT 0  0\nmessage_count INTEGER 0 0 0\nfile_path TEXT 1  0\n"
       "content_hash TEXT 1  0\ncreated_at TEXT 0  0\nupdated_at TEXT 0  0\n"
       "indexed_at TEXT 0 datetime('now') 0\npreview TEXT 0  0"},
      {"messages",
       "id INTEGER 0  1\nconversation_id INTEGER 0  0\nrole TEXT 1  0\ncontent TEXT 1  0\n"
       "timestamp TEXT 0  0\nposition INTEGER 1  0"},
      {"digest_items",
       "id INTEGER 0  1\nconversation_id TEXT 1  0\nstatus TEXT 1 'active' 0\n"
       "reason TEXT 1 'stale' 0\nsummary TEXT 0  0\nlast_role TEXT 0  0\n"
       "days_inactive INTEGER 0  0\nsnoozed_until TEXT 0  0\nis_unresolved INTEGER 0  0\n"
       "attention_reason TEXT 0  0\nseen_at TEXT 0  0\n"
       "created_at TEXT 0 datetime('now') 0\nupdated_at TEXT 0 datetime('now') 0\n"
       "next_retry_at TEXT 0  0\nerror_kind TEXT 0  0\nfailure_count INTEGER 0  0"},
  };
  for (const auto& [table, columns] : tables) {
    EXPECT_EQ(query_value(*db, std::string("SELECT group_concat(name || ' ' || type || ' ' || "
                                           "\"notnull\" || ' ' || ifnull(dflt_value, '') || ' ' "
                                           "|| pk, char(10)) FROM pragma_table_info('") +
                                   table + "')"),
              columns)
        << table;
  }
  // The service id is unique in both tables; messages follow their conversation's row.
  EXPECT_EQ(
      query_count(*db, "SELECT COUNT(*) FROM pragma_index_list('conversations') WHERE \"unique\""),
      1);
  EXPECT_EQ(
      query_count(*db, "SELECT COUNT(*) FROM pragma_index_list('digest_items') WHERE \"unique\""),
      1);
  EXPECT_EQ(query_value(*db,
                        "SELECT \"table\" || '.' || \"to\" || ' ' || on_delete "
                        "FROM pragma_foreign_key_list('messages')"),
            "conversations.id CASCADE");
  EXPECT_EQ(query_value(*db,
                        "SELECT group_concat(name, ',') FROM pragma_index_info("
                        "'idx_messages_conv_role_pos')"),
            "conversation_id,role,position");
  auto fts = query_value(*db, "SELECT sql FROM sqlite_master WHERE name = 'messages_fts'");
  ASSERT_TRUE(fts);
  EXPECT_NE(fts->find("content, role UNINDEXED, conversation_id UNINDEXED,"), std::string::npos);
  EXPECT_NE(fts->find("tokenize='cjk_pairs porter unicode61'"), std::string::npos);
}

TEST(IndexDbTest, SearchRowsOfTheFirstLayoutAreRebuiltOnce) {
  testing::TempDir dir;
  auto path = dir.path() / "index.db";
  {
    // Search rows whose row ids are not those of their messages, as the first layout wrote.
    auto db = open_ok(path);
    ASSERT_TRUE(db);
    exec_sql(*db, R"sql(
      INSERT INTO conversations (id, conversation_id, platform, title, file_path, content_hash)
        VALUES (7, 'c', 'claude', 'T', '/c.md', 'h');
      INSERT INTO messages (id, conversation_id, role, content, position)
        VALUES (40, 7, 'user', 'running trains', 0), (41, 7, 'assistant', 'stations', 1);
      DELETE FROM messages_fts;
      INSERT INTO messages_fts (rowid, content, role, conversation_id)
        VALUES (1, 'running trains', 'user', '7'), (2, 'stations', 'assistant', '7');
      PRAGMA user_version = 0;)sql");
  }
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(query_value(*db, "PRAGMA user_version"), "3");
  EXPECT_EQ(query_value(*db,
                        "SELECT group_concat(f.rowid || ':' || f.role || ':' || f.conversation_id)"
                        " FROM messages_fts f JOIN messages m ON m.id = f.rowid"),
            "40:user:7,41:assistant:7");
  EXPECT_EQ(query_count(*db, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'run'"),
            1);
  // A file of the current layout is left as it is.
  exec_sql(*db, "INSERT INTO messages_fts (rowid, content) VALUES (99, 'kept')");
  db.reset();
  db = open_ok(path);
  EXPECT_EQ(query_count(*db, "SELECT COUNT(*) FROM messages_fts"), 3);
}

// Files whose full-text rows an earlier tokenizer split (layout 1: one token for a run of
// Chinese; layout 2: no character of a pair alone) get their rows anew from the messages; the
// stale rows stand for what the earlier tokenizer made of them.
TEST(IndexDbTest, SearchRowsSplitByAnEarlierTokenizerAreSplitAnewOnce) {
  const std::pair<int, const char*> layouts[] = {{1, "porter unicode61"},
                                                 {2, "cjk_pairs porter unicode61"}};
  for (const auto& [layout, tokenizer] : layouts) {
    SCOPED_TRACE(layout);
    testing::TempDir dir;
    auto path = dir.path() / "index.db";
    {
      auto db = open_ok(path);
      ASSERT_TRUE(db);
      exec_sql(*db, std::string(R"sql(
      DROP TABLE messages_fts;
      CREATE VIRTUAL TABLE messages_fts USING fts5(
          content, role UNINDEXED, conversation_id UNINDEXED, tokenize=')sql") +
                        tokenizer + R"sql(');
      INSERT INTO conversations (id, conversation_id, platform, title, file_path, content_hash)
        VALUES (3, 'k', 'kimi', 'T', '/k.md', 'h');
      INSERT INTO messages (id, conversation_id, role, content, position)
        VALUES (8, 3, 'user', '我们讨论增量备份的方案，running late', 0);
      INSERT INTO messages_fts (rowid, content, role, conversation_id)
        SELECT id, 'stale', role, '3' FROM messages;
      PRAGMA user_version = )sql" +
                        std::to_string(layout) + ";");
      EXPECT_EQ(query_count(*db, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '量'"),
                0);
    }
    auto db = open_ok(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(query_value(*db, "PRAGMA user_version"), "3");
    EXPECT_NE(query_value(*db, "SELECT sql FROM sqlite_master WHERE name = 'messages_fts'")
                  ->find("cjk_pairs"),
              std::string::npos);
    const std::pair<const char*, int> counts[] = {
        {"备份", 1}, {"增量备份", 1}, {"量", 1}, {"run", 1}, {"stale", 0}};
    for (const auto& [query, count] : counts) {
      EXPECT_EQ(query_count(*db, std::string("SELECT COUNT(*) FROM messages_fts WHERE "
                                             "messages_fts MATCH '") +
                                     query + "'"),
                count)
          << query;
    }
  }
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

// A task that throws inside the lock (a file that exhausted memory) leaves it usable: its
// transaction rolled back with its owner, and the next task runs.
TEST(IndexDbTest, AFailedTaskLeavesTheLockUsable) {
  testing::TempDir dir;
  auto db = open_ok(dir.path() / "index.db");
  ASSERT_TRUE(db);
  EXPECT_THROW(db->locked([](sql::Connection& conn) -> std::expected<void, std::string> {
    auto tx = sql::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = sql::run_bound(conn, "CREATE TABLE half (x)"); !r) {
      return std::unexpected(r.error());
    }
    throw std::bad_alloc();
  }),
               std::bad_alloc);
  EXPECT_FALSE(db->is_poisoned());
  auto r = db->locked([](sql::Connection& conn) -> std::expected<bool, std::string> {
    auto found = sql::prepare_bound(conn, "SELECT 1 FROM sqlite_master WHERE name = 'half'");
    if (!found) return std::unexpected(found.error());
    auto step = found->step();
    if (!step) return std::unexpected(step.error());
    return *step == sql::Step::row;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);  // the half-made change rolled back
}

// The files in `dir` whose names start with "index.db.broken-".
std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("index.db.broken-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// A file damaged past opening is kept aside under a name the notice gives, and a new, empty,
// writable index takes its place; a sound file and a failure that is no damage are left alone.
TEST(IndexDbTest, AFileDamagedPastOpeningIsMovedAsideAndMadeAnew) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
  };
  const Case cases[] = {
      {"truncated to half", testing::truncate_to_half},
      {"8 KiB of random bytes", testing::random_bytes},
      {"its first page overwritten", [](const auto& p) { testing::overwrite_page(p, 1); }},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto path = testing::filled_index(dir, 60);
    c.damage(path);
    const auto damaged_size = std::filesystem::file_size(path);
    ASSERT_FALSE(open_index_db(path)) << c.name << ": the damage must stop a plain open";
    auto opened = open_or_replace_index_db(path);
    ASSERT_TRUE(opened) << c.name << ": " << opened.error();
    const auto kept = kept_copies(dir.path());
    ASSERT_EQ(kept.size(), 1u) << c.name;
    EXPECT_EQ(std::filesystem::file_size(kept[0]), damaged_size) << c.name;
    ASSERT_TRUE(opened->notice) << c.name;
    EXPECT_NE(opened->notice->find(kept[0].filename().string()), std::string::npos)
        << *opened->notice;
    EXPECT_EQ(testing::query_count(*opened->db, "SELECT COUNT(*) FROM conversations"), 0);
    auto p = testing::conversation("new", "claude", {{"user", "写得下 again"}});
    EXPECT_TRUE(index_conversation(*opened->db, p, "/v/new.md", "h")) << c.name;
    EXPECT_EQ(search_messages(*opened->db, "again", 10)->size(), 1u) << c.name;
  }

  testing::TempDir dir;
  const auto path = testing::filled_index(dir, 3);
  auto sound = open_or_replace_index_db(path);
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_FALSE(sound->notice);
  EXPECT_EQ(testing::query_count(*sound->db, "SELECT COUNT(*) FROM conversations"), 3);
  EXPECT_TRUE(kept_copies(dir.path()).empty());
  // Where nothing can be made (the data folder cannot be written), the error, and nothing moves.
  EXPECT_FALSE(open_or_replace_index_db(dir.path() / "missing" / "index.db"));
  EXPECT_TRUE(kept_copies(dir.path()).empty());
}

// Whatever else stands where index.db should, that SQLite cannot open, is moved aside as it is and
// a new index made: a folder, a pipe (never read from), a folder in place of the log.
TEST(IndexDbTest, AnythingSqliteCannotOpenIsMovedAsideAndMadeAnew) {
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> cases[] = {
      {"a folder",
       [](const auto& p) { std::filesystem::create_directories(p / "写 café 🙂"); }},
      {"a pipe", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder as its -wal",
       [](const auto& p) {
         testing::fill_index(p, 3);
         std::filesystem::create_directories(p.string() + "-wal");
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    const auto path = dir.path() / "index.db";
    make(path);
    auto opened = open_or_replace_index_db(path);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->notice);
    const auto kept = kept_copies(dir.path());
    ASSERT_FALSE(kept.empty());
    EXPECT_NE(opened->notice->find(kept[0].filename().string().substr(0, 23)), std::string::npos)
        << *opened->notice;
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_FALSE(std::filesystem::is_directory(path.string() + "-wal"));
    auto p = testing::conversation("new", "claude", {{"user", "写得下 again"}});
    EXPECT_TRUE(index_conversation(*opened->db, p, "/v/new.md", "h"));
    EXPECT_EQ(search_messages(*opened->db, "again", 10)->size(), 1u);
  }
}

// Damage inside the full-text table is found by its check and repaired from the message rows, and
// so is a table that cannot be checked (a shadow table dropped through another connection: "SQL
// logic error"); a table whose pages cannot even be dropped is past repair.
TEST(IndexDbTest, TheSearchTableIsCheckedAndMadeAnewFromTheMessages) {
  const auto drop = [](std::string table) {
    return [table](const std::filesystem::path& p) {
      auto db = open_index_db(p);
      ASSERT_TRUE(db);
      testing::exec_sql(**db, "DROP TABLE " + table);
    };
  };
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    SearchHealth health;
  };
  const Case cases[] = {
      {"sound", [](const auto&) {}, SearchHealth::sound},
      {"rows of messages_fts_data deleted",
       [](const auto& p) {
         auto db = open_index_db(p);
         ASSERT_TRUE(db);
         testing::exec_sql(**db, "DELETE FROM messages_fts_data WHERE id % 3 = 0 AND id > 10");
       },
       SearchHealth::rebuilt},
      {"messages_fts_idx dropped", drop("messages_fts_idx"), SearchHealth::rebuilt},
      {"messages_fts_content dropped", drop("messages_fts_content"), SearchHealth::rebuilt},
      {"messages_fts_docsize dropped", drop("messages_fts_docsize"), SearchHealth::rebuilt},
      {"the pages of messages_fts_data overwritten",
       [](const auto& p) {
         testing::overwrite_page(p, testing::root_page(p, "messages_fts_data"));
       },
       SearchHealth::damaged},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto path = testing::filled_index(dir, 60);
    c.damage(path);
    auto db = open_index_db(path);
    ASSERT_TRUE(db) << c.name << ": " << db.error();
    auto health = check_search_table(**db);
    ASSERT_TRUE(health) << c.name << ": " << health.error();
    EXPECT_EQ(*health, c.health) << c.name;
    if (*health == SearchHealth::damaged) continue;
    auto hits = search_messages(**db, "trains", -1);
    ASSERT_TRUE(hits) << c.name << ": " << hits.error();
    EXPECT_EQ(hits->size(), 60u) << c.name;
    EXPECT_EQ(search_messages(**db, "中文", -1)->size(), 60u) << c.name;
    EXPECT_EQ(*check_search_table(**db), SearchHealth::sound) << c.name;
  }
}

// A shadow table of the search index dropped through another connection while the index is open
// breaks searches with a bare "SQL logic error": the search says a repair runs, and asks for it.
TEST(IndexDbTest, ASearchThatMeetsABrokenTableAsksForTheRepair) {
  testing::TempDir dir;
  const auto path = testing::filled_index(dir, 20);
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  ASSERT_EQ(search_messages(*db, "trains", -1)->size(), 20u);
  int calls = 0;
  db->on_damage([&] { ++calls; });
  {
    auto other = open_ok(path);
    ASSERT_TRUE(other);
    exec_sql(*other, "DROP TABLE messages_fts_idx");
  }
  auto hits = search_messages(*db, "trains", -1);
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error(), REPAIRING_TEXT);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*check_search_table(*db), SearchHealth::rebuilt);
  EXPECT_EQ(search_messages(*db, "trains", -1)->size(), 20u);
}

// Every operation that meets damage calls the hook, once until the repair says it is handled;
// searches answer the rebuild's text meanwhile.
TEST(IndexDbTest, DamageMetByAnOperationCallsTheHookOnce) {
  testing::TempDir dir;
  const auto path = testing::filled_index(dir, 60);
  {
    auto db = open_index_db(path);
    ASSERT_TRUE(db);
    testing::exec_sql(**db, "DELETE FROM messages_fts_data WHERE id > 10");
  }
  auto db = open_index_db(path);
  ASSERT_TRUE(db);
  int calls = 0;
  (*db)->on_damage([&] { ++calls; });
  for (int i = 0; i < 3; ++i) {
    auto hits = search_messages(**db, "trains", -1);
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error(), REPAIRING_TEXT);
  }
  EXPECT_EQ(calls, 1);
  (*db)->damage_handled();
  EXPECT_FALSE(search_messages(**db, "answer", -1));
  EXPECT_EQ(calls, 2);
  // Each repair says what it does.
  const std::pair<IndexDb::Repair, const char*> texts[] = {
      {IndexDb::Repair::checking, REPAIRING_TEXT},
      {IndexDb::Repair::search_table, SEARCH_REBUILDING_TEXT},
      {IndexDb::Repair::whole, REBUILDING_TEXT},
  };
  for (const auto& [repair, text] : texts) {
    (*db)->set_repair(repair);
    EXPECT_EQ(search_messages(**db, "", -1).error(), text);
  }
  (*db)->set_repair(IndexDb::Repair::none);
  EXPECT_EQ(*check_search_table(**db), SearchHealth::rebuilt);
  EXPECT_EQ(search_messages(**db, "trains", -1)->size(), 60u);
}

// A check over a search table whose tables hold the bytes a sound check found is not made again
// (no copy is taken: here none can be); any change to them since, sound or damage, is checked
// whole.
TEST(IndexDbTest, ACheckOverTheTablesASoundCheckSawReadsNoCopy) {
  const std::function<void(IndexDb&)> nothing = [](IndexDb&) {};
  struct Case {
    const char* name;
    std::function<void(IndexDb&)> change;
    bool copy_blocked;
    bool answers;  // without the copy
    bool damaged;
  };
  const Case cases[] = {
      {"unchanged", nothing, true, true, false},
      {"a conversation written",
       [](IndexDb& db) {
         auto p = testing::conversation("new", "claude", {{"user", "新的 question 🙂"}});
         ASSERT_TRUE(index_conversation(db, p, "/v/new.md", "hn"));
       },
       true, false, false},
      {"search rows deleted",
       [](IndexDb& db) {
         testing::exec_sql(db, "DELETE FROM messages_fts_data WHERE id % 3 = 0 AND id > 10");
       },
       false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = testing::filled_index(dir, 60);
    auto db = open_ok(path);
    auto first = check_index(*db);
    ASSERT_TRUE(first) << first.error();
    ASSERT_FALSE(first->search);
    c.change(*db);
    // A folder with a file in it where the copy would go: no copy can be taken.
    if (c.copy_blocked) {
      std::filesystem::create_directories(dir.path() / "index.db.check");
      std::ofstream(dir.path() / "index.db.check" / "x") << "x";
    }
    auto again = check_index(*db);
    ASSERT_EQ(again.has_value(), c.answers) << (again ? "" : again.error());
    if (!again) continue;
    EXPECT_EQ(again->search.has_value(), c.damaged);
    EXPECT_EQ(again->file.value_or("failed"), "ok");
  }
}

// The checks read a copy of the file: they end while another operation holds the index, and
// find damage as a check of the file itself does.
TEST(IndexDbTest, TheChecksReadACopyWhileTheIndexIsHeld) {
  for (const bool damaged : {false, true}) {
    testing::TempDir dir;
    const auto path = testing::filled_index(dir, 60);
    auto db = open_ok(path);
    if (damaged) exec_sql(*db, "DELETE FROM messages_fts_data WHERE id % 3 = 0 AND id > 10");
    std::expected<IndexFindings, std::string> found = std::unexpected(std::string("not run"));
    std::thread check;
    bool ended = false;
    ASSERT_TRUE(db->locked([&](sql::Connection&) -> std::expected<void, std::string> {
      std::promise<void> done;
      auto finished = done.get_future();
      check = std::thread([&, done = std::move(done)]() mutable {
        found = check_index(*db);
        done.set_value();
      });
      ended = finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      return {};
    }));
    check.join();
    EXPECT_TRUE(ended) << "the check waited for the index's lock";
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->search.has_value(), damaged);
    if (damaged) {
      EXPECT_TRUE(is_damage_error(*found->search)) << *found->search;
    }
    EXPECT_EQ(found->file.value_or("failed"), "ok");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "index.db.check"));
  }
}

// The search table made anew in steps while captures write new conversations and rewrite
// earlier ones: every message is found as its last write left it, and the table is sound.
TEST(IndexDbTest, TheSearchTableIsMadeAnewInStepsBesideCaptures) {
  testing::TempDir dir;
  const auto path = dir.path() / "index.db";
  auto db = open_ok(path);
  constexpr int kKept = 1500;  // 3,000 messages: several steps
  ASSERT_TRUE(run_index_batch(*db, [](IndexBatch& batch) {
    for (int i = 0; i < kKept; ++i) {
      const std::string n = std::to_string(i);
      auto p = testing::conversation(
          "c" + n, "claude",
          {{"user", "question " + n + " 中文的问题 café 🙂 about trains"},
           {"assistant", "answer " + n + " " + std::string(300, 'x')}});
      ASSERT_TRUE(batch.write(p, "/v/c" + n + ".md", "h" + n, FileStamp{}));
    }
  }));
  exec_sql(*db, "DELETE FROM messages_fts_data WHERE id % 3 = 0 AND id > 10");
  std::atomic<bool> started{false};
  std::thread captures([&] {
    while (!db->rebuilding() && !started.load()) std::this_thread::yield();
    for (int i = 0; i < 40; ++i) {
      const std::string n = std::to_string(i);
      // New conversations, and earlier ones whose trains became ferries.
      auto fresh = testing::conversation("n" + n, "claude", {{"user", "new 🚀 trains " + n}});
      EXPECT_TRUE(index_conversation(*db, fresh, "/v/n" + n + ".md", "n" + n));
      auto changed = testing::conversation("c" + n, "claude", {{"user", "naïve ferries " + n}});
      EXPECT_TRUE(index_conversation(*db, changed, "/v/c" + n + ".md", "changed" + n));
    }
  });
  auto health = check_search_table(*db);
  started = true;
  captures.join();
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(*health, SearchHealth::rebuilt);
  EXPECT_FALSE(db->rebuilding());
  EXPECT_EQ(*check_search_table(*db), SearchHealth::sound);
  EXPECT_EQ(search_messages(*db, "trains", -1)->size(), kKept - 40u + 40u);
  EXPECT_EQ(search_messages(*db, "ferries", -1)->size(), 40u);
  EXPECT_EQ(search_messages(*db, "中文", -1)->size(), kKept - 40u);
  EXPECT_EQ(query_value(*db, "PRAGMA user_version"), "3");
}

// A task that waits for the index while the search table is made anew goes in after one part of
// the step (a hundred messages), each part whole: a waiting capture waits for a few milliseconds
// of the rebuild, not for its whole step. Each turn here holds the index until the rebuild and
// the next turn wait behind it, so every step runs with a task waiting.
TEST(IndexDbTest, ATaskWaitingForTheRebuildGoesInAfterOnePart) {
  testing::TempDir dir;
  auto db = open_ok(dir.path() / "index.db");
  constexpr int kMessages = 2050;  // a last part of fifty
  ASSERT_TRUE(run_index_batch(*db, [](IndexBatch& batch) {
    for (int i = 0; i < kMessages / 2; ++i) {
      const std::string n = std::to_string(i);
      auto p = testing::conversation("c" + n, "claude",
                                     {{"user", "question " + n + " 中文的问题 café 🙂"},
                                      {"assistant", "answer " + n + " " + std::string(200, 'x')}});
      ASSERT_TRUE(batch.write(p, "/v/c" + n + ".md", "h" + n, FileStamp{}));
    }
  }));
  const auto secure = query_value(*db, "PRAGMA secure_delete");
  std::atomic<bool> holding{false};
  std::atomic<bool> done{false};
  std::atomic<bool> chain_ended{false};
  std::vector<std::int64_t> seen;  // the search table's rows at each turn
  std::vector<std::thread> turns;  // written by the turn that holds the index
  std::function<void()> turn = [&] {
    auto held = db->locked([&](sql::Connection& conn) -> std::expected<void, std::string> {
      holding = true;
      auto stmt = sql::Statement::prepare(conn, "SELECT COUNT(*) FROM messages_fts_docsize");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto step = stmt->step(); !step) return std::unexpected(step.error());
      seen.push_back(*stmt->integer(0));
      while (db->lock_waiters() == 0 && !done.load()) std::this_thread::yield();
      if (done.load()) {
        chain_ended = true;
        return {};
      }
      turns.emplace_back(turn);
      while (db->lock_waiters() < 2) std::this_thread::yield();
      return {};
    });
    EXPECT_TRUE(held) << held.error();
  };
  turns.emplace_back(turn);
  while (!holding.load()) std::this_thread::yield();
  auto rebuilt = rebuild_search_table(*db);
  done = true;
  while (!chain_ended.load()) std::this_thread::yield();
  for (auto& t : turns) t.join();
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(*rebuilt, SearchHealth::rebuilt);
  // The old table, the emptied one, then a part at each turn up to the last.
  std::vector<std::int64_t> expected{kMessages, 0};
  for (std::int64_t rows = 100; rows < kMessages; rows += 100) expected.push_back(rows);
  expected.push_back(kMessages);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(search_messages(*db, "中文", -1)->size(), kMessages / 2u);
  // The secure-delete setting that the drop of the old table turned off is back.
  EXPECT_EQ(query_value(*db, "PRAGMA secure_delete"), secure);
}

}  // namespace
}  // namespace nusk
