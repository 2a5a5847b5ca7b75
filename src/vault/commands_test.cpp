// The conversation store's commands over the index and the vault, in the test's own HOME.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/home.hpp"
#include "common/test_home.hpp"
#include "config/data_dirs.hpp"
#include "config/paths.hpp"
#include "db/index_db.hpp"
#include "path_swapper.hpp"
#include "records/ingest.hpp"
#include "state/testing.hpp"
#include "vault/body.hpp"
#include "vault/commands.hpp"
#include "vault/save.hpp"

namespace nusk {
namespace {

using json = nlohmann::json;
using testing::refusal;

// A home of the test's own: the commands work on its data folder.
class VaultCommands : public testing::TempHomeFolder {
 protected:
  void SetUp() override { ASSERT_TRUE(ensure_data_dirs()); }
  // Puts an open index into the harness's DbState.
  void open_index() {
    auto opened = open_index_db();
    ASSERT_TRUE(opened) << opened.error();
    **h.states->get<DbState>()->db.lock() = *opened;
  }
  testing::Harness h{vault_commands()};
};

TEST_F(VaultCommands, IndexCommandsWithoutAnIndexAnswerNotInitialized) {
  const std::pair<const char*, json> calls[] = {
      {"cmd_list_conversations", json::object()},
      {"cmd_search", {{"query", "x"}}},
      {"cmd_reindex", json::object()},
      {"cmd_rename_conversation", {{"filePath", "a.md"}, {"newTitle", "t"}}},
      {"cmd_delete_conversation", {{"filePath", "a.md"}}},
  };
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(h.call(command, args).text, refusal("Database not initialized")) << command;
  }
  auto& state = *h.states->get<DbState>();
  try {
    auto guard = state.db.lock();
    auto change = guard->changing();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(h.call("cmd_reindex", json::object()).text,
            refusal("Lock error: poisoned lock: another task failed inside"));
}

// A home folder whose name is not UTF-8: the path comes back with U+FFFD in the byte's place.
TEST_F(VaultCommands, VaultPathIsAlwaysValidUtf8) {
  const auto odd = std::filesystem::temp_directory_path() / "nusk-h\xff\xfeme";
  ScopedHomeProvider home([odd] { return std::optional<std::filesystem::path>(odd); });
  EXPECT_EQ(json::parse(h.call("cmd_vault_path", json::object()).text),
            (odd / ".nusk" / "vault").string().replace(odd.string().size() - 4, 2, "\ufffd\ufffd"));
}

TEST_F(VaultCommands, IndexCommandsAnswerFromTheOpenIndex) {
  open_index();
  EXPECT_EQ(h.call("cmd_list_conversations", json{{"platform", nullptr}}).text, "[]");
  EXPECT_EQ(h.call("cmd_search", json{{"query", "anything"}}).text, "[]");
  EXPECT_EQ(h.call("cmd_reindex", json::object()).text, "\"Reindexed 0 conversations\"");
  EXPECT_EQ(h.call("cmd_rename_conversation", json{{"filePath", "x.md"}, {"newTitle", "t"}}).text,
            "null");
}

TEST_F(VaultCommands, ConversationFilesAreReadOnlyInsideTheVault) {
  const auto vault = *vault_dir();
  std::ofstream(vault / "claude" / "a.md") << "# A\n";
  std::ofstream(*data_dir() / "outside.md") << "secret";
  EXPECT_EQ(
      h.call("cmd_get_conversation", json{{"filePath", (vault / "claude" / "a.md").string()}}).text,
      "\"# A\\n\"");
  for (const std::string& path :
       {(vault / ".." / "outside.md").string(), (*data_dir() / "outside.md").string(),
        std::string("/etc/passwd"), vault.string()}) {
    EXPECT_EQ(h.call("cmd_get_conversation", json{{"filePath", path}}).text,
              refusal("Access denied: path outside vault"))
        << path;
  }
  // A path recorded under another home is read from the same place in this vault.
  std::ofstream(vault / "claude" / "\u4e2d\u6587 caf\u00e9.md") << "# \u4e2d\n";
  const std::vector<std::pair<std::string, std::string>> recorded = {
      {"/home/other/.nusk/vault/claude/a.md", "\"# A\\n\""},
      {"/Users/x/.nusk/vault/claude/\u4e2d\u6587 caf\u00e9.md", "\"# \u4e2d\\n\""},
      {"/home/other/.nusk/vault/claude/none.md", refusal("File not found")},
      {(vault / "none.md").string(), refusal("File not found")},
      {"/nowhere/none.md", refusal("File not found")},
      {"/home/other/.nusk/vault/../outside.md", refusal("Access denied: path outside vault")},
  };
  for (const auto& [path, expected] : recorded) {
    EXPECT_EQ(h.call("cmd_get_conversation", json{{"filePath", path}}).text, expected) << path;
  }
  std::ofstream(vault / "claude" / "latin1.md") << "caf\xe9\n";
  auto mangled =
      h.call("cmd_get_conversation", json{{"filePath", (vault / "claude" / "latin1.md").string()}});
  EXPECT_EQ(mangled.text, refusal("Failed to read file: stream did not contain valid UTF-8"));

  // A file swapped again and again for a link out of the vault is read only while it is itself.
  const auto link = vault / "claude" / "a.md.swap";
  std::filesystem::create_symlink(*data_dir() / "outside.md", link);
  int plain = 0, refused = 0;
  {
    nusk::testing::PathSwapper swapper(vault / "claude" / "a.md", link);
    for (int i = 0; i < 2000; ++i) {
      const auto answer =
          h.call("cmd_get_conversation", json{{"filePath", (vault / "claude" / "a.md").string()}});
      ASSERT_EQ(answer.text.find("secret"), std::string::npos) << answer.text;
      (answer.text == "\"# A\\n\"" ? plain : refused) += 1;
    }
  }
  EXPECT_GT(plain, 0);
  EXPECT_GT(refused, 0);
}

// A long conversation is read in parts of at most a mebibyte, each ending on a character's
// boundary (a cut that falls inside a character goes back to its start), which put together are
// the file; the part reader is held to the vault as the whole-file reader is.
TEST_F(VaultCommands, LongConversationsAreReadInBoundedParts) {
  const auto vault = *vault_dir();
  std::string text = "# \u957f\u5bf9\u8bdd\n";
  while (text.size() < (5u << 19)) text += "### You\n\n\u4e2d\u6587 caf\u00e9 \U0001F375 ";
  std::ofstream(vault / "claude" / "long.md") << text;
  const std::string path = (vault / "claude" / "long.md").string();
  std::string joined;
  json offset = nullptr;
  int parts = 0;
  do {
    const auto answer =
        h.call("cmd_read_conversation_part", json{{"filePath", path}, {"offset", offset}});
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto part = json::parse(answer.text);
    const std::string piece = part["text"];
    EXPECT_LE(piece.size(), 1u << 20);
    EXPECT_EQ(part["size"], text.size());
    joined += piece;
    offset = part["next_offset"];
    if (!offset.is_null()) {
      EXPECT_EQ(offset, joined.size());
    }
    ++parts;
  } while (!offset.is_null() && parts < 10);
  EXPECT_EQ(parts, 3);
  EXPECT_EQ(joined, text);

  const std::size_t inside = text.find("\u00e9") + 1;
  for (const auto& [at, expected] : std::vector<std::pair<json, std::string>>{
           {inside, "Invalid offset: " + std::to_string(inside)},
           {text.size() + 1, "Invalid offset: " + std::to_string(text.size() + 1)},
           {-1, "Invalid offset: -1"}}) {
    EXPECT_EQ(h.call("cmd_read_conversation_part", json{{"filePath", path}, {"offset", at}}).text,
              refusal(expected));
  }
  std::ofstream(*data_dir() / "outside.md") << "secret";
  EXPECT_EQ(h.call("cmd_read_conversation_part",
                   json{{"filePath", (vault / ".." / "outside.md").string()}})
                .text,
            refusal("Access denied: path outside vault"));
}

// A file of more tiny messages than the bound costs a pass over its text, never the minutes and
// memory of indexing or opening it: the re-index passes over it with a warning, and the rows it had
// while it was smaller go (it is neither listed nor found); opening it is refused saying why, and
// so is a capture that would write it; smaller files still come in.
TEST_F(VaultCommands, AConversationOfTooManyMessagesIsRefusedSayingWhy) {
  open_index();
  const auto vault = *vault_dir();
  const std::string head = "---\nid: \"many\"\n---\n";
  std::ofstream(vault / "claude" / "many.md")
      << head << "### You\n\nl\u00e9on \u706b\u8f66 \U0001F682\n";
  std::ofstream(vault / "claude" / "few.md") << "---\nid: \"few\"\n---\n### You\n\nhi\n";
  EXPECT_EQ(h.call("cmd_reindex", json::object()).text, "\"Reindexed 2 conversations\"");
  EXPECT_NE(h.call("cmd_search", json{{"query", "l\u00e9on"}}).text.find("many.md"),
            std::string::npos);
  std::string many = head;
  for (std::size_t i = 0; i <= MAX_CONVERSATION_MESSAGES; ++i) many += "### You\n\nl\u00e9on\n\n";
  std::ofstream(vault / "claude" / "many.md") << many;
  EXPECT_EQ(h.call("cmd_reindex", json::object()).text,
            "\"Reindexed 1 conversations; 1 could not be indexed (see the log)\"");
  EXPECT_EQ(h.call("cmd_list_conversations", json::object()).text.find("many.md"),
            std::string::npos);
  EXPECT_EQ(h.call("cmd_search", json{{"query", "l\u00e9on"}}).text, "[]");
  const std::string why =
      "the conversation holds 20001 messages, more than 20000 (split it into smaller files to "
      "keep it)";
  EXPECT_EQ(
      h.call("cmd_get_conversation", json{{"filePath", (vault / "claude" / "many.md").string()}})
          .text,
      refusal("Failed to read file: " + why));

  IngestPayload p;
  p.conversation_id = "captured";
  p.platform = "claude";
  p.title = "Many";
  p.markdown = many;
  auto db = open_index_db();
  ASSERT_TRUE(db);
  auto saved = save_conversation(**db, p, std::nullopt, vault);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Too many messages: " + why);
  EXPECT_EQ(std::count_if(std::filesystem::directory_iterator(vault / "claude"), {},
                          [](const auto& e) { return e.path().extension() == ".md"; }),
            2);
}

}  // namespace
}  // namespace nusk
