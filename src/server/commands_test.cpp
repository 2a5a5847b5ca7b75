// The extension's commands: a new token with the connect page, in the test's own HOME.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "config/data_dirs.hpp"
#include "platform/opener.hpp"
#include "server/commands.hpp"
#include "state/sync_state.hpp"
#include "state/testing.hpp"

namespace nusk {
namespace {

using json = nlohmann::json;
using platform::set_url_opener;
using testing::refusal;

// Runs cmd_refresh_token through the harness and checks what it does to the token file, the token
// in memory and the extension's contact time, once with a working token lock and once with a
// poisoned one.
class ServerCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ensure_data_dirs()); }
  testing::Harness h{server_commands()};
};

TEST_F(ServerCommands, RefreshTokenReplacesFileAndStateAndForgetsTheExtension) {
  std::vector<std::string> opened;
  // The lambda keeps a reference to the local `opened`, so it has to be taken out again before the
  // test returns.
  set_url_opener([&](const std::string& url) -> std::expected<void, std::string> {
    opened.push_back(url);
    return {};
  });
  // Gives the contact time a value, so that finding none after the call shows the command cleared
  // it.
  sync_state::on_extension_ping();
  auto& state = *h.states->get<TokenState>();
  **state.token->lock() = "old";
  auto answer = h.call("cmd_refresh_token", json::object());
  EXPECT_EQ(answer.text, "\"Opened connection page\"");
  const std::string token = **state.token->lock();
  EXPECT_TRUE(is_uuid_text(token));
  // A failed read becomes empty text, which cannot equal the UUID checked above.
  EXPECT_EQ(read_token().value_or(""), token);
  EXPECT_FALSE(sync_state::extension_status().last_seen_ms);
  EXPECT_EQ(opened, std::vector<std::string>{"http://localhost:18241/connect?close=1"});
  set_url_opener({});
}

TEST_F(ServerCommands, RefreshTokenWithAPoisonedStateKeepsTheContactTime) {
  set_url_opener([](const std::string&) -> std::expected<void, std::string> { return {}; });
  sync_state::on_extension_ping(1234);
  auto& state = *h.states->get<TokenState>();
  try {
    auto guard = state.token->lock();
    // The exception leaves while `change` is still alive, and that is what poisons the lock.
    auto change = guard->changing();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  const std::string before = read_token().value_or("");
  EXPECT_EQ(h.call("cmd_refresh_token", json::object()).text, refusal("Token lock error"));
  const std::string after = read_token().value_or("");
  EXPECT_TRUE(is_uuid_text(after));
  EXPECT_NE(after, before);  // the file already holds the new token
  // The refusal at the lock comes before the contact time would be cleared, so the ping's 1234
  // stays.
  EXPECT_EQ(sync_state::EXTENSION_LAST_SEEN_MS.load(), 1234u);
  sync_state::reset_for_tests();
  set_url_opener({});
}

}  // namespace
}  // namespace nusk
