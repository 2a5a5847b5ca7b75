// The knowledge base's commands, in the test's own HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/uuid.hpp"
#include "config/data_dirs.hpp"
#include "config/paths.hpp"
#include "state/testing.hpp"
#include "tools/commands.hpp"

namespace nusk {
namespace {

using json = nlohmann::json;
using testing::refusal;

class ToolsCommands : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running without its data folders.
  void SetUp() override { ASSERT_TRUE(ensure_data_dirs()); }
  testing::Harness h{tools_commands()};
};

TEST_F(ToolsCommands, KnowledgeBaseCommandsAnswerJson) {
  // The random suffix keeps parallel or repeated runs from sharing a folder.
  const auto kb = std::filesystem::temp_directory_path() / ("nusk-kb-" + uuid_v4());
  std::filesystem::create_directories(kb);
  std::ofstream(kb / "a.txt") << "hello\nworld\n";
  // The path that does not exist is left out of the answer without failing the call, so one entry
  // comes back for two.
  auto added = h.call("cmd_kb_add_paths", json{{"paths", {kb.string(), "/no/such"}}});
  EXPECT_EQ(added.text, json::array({kb.string()}).dump());
  EXPECT_EQ(json::parse(h.call("cmd_kb_list_files", json::object()).text)[0]["name"], "a.txt");
  EXPECT_EQ(h.call("cmd_kb_read_file", json{{"path", (kb / "a.txt").string()}}).text,
            "\"hello\\nworld\\n\"");
  // Only `world` starts with w, and it is the second line, hence `:2:` in the path, line number
  // and text format.
  EXPECT_EQ(h.call("cmd_kb_grep", json{{"pattern", "^w"}}).text,
            json((kb / "a.txt").string() + ":2: world").dump());
  // A limit of zero is honoured as zero results and gives an empty string, not an error or a
  // default count.
  EXPECT_EQ(h.call("cmd_kb_search", json{{"query", "HELLO"}, {"maxResults", 0}}).text, "\"\"");
  EXPECT_EQ(h.call("cmd_kb_remove_path", json{{"path", kb.string()}}).text, "null");
  // The file is still on disk at this point, so the refusal comes from the removed knowledge base
  // path alone.
  EXPECT_EQ(h.call("cmd_kb_read_file", json{{"path", (kb / "a.txt").string()}}).text,
            refusal("File is not within any knowledge base path"));
  std::filesystem::remove_all(kb);
}

TEST_F(ToolsCommands, AFileIsReadAsBase64UnlessItIsASecretOrTooLarge) {
  const auto dir = std::filesystem::temp_directory_path() / ("nusk-b64-" + uuid_v4());
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "empty");
  std::ofstream(dir / "one") << "a";
  std::ofstream(dir / "three") << "abc";
  // The link has a harmless name and lies outside the data folder, so it is refused only if the
  // check looks at the file it leads to.
  std::filesystem::create_symlink(*config_path(), dir / "config-link");
  std::ofstream(dir / "shared") << "abc";
  // Gives the file a link count of two, which is enough for a refusal although its content is
  // plain.
  std::filesystem::create_hard_link(dir / "shared", dir / "shared-link");
  std::ofstream(dir / "big").close();
  // 64 MiB is 67,108,864 bytes, so this file is one byte over the limit.
  std::filesystem::resize_file(dir / "big", (64u << 20) + 1);  // sparse: nothing is written
  // The three small files cover the Base64 endings: no bytes give an empty string, one byte gives
  // two digits and two padding signs, and three bytes give four digits without padding. The other
  // cases each expect their own reason, so the order of the checks matters as well as the refusal.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir / "empty", "\"\""},
      {dir / "one", "\"YQ==\""},
      {dir / "three", "\"YWJj\""},
      {*config_path(), refusal("Cannot read file: it is one of Nusk's private files")},
      {*token_path(), refusal("Cannot read file: it is one of Nusk's private files")},
      {dir / "config-link", refusal("Cannot read file: it is one of Nusk's private files")},
      {dir / "big", refusal("Cannot read file: it is larger than 64 MiB")},
      {dir / "missing", refusal("Cannot read file: No such file or directory")},
      {dir, refusal("Cannot read file: Is a directory")},
      // A device is named as such, and a file with another name (a hard link made to a secret
      // before it was replaced keeps the old content) is refused like a secret.
      {"/dev/zero", refusal("Cannot read file: not a regular file")},
      {"/proc/self/pagemap", refusal("Cannot read file: not a regular file")},
      {dir / "shared-link", refusal("Cannot read file: it has more than one hard link")},
  };
  // The path is added to the failure message because all cases share one assertion.
  for (const auto& [path, answer] : cases) {
    EXPECT_EQ(h.call("cmd_read_file_base64", json{{"path", path.string()}}).text, answer) << path;
  }
  std::filesystem::remove_all(dir);
}

// The harness sets up no window, so the command must come back with an error instead of blocking
// or crashing.
TEST_F(ToolsCommands, WithoutAWindowTheClipboardIsNotSupported) {
  EXPECT_EQ(
      h.call("cmd_clipboard_text", json::object()).text,
      refusal("The selected clipboard is not supported with the current system configuration."));
}

}  // namespace
}  // namespace nusk
