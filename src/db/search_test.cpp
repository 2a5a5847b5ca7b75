#include "db/search.hpp"

#include <gtest/gtest.h>

#include "db/conversation_store.hpp"
#include "db/testing/fixture.hpp"
#include "records/conversation.hpp"

namespace nusk {
namespace {

using testing::conversation;

TEST(SearchExpressionTest, KeepsOnlyWordsLowerCased) {
  const std::pair<const char*, const char*> cases[] = {
      {"Hello, World!", "hello AND world"},
      {"apples OR pears", "apples AND or AND pears"},
      {"don't", "don AND t"},
      {"na\xC3\xAFve caf\xC3\xA9 2024", "na\xC3\xAFve AND caf\xC3\xA9 AND 2024"},
      {"\"phrase\" pre* col:x NEAR(a b)", "phrase AND pre AND col AND x AND near AND a AND b"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final ς
      {" ,.;-*() ", ""},
      {"", ""},
  };
  for (const auto& [query, expression] : cases) {
    EXPECT_EQ(fts_match_expression(query), expression) << query;
  }
}

class SearchTest : public testing::IndexFixture {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    auto a = conversation("a", "claude",
                          {{"user", "I was running late to the station"},
                           {"assistant", "Trains run every hour and the bus runs hourly too"}});
    a.title = "Commute";
    ASSERT_TRUE(index_conversation(db(), a, "/v/a.md", "h"));
    auto b = conversation("b", "chatgpt", {{"user", "Hello world, hello again"}});
    ASSERT_TRUE(index_conversation(db(), b, "/v/b.md", "h"));
  }
};

TEST_F(SearchTest, FindsStemsWithSnippetsAndRank) {
  auto hits = search_messages(db(), "Running", 50);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 2u);
  for (const auto& hit : *hits) {
    EXPECT_EQ(hit.conversation_id, "a");
    EXPECT_EQ(hit.title, "Commute");
    EXPECT_EQ(hit.platform, "claude");
    EXPECT_EQ(hit.file_path, "/v/a.md");
  }
  EXPECT_LE((*hits)[0].rank, (*hits)[1].rank);
  std::set<std::string> snippets = {(*hits)[0].snippet, (*hits)[1].snippet};
  EXPECT_TRUE(snippets.count("I was <mark>running</mark> late to the station"));
  EXPECT_TRUE(snippets.count(
      "Trains <mark>run</mark> every hour and the bus <mark>runs</mark> hourly too"));
  // The message with two matches ranks first.
  EXPECT_EQ((*hits)[0].role, "assistant");
}

TEST_F(SearchTest, LimitsEmptyQueriesAndOrphans) {
  EXPECT_EQ(search_messages(db(), "hello world", 50)->size(), 1u);
  EXPECT_EQ(search_messages(db(), "hello trains", 50)->size(), 0u);
  EXPECT_EQ(search_messages(db(), "run", 0)->size(), 0u);
  EXPECT_EQ(search_messages(db(), "run", 1)->size(), 1u);
  EXPECT_EQ(search_messages(db(), "run", -1)->size(), 2u);
  EXPECT_EQ(search_messages(db(), "?!", 50)->size(), 0u);
  EXPECT_EQ(search_messages(db(), "\" OR *", 50)->size(), 0u);  // "or" is a plain word
  testing::exec_sql(db(), "DELETE FROM conversations WHERE conversation_id = 'b'");
  EXPECT_EQ(search_messages(db(), "hello", 50)->size(), 0u);
}

TEST_F(SearchTest, LongMessagesGetCutSnippets) {
  std::string text = "start";
  for (int i = 0; i < 100; ++i) text += " filler";
  text += " needle";
  for (int i = 0; i < 100; ++i) text += " filler";
  ASSERT_TRUE(index_conversation(db(), conversation("c", "grok", {{"user", text}}), "/c", "h"));
  auto hits = search_messages(db(), "needle", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  const auto& snippet = (*hits)[0].snippet;
  EXPECT_TRUE(snippet.starts_with("...")) << snippet;
  EXPECT_TRUE(snippet.ends_with("...")) << snippet;
  EXPECT_NE(snippet.find("<mark>needle</mark>"), std::string::npos);
}

}  // namespace
}  // namespace nusk
