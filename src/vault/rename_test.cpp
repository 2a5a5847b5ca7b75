/*
 * Exercises renaming against a real index and files in a temporary folder. One test writes a vault
 * file, indexes it, renames it and re-indexes, comparing row and file after the steps. The other
 * gives the rename a path without a row, a row without a file, and a file that cannot be read.
 */
#include "vault/rename.hpp"

#include <gtest/gtest.h>

#include "db/conversation_store.hpp"
#include "db/testing/fixture.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/reindex.hpp"
#include "vault/testing_payloads.hpp"

namespace nusk {
namespace {

using testing::query_value;
using testing::read_text;

class RenameTest : public testing::IndexFixture {};

TEST_F(RenameTest, RenamesInTheIndexAndTheFileSoReindexKeepsIt) {
  auto vault = dir() / "vault";
  auto written = write_conversation_markdown(testing::full_payload(), std::nullopt, vault);
  ASSERT_TRUE(written) << written.error();
  // The writer is given no index, so this run creates the row; without it the rename would succeed
  // and change nothing.
  ASSERT_TRUE(reindex_vault(db(), vault));
  ASSERT_TRUE(rename_conversation(db(), written->file_path, "New \"name\"\n---", vault));

  std::string text = read_text(written->file_path);
  EXPECT_EQ(query_value(db(), "SELECT title FROM conversations"), "New \"name\"\n---");
  // The hash stays that of the text last posted, so posting it again is recognised.
  EXPECT_EQ(query_value(db(), "SELECT content_hash FROM conversations"), written->content_hash);
  // The quote and line break must be stored escaped on one line: a raw break would put --- on its
  // own line and end the front matter early.
  EXPECT_NE(text.find("\ntitle: \"New \\\"name\\\"\\n---\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n### Assistant"), std::string::npos);  // the body is kept

  auto again = reindex_vault(db(), vault);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(query_value(db(), "SELECT title FROM conversations"), "New \"name\"\n---");
}

TEST_F(RenameTest, UnindexedMissingAndUnreadableFiles) {
  ASSERT_TRUE(rename_conversation(db(), (dir() / "none.md").string(), "x", dir()));

  auto gone = (dir() / "gone.md").string();
  // Adds a row only; the file never exists, so the rename skips the rewrite and updates the title
  // alone.
  ASSERT_TRUE(index_conversation(db(), testing::payload("g", "claude", "Old"), gone, "h"));
  ASSERT_TRUE(rename_conversation(db(), gone, "Renamed", dir()));
  EXPECT_EQ(query_value(db(), "SELECT title FROM conversations WHERE conversation_id = 'g'"),
            "Renamed");

  auto broken = dir() / "broken.md";
  // The byte 0xFF never occurs in UTF-8, so reading fails before the transaction begins, leaving
  // row and file as they were.
  testing::write_text(broken, "\xFF\xFE");
  ASSERT_TRUE(
      index_conversation(db(), testing::payload("b", "claude", "Old"), broken.string(), "h"));
  auto r = rename_conversation(db(), broken.string(), "Renamed", dir());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read file: stream did not contain valid UTF-8");
  EXPECT_EQ(query_value(db(), "SELECT title FROM conversations WHERE conversation_id = 'b'"),
            "Old");
  EXPECT_EQ(read_text(broken), "\xFF\xFE");
}

}  // namespace
}  // namespace nusk
