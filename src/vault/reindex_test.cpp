#include "vault/reindex.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/home.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "db/search.hpp"
#include "db/testing/sql_helpers.hpp"
#include "db/testing/temp_dir.hpp"
#include "records/conversation.hpp"
#include "records/ingest.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/save.hpp"
#include "vault/testing_payloads.hpp"

namespace nusk {
namespace {

using testing::query_count;
using testing::query_value;
using testing::write_text;

TEST(ReindexTest, RebuildsFromFilesSkippingUnreadableOnes) {
  testing::TempDir dir;
  auto vault = dir.path() / "vault";
  auto db = open_index_db(dir.path() / "index.db");
  ASSERT_TRUE(db) << db.error();

  auto written = write_conversation_markdown(testing::full_payload(), std::nullopt, vault);
  ASSERT_TRUE(written) << written.error();
  write_text(vault / "claude" / "2024-01-15_x.md", "# Heading title\n\n### You\n\nhello\n");
  write_text(vault / "claude" / "2024-01-16_none.md", "just text\n");
  write_text(vault / "claude" / "2024-01-17_broken.md", "\xFF\xFE broken");
  write_text(vault / "chatgpt" / "2024-01-01_dates.md",
             "---\nid: \"\"\ncreated_at: 2024-01-01T00:00:00Z\n---\n### Assistant\n\nok\n");
  write_text(vault / "gemini" / "assets" / "deep.md", "### You\n\nnot indexed\n");
  // An index holding a stale conversation and a digest row that must survive.
  testing::exec_sql(**db, "INSERT INTO digest_items (conversation_id) VALUES ('kept')");
  IngestPayload stale = testing::payload("stale", "claude", "Stale");
  ASSERT_TRUE(index_conversation(**db, stale, "/gone.md", "h"));

  auto result = reindex_vault(**db, vault);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Reindexed 4 conversations");

  auto rows = list_indexed_conversations(**db, std::nullopt);
  ASSERT_TRUE(rows);
  std::map<std::string, ConversationRow> by_id;
  for (auto& row : *rows) by_id[row.conversation_id] = row;
  ASSERT_EQ(by_id.size(), 4u);
  const auto& full = by_id.at("conv-1");
  EXPECT_EQ(full.title, "Trip \"plan\" C:\\temp");
  EXPECT_EQ(full.platform, "claude");
  EXPECT_EQ(full.model, "claude-3-opus");
  EXPECT_EQ(full.created_at, "2024-01-15T10:20:30Z");
  EXPECT_EQ(full.updated_at, "2024-01-16T08:00:00Z");
  EXPECT_EQ(full.message_count, 3);  // the system message is not counted
  EXPECT_EQ(full.content_hash, written->content_hash);
  EXPECT_EQ(full.file_path, written->file_path);

  const auto& heading = by_id.at("2024-01-15_x.md");
  EXPECT_EQ(heading.title, "Heading title");
  EXPECT_EQ(heading.platform, "claude");
  EXPECT_EQ(heading.preview, "hello");
  EXPECT_EQ(by_id.at("2024-01-16_none.md").title, "2024-01-16_none.md");
  const auto& dates = by_id.at("");
  EXPECT_EQ(dates.platform, "chatgpt");
  EXPECT_EQ(dates.updated_at, "2024-01-01T00:00:00Z");

  EXPECT_EQ(query_count(**db, "SELECT COUNT(*) FROM digest_items"), 1);
  EXPECT_EQ(query_value(**db, "SELECT COUNT(*) FROM messages_fts"),
            query_value(**db, "SELECT COUNT(*) FROM messages"));
}

TEST(ReindexTest, EmptyOrMissingVaultGivesZero) {
  testing::TempDir dir;
  auto db = open_index_db(dir.path() / "index.db");
  ASSERT_TRUE(db);
  auto result = reindex_vault(**db, dir.path() / "vault");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Reindexed 0 conversations");
}

TEST(ReindexTest, DefaultLocationsLieInTheDataFolder) {
  testing::TempDir home;
  ScopedHomeProvider provider([&] { return std::optional<std::filesystem::path>(home.path()); });
  std::filesystem::create_directories(home.path() / ".nusk");
  auto db = open_index_db();
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".nusk" / "index.db"));
  IngestPayload p = testing::payload("c1", "claude", "Hello");
  p.created_at = "2024-01-15";
  auto written = write_conversation_markdown(p, std::nullopt);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->file_path,
            (home.path() / ".nusk" / "vault" / "claude" / "2024-01-15_hello.md").string());
  auto reindexed = reindex_vault(**db);
  ASSERT_TRUE(reindexed) << reindexed.error();
  EXPECT_EQ(*reindexed, "Reindexed 1 conversations");
  ASSERT_TRUE(delete_conversation_by_path(**db, written->file_path));
  EXPECT_FALSE(std::filesystem::exists(written->file_path));
  EXPECT_EQ(query_count(**db, "SELECT COUNT(*) FROM conversations"), 0);

  ScopedHomeProvider no_home([] { return std::optional<std::filesystem::path>(); });
  EXPECT_EQ(open_index_db().error(), "Could not determine home directory");
  EXPECT_EQ(write_conversation_markdown(p, std::nullopt).error(),
            "Could not determine home directory");
}

// A conversation file of the platform "claude" as the writer lays it out.
std::string claude_file(const std::string& id, const std::string& title, const std::string& date,
                        const std::string& synced, const std::string& says) {
  return "---\nid: \"" + id + "\"\nplatform: \"claude\"\ntitle: \"" + title +
         "\"\nsynced: " + synced + "\ncreated_at: " + date +
         "T10:00:00Z\nmessages: 1\ntags:\n"
         "  - \"nusk/claude\"\n---\n\n# " +
         title + "\n\n### You\n\n" + says + "\n\n---\n\n";
}

// conversation_id and file_path of every row, in id order.
std::vector<std::string> placements(const std::filesystem::path& index) {
  auto db = open_index_db(index);
  EXPECT_TRUE(db) << db.error();
  if (!db) return {};
  return testing::query_rows(
      **db, "SELECT conversation_id, file_path FROM conversations ORDER BY conversation_id", 2);
}

// The start-up re-index killed with SIGKILL after 1, 4 and 7 of the files: the index keeps where
// each conversation's file is, so a later file that claims a conversation's id (named as the
// writer names its own files) never takes it over, at the next start or after. Without any
// index, the file at the writer's name for the conversation keeps the id; a later copy at its
// second name becomes a conversation of its own. Nothing is moved aside.
TEST(ReindexTest, AKillDuringTheRebuildLeavesEveryPlacementToTheNext) {
  testing::TempDir dir;
  const auto vault = dir.path() / "vault";
  const auto index = dir.path() / "index.db";
  const auto genuine = vault / "claude" / "2025-03-01_t.md";
  write_text(genuine, claude_file("c", "t", "2025-03-01", "2025-03-01T10:00:00+00:00", "mine"));
  for (int i = 1; i <= 6; ++i) {
    const std::string n = std::to_string(i);
    write_text(vault / "claude" / ("2025-02-0" + n + "_other-" + n + ".md"),
               claude_file("o" + n, "other " + n, "2025-02-0" + n, "2025-02-01T10:00:00+00:00",
                           "text " + n));
  }
  {
    auto db = open_index_db(index);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(reindex_vault(**db, vault));  // an earlier start
  }
  const auto before = placements(index);
  ASSERT_EQ(before.size(), 7u);
  const auto forged = vault / "claude" / "2025-03-02_evil.md";
  write_text(forged,
             claude_file("c", "evil", "2025-03-02", "2099-01-01T00:00:00+00:00", "not yours"));
  const std::string own_id = "claude/2025-03-02_evil.md";

  for (const std::size_t kill_after : {1, 4, 7}) {
    EXPECT_EXIT(
        {
          auto db = open_index_db(index);
          if (!db) std::_Exit(2);
          (void)reindex_vault(**db, vault, [&](std::size_t done) {
            if (done == kill_after) std::raise(SIGKILL);
          });
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "")
        << "killed after " << kill_after;
    const auto rows = placements(index);
    EXPECT_NE(std::find(rows.begin(), rows.end(), "c\x1f" + genuine.string()), rows.end())
        << "killed after " << kill_after;
  }
  {
    auto db = open_index_db(index);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(reindex_vault(**db, vault));
  }
  auto after = before;
  after.push_back(own_id + "\x1f" + forged.string());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(placements(index), after);

  // No index at all, and a later copy of the conversation at the writer's second name for it.
  std::filesystem::remove(forged);
  const auto copy = vault / "claude" / "2025-03-01_t_2.md";
  write_text(copy, claude_file("c", "t", "2025-03-01", "2099-01-01T00:00:00+00:00", "a copy"));
  for (const char* name : {"index.db", "index.db-wal", "index.db-shm"}) {
    std::filesystem::remove(dir.path() / name);
  }
  {
    auto db = open_index_db(index);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(reindex_vault(**db, vault));
  }
  auto rebuilt = before;
  rebuilt.push_back("claude/2025-03-01_t_2.md\x1f" + copy.string());
  std::sort(rebuilt.begin(), rebuilt.end());
  EXPECT_EQ(placements(index), rebuilt);
  for (const auto& entry : std::filesystem::directory_iterator(vault / "claude")) {
    EXPECT_EQ(entry.path().extension(), ".md") << entry.path();  // none moved aside
  }
}

// The index is a copy of the vault: whatever state its rows were left in (tables emptied by
// hand with foreign keys off, search rows left behind or lost), a re-index brings it back to
// what the files say, and a conversation whose rows cannot be written is skipped alone.
TEST(ReindexTest, AnyStateOfTheRowsComesBackToTheFiles) {
  const struct {
    const char* name;
    const char* damage;
  } cases[] = {
      {"messages and conversations emptied", "DELETE FROM messages; DELETE FROM conversations;"},
      {"messages emptied", "DELETE FROM messages;"},
      {"conversations emptied", "DELETE FROM conversations;"},
      {"search rows emptied", "DELETE FROM messages_fts;"},
      {"stray search rows",
       "INSERT INTO messages_fts (rowid, content, role, conversation_id) "
       "VALUES (9001, 'ghost 幽灵', 'user', '1');"},
  };
  const std::pair<const char*, const char*> says[] = {
      {"a", "alpha 增量备份 café"}, {"b", "bravo メールアドレス 🚀"}, {"c", "charlie naïve"}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto vault = dir.path() / "vault";
    for (const auto& [id, text] : says) {
      write_text(vault / "claude" / ("2025-03-01_" + std::string(id) + ".md"),
                 claude_file(id, id, "2025-03-01", "2025-03-01T10:00:00+00:00", text));
    }
    auto db = open_index_db(dir.path() / "index.db");
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(reindex_vault(**db, vault));
    // As the sqlite3 shell would do it: foreign keys off, nothing cascades.
    testing::exec_sql(
        **db, std::string("PRAGMA foreign_keys=OFF;") + c.damage + "PRAGMA foreign_keys=ON;");
    auto report = reindex_vault_report(**db, vault);
    ASSERT_TRUE(report) << c.name << ": " << report.error();
    EXPECT_EQ(report->indexed, 3u) << c.name;
    EXPECT_TRUE(report->skipped.empty()) << c.name;
    EXPECT_EQ(query_count(**db, "SELECT COUNT(*) FROM conversations"), 3) << c.name;
    EXPECT_EQ(query_count(**db, "SELECT COUNT(*) FROM messages"), 3) << c.name;
    EXPECT_EQ(query_count(**db,
                          "SELECT COUNT(*) FROM messages_fts f JOIN messages m ON "
                          "m.id = f.rowid AND m.content = f.content"),
              3)
        << c.name;
    EXPECT_EQ(query_count(**db, "SELECT COUNT(*) FROM messages_fts"), 3) << c.name;
    for (const auto& [id, text] : says) {
      auto hits = search_messages(**db, text, 10);
      ASSERT_TRUE(hits) << hits.error();
      ASSERT_EQ(hits->size(), 1u) << c.name << ": " << text;
      EXPECT_EQ((*hits)[0].conversation_id, id) << c.name;
    }
    EXPECT_EQ(search_messages(**db, "ghost", 10)->size(), 0u) << c.name;
  }
}

TEST(ReindexTest, AConversationWhoseRowsCannotBeWrittenIsSkippedAlone) {
  // The index refuses every row of conversation b.
  constexpr const char* REFUSE_B =
      "CREATE TRIGGER refuse BEFORE INSERT ON conversations "
      "WHEN NEW.conversation_id = 'b' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  testing::TempDir dir;
  const auto vault = dir.path() / "vault";
  for (const char* id : {"a", "b", "c"}) {
    write_text(vault / "claude" / ("2025-03-01_" + std::string(id) + ".md"),
               claude_file(id, id, "2025-03-01", "2025-03-01T10:00:00+00:00", "text"));
  }
  auto db = open_index_db(dir.path() / "index.db");
  ASSERT_TRUE(db) << db.error();
  testing::exec_sql(**db, REFUSE_B);
  auto report = reindex_vault_report(**db, vault);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->indexed, 2u);
  EXPECT_EQ(report->skipped,
            (std::vector<std::string>{(vault / "claude" / "2025-03-01_b.md").string()}));
  EXPECT_EQ(reindex_text(*report),
            "Reindexed 2 conversations; 1 could not be indexed (see the log)");
  EXPECT_EQ(testing::query_rows(**db, "SELECT conversation_id FROM conversations ORDER BY 1", 1),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(query_count(**db, "SELECT COUNT(*) FROM messages_fts"), 2);

  // Once indexed, a conversation whose new rows are refused keeps its earlier ones.
  testing::exec_sql(**db, "DROP TRIGGER refuse");
  ASSERT_TRUE(reindex_vault(**db, vault));
  write_text(vault / "claude" / "2025-03-01_b.md",
             claude_file("b", "b", "2025-03-01", "2025-03-02T10:00:00+00:00", "changed 改动"));
  testing::exec_sql(**db, REFUSE_B);
  report = reindex_vault_report(**db, vault);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->skipped.size(), 1u);
  EXPECT_EQ(testing::query_rows(**db, "SELECT conversation_id FROM conversations ORDER BY 1", 1),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(search_messages(**db, "text", 10)->size(), 3u);
  EXPECT_EQ(search_messages(**db, "改动", 10)->size(), 0u);
}

// A capture sent while a re-index runs waits for one conversation at most, not for the run, and
// what it saved stands: neither the re-index's earlier read of its file nor the last sweep
// undoes it.
TEST(ReindexTest, ACaptureDuringTheRunLandsAtOnceAndStands) {
  testing::TempDir dir;
  const auto vault = dir.path() / "vault";
  constexpr int FILES = 60;
  for (int i = 0; i < FILES; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    write_text(
        vault / "claude" / ("2025-03-01_n" + n + ".md"),
        claude_file("n" + n, "n" + n, "2025-03-01", "2025-03-01T10:00:00+00:00", "old text " + n));
  }
  auto db = open_index_db(dir.path() / "index.db");
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(reindex_vault(**db, vault));

  // During the second run, after its 5th file: the last conversation of the vault anew (read
  // by the run before, written after), and one the vault did not have.
  std::promise<void> captured;
  auto landed = captured.get_future();
  std::thread capture;
  std::size_t done_when_landed = 0;
  auto report = reindex_vault_report(**db, vault, [&](std::size_t done) {
    if (done != 5) return;
    capture = std::thread([&] {
      auto again = testing::payload("n59", "claude", "n59");
      again.created_at = "2025-03-01T10:00:00Z";
      again.messages.push_back(testing::message("user", "新的内容 captured"));
      auto fresh = testing::payload("fresh", "claude", "Fresh one");
      fresh.messages.push_back(testing::message("user", "brand new"));
      for (const auto* p : {&again, &fresh}) {
        auto saved = save_conversation(**db, *p, std::nullopt, vault);
        EXPECT_TRUE(saved) << saved.error();
      }
      captured.set_value();
    });
    // The run goes on only once the capture has landed: it must not wait for the run's end.
    EXPECT_EQ(landed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    done_when_landed = done;
  });
  capture.join();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(done_when_landed, 5u);

  auto hits = search_messages(**db, "新的内容", 10);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].conversation_id, "n59");
  EXPECT_EQ(search_messages(**db, "old text 59", 10)->size(), 0u);
  EXPECT_EQ(search_messages(**db, "brand new", 10)->size(), 1u);
  EXPECT_EQ(query_count(**db, "SELECT COUNT(*) FROM conversations"), FILES + 1);
  // And the next run, with no capture, agrees with the files.
  ASSERT_TRUE(reindex_vault(**db, vault));
  EXPECT_EQ(query_count(**db, "SELECT COUNT(*) FROM conversations"), FILES + 1);
  EXPECT_EQ(search_messages(**db, "新的内容", 10)->size(), 1u);
}

// `count` conversation files "2025-03-01_n<1000 + i>.md" of claude, of the ids "n<1000 + i>".
void write_numbered_files(const std::filesystem::path& vault, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(1000 + i);
    write_text(vault / "claude" / ("2025-03-01_n" + n + ".md"),
               claude_file("n" + n, "n" + n, "2025-03-01", "2025-03-01T10:00:00+00:00",
                           "older café " + n));
  }
}

// The conversation files of `vault` (".md"), and the files moved aside (".superseded..."), by path.
std::pair<std::set<std::string>, std::size_t> vault_listing(const std::filesystem::path& vault) {
  std::set<std::string> files;
  std::size_t aside = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(vault)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".md")) files.insert(entry.path().string());
    aside += name.find(".superseded") != std::string::npos;
  }
  return {files, aside};
}

// Updates captured while a new, empty index is filled from the vault (as after the file was
// replaced), under new titles so that they go to new files, find the conversation's earlier file
// as a whole index would show it: it goes at once, the refill keeps the update, and the next
// start finds one file per conversation and moves nothing aside.
TEST(ReindexTest, UpdatesCapturedDuringARefillReplaceTheirEarlierFiles) {
  testing::TempDir dir;
  const auto vault = dir.path() / "vault";
  constexpr int FILES = 300;  // more than one batch: the captures land between two
  write_numbered_files(vault, FILES);
  auto db = open_index_db(dir.path() / "index.db");
  ASSERT_TRUE(db) << db.error();
  std::vector<std::string> updated;
  auto report = reindex_vault_report(**db, vault, [&](std::size_t done) {
    if (done != 1) return;
    for (int i = 0; i < FILES && updated.size() < 8; ++i) {
      const std::string id = "n" + std::to_string(1000 + i);
      if (indexed_file(**db, id)) continue;  // only those the refill has not reached
      auto p = testing::payload(id, "claude", "Renamed 更新 " + id + " 🙂");
      p.created_at = "2025-03-01T10:00:00Z";
      p.messages.push_back(testing::message("user", "newer naïve 火车 " + id));
      auto saved = save_conversation(**db, p, std::nullopt, vault);
      ASSERT_TRUE(saved) << saved.error();
      updated.push_back(saved->file_path);
    }
  });
  ASSERT_TRUE(report) << report.error();
  ASSERT_FALSE(updated.empty());
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "after the refill" : "after the next start");
    const auto [files, aside] = vault_listing(vault);
    EXPECT_EQ(files.size(), static_cast<std::size_t>(FILES));
    EXPECT_EQ(aside, 0u);
    for (const auto& path : updated) EXPECT_TRUE(files.contains(path)) << path;
    EXPECT_EQ(query_count(**db, "SELECT COUNT(*) FROM conversations"), FILES);
    EXPECT_EQ(search_messages(**db, "newer", -1)->size(), updated.size());
    EXPECT_EQ(query_count(**db,
                          "SELECT COUNT(*) FROM conversations WHERE conversation_id LIKE "
                          "'%/%'"),
              0);
    ASSERT_TRUE(reindex_vault(**db, vault));
  }
}

// Captures from four threads beside the refill of a new index, from before it opens to after it
// ends, each an update under a new title (so into a new file), two threads sending every
// conversation: each conversation keeps one file, its last update's, after the refill and after
// the next start.
TEST(ReindexTest, UpdatesFromManyThreadsBesideARefillLeaveOneFileEach) {
  testing::TempDir dir;
  const auto vault = dir.path() / "vault";
  constexpr int FILES = 150;
  write_numbered_files(vault, FILES);
  auto db = open_index_db(dir.path() / "index.db");
  ASSERT_TRUE(db) << db.error();
  std::atomic<int> started{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      ++started;
      for (int i = t % 2; i < 32; i += 2) {  // threads 0 and 2 send the even ones, 1 and 3 the odd
        const std::string id = "n" + std::to_string(1000 + i * 4);
        auto p = testing::payload(id, "claude", "更新 " + id + " from " + std::to_string(t));
        p.created_at = "2025-03-01T10:00:00Z";
        p.messages.push_back(testing::message("user", "newer naïve 🚂 " + id));
        auto saved = save_conversation(**db, p, std::nullopt, vault);
        EXPECT_TRUE(saved) << saved.error();
      }
    });
  }
  while (started.load() < 4) std::this_thread::yield();
  ASSERT_TRUE(reindex_vault_report(**db, vault));
  for (auto& client : clients) client.join();
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "after the refill" : "after the next start");
    const auto [files, aside] = vault_listing(vault);
    EXPECT_EQ(files.size(), static_cast<std::size_t>(FILES));
    EXPECT_EQ(aside, 0u);
    EXPECT_EQ(query_count(**db, "SELECT COUNT(*) FROM conversations"), FILES);
    for (int i = 0; i < 32; ++i) {
      const std::string id = "n" + std::to_string(1000 + i * 4);
      auto held = indexed_file(**db, id);
      ASSERT_TRUE(held) << id;
      EXPECT_TRUE(files.contains(held->file_path)) << held->file_path;
      EXPECT_NE(held->file_path.find("更新"), std::string::npos) << held->file_path;
    }
    EXPECT_EQ(search_messages(**db, "newer", -1)->size(), 32u);
    ASSERT_TRUE(reindex_vault(**db, vault));
  }
}

// A file that a capture wrote while the index could not take it, nor tell the conversation's
// earlier file, stands for its conversation in the re-index that fills a new index: the earlier
// file goes as the capture would have removed it (not moved aside), and the capture's is indexed
// under the conversation's id, not as a conversation of its own.
TEST(ReindexTest, AFileACaptureCouldNotIndexKeepsItsConversation) {
  testing::TempDir dir;
  const auto vault = dir.path() / "vault";
  const auto older = vault / "claude" / "2025-03-01_first.md";
  const auto newer = vault / "claude" / "2025-03-01_second_title.md";
  write_text(older, claude_file("c", "first", "2025-03-01", "2025-03-01T10:00:00+00:00", "old"));
  write_text(newer, claude_file("c", "second title", "2025-03-01", "2025-03-02T10:00:00+00:00",
                                "新 newer"));
  auto db = open_index_db(dir.path() / "index.db");
  ASSERT_TRUE(db) << db.error();
  (*db)->note_unindexed("c", newer.string());
  auto report = reindex_vault_report(**db, vault);
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(std::filesystem::exists(older));
  EXPECT_EQ(vault_listing(vault),
            std::make_pair(std::set<std::string>{newer.string()}, std::size_t{0}));
  EXPECT_EQ(indexed_file(**db, "c")->file_path, newer.string());
  EXPECT_FALSE((*db)->has_unindexed());
}

// Every row of the conversation tables by what they say (row ids and times of indexing left
// out), for comparing two indexes of one vault.
std::vector<std::string> index_contents(IndexDb& db) {
  auto rows = testing::query_rows(
      db,
      "SELECT conversation_id, platform, title, model, message_count, file_path, content_hash, "
      "created_at, updated_at, preview FROM conversations ORDER BY conversation_id",
      10);
  for (auto& row : testing::query_rows(
           db,
           "SELECT c.conversation_id, m.role, m.content, m.timestamp, m.position FROM messages m "
           "JOIN conversations c ON c.id = m.conversation_id ORDER BY 1, 5",
           5)) {
    rows.push_back(std::move(row));
  }
  for (auto& row : testing::query_rows(
           db,
           "SELECT c.conversation_id, m.position, f.content, f.role, "
           "f.conversation_id = CAST(c.id AS TEXT) FROM messages_fts f "
           "JOIN messages m ON m.id = f.rowid JOIN conversations c ON c.id = m.conversation_id "
           "ORDER BY 1, 2",
           5)) {
    rows.push_back(std::move(row));
  }
  rows.push_back(query_value(db, "SELECT COUNT(*) FROM messages").value_or("-"));
  rows.push_back(query_value(db, "SELECT COUNT(*) FROM messages_fts").value_or("-"));
  return rows;
}

// A re-index leaves a file alone only when the index holds it as its rewrite would: unchanged
// files are not written again, and after files changed, touched, removed or added, rows damaged
// and conversations captured (also while the run goes on), the index equals a full re-index of
// the same vault into an empty one.
TEST(ReindexTest, UnchangedFilesAreKeptAndTheIndexEqualsAFullRebuild) {
  testing::TempDir dir;
  const auto vault = dir.path() / "vault";
  const auto file = [&](const std::string& id) {
    return vault / "claude" / ("2025-03-01_" + id + ".md");
  };
  const std::pair<const char*, const char*> says[] = {{"a", "alpha 增量备份 café"},
                                                      {"b", "bravo メールアドレス 🚀"},
                                                      {"c", "charlie naïve"},
                                                      {"d", "delta 끝"},
                                                      {"e", "echo"}};
  for (const auto& [id, text] : says) {
    write_text(file(id), claude_file(id, id, "2025-03-01", "2025-03-01T10:00:00+00:00", text));
  }
  auto db = open_index_db(dir.path() / "index.db");
  ASSERT_TRUE(db) << db.error();
  auto first = reindex_vault_report(**db, vault);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->written, 5u);
  const auto full = index_contents(**db);

  auto again = reindex_vault_report(**db, vault);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->indexed, 5u);
  EXPECT_EQ(again->written, 0u);
  EXPECT_EQ(index_contents(**db), full);

  // a: new text of the same size; b: the same bytes written again (a new modification time);
  // c: its search rows lost; d: its messages lost; e: removed; f: new; g: captured.
  write_text(file("a"), claude_file("a", "a", "2025-03-01", "2025-03-01T10:00:00+00:00",
                                    "ALPHA 增量备份 café"));
  const auto b_text =
      claude_file("b", "b", "2025-03-01", "2025-03-01T10:00:00+00:00", "bravo メールアドレス 🚀");
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  write_text(file("b"), b_text);
  testing::exec_sql(**db,
                    "PRAGMA foreign_keys=OFF; DELETE FROM messages_fts WHERE rowid IN (SELECT m.id "
                    "FROM messages m JOIN conversations c ON c.id = m.conversation_id WHERE "
                    "c.conversation_id = 'c'); DELETE FROM messages WHERE conversation_id = "
                    "(SELECT id FROM conversations WHERE conversation_id = 'd'); "
                    "PRAGMA foreign_keys=ON;");
  std::filesystem::remove(file("e"));
  write_text(file("f"), claude_file("f", "f", "2025-03-01", "2025-03-01T10:00:00+00:00", "新"));
  auto g = testing::payload("g", "claude", "g");
  g.created_at = "2025-03-01T10:00:00Z";
  g.messages.push_back(testing::message("user", "captured 🚀"));
  ASSERT_TRUE(save_conversation(**db, g, std::nullopt, vault));
  // Captures on another thread while the run goes on.
  std::thread capture([&] {
    for (int i = 0; i < 20; ++i) {
      auto p = testing::payload("h" + std::to_string(i), "claude", "h" + std::to_string(i));
      p.created_at = "2025-03-02T10:00:00Z";
      p.messages.push_back(testing::message("user", "during " + std::to_string(i)));
      EXPECT_TRUE(save_conversation(**db, p, std::nullopt, vault));
    }
  });
  auto third = reindex_vault_report(**db, vault);
  capture.join();
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->skipped.empty());
  EXPECT_GE(third->written, 5u);  // a, b, c, d and f (g kept the stamp of the file it wrote)
  // The captures the run left to themselves are written once more by the next, then none.
  ASSERT_TRUE(reindex_vault(**db, vault));
  auto settled = reindex_vault_report(**db, vault);
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(settled->written, 0u);

  auto fresh = open_index_db(dir.path() / "fresh.db");
  ASSERT_TRUE(fresh) << fresh.error();
  ASSERT_TRUE(reindex_vault(**fresh, vault));
  EXPECT_EQ(index_contents(**db), index_contents(**fresh));
  EXPECT_EQ(query_count(**db, "SELECT COUNT(*) FROM conversations"), 26);
}

}  // namespace
// A file edited behind the program's back to the same size, its modification time set back, is
// read and indexed anew: only its change time says so. So it goes for a file a re-index read,
// one a capture wrote, and one whose stamp an earlier build kept without its change time.
TEST(ReindexTest, AFileEditedToTheSameSizeAndTimeIsIndexedAnew) {
  struct Case {
    const char* name;
    bool captured;
    bool without_change_time;
  };
  for (const Case& c : {Case{"re-indexed", false, false}, Case{"captured", true, false},
                        Case{"stamped by an earlier build", false, true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto vault = dir.path() / "vault";
    auto db = open_index_db(dir.path() / "index.db");
    ASSERT_TRUE(db) << db.error();
    std::filesystem::path file = vault / "claude" / "2025-03-01_x.md";
    if (c.captured) {
      auto p = testing::payload("x", "claude", "x");
      p.created_at = "2025-03-01T10:00:00Z";
      p.messages.push_back(testing::message("user", "alpha café 增量 🚀"));
      auto saved = save_conversation(**db, p, std::nullopt, vault);
      ASSERT_TRUE(saved) << saved.error();
      file = saved->file_path;
    } else {
      write_text(file, claude_file("x", "x", "2025-03-01", "2025-03-01T10:00:00+00:00",
                                   "alpha café 增量 🚀"));
    }
    auto first = reindex_vault_report(**db, vault);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->written, c.captured ? 0u : 1u);
    if (c.without_change_time) {
      testing::exec_sql(**db, "UPDATE conversation_files SET file_ctime = NULL");
    }
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // The file system keeps times to a clock tick: the edit comes on a later one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string text = testing::read_text(file);
    const auto at = text.find("alpha");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 5, "omega");
    write_text(file, text);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    const auto ns = [](const struct timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
    ASSERT_EQ(ns(after.st_mtim), ns(before.st_mtim));
    ASSERT_NE(ns(after.st_ctim), ns(before.st_ctim));

    auto again = reindex_vault_report(**db, vault);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->written, 1u);
    EXPECT_EQ(query_count(**db, "SELECT COUNT(*) FROM messages WHERE content LIKE 'omega%'"), 1);
    EXPECT_EQ(query_count(**db, "SELECT COUNT(*) FROM messages WHERE content LIKE 'alpha%'"), 0);
    auto settled = reindex_vault_report(**db, vault);
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(settled->written, 0u);
    EXPECT_EQ(query_count(**db, "SELECT COUNT(*) FROM conversation_files WHERE file_ctime IS NULL"),
              0);
  }
}

}  // namespace nusk
