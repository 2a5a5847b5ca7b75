#include "tools/knowledge_base.hpp"
#include "tools/testing.hpp"

#include <expected>
#include <functional>
#include <string>

#include "common/utf8.hpp"

namespace nusk::tools {
namespace {

class KnowledgeBase : public testing::ToolsTest {
 protected:
  fs::path kb() const { return home() / "kb"; }
};

TEST_F(KnowledgeBase, AddRemoveAndList) {
  write(kb() / "a.txt", "alpha");
  fs::create_directories(kb() / "sub");
  write(kb() / "sub" / "deep.txt", "not listed");
  const auto single = write(home() / "single.md", "one file");
  auto added =
      kb_add_paths({kb().string(), (kb() / ".." / "kb").string(), "/no/such", single.string()});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, (std::vector<std::string>{kb().string(), single.string()}));
  EXPECT_EQ(*kb_add_paths({kb().string()}), std::vector<std::string>{});

  auto entries = kb_list_files();
  ASSERT_TRUE(entries) << entries.error();
  std::map<std::string, FileEntry> by_name;
  for (const auto& e : *entries) by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_TRUE(by_name["sub"].is_dir);
  EXPECT_EQ(by_name["a.txt"].size, 5u);
  EXPECT_EQ(by_name["single.md"].path, single.string());
  EXPECT_EQ(call("list_knowledge_files", {}).front(), '[');

  ASSERT_TRUE(kb_remove_path(kb().string()));
  EXPECT_EQ(load_config()->kb_paths, std::vector<std::string>{single.string()});
}

TEST_F(KnowledgeBase, ReadChecksMembershipAndCaps) {
  write(kb() / "a.txt", "alpha");
  write(home() / "kb2" / "b.txt", "sibling");
  EXPECT_EQ(call("read_knowledge_file", {{"path", (kb() / "a.txt").string()}}),
            "Error reading file: File is not within any knowledge base path");
  save_kb_paths({kb().string()});
  struct Case {
    fs::path path;
    std::string expected;
  } cases[] = {
      {kb() / "a.txt", "alpha"},
      {home() / "kb2" / "b.txt", "Error reading file: File is not within any knowledge base path"},
      {kb(), "Error reading file: Path is not a file"},
      {kb() / "none.txt", "Error reading file: Cannot resolve path: No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("read_knowledge_file", {{"path", c.path.string()}}), c.expected) << c.path;
  }
  write(kb() / "big.txt", std::string(524289, 'z'));
  EXPECT_EQ(*kb_read_file((kb() / "big.txt").string()),
            std::string(524288, 'z') + "\n\n[Truncated: file exceeds 512KB]");
  write(kb() / "exact.txt", std::string(524288, 'z'));
  EXPECT_EQ(kb_read_file((kb() / "exact.txt").string())->size(), 524288u);
}

TEST_F(KnowledgeBase, SecretsAreNeverRead) {
  // A knowledge path that covers the data folder, a link to the token and the token itself.
  fs::create_directories(kb());
  fs::create_symlink(data() / "token", kb() / "token-link.txt");
  save_kb_paths({data().string(), kb().string()});
  const auto token = *read_token();
  for (const auto& path : {(data() / "token").string(), (data() / "config.toml").string(),
                           (kb() / "token-link.txt").string()}) {
    EXPECT_EQ(call("read_knowledge_file", {{"path", path}}),
              "Error reading file: Path is one of Nusk's private files and cannot be read")
        << path;
  }
  EXPECT_EQ(call("search_knowledge_files", {{"query", token}}), "No matches found.");
  EXPECT_EQ(call("grep_knowledge_files", {{"pattern", "."}}).find(token), std::string::npos);
  EXPECT_EQ(
      call("grep_knowledge_files", {{"pattern", "."}, {"file_path", (data() / "token").string()}}),
      "No matches found.");
}

TEST_F(KnowledgeBase, GrepAndSearch) {
  write(kb() / "notes.txt", "Alpha line\r\nbeta line\nALPHA again\n");
  write(kb() / "doc.docx", "PK\x03\x04 binary \xff\xfe");
  fs::create_directories(kb() / "loop");
  fs::create_directory_symlink(kb(), kb() / "loop" / "back");  // a cycle must end
  write(home() / "other" / "o.txt", "alpha elsewhere");
  save_kb_paths({kb().string()});
  const std::string notes = (kb() / "notes.txt").string();

  auto grep = kb_grep("alpha", std::nullopt);
  ASSERT_TRUE(grep) << grep.error();
  EXPECT_EQ(*grep, "");  // case-sensitive
  EXPECT_EQ(*kb_grep("^beta", std::nullopt), notes + ":2: beta line");
  EXPECT_EQ(*kb_grep("l.ne$", notes), notes + ":1: Alpha line\n" + notes + ":2: beta line");
  EXPECT_EQ(kb_grep("(", std::nullopt).error().rfind("Invalid regex: ", 0), 0u);
  EXPECT_EQ(kb_grep("x", (home() / "other" / "o.txt").string()).error(),
            "File is not within any knowledge base path");
  EXPECT_EQ(call("grep_knowledge_files", {{"pattern", "zzz"}}), "No matches found.");

  auto search = kb_search("ALPHA", std::nullopt);
  ASSERT_TRUE(search);
  EXPECT_EQ(*search, notes + ":1: Alpha line\n" + notes + ":3: ALPHA again");
  EXPECT_EQ(*kb_search("alpha", 1), notes + ":1: Alpha line");
  EXPECT_EQ(call("search_knowledge_files", {{"query", "alpha"}, {"max_results", 0}}),
            "No matches found.");

  write(kb() / "many.txt", std::string(150, '\n'));
  auto all = kb_grep("", std::nullopt);
  EXPECT_EQ(std::count(all->begin(), all->end(), '\n'), 99);  // 100 lines in all
}

// Links inside the knowledge base lead nowhere: a folder link to the home folder and a file link
// to a key are not followed by grep or search (the page's commands and the agent's tools), just
// as reading the same file through them is refused; the knowledge base's own files are searched.
TEST_F(KnowledgeBase, SearchAndGrepNeverFollowALinkOutOfTheKnowledgeBase) {
  write(home() / ".ssh" / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----");
  write(kb() / "own.md", "notes on a PRIVATE KEY \u4e2d\u6587");
  fs::create_directory_symlink(home(), kb() / "home");
  fs::create_directory_symlink(data(), kb() / "data");
  fs::create_symlink(home() / ".ssh" / "id_ed25519", kb() / "key.txt");
  save_kb_paths({kb().string()});
  const std::string own = (kb() / "own.md").string() + ":1: notes on a PRIVATE KEY \u4e2d\u6587";
  EXPECT_EQ(*kb_grep("PRIVATE KEY", std::nullopt), own);
  EXPECT_EQ(*kb_search("private key", std::nullopt), own);
  EXPECT_EQ(call("grep_knowledge_files", {{"pattern", "PRIVATE KEY|Tools"}}), own);
  EXPECT_EQ(call("search_knowledge_files", {{"query", "PRIVATE"}}), own);
  EXPECT_EQ(kb_read_file((kb() / "home" / ".ssh" / "id_ed25519").string()).error(),
            "File is not within any knowledge base path");
}

// A file over the readers' 64 MiB bound is not searched, and the answer names it.
TEST_F(KnowledgeBase, AFileTooLargeToSearchIsNamedInTheAnswer) {
  write(kb() / "small.txt", "match");
  const auto huge = write(kb() / "huge.log", "match");
  fs::resize_file(huge, (64u << 20) + 1);  // sparse: nothing of it is written
  save_kb_paths({kb().string()});
  const std::string note = "[Not searched, larger than 64 MiB: " + huge.string() + "]";
  const std::string found = (kb() / "small.txt").string() + ":1: match";
  EXPECT_EQ(*kb_grep("match", std::nullopt), found + "\n\n" + note);
  EXPECT_EQ(*kb_search("match", std::nullopt), found + "\n\n" + note);
  EXPECT_EQ(*kb_grep("match", huge.string()), note);
  EXPECT_EQ(*kb_grep("nothing", std::nullopt), note);
}

// Search and grep answers are capped where they are gathered (the window's commands and the
// agent's tools alike), cut on a character, and say that they were cut; a short answer is whole.
TEST_F(KnowledgeBase, SearchAndGrepAnswersAreCappedAndSaySo) {
  const std::string note = "\n\n[Truncated: results exceed 512KB]";
  // 80 lines of 30,000 bytes of three-byte characters and emoji, then one line of 8 MiB.
  std::string text;
  for (int i = 0; i < 80; ++i) {
    text += "\u4e2d\u6587 match ";
    for (int j = 0; j < 2000; ++j) text += "caf\u00e9\u4e2d\U0001F600x";
    text += '\n';
  }
  std::string long_line = "match ";
  while (long_line.size() < (8u << 20)) long_line += "\u00fc\u4e2d\U0001F600";
  text += long_line + '\n';
  write(kb() / "big.md", text);
  const auto small = write(home() / "small.txt", "one match\n");
  save_kb_paths({small.string(), kb().string()});
  struct Case {
    const char* name;
    std::function<std::expected<std::string, std::string>()> run;
  };
  const Case cases[] = {
      {"grep", [] { return kb_grep("match", std::nullopt); }},
      {"grep one file", [this] { return kb_grep("match", (kb() / "big.md").string()); }},
      {"search", [] { return kb_search("MATCH", 1000000); }},
      {"search of the long line", [] { return kb_search("\u00fc\u4e2d\U0001F600", 5); }},
  };
  for (const auto& c : cases) {
    auto answer = c.run();
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_LE(answer->size(), 524288 + note.size()) << c.name;
    ASSERT_TRUE(answer->ends_with(note)) << c.name;
    EXPECT_TRUE(is_valid_utf8(*answer)) << c.name;
  }
  for (const char* tool : {"grep_knowledge_files", "search_knowledge_files"}) {
    const auto answer = call(tool, {{"pattern", "match"}, {"query", "match"}});
    EXPECT_TRUE(answer.ends_with(note)) << tool;
    EXPECT_LE(answer.size(), 524288 + note.size()) << tool;
  }
  EXPECT_EQ(*kb_search("one match", std::nullopt), small.string() + ":1: one match");
}

}  // namespace
}  // namespace nusk::tools
