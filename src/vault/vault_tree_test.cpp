#include "vault/vault_tree.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>

#include "common/home.hpp"
#include "db/testing/temp_dir.hpp"
#include "file_rights.hpp"
#include "records/vault.hpp"
#include "vault/testing_payloads.hpp"

namespace nusk {
namespace {

using testing::write_text;

TEST(VaultTreeTest, ListsPlatformFoldersAndTheirMarkdownFiles) {
  testing::TempDir dir;
  auto vault = dir.path() / "vault";
  EXPECT_TRUE(scan_vault_files(vault)->empty());  // no vault at all

  write_text(vault / "claude" / "2024-01-15_a.md",
             "---\ntitle: \"A\"\nupdated_at: 2024-01-16\n---\n");
  write_text(vault / "claude" / "2024-03-02_b.md", "# Plan\n### You\n");
  write_text(vault / "claude" / "notes.txt", "x");
  write_text(vault / "claude" / "x.MD", "x");
  write_text(vault / "claude" / "assets" / "deep.md", "x");
  write_text(vault / "claude" / "2024-04-01_long.md",
             "---\nid: x\n" + std::string(9000, 'x') + "\n---\n# Far\n");
  // The 8192-byte head cuts a two-byte character in two: read up to that character.
  write_text(vault / "claude" / "2024-05-01_cut.md",
             "# Cut\n" + std::string(8185, 'y') + "\xC3\xA9");
  write_text(vault / "top.md", "x");
  std::filesystem::create_directories(vault / "chatgpt");

  auto tree = scan_vault_files(vault);
  ASSERT_TRUE(tree) << tree.error();
  ASSERT_EQ(tree->size(), 2u);
  EXPECT_EQ((*tree)[0].name, "chatgpt");
  EXPECT_TRUE((*tree)[0].is_dir);
  EXPECT_TRUE((*tree)[0].children.empty());
  const auto& claude = (*tree)[1];
  EXPECT_EQ(claude.name, "claude");
  EXPECT_EQ(claude.title, std::nullopt);
  struct Row {
    const char* name;
    std::optional<std::string> title;
    std::optional<std::string> updated_at;
  };
  const Row expected[] = {{"2024-05-01_cut.md", "Cut", std::nullopt},
                          {"2024-04-01_long.md", std::nullopt, std::nullopt},
                          {"2024-03-02_b.md", "Plan", std::nullopt},
                          {"2024-01-15_a.md", "A", "2024-01-16"}};
  ASSERT_EQ(claude.children.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& node = claude.children[i];
    EXPECT_EQ(node.name, expected[i].name);
    EXPECT_EQ(node.title, expected[i].title) << node.name;
    EXPECT_EQ(node.updated_at, expected[i].updated_at) << node.name;
    EXPECT_FALSE(node.is_dir);
    EXPECT_EQ(node.path, (vault / "claude" / expected[i].name).string());
  }
}

TEST(VaultTreeTest, CommandAnswersJson) {
  testing::TempDir home;
  ScopedHomeProvider provider([&] { return std::optional<std::filesystem::path>(home.path()); });
  EXPECT_EQ(cmd_vault_tree(), "[]");
  auto folder = home.path() / ".nusk" / "vault" / "grok";
  write_text(folder / "2024-01-01_a.md", "---\ntitle: \"A\"\n---\n");
  EXPECT_EQ(*cmd_vault_tree(),
            "[{\"name\":\"grok\",\"title\":null,\"updated_at\":null,\"path\":\"" + folder.string() +
                "\",\"is_dir\":true,\"children\":[{\"name\":\"2024-01-01_a.md\","
                "\"title\":\"A\",\"updated_at\":null,\"path\":\"" +
                (folder / "2024-01-01_a.md").string() + "\",\"is_dir\":false,\"children\":[]}]}]");

  // A platform folder that cannot be listed (mode 000, also for root here) stands in the answer
  // without children, saying why, so that the window can name it; the other folders are whole.
  const auto closed = home.path() / ".nusk" / "vault" / "claude";
  write_text(closed / "2024-02-02_b.md", "# B");
  std::filesystem::permissions(closed, std::filesystem::perms::none);
  std::expected<std::string, std::string> answer;
  {
    const testing::WithoutFileRights no_rights;
    answer = cmd_vault_tree();
  }
  std::filesystem::permissions(closed, std::filesystem::perms::owner_all);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->substr(0, answer->find(",{\"name\":\"grok\"")),
            "[{\"name\":\"claude\",\"title\":null,\"updated_at\":null,\"path\":\"" +
                closed.string() + "\",\"is_dir\":true,\"children\":[],\"error\":\"" +
                std::strerror(EACCES) + "\"}");
  EXPECT_NE(answer->find("\"name\":\"2024-01-01_a.md\""), std::string::npos);
}

}  // namespace
}  // namespace nusk
