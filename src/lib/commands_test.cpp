// Commands of several areas through the dispatcher, and the chat's view of the tool registry,
// in the test's own HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stop_token>

#include "config/app_config.hpp"
#include "config/data_dirs.hpp"
#include "config/paths.hpp"
#include "db/index_db.hpp"
#include "digest/loop.hpp"
#include "lib/test_support.hpp"
#include "lib/tool_box.hpp"

namespace nusk::lib {
namespace {

using json = nlohmann::json;
using testing::Harness;

// Each test gets its own Harness, built before SetUp runs. When the data directories cannot be
// made, the ASSERT in SetUp keeps the test body from running.
class DispatchedCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ensure_data_dirs()); }
  // Puts an open index into the harness's DbState.
  void open_index() {
    auto opened = open_index_db();
    ASSERT_TRUE(opened) << opened.error();
    **h.states->get<DbState>()->db.lock() = *opened;
  }
  Harness h;
};

TEST_F(DispatchedCommands, TokenVaultPathAndSettingsAreAnswered) {
  std::ifstream token_file(*token_path());
  std::string token;
  std::getline(token_file, token);
  EXPECT_EQ(h.call("cmd_get_token", shell::RawBytes{}).text, "\"" + token + "\"");
  EXPECT_EQ(h.call("cmd_vault_path", json::object()).text, "\"" + vault_dir()->string() + "\"");
  EXPECT_EQ(h.call("cmd_vault_tree", json::object()).text.front(), '[');
  auto config = h.call("cmd_get_config", json::object());
  ASSERT_TRUE(config.ok) << config.text;
  EXPECT_EQ(config.text.front(), '{');
  // Whether the idle summarizer's next pause would end at once (taking the wake).
  auto woken = [] {
    bool at_once = false;
    // The token is read as the pause begins, so it is already stopped only when a wake was
    // pending.
    digest::idle_summarizer_wake().wait({},
                                        [&](std::stop_token t) { at_once = t.stop_requested(); });
    return at_once;
  };
  (void)woken();
  // The call above took any earlier wake, so the next one seen comes from this save. The config
  // goes back just as it was read: even a save without changes wakes the summarizer.
  EXPECT_EQ(h.call("cmd_set_config", json{{"config", json::parse(config.text)}}).text, "null");
  EXPECT_TRUE(woken()) << "a save wakes the idle summarizer";
  EXPECT_EQ(h.call("cmd_set_config", json{{"config", 5}}).text,
            nusk::testing::refusal(
                "invalid args `config` for command `cmd_set_config`: invalid type: integer "
                "`5`, expected struct AppConfig"));
  // The check after the accepted save already took its wake, so a wake found here could only come
  // from the refused one.
  EXPECT_FALSE(woken()) << "a refused save does not";
}

TEST_F(DispatchedCommands, TheChatSeesTheRegistryThroughItsToolBox) {
  // The flag cuts the box from 22 tools to 10.
  EXPECT_EQ(registry_tool_box(true).names.size(), 10u);
  auto box = registry_tool_box(false);
  ASSERT_EQ(box.names.size(), 22u);
  EXPECT_EQ(box.openai_tools.size(), 22u);
  // Index 21 is the last place in a list of 22.
  EXPECT_EQ(box.anthropic_tools[21]["name"], "read_web_page");
  open_index();
  chat::ToolEnvironment environment;
  // Only the index and the config are filled in. The index is open but empty, so listing works and
  // finds nothing, while the absent window and graph bring the two errors below.
  environment.db = **h.states->get<DbState>()->db.lock().value();
  environment.config = std::make_shared<AppConfig>();
  EXPECT_EQ(chat::run_tool(box, "list_conversations", json::object(), environment, {}),
            "No conversations found in the vault.");
  EXPECT_EQ(chat::run_tool(box, "execute_code", {{"language", "bash"}, {"code", "true"}},
                           environment, {}),
            "Error: code execution requires a UI window for user consent.");
  EXPECT_EQ(chat::run_tool(box, "get_stats", json::object(), environment, {}),
            "Knowledge graph not available.");
}

}  // namespace
}  // namespace nusk::lib
