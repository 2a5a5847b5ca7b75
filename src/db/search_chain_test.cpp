#include "db/search_chain.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "db/search.hpp"
#include "db/testing/damage.hpp"
#include "db/testing/fixture.hpp"
#include "db/testing/sql_helpers.hpp"
#include "db/testing/temp_dir.hpp"
#include "records/conversation.hpp"

namespace nusk::search_chain_test {
namespace {

namespace fs = std::filesystem;
using testing::open_ok;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path print_file(const fs::path& index) { return index.string() + ".search-checked"; }

// The print of the closed file's search tables, read whole through a connection of its own.
std::string fresh_print(const fs::path& index) {
  sqlite3* handle = nullptr;
  EXPECT_EQ(sqlite3_open_v2(index.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sql::Connection conn(handle);
  auto layout = sql::Statement::prepare(conn, "PRAGMA user_version");
  EXPECT_TRUE(layout && layout->step());
  auto print = scan_search_print(conn, *layout->integer(0));
  EXPECT_TRUE(print) << (print ? "" : print.error());
  return print ? print->text() : "";
}

// With a folder holding a file where the check's copy would go, only a check that needs no copy
// (the tables as the kept print says) answers.
void block_copy(const fs::path& index, bool blocked) {
  const fs::path copy = index.string() + ".check";
  if (!blocked) {
    fs::remove_all(copy);
    return;
  }
  fs::create_directories(copy);
  std::ofstream(copy / "x") << "x";
}

// A check that must take the fast path: it answers with the copy blocked, and finds all sound.
void expect_fast_check(IndexDb& db) {
  block_copy(db.path(), true);
  auto found = check_index(db);
  block_copy(db.path(), false);
  ASSERT_TRUE(found) << "the check needed a copy: " << found.error();
  EXPECT_FALSE(found->search);
  EXPECT_EQ(found->file.value_or("failed"), "ok");
}

// A check that must be whole: with the copy blocked it cannot answer.
void expect_whole_check(IndexDb& db) {
  block_copy(db.path(), true);
  auto found = check_index(db);
  block_copy(db.path(), false);
  EXPECT_FALSE(found) << "the check took the fast path";
}

IngestPayload talk(const std::string& id, const std::string& words) {
  return testing::conversation(id, "claude",
                               {{"user", "問題 " + words + " naïve café 🙂"},
                                {"assistant", "答案 " + words + " " + std::string(300, 'z')}});
}

void capture(IndexDb& db, const std::string& id, const std::string& words) {
  auto done = index_conversation(db, talk(id, words), "/v/" + id + ".md", id + words);
  ASSERT_TRUE(done) << done.error();
}

// The index's own writes after a sound check (captures, updates, deletes, the periodic merge,
// FTS5's rebuild, whose deletes have no WHERE, a transaction rolled back, a clear) carry the
// table's print: at close the kept print is the tables' as a fresh read of all their rows gives
// it, and the next start's check reads no copy, twice over (from a whole check, then from a fast
// one).
TEST(SearchChainTest, TheIndexsOwnWritesCarryThePrintToTheNextStart) {
  struct Case {
    const char* name;
    std::function<void(IndexDb&)> writes;
  };
  const Case cases[] = {
      {"captures, updates and deletes",
       [](IndexDb& db) {
         for (int i = 0; i < 20; ++i) capture(db, "new" + std::to_string(i), "新しい ferry");
         for (int i = 0; i < 10; ++i) capture(db, "c" + std::to_string(i), "rewritten ünï");
         // A message past a page and FTS5's leaf size.
         auto big = talk("big", std::string(70000, 'w') + " 火车");
         ASSERT_TRUE(index_conversation(db, big, "/v/big.md", "hbig"));
         testing::TempDir vault;
         for (int i = 10; i < 15; ++i) {
           ASSERT_TRUE(
               delete_conversation_by_path(db, "/v/c" + std::to_string(i) + ".md", vault.path()));
         }
       }},
      {"the merge",
       [](IndexDb& db) {
         for (int i = 0; i < 30; ++i) capture(db, "m" + std::to_string(i), "merged");
         auto merged = merge_search_index(db);
         ASSERT_TRUE(merged) << merged.error();
       }},
      {"FTS5's rebuild and a rolled back transaction",
       [](IndexDb& db) {
         testing::exec_sql(db, "INSERT INTO messages_fts(messages_fts) VALUES('rebuild')");
         testing::exec_sql(db,
                           "BEGIN; INSERT INTO messages_fts(rowid, content, role, "
                           "conversation_id) VALUES (999999, 'gone 消失', 'user', '1'); "
                           "DELETE FROM messages_fts WHERE rowid = 1; ROLLBACK;");
         capture(db, "after", "rollback");
       }},
      {"a clear", [](IndexDb& db) { ASSERT_TRUE(clear_index(db)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = testing::filled_index(dir, 60);
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "after a whole check" : "after a fast check");
      {
        auto db = open_ok(path);
        if (start == 0) {
          auto found = check_index(*db);
          ASSERT_TRUE(found && !found->search);
        } else {
          expect_fast_check(*db);
        }
        c.writes(*db);
      }
      EXPECT_EQ(read_text(print_file(path)), fresh_print(path));
    }
    auto db = open_ok(path);
    expect_fast_check(*db);
    auto found = check_index(*db);
    ASSERT_TRUE(found);
  }
}

// What the chain cannot follow breaks it, and a broken chain keeps no print: the file stays as the
// check wrote it, and the next start checks the table whole (and finds damage made through the
// index's own connection).
TEST(SearchChainTest, WhatTheChainCannotFollowKeepsNoPrint) {
  struct Case {
    const char* name;
    std::function<void(IndexDb&)> action;
    bool damaged;
  };
  const Case cases[] = {
      {"the search table made anew",
       [](IndexDb& db) {
         auto rebuilt = rebuild_search_table(db);
         ASSERT_TRUE(rebuilt && *rebuilt == SearchHealth::rebuilt);
       },
       false},
      {"search rows deleted through the index's connection",
       [](IndexDb& db) {
         testing::exec_sql(db, "DELETE FROM messages_fts_data WHERE id % 3 = 0 AND id > 10");
       },
       true},
      {"a rollback to a savepoint",
       [](IndexDb& db) {
         testing::exec_sql(db, "BEGIN; SAVEPOINT s; DELETE FROM messages_fts WHERE rowid = 2;");
         testing::exec_sql(db, "ROLLBACK TO s; COMMIT;");
       },
       false},
      {"the file replaced", [](IndexDb& db) { ASSERT_TRUE(db.replace_file()); }, false},
      {"a check that found damage",
       [](IndexDb& db) {
         auto other = open_ok(db.path());
         testing::exec_sql(*other, "DELETE FROM messages_fts_data WHERE id % 3 = 0 AND id > 10");
         auto found = check_index(db);
         ASSERT_TRUE(found && found->search);
         testing::exec_sql(*other, "INSERT INTO messages_fts(messages_fts) VALUES('rebuild')");
       },
       false},
      {"the automatic checkpoint's hook replaced",
       [](IndexDb& db) { testing::exec_sql(db, "PRAGMA wal_autocheckpoint = 500"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = testing::filled_index(dir, 60);
    std::string checked;
    {
      auto db = open_ok(path);
      auto found = check_index(*db);
      ASSERT_TRUE(found && !found->search);
      checked = read_text(print_file(path));
      c.action(*db);
      (void)index_conversation(*db, talk("later", "after it"), "/v/later.md", "hl");
    }
    EXPECT_EQ(read_text(print_file(path)), checked);
    auto db = open_ok(path);
    expect_whole_check(*db);
    auto found = check_index(*db);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->search.has_value(), c.damaged);
  }
}

// Writes the chain does not see (another connection's, edits of the file behind the program's
// back) and a print kept by the build before (another form) match no kept print: the next start
// checks whole, finds the table as it is, and the one after takes the fast path again.
TEST(SearchChainTest, WritesBesideTheChainBringOneWholeCheck) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool damaged;
  };
  const Case cases[] = {
      {"a capture through another connection",
       [](const fs::path& p) { capture(*open_ok(p), "beside", "another connection"); }, false},
      {"a shadow table dropped by another connection",
       [](const fs::path& p) { testing::exec_sql(*open_ok(p), "DROP TABLE messages_fts_idx"); },
       true},
      {"a search row edited behind the program's back",
       [](const fs::path& p) {
         sqlite3* handle = nullptr;
         ASSERT_EQ(sqlite3_open(p.c_str(), &handle), SQLITE_OK);
         sql::Connection conn(handle);
         ASSERT_TRUE(conn.exec("UPDATE messages_fts_content SET c0 = 'edited 编辑' WHERE id = 3"));
       },
       true},
      {"the print of the build before",
       [](const fs::path& p) {
         std::ofstream(print_file(p), std::ios::trunc) << "0123456789abcdef0123456789abcdef";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = testing::filled_index(dir, 60);
    {
      auto db = open_ok(path);
      ASSERT_TRUE(check_index(*db));
      capture(*db, "own", "own write");
    }
    c.change(path);
    {
      auto db = open_ok(path);
      expect_whole_check(*db);
      auto health = check_search_table(*db);
      ASSERT_TRUE(health) << health.error();
      EXPECT_EQ(*health, c.damaged ? SearchHealth::rebuilt : SearchHealth::sound);
      capture(*db, "next", "next run");
    }
    auto db = open_ok(path);
    expect_fast_check(*db);
    EXPECT_EQ(search_messages(*db, "trains", -1)->size(), 60u);
  }
}

// Captures from several threads beside checks of the index: the print carried to the close is
// the tables' whatever the order of the commits and the checks' snapshots.
TEST(SearchChainTest, CapturesBesideChecksCarryThePrint) {
  testing::TempDir dir;
  const auto path = testing::filled_index(dir, 40);
  {
    auto db = open_ok(path);
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          capture(*db, "t" + std::to_string(t) + "-" + std::to_string(i % 15), std::to_string(i));
        }
      });
    }
    for (int i = 0; i < 3; ++i) {
      auto found = check_index(*db);
      ASSERT_TRUE(found) << found.error();
      EXPECT_FALSE(found->search);
    }
    for (auto& writer : writers) writer.join();
  }
  EXPECT_EQ(read_text(print_file(path)), fresh_print(path));
  auto db = open_ok(path);
  expect_fast_check(*db);
}

// The WAL hook the chain sets keeps the automatic checkpoint: a commit past its threshold
// (1,000 pages) is copied into the file.
TEST(SearchChainTest, TheAutomaticCheckpointStays) {
  testing::TempDir dir;
  const auto path = dir.path() / "index.db";
  auto db = open_ok(path);
  const auto before = fs::file_size(path);
  testing::exec_sql(
      *db,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
      "INSERT INTO digest_items(conversation_id, summary) "
      "SELECT 'c' || i, hex(randomblob(2000)) FROM n");
  EXPECT_GT(fs::file_size(path), before + 1000 * 4096);
}

}  // namespace
}  // namespace nusk::search_chain_test
