/*
 * Fills an index from a small vault, disturbs either side and asks whether the two are still
 * judged equal. Each case gets its own temporary folder and database, so no change leaks into the
 * next. The order inside the loop matters: files are written, the empty index is shown not to
 * match, the re-index fills it, and then the case's change is applied and judged.
 */
#include "vault/index_match.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "db/testing/sql_helpers.hpp"
#include "db/testing/temp_dir.hpp"
#include "records/ingest.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/reindex.hpp"
#include "vault/save.hpp"
#include "vault/testing_payloads.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;

// Text in several scripts and an emoji make the stored rows more than plain ASCII.
IngestPayload conversation(const std::string& id, const std::string& title) {
  IngestPayload p = testing::payload(id, "claude", title);
  p.created_at = "2026-03-01T09:00:00Z";
  p.messages.push_back(testing::message("user", "灯塔守护者 café 🌊 " + title));
  p.messages.push_back(testing::message("assistant", "Die Wärter hüteten das Licht."));
  return p;
}

// Each case changes a vault whose index was filled from it, then asks whether the index still
// holds what the files hold.
TEST(IndexMatchesVault, OnlyAnIndexReadFromTheFilesAsTheyAreMatches) {
  // The change runs after the re-index; files holds the three written paths in title order. An
  // ASSERT inside a change leaves that lambda alone, so the final comparison still runs.
  struct Case {
    const char* what;
    std::function<void(IndexDb&, const fs::path& vault, const std::vector<fs::path>& files)> change;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](IndexDb&, const fs::path&, const std::vector<fs::path>&) {}, true},
      {"a capture since, which keeps its file's stamp",
       [](IndexDb& db, const fs::path& vault, const std::vector<fs::path>&) {
         // Writes the file and its rows together, so the new row already carries the file's stamp
         // and the counts stay equal at four.
         ASSERT_TRUE(
             save_conversation(db, conversation("new-1", "Später 新"), std::nullopt, vault));
       },
       true},
      {"a file whose name is not UTF-8, which is never indexed",
       [](IndexDb&, const fs::path& vault, const std::vector<fs::path>&) {
         // The byte E9 followed by a dot is not valid UTF-8, so the file is skipped before its
         // missing row could count as a mismatch.
         testing::write_text(vault / "claude" / "caf\xE9.md", "### You\n\nhello\n");
       },
       true},
      {"a file touched since",
       [](IndexDb&, const fs::path&, const std::vector<fs::path>& files) {
         // Content and size stay the same; the modification time alone must break the match.
         fs::last_write_time(files[1], fs::last_write_time(files[1]) + std::chrono::seconds(5));
       },
       false},
      {"a file grown since",
       [](IndexDb&, const fs::path&, const std::vector<fs::path>& files) {
         std::ofstream(files[0], std::ios::app) << "### You\n\nOne more question 问题\n\n";
       },
       false},
      {"a file the index has not read",
       [](IndexDb&, const fs::path& vault, const std::vector<fs::path>&) {
         // Writes the Markdown without touching the index, leaving a readable file that has no
         // row.
         ASSERT_TRUE(
             write_conversation_markdown(conversation("new-2", "Unread"), std::nullopt, vault));
       },
       false},
      {"a file gone",
       [](IndexDb&, const fs::path&, const std::vector<fs::path>& files) { fs::remove(files[2]); },
       false},
      {"a conversation whose search rows are gone",
       [](IndexDb& db, const fs::path&, const std::vector<fs::path>&) {
         // Removes a single search row. Every file stamp still agrees, so the mismatch has to come
         // from the rows not being whole.
         testing::exec_sql(db,
                           "DELETE FROM messages_fts WHERE rowid = (SELECT MIN(id) FROM messages)");
       },
       false},
      {"a conversation whose rows no file gave",
       [](IndexDb& db, const fs::path& vault, const std::vector<fs::path>&) {
         // All three files match their rows, but the index now holds four conversations, so the
         // final count comparison fails.
         ASSERT_TRUE(index_conversation(db, conversation("ghost", "Ghost"),
                                        (vault / "claude" / "ghost.md").string(), "h"));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path vault = dir.path() / "vault";
    auto db = open_index_db(dir.path() / "index.db");
    ASSERT_TRUE(db) << db.error();
    std::vector<fs::path> files;
    // The title serves as the conversation id too, which keeps the three conversations distinct.
    for (const char* title : {"Lighthouse keepers", "Leuchtturm", "灯塔"}) {
      auto written = write_conversation_markdown(conversation(title, title), std::nullopt, vault);
      ASSERT_TRUE(written) << written.error();
      files.emplace_back(written->file_path);
    }
    // Shows that a match after the re-index is earned, not the answer given for any index.
    ASSERT_FALSE(index_matches_vault(**db, vault));  // nothing indexed yet
    ASSERT_TRUE(reindex_vault(**db, vault));
    c.change(**db, vault, files);
    EXPECT_EQ(index_matches_vault(**db, vault), c.matches);
  }
}

}  // namespace
}  // namespace nusk
