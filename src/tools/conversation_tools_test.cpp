#include "tools/conversation_tools.hpp"

#include <sys/stat.h>

#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "db/search.hpp"
#include "records/conversation.hpp"
#include "records/ingest.hpp"
#include "tools/testing.hpp"

namespace nusk::tools {
namespace {

class ConversationTools : public testing::ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    auto db = open_index_db(data() / "index.db");
    ASSERT_TRUE(db) << db.error();
    context.db = *db;
  }

  // Indexes a conversation whose file lies in the vault.
  std::string add(const std::string& id, const std::string& platform, const std::string& title,
                  std::vector<std::string> contents, std::optional<std::string> created = {}) {
    IngestPayload p;
    p.conversation_id = id;
    p.platform = platform;
    p.title = title;
    p.created_at = created;
    for (auto& content : contents) {
      Message m;
      m.role = "user";
      m.content = content;
      p.messages.push_back(std::move(m));
    }
    const auto file = write(data() / "vault" / platform / (id + ".md"), "# " + title + "\n");
    auto indexed = index_conversation(*context.db, p, file.string(), id + "-hash");
    EXPECT_TRUE(indexed) << indexed.error();
    return file.string();
  }
};

TEST_F(ConversationTools, SearchCleansSnippetsAndHonoursTheLimit) {
  add("a", "claude", "Solar", {"solar panels on the roof", "more solar talk"});
  add("b", "chatgpt", "Wind", {"wind turbines"});
  auto result = nlohmann::json::parse(call("search_conversations", {{"query", "solar"}}));
  ASSERT_EQ(result.size(), 2u);  // two hits of one conversation stay two
  EXPECT_EQ(result[0]["platform"], "claude");
  EXPECT_EQ(result[0]["snippet"].get<std::string>().find('<'), std::string::npos);
  EXPECT_EQ(call("search_conversations", {{"query", "solar"}, {"limit", 0}}),
            "No conversations found matching that query.");
  EXPECT_EQ(
      nlohmann::json::parse(call("search_conversations", {{"query", "solar"}, {"limit", "1"}}))
          .size(),
      2u);  // a string limit is the default 20
  EXPECT_EQ(call("search_conversations", {{"query", "!!"}}),
            "No conversations found matching that query.");

  auto content = nlohmann::json::parse(
      call("search_conversation_content", {{"query", "solar"}, {"title_contains", "SOL"}}));
  EXPECT_EQ(content.size(), 1u);  // one result per file
  EXPECT_EQ(call("search_conversation_content", {{"query", "solar"}, {"platform", "Claude"}}),
            "No conversations found matching that query.");
}

// The tool does what its description tells the model: words OR'd, the best matches first, and
// quoted phrases; whatever the model writes reaches the index only as quoted words.
TEST_F(ConversationTools, SearchOrsWordsAndKeepsQuotedPhrases) {
  add("r", "claude", "Rsync", {"rsync -a over ssh"});
  add("b", "chatgpt", "Backup", {"a nightly backup of the disk"});
  add("both", "gemini", "Both", {"backup with rsync every night, rsync backup"});
  add("zh", "kimi", "\u4e2d\u6587", {"\u5907\u4efd\u6587\u4ef6 backup caf\u00e9 \U0001F680"});
  auto titles = [&](const std::string& query) {
    std::vector<std::string> out;
    const auto answer = call("search_conversations", {{"query", query}});
    if (answer.front() != '[') return std::vector<std::string>{answer};
    for (const auto& hit : nlohmann::json::parse(answer)) out.push_back(hit["title"]);
    return out;
  };
  const auto either = titles("rsync OR backup");
  ASSERT_EQ(either.size(), 4u);
  EXPECT_EQ(either.front(), "Both");  // the message holding both words ranks first
  EXPECT_EQ(titles("rsync backup").size(), 4u);
  EXPECT_EQ(titles("\"nightly backup\""), std::vector<std::string>{"Backup"});
  EXPECT_EQ(titles("\"backup nightly\""),
            std::vector<std::string>{"No conversations found matching that query."});
  EXPECT_EQ(titles("\u5907\u4efd\u6587\u4ef6"), std::vector<std::string>{"\u4e2d\u6587"});
  for (const char* hostile : {"rsync\" OR col:x NEAR(", "\"\"\"*", "title:rsync", "-rsync ^ssh"}) {
    const auto answer = call("search_conversations", {{"query", hostile}});
    EXPECT_EQ(answer.find("Search error"), std::string::npos) << hostile << ": " << answer;
  }
  // The Search page keeps its rule: every word.
  auto all = search_messages(*context.db, "rsync backup", 20);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().title, "Both");
}

// A search while the index is repaired says what the repair does, without the hint about the
// query, which does not fit.
TEST_F(ConversationTools, ASearchDuringARepairSaysSoWithoutTheQueryHint) {
  add("a", "claude", "Solar", {"solar panels"});
  const std::pair<IndexDb::Repair, const char*> repairs[] = {
      {IndexDb::Repair::search_table, SEARCH_REBUILDING_TEXT},
      {IndexDb::Repair::whole, REBUILDING_TEXT},
  };
  for (const auto& [repair, text] : repairs) {
    context.db->set_repair(repair);
    EXPECT_EQ(call("search_conversations", {{"query", "solar"}}),
              std::string("Search error: ") + text + ".");
  }
  context.db->set_repair(IndexDb::Repair::none);
}

TEST_F(ConversationTools, ListFiltersByExactPlatform) {
  add("a", "claude", "First", {"x"}, "2024-01-01T00:00:00Z");
  add("b", "gemini", "Second", {"y"});
  for (auto platform : {nlohmann::json("all"), nlohmann::json(""), nlohmann::json(3)}) {
    EXPECT_EQ(nlohmann::json::parse(call("list_conversations", {{"platform", platform}})).size(),
              2u);
  }
  EXPECT_EQ(call("list_conversations", {{"platform", "Claude"}}),
            "No conversations found in the vault.");
  auto gemini = nlohmann::json::parse(call("list_conversations", {{"platform", "gemini"}}));
  ASSERT_EQ(gemini.size(), 1u);
  EXPECT_TRUE(gemini[0]["created_at"].is_null());
  EXPECT_TRUE(gemini[0]["model"].is_null());
  EXPECT_EQ(gemini[0]["message_count"], 1);
}

TEST_F(ConversationTools, ReadOnlyVaultFilesWithTheByteCap) {
  const auto vault = data() / "vault" / "claude";
  const auto small = write(vault / "small.md", std::string(30000, 'a'));
  const auto big = write(vault / "big.md", std::string(40000, 'b'));
  std::string multi = std::string(29999, 'c') + "\u00e9" + "tail";
  const auto wide = write(vault / "wide.md", multi);
  EXPECT_EQ(call("read_conversation", {{"file_path", small.string()}}), std::string(30000, 'a'));
  EXPECT_EQ(call("read_conversation", {{"file_path", big.string()}}),
            std::string(30000, 'b') + "\n\n[... truncated at 30000 characters]");
  EXPECT_EQ(call("read_conversation", {{"file_path", wide.string()}}),
            std::string(29999, 'c') + "\n\n[... truncated at 30000 characters]");

  const std::string denied = "Error reading conversation: Access denied: path outside vault";
  const auto outside = write(home() / "notes.md", "private");
  for (const auto& path :
       {outside.string(), (data() / "token").string(), (vault / ".." / ".." / "token").string(),
        (data() / "vault" / "claude" / "x.txt").string()}) {
    EXPECT_EQ(call("read_conversation", {{"file_path", path}}), denied) << path;
  }
  fs::create_symlink(data() / "config.toml", vault / "link.md");
  EXPECT_EQ(call("read_conversation", {{"file_path", (vault / "link.md").string()}}), denied);
  // Hard links in the vault to the private files, and a FIFO, are never read.
  write(data() / "token", "TOKEN");
  if (!fs::exists(data() / "config.toml")) write(data() / "config.toml", "# settings");
  for (const char* name : {"token", "config.toml"}) {
    fs::create_hard_link(data() / name, vault / (std::string(name) + ".md"));
    EXPECT_EQ(
        call("read_conversation", {{"file_path", (vault / (std::string(name) + ".md")).string()}}),
        denied)
        << name;
  }
  ASSERT_EQ(::mkfifo((vault / "fifo.md").c_str(), 0600), 0);
  EXPECT_EQ(call("read_conversation", {{"file_path", (vault / "fifo.md").string()}}),
            "Error reading conversation: Failed to read file: not a regular file");
  EXPECT_EQ(call("read_conversation", {{"file_path", (vault / "gone.md").string()}}),
            "Error reading conversation: Failed to read file: No such file or directory");
}

TEST(CleanSnippet, MarkupAndEscapedLineFeeds) {
  const std::pair<const char*, const char*> cases[] = {
      {"a <mark>word</mark> b", "a word b"},
      {"one\\ntwo", "one two"},
      {"x > y", "x  y"},
      {"keep <unclosed rest", "keep "},
      {"real\nline ...", "real\nline ..."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_snippet(in), out);
}

}  // namespace
}  // namespace nusk::tools
