// Every reading tool decides on the file it opened and reads that file: a path swapped between
// a plain file and a link to a secret (or out of the allowed folder) while the tools read it
// in a loop never yields the secret.
#include "path_swapper.hpp"
#include "tools/testing.hpp"

namespace nusk::tools {
namespace {

using nusk::testing::PathSwapper;
using testing::ToolsTest;

class PathRace : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    secret_ = slurp(data() / "token");
    ASSERT_FALSE(secret_.empty());
  }

  // Calls `tool` many times while `place` keeps changing between a file holding `text` and a
  // link to `target`: never the secret, and both sides seen, unless `walks` (a tool that walks
  // the folder meets the file under one of its two names at almost every call).
  void race(const std::string& tool, const nlohmann::json& args, const fs::path& place,
            const std::string& text, const fs::path& target, bool walks = false) {
    SCOPED_TRACE(tool);
    write(place, text);
    const fs::path link = place.string() + ".swap";
    fs::create_symlink(target, link);
    int plain = 0, refused = 0;
    {
      PathSwapper swapper(place, link);
      for (int i = 0; i < 3000; ++i) {
        const std::string result = call(tool, args);
        ASSERT_EQ(result.find(secret_), std::string::npos) << "call " << i << ": " << result;
        (result.find(text) != std::string::npos ? plain : refused) += 1;
      }
    }
    EXPECT_GT(plain, 0);
    if (!walks) {
      EXPECT_GT(refused, 0);
    }
    fs::remove(place);
    fs::remove(link);
  }

  std::string secret_;
};

TEST_F(PathRace, ReadingToolsReadWhatTheyChecked) {
  const std::string text = "an ordinary line";
  // The whole home is allowed, so only the check against the secret files stands between.
  const fs::path notes = home() / "notes.txt";
  race("read_file", {{"path", notes.string()}}, notes, text, data() / "token");

  const fs::path kb = home() / "kb";
  fs::create_directories(kb);
  save_kb_paths({kb.string()});
  const fs::path kb_file = kb / "notes.txt";
  race("read_knowledge_file", {{"path", kb_file.string()}}, kb_file, text, data() / "token");
  race("grep_knowledge_files", {{"pattern", "."}}, kb_file, text, data() / "token", true);

  const fs::path chat = data() / "vault" / "claude" / "chat.md";
  race("read_conversation", {{"file_path", chat.string()}}, chat, text, data() / "token");
}

TEST_F(PathRace, AFolderSwappedForALinkIsNotListed) {
  const fs::path root = home() / "allowed";
  fs::create_directories(root / "docs");
  write(root / "docs" / "plain.txt", "x");
  context.config.fs_allowed_paths = std::vector<std::string>{root.string()};
  const fs::path link = root / "docs.swap";
  fs::create_symlink(data(), link);
  int plain = 0, refused = 0;
  {
    PathSwapper swapper(root / "docs", link);
    for (int i = 0; i < 3000; ++i) {
      for (bool recursive : {false, true}) {
        const std::string result =
            call("list_directory", {{"path", (root / "docs").string()}, {"recursive", recursive}});
        ASSERT_EQ(result.find("token"), std::string::npos) << result;
        (result.find("plain.txt") != std::string::npos ? plain : refused) += 1;
      }
    }
  }
  EXPECT_GT(plain, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace nusk::tools
