/*
 * Tests of full-text search over stored messages, from building an FTS5 expression to hits with
 * marked snippets and merging the index. Two tests check the expression text alone, without a
 * database. The rest run on a fixture's database: messages go in through index_conversation, and
 * answers come back through search_messages or, in the script tests, mostly through a direct query
 * that reports message positions. The two merge tests also have a second thread search or write
 * while the first one merges.
 */
#include "db/search.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8.hpp"
#include "db/conversation_store.hpp"
#include "db/testing/fixture.hpp"
#include "records/conversation.hpp"

namespace nusk {
namespace {

using testing::conversation;

// Under the default rule the words are joined with AND, so a message must hold them all.
// Lower-casing also takes the meaning from operators: FTS5 knows OR and NEAR only in capitals, so
// "apples OR pears" asks for three words, "or" among them. A query without words gives an empty
// expression.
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

// The agent's rule: words and quoted phrases OR'd, each written as a string of its words only,
// so no text of the query (quotes, stars, columns, NEAR, brackets) reaches FTS5 as syntax.
TEST(SearchExpressionTest, AnyWordOrPhraseQuotesEveryTerm) {
  // Capital OR and AND between words are dropped, while lower-case "or and not" stay as three
  // terms. An unclosed quote makes a phrase of the rest of the query. Quotes with no word inside
  // give no term, and neither does an emoji.
  const std::pair<const char*, const char*> cases[] = {
      {"rsync OR backup", "\"rsync\" OR \"backup\""},
      {"rsync backup AND cron", "\"rsync\" OR \"backup\" OR \"cron\""},
      {"\"Solar Panels\" roof", "\"solar panels\" OR \"roof\""},
      {"\"unclosed phrase here", "\"unclosed phrase here\""},
      {"\"\" \"!!\" x", "\"x\""},
      {"pre* col:x NEAR(a b) ^start",
       "\"pre\" OR \"col\" OR \"x\" OR \"near\" OR \"a\" OR \"b\" OR "
       "\"start\""},
      {"or and not", "\"or\" OR \"and\" OR \"not\""},
      {"\"\u4e2d\u6587 \u641c\u7d22\" Gr\u00f6\u00dfe \U0001F680",
       "\"\u4e2d\u6587 \u641c\u7d22\" OR \"gr\u00f6\u00dfe\""},
      {" ,.;-*() ", ""},
  };
  for (const auto& [query, expression] : cases) {
    EXPECT_EQ(fts_match_expression(query, MatchRule::AnyWordOrPhrase), expression) << query;
  }
}

// Conversation "a" holds two messages that share the stem of "run"; "b" holds one message without
// it. The hit counts below rest on these three messages.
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
  // The query "Running" has to meet "running", "run" and "runs" on one stem, whatever its case.
  auto hits = search_messages(db(), "Running", 50);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 2u);
  for (const auto& hit : *hits) {
    EXPECT_EQ(hit.conversation_id, "a");
    EXPECT_EQ(hit.title, "Commute");
    EXPECT_EQ(hit.platform, "claude");
    EXPECT_EQ(hit.file_path, "/v/a.md");
  }
  // FTS5 gives a better match a smaller rank, so best first means ascending.
  EXPECT_LE((*hits)[0].rank, (*hits)[1].rank);
  // A set keeps the snippet checks apart from the order of the hits, which is checked on its own.
  std::set<std::string> snippets = {(*hits)[0].snippet, (*hits)[1].snippet};
  EXPECT_TRUE(snippets.count("I was <mark>running</mark> late to the station"));
  EXPECT_TRUE(snippets.count(
      "Trains <mark>run</mark> every hour and the bus <mark>runs</mark> hourly too"));
  // The message with two matches ranks first.
  EXPECT_EQ((*hits)[0].role, "assistant");
}

TEST_F(SearchTest, LimitsEmptyQueriesAndOrphans) {
  // The words must meet in one message: "hello" and "world" do so in "b", but "hello" is in "b"
  // and "trains" in "a", so that pair finds nothing.
  EXPECT_EQ(search_messages(db(), "hello world", 50)->size(), 1u);
  EXPECT_EQ(search_messages(db(), "hello trains", 50)->size(), 0u);
  // "run" has two hits, which shows the limit at work: 0 gives none, 1 cuts the list, and -1 means
  // no limit.
  EXPECT_EQ(search_messages(db(), "run", 0)->size(), 0u);
  EXPECT_EQ(search_messages(db(), "run", 1)->size(), 1u);
  EXPECT_EQ(search_messages(db(), "run", -1)->size(), 2u);
  EXPECT_EQ(search_messages(db(), "?!", 50)->size(), 0u);
  EXPECT_EQ(search_messages(db(), "\" OR *", 50)->size(), 0u);  // "or" is a plain word
  // The conversation's row is removed by plain SQL, not through the store; its message must not
  // come up in a search afterwards.
  testing::exec_sql(db(), "DELETE FROM conversations WHERE conversation_id = 'b'");
  EXPECT_EQ(search_messages(db(), "hello", 50)->size(), 0u);
}

TEST_F(SearchTest, LongMessagesGetCutSnippets) {
  // The text has 202 words with the needle as word 102, so a short excerpt around it has to leave
  // out text at both ends, which the dots show.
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

// Messages in several scripts, each indexed twice: by the index itself and, in a table of its
// own, by the tokenizer that served before Chinese, Japanese and Korean were split into pairs.
class ScriptsTest : public testing::IndexFixture {
 protected:
  // The sets of numbers in the tests below are indexes into this array, so reordering it breaks
  // them. A new text can also add hits to queries that are already listed.
  static constexpr const char* MESSAGES[] = {
      "我们讨论了增量备份的方案，明天开始。",
      "正規表現でメールアドレスを検証する",
      "備份 in traditional script, 备份 in simplified",
      "Running the café's naïve résumé parser on Straße data",
      "The runner runs; ÉCOLE and Ecole are one word",
      "한국어 백업을 설정했습니다",
      "Rust用户 use 第3章 and emoji 🚀🎉 together",
      "猫",
      "我们去了茶园和茶田，喝红茶",
      "Die Größe der GROẞEN Kiste, Maßband",
  };

  // All texts go into one conversation, so that a message's position is its index in MESSAGES.
  void SetUp() override {
    IndexFixture::SetUp();
    std::vector<std::pair<std::string, std::string>> messages;
    for (const char* text : MESSAGES) messages.emplace_back("user", text);
    ASSERT_TRUE(index_conversation(db(), conversation("s", "kimi", messages), "/v/s.md", "h"));
    // The copy reads the messages table, so it must come after indexing. It takes messages.id as
    // rowid, which lets found() join either table to messages in the same way.
    testing::exec_sql(db(),
                      "CREATE VIRTUAL TABLE earlier USING fts5(content, tokenize='porter "
                      "unicode61');"
                      "INSERT INTO earlier (rowid, content) SELECT id, content FROM messages;");
  }

  // The messages (by their index in MESSAGES) whose text the query finds in `table`.
  std::set<int> found(const std::string& table, const std::string& query) {
    std::set<int> out;
    const std::string expression = fts_match_expression(query);
    if (expression.empty()) return out;
    auto rows =
        db().locked([&](sql::Connection& conn) -> std::expected<std::set<int>, std::string> {
          // The table name is joined into the SQL because a parameter can only stand for a value;
          // the expression is bound.
          auto stmt = sql::Statement::prepare(
              conn, "SELECT m.position FROM " + table +
                        " f JOIN messages m ON m.id = f.rowid WHERE " + table + " MATCH ?1");
          if (!stmt) return std::unexpected(stmt.error());
          if (auto r = stmt->bind(1, expression); !r) return std::unexpected(r.error());
          std::set<int> positions;
          for (;;) {
            auto step = stmt->step();
            if (!step) return std::unexpected(step.error());
            if (*step == sql::Step::done) return positions;
            // No text has index -1, so a position that cannot be read shows up as a wrong answer.
            positions.insert(static_cast<int>(stmt->integer(0).value_or(-1)));
          }
        });
    // An SQL error fails the test here with its message; the empty set returned after it only lets
    // the caller go on.
    EXPECT_TRUE(rows) << query << ": " << (rows ? "" : rows.error());
    return rows ? *rows : out;
  }
};

// No expected sets are written out: both tables get the same expression and must agree, also on
// "missing", which neither should find.
TEST_F(ScriptsTest, LatinAccentedAndStemmedQueriesAnswerAsBefore) {
  for (const char* query :
       {"running",     "run",     "runs",     "runner", "cafe",    "café",     "CAFÉ",     "naive",
        "resume",      "résumés", "straße",   "ecole",  "école",   "parser",   "parse",    "emoji",
        "traditional", "script",  "together", "use",    "missing", "one word", "run Ecole"}) {
    EXPECT_EQ(found("messages_fts", query), found("earlier", query)) << query;
  }
}

// ß and ẞ are "ss", as German writes them without the sharp s; stems still apply.
TEST_F(ScriptsTest, TheSharpSIsFoundAsTwoLetters) {
  // For example, "Größe" is folded to "grosse" and stemmed to "gross", so the query "gross" finds
  // message 9. "grose" finds nothing, since ß counts as two letters and not as one s.
  const struct {
    const char* query;
    std::set<int> messages;
  } cases[] = {
      {"grosse", {9}},   {"Größe", {9}},   {"GROSSE", {9}},  {"grossen", {9}},
      {"großen", {9}},   {"strasse", {3}}, {"STRASSE", {3}}, {"straße", {3}},
      {"massband", {9}}, {"gross", {9}},   {"grose", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(found("messages_fts", c.query), c.messages) << c.query;
  }
  EXPECT_EQ(found("earlier", "grosse"), std::set<int>{});
}

TEST_F(ScriptsTest, WordsInsideChineseJapaneseAndKoreanSentencesAreFound) {
  // A longer run is matched as a chain of overlapping pairs. "增量备份" becomes 增量, 量备, 备份, which is
  // why "量备" is found across a word boundary. "备份方案" needs the pair 份方, but message 0 has 的
  // between them, so it finds nothing.
  const struct {
    const char* query;
    std::set<int> messages;
  } cases[] = {
      {"备份", {0, 2}},
      {"增量备份", {0}},
      {"增量 方案", {0}},
      {"讨论了增量", {0}},
      {"正規表現", {1}},
      {"メールアドレス", {1}},
      {"アドレス 検証", {1}},
      {"備份", {2}},
      {"백업", {5}},
      {"用户", {6}},
      {"Rust用户", {6}},
      {"第3章", {6}},
      {"猫", {7}},
      {"备份方案", {}},  // not next to each other
      {"表現でメール", {1}},
      {"表現メール", {}},
      {"量备", {0}},
      {"份的方", {0}},
      {"メールアドレス 增量", {}},
      // one character inside a word, wherever it stands in its run
      {"茶", {8}},
      {"园", {8}},
      {"田", {8}},
      {"喝", {8}},
      {"备", {0, 2}},
      {"份", {0, 2}},
      {"検", {1}},
      {"업", {5}},
      {"茶 用户", {}},
      {"茶园", {8}},
      {"园茶", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(found("messages_fts", c.query), c.messages) << c.query;
  }
  // The earlier tokenizer found them only where they stood alone.
  EXPECT_EQ(found("earlier", "备份"), std::set<int>{2});
  // To unicode61 an unbroken run of letters is one token, so the whole of message 1 is a single
  // word and no part of it matches.
  EXPECT_EQ(found("earlier", "メールアドレス"), std::set<int>{});
}

// The snippet keeps the message's own spelling, whatever form the query has. Neighbouring pairs of
// one query word share one mark, while "Rust" and "用户" are separate words and get one each.
// "Größe" stays unmarked for "grossen" because their stems differ.
TEST_F(ScriptsTest, SnippetsMarkTheWordsInTheirText) {
  const std::pair<const char*, const char*> cases[] = {
      {"增量备份", "我们讨论了<mark>增量备份</mark>的方案，明天开始。"},
      {"メールアドレス", "正規表現で<mark>メールアドレス</mark>を検証する"},
      {"正規表現 検証", "<mark>正規表現</mark>でメールアドレスを<mark>検証</mark>する"},
      {"用户 rust", "<mark>Rust</mark><mark>用户</mark> use 第3章 and emoji 🚀🎉 together"},
      {"백업", "한국어 <mark>백업</mark>을 설정했습니다"},
      {"naive cafe",
       "Running the <mark>café</mark>'s <mark>naïve</mark> résumé parser on Straße data"},
      {"strasse", "Running the café's naïve résumé parser on <mark>Straße</mark> data"},
      {"grossen massband", "Die Größe der <mark>GROẞEN</mark> Kiste, <mark>Maßband</mark>"},
      // a single character marks the pair it stands in
      {"田", "我们去了茶园和<mark>茶田</mark>，喝红茶"},
  };
  for (const auto& [query, snippet] : cases) {
    auto hits = search_messages(db(), query, 10);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 1u) << query;
    EXPECT_EQ((*hits)[0].snippet, snippet) << query;
  }
}

TEST_F(SearchTest, LongChineseMessagesGetCutSnippetsOnCharacters) {
  // The text is 1204 characters of three bytes each, without a space, so the cut cannot rely on
  // word gaps and could fall inside a character.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "数据";
  text += "增量备份";
  for (int i = 0; i < 300; ++i) text += "日志";
  ASSERT_TRUE(index_conversation(db(), conversation("z", "kimi", {{"user", text}}), "/z", "h"));
  auto hits = search_messages(db(), "增量备份", 10);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  const auto& snippet = (*hits)[0].snippet;
  EXPECT_TRUE(snippet.starts_with("...")) << snippet;
  EXPECT_TRUE(snippet.ends_with("...")) << snippet;
  EXPECT_NE(snippet.find("<mark>增量备份</mark>"), std::string::npos) << snippet;
  // The limit is in bytes: less 13 for the mark tags and 6 for the dots, it leaves room for at
  // most 60 of these characters.
  EXPECT_LT(snippet.size(), 200u) << snippet;
  EXPECT_TRUE(is_valid_utf8(snippet)) << snippet;
}

// Hits by what they show, for comparing answers.
std::vector<std::string> shown(const std::expected<std::vector<SearchHit>, std::string>& hits) {
  std::vector<std::string> out;
  // A failed search becomes a one-line answer, so it differs from a list of real hits and its text
  // is printed by the comparison.
  if (!hits) return {"error: " + hits.error()};
  for (const auto& hit : *hits) out.push_back(hit.conversation_id + " " + hit.snippet);
  return out;
}

// Many one-at-a-time writes (and rewrites, which leave deleted rows in older segments) spread
// the index over segments; merging them, also while another thread searches, changes no answer,
// and a second merge finds nothing left to do.
TEST_F(SearchTest, MergingTheIndexLeavesEveryAnswerAsItWas) {
  // 40 writes go to 25 conversations: "m0" to "m14" are written twice, the second time with a new
  // station number, and "m15" to "m24" once.
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i % 25);
    auto c = conversation("m" + n, "claude",
                          {{"user", "增量备份 number " + n + " café naïve"},
                           {"assistant", "the station " + std::to_string(i) + " runs"}});
    ASSERT_TRUE(index_conversation(db(), c, "/v/m" + n + ".md", "h" + std::to_string(i)));
  }
  const char* queries[] = {"running", "增量", "café number 7", "station 39", "hello"};
  std::vector<std::vector<std::string>> before;
  for (const char* q : queries) before.push_back(shown(search_messages(db(), q, 100)));
  // Each conversation has one message with 增量, so 25 hits show that a rewrite replaces the old
  // messages and does not add to them.
  ASSERT_EQ(before[1].size(), 25u);

  std::atomic<bool> merging{true};
  // The expected answers are complete before this thread starts and are only read from then on, so
  // they need no lock.
  std::thread searcher([&] {
    while (merging) {
      for (std::size_t i = 0; i < std::size(queries); ++i) {
        EXPECT_EQ(shown(search_messages(db(), queries[i], 100)), before[i]) << queries[i];
      }
    }
  });
  auto merged = merge_search_index(db());
  // The thread is stopped and joined before the result is asserted: a failed ASSERT returns at
  // once, and destroying a thread that is still joinable ends the program.
  merging = false;
  searcher.join();
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_GT(*merged, 0u);
  for (std::size_t i = 0; i < std::size(queries); ++i) {
    EXPECT_EQ(shown(search_messages(db(), queries[i], 100)), before[i]) << queries[i];
  }
  // An error would fail here too, since an expected that holds an error is not equal to a value.
  EXPECT_EQ(merge_search_index(db()), 0u);
}

// Merging between captures keeps the index sound through the first thousands of writes (FTS5's
// merge of everything into one, a negative page count, does not: SQLite 3.40 marks the index
// malformed after some 1,200 writes with such merges between them), also with captures on
// another thread.
TEST_F(SearchTest, MergingBetweenCapturesKeepsTheIndexSound) {
  testing::exec_sql(db(), "PRAGMA synchronous=OFF");  // the test's speed only
  const auto capture = [&](int i) {
    auto c = conversation("w" + std::to_string(i), "claude",
                          {{"user", "q " + std::to_string(i) + " rsync 备份"},
                           {"assistant", "a " + std::to_string(i)}});
    return index_conversation(db(), c, "/v/w" + std::to_string(i), "h");
  };
  for (int i = 0; i < 1300; ++i) {
    auto written = capture(i);
    ASSERT_TRUE(written) << i << ": " << written.error();
    // This merges after captures 49, 99 and so on up to 1299, 26 times in all.
    if (i % 50 == 49) {
      auto merged = merge_search_index(db());
      ASSERT_TRUE(merged) << i << ": " << merged.error();
    }
  }
  // The writer clears the flag after its last capture, which ends the merge loop in this thread.
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 1300; i < 1600; ++i) EXPECT_TRUE(capture(i)) << i;
    writing = false;
  });
  while (writing) EXPECT_TRUE(merge_search_index(db()));
  writer.join();
  // To FTS5 this insert is a command, not a row: it compares the index with its content and fails
  // if they disagree.
  testing::exec_sql(db(), "INSERT INTO messages_fts (messages_fts) VALUES ('integrity-check')");
  // Captures 0 to 1599 each have one message with both words, so a lost or doubled write changes
  // the count.
  EXPECT_EQ(search_messages(db(), "rsync 备份", -1)->size(), 1600u);
}

}  // namespace
}  // namespace nusk
