// The commands over the settings, token, vault and index, in the test's own HOME.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/uuid.hpp"
#include "config/data_dirs.hpp"
#include "config/paths.hpp"
#include "db/index_db.hpp"
#include "lib/opener.hpp"
#include "lib/test_support.hpp"
#include "path_swapper.hpp"
#include "state/sync_state.hpp"

namespace nusk::lib {
namespace {

using json = nlohmann::json;
using testing::Harness;

// Errors reach the caller as a JSON string, so an expected message is quoted the same way before
// comparing.
std::string bodies_refusal(const std::string& text) { return shell::json_string(text); }

// Gives each test its own Harness, whose DbState starts without an index; the first test relies on
// that, and open_index puts one in for the others that need it.
class StoreBodies : public ::testing::Test {
 protected:
  // The directories must exist first: a later test writes into the vault's claude folder without
  // creating it.
  void SetUp() override { ASSERT_TRUE(ensure_data_dirs()); }
  // Puts an open index into the harness's DbState.
  void open_index() {
    auto opened = open_index_db();
    ASSERT_TRUE(opened) << opened.error();
    **h.states->get<DbState>()->db.lock() = *opened;
  }
  Harness h;
};

TEST_F(StoreBodies, IndexCommandsWithoutAnIndexAnswerNotInitialized) {
  // The arguments are complete, so the refusal comes from the empty DbState and not from decoding.
  const std::pair<const char*, json> calls[] = {
      {"cmd_list_conversations", json::object()},
      {"cmd_search", {{"query", "x"}}},
      {"cmd_reindex", json::object()},
      {"cmd_rename_conversation", {{"filePath", "a.md"}, {"newTitle", "t"}}},
      {"cmd_delete_conversation", {{"filePath", "a.md"}}},
  };
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(h.call(command, args).text, bodies_refusal("Database not initialized")) << command;
  }
  auto& state = *h.states->get<DbState>();
  // An exception leaving with() poisons the mutex. The index is still absent, yet the lock error
  // is answered, since with_index checks the lock before the handle.
  try {
    (void)state.db.with([](auto&) -> int { throw std::runtime_error("failed inside"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(h.call("cmd_reindex", json::object()).text,
            bodies_refusal("Lock error: poisoned lock: another task failed inside"));
}

TEST_F(StoreBodies, IndexCommandsAnswerFromTheOpenIndex) {
  open_index();
  EXPECT_EQ(h.call("cmd_list_conversations", json{{"platform", nullptr}}).text, "[]");
  EXPECT_EQ(h.call("cmd_search", json{{"query", "anything"}}).text, "[]");
  EXPECT_EQ(h.call("cmd_reindex", json::object()).text, "\"Reindexed 0 conversations\"");
  EXPECT_EQ(h.call("cmd_rename_conversation", json{{"filePath", "x.md"}, {"newTitle", "t"}}).text,
            "null");
}

TEST_F(StoreBodies, TokenVaultPathAndSettingsAreAnswered) {
  std::ifstream token_file(*token_path());
  std::string token;
  std::getline(token_file, token);
  // The command reads no arguments, so a raw byte body does as well as a JSON object.
  EXPECT_EQ(h.call("cmd_get_token", shell::RawBytes{}).text, "\"" + token + "\"");
  EXPECT_EQ(h.call("cmd_vault_path", json::object()).text, "\"" + vault_dir()->string() + "\"");
  EXPECT_EQ(h.call("cmd_vault_tree", json::object()).text.front(), '[');
  auto config = h.call("cmd_get_config", json::object());
  ASSERT_TRUE(config.ok) << config.text;
  EXPECT_EQ(config.text.front(), '{');
  // The settings just read are sent back as they are, so what cmd_get_config writes must also be
  // accepted as input.
  EXPECT_EQ(h.call("cmd_set_config", json{{"config", json::parse(config.text)}}).text, "null");
  EXPECT_EQ(
      h.call("cmd_set_config", json{{"config", 5}}).text,
      bodies_refusal("invalid args `config` for command `cmd_set_config`: invalid type: integer "
                     "`5`, expected struct AppConfig"));
}

TEST_F(StoreBodies, RefreshTokenReplacesFileAndStateAndForgetsTheExtension) {
  std::vector<std::string> opened;
  set_url_opener([&](const std::string& url) -> std::expected<void, std::string> {
    opened.push_back(url);
    return {};
  });
  // A contact time must be present first, or finding it empty after the refresh would prove
  // nothing.
  sync_state::on_extension_ping();
  // The value "old" set below is no UUID, so the later check shows that the state was overwritten.
  auto& state = *h.states->get<TokenState>();
  **state.token->lock() = "old";
  auto answer = h.call("cmd_refresh_token", json::object());
  EXPECT_EQ(answer.text, "\"Opened connection page\"");
  const std::string token = **state.token->lock();
  EXPECT_TRUE(is_uuid_text(token));
  EXPECT_EQ(read_token().value_or(""), token);
  EXPECT_FALSE(sync_state::extension_status().last_seen_ms);
  EXPECT_EQ(opened, std::vector<std::string>{"http://localhost:18241/connect?close=1"});
  // The opener outlives this test and its lambda refers to the local vector, so it has to be
  // replaced before the test returns.
  set_url_opener({});
}

TEST_F(StoreBodies, RefreshTokenWithAPoisonedStateKeepsTheContactTime) {
  set_url_opener([](const std::string&) -> std::expected<void, std::string> { return {}; });
  // A fixed time makes the later comparison exact: 1234 must survive because the command stops at
  // the poisoned lock before forgetting the contact.
  sync_state::on_extension_ping(1234);
  auto& state = *h.states->get<TokenState>();
  try {
    (void)state.token->with([](auto&) -> int { throw std::runtime_error("failed inside"); });
  } catch (const std::runtime_error&) {
  }
  const std::string before = read_token().value_or("");
  EXPECT_EQ(h.call("cmd_refresh_token", json::object()).text, bodies_refusal("Token lock error"));
  const std::string after = read_token().value_or("");
  EXPECT_TRUE(is_uuid_text(after));
  EXPECT_NE(after, before);  // the file already holds the new token
  EXPECT_EQ(sync_state::EXTENSION_LAST_SEEN_MS.load(), 1234u);
  // The contact time outlives the fixture, so it is cleared for the tests that follow.
  sync_state::reset_for_tests();
  set_url_opener({});
}

TEST_F(StoreBodies, ConversationFilesAreReadOnlyInsideTheVault) {
  const auto vault = *vault_dir();
  std::ofstream(vault / "claude" / "a.md") << "# A\n";
  std::ofstream(*data_dir() / "outside.md") << "secret";
  EXPECT_EQ(
      h.call("cmd_get_conversation", json{{"filePath", (vault / "claude" / "a.md").string()}}).text,
      "\"# A\\n\"");
  // Four places that must be denied: one reached through "..", the same file by its direct path, a
  // system file, and the vault directory itself, which body_get_conversation does not count as
  // inside.
  for (const std::string& path :
       {(vault / ".." / "outside.md").string(), (*data_dir() / "outside.md").string(),
        std::string("/etc/passwd"), vault.string()}) {
    EXPECT_EQ(h.call("cmd_get_conversation", json{{"filePath", path}}).text,
              bodies_refusal("Access denied: path outside vault"))
        << path;
  }
  auto missing = h.call("cmd_get_conversation", json{{"filePath", (vault / "none.md").string()}});
  EXPECT_EQ(missing.text, bodies_refusal("Failed to read file: No such file or directory"));
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, which the newline after it cannot
  // continue.
  std::ofstream(vault / "claude" / "latin1.md") << "caf\xe9\n";
  auto mangled =
      h.call("cmd_get_conversation", json{{"filePath", (vault / "claude" / "latin1.md").string()}});
  EXPECT_EQ(mangled.text,
            bodies_refusal("Failed to read file: stream did not contain valid UTF-8"));

  // A file swapped again and again for a link out of the vault is read only while it is itself.
  const auto link = vault / "claude" / "a.md.swap";
  std::filesystem::create_symlink(*data_dir() / "outside.md", link);
  int plain = 0, refused = 0;
  {
    // The swapper lives only in this block, so it is gone before the counts are checked.
    nusk::testing::PathSwapper swapper(vault / "claude" / "a.md", link);
    for (int i = 0; i < 2000; ++i) {
      const auto answer =
          h.call("cmd_get_conversation", json{{"filePath", (vault / "claude" / "a.md").string()}});
      ASSERT_EQ(answer.text.find("secret"), std::string::npos) << answer.text;
      (answer.text == "\"# A\\n\"" ? plain : refused) += 1;
    }
  }
  // Both counts must be above zero; otherwise the 2000 reads met only one side of the swap and the
  // race was not exercised.
  EXPECT_GT(plain, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace nusk::lib

namespace nusk::lib {
namespace {

TEST_F(StoreBodies, KnowledgeBaseCommandsAnswerJson) {
  const auto kb = std::filesystem::temp_directory_path() / ("nusk-kb-" + uuid_v4());
  std::filesystem::create_directories(kb);
  std::ofstream(kb / "a.txt") << "hello\nworld\n";
  // The path that does not exist is left out of the answer without failing the call.
  auto added = h.call("cmd_kb_add_paths", json{{"paths", {kb.string(), "/no/such"}}});
  EXPECT_EQ(added.text, json::array({kb.string()}).dump());
  EXPECT_EQ(json::parse(h.call("cmd_kb_list_files", json::object()).text)[0]["name"], "a.txt");
  EXPECT_EQ(h.call("cmd_kb_read_file", json{{"path", (kb / "a.txt").string()}}).text,
            "\"hello\\nworld\\n\"");
  // The pattern matches only at the start of the second line, so the answer is the path, the line
  // number 2 and the line's text.
  EXPECT_EQ(h.call("cmd_kb_grep", json{{"pattern", "^w"}}).text,
            json((kb / "a.txt").string() + ":2: world").dump());
  EXPECT_EQ(h.call("cmd_kb_search", json{{"query", "HELLO"}, {"maxResults", 0}}).text, "\"\"");
  EXPECT_EQ(h.call("cmd_kb_remove_path", json{{"path", kb.string()}}).text, "null");
  // The file is still on disk and was readable above; removing its folder from the knowledge base
  // is what ends the access.
  EXPECT_EQ(h.call("cmd_kb_read_file", json{{"path", (kb / "a.txt").string()}}).text,
            bodies_refusal("File is not within any knowledge base path"));
  std::filesystem::remove_all(kb);
}

}  // namespace
}  // namespace nusk::lib

#include "config/app_config.hpp"
#include "lib/tool_box.hpp"

namespace nusk::lib {
namespace {

TEST_F(StoreBodies, TheChatSeesTheRegistryThroughItsToolBox) {
  EXPECT_EQ(registry_tool_box(true).names.size(), 10u);
  auto box = registry_tool_box(false);
  ASSERT_EQ(box.names.size(), 22u);
  EXPECT_EQ(box.openai_tools.size(), 22u);
  EXPECT_EQ(box.anthropic_tools[21]["name"], "read_web_page");
  open_index();
  chat::ToolEnvironment environment;
  // open_index must have run, because the handle is dereferenced here without a check; the lock is
  // released at the end of the statement.
  environment.db = **h.states->get<DbState>()->db.lock().value();
  environment.config = std::make_shared<AppConfig>();
  EXPECT_EQ(chat::run_tool(box, "list_conversations", json::object(), environment, {}),
            "No conversations found in the vault.");
  // The environment was given only an index and settings, with no window to ask for consent, so
  // the tool answers with an error text.
  EXPECT_EQ(chat::run_tool(box, "execute_code", {{"language", "bash"}, {"code", "true"}},
                           environment, {}),
            "Error: code execution requires a UI window for user consent.");
  EXPECT_EQ(chat::run_tool(box, "get_stats", json::object(), environment, {}),
            "Knowledge graph not available.");
}

}  // namespace
}  // namespace nusk::lib
