#include "tools/knowledge_base.hpp"
#include "tools/testing.hpp"

#include <expected>
#include <functional>
#include <set>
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
  for (const auto& e : entries->entries) by_name[e.name] = e;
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
  // A link to the token inside a knowledge path, and the data folder named as a path by hand.
  fs::create_directories(kb());
  fs::create_symlink(data() / "token", kb() / "token-link.txt");
  save_kb_paths({kb().string(), data().string()});
  const auto token = *read_token();
  const std::string data_refused = "'" + data().string() + "' is Nusk's data folder '" +
                                   data().string() +
                                   "', which holds its token, settings and index and is never "
                                   "part of the knowledge base.";
  for (const auto& path : {(data() / "token").string(), (data() / "config.toml").string(),
                           (kb() / "token-link.txt").string()}) {
    EXPECT_EQ(call("read_knowledge_file", {{"path", path}}),
              "Error reading file: Path is not in the knowledge base: " + data_refused)
        << path;
  }
  EXPECT_EQ(call("search_knowledge_files", {{"query", token}}),
            "[Not searched: " + data_refused + "]");
  EXPECT_EQ(call("grep_knowledge_files", {{"pattern", "."}}).find(token), std::string::npos);
  EXPECT_EQ(
      call("grep_knowledge_files", {{"pattern", "."}, {"file_path", (data() / "token").string()}}),
      "Error: Path is not in the knowledge base: " + data_refused);
  // A knowledge path holding the token's link by its own name: still one of the private files.
  save_kb_paths({kb().string()});
  EXPECT_EQ(call("read_knowledge_file", {{"path", (kb() / "token-link.txt").string()}}),
            "Error reading file: File is not within any knowledge base path");
}

// Below a knowledge-base folder, hidden entries and Nusk's data folder are neither listed, read
// nor searched (the page's commands and the agent's tools alike), and the answers count what
// was left out; a hidden folder named as an entry itself is searched. The data folder, a folder
// inside it and one holding it are refused as entries with the reason.
TEST_F(KnowledgeBase, HiddenEntriesAndTheDataFolderStayOutBelowAnEntry) {
  const fs::path projects = home() / "projects";
  write(projects / "webapp" / ".env", "OPENAI_API_KEY=sk-proj-abc\nDB_PASSWORD=hunter2\n");
  write(projects / "webapp" / ".git" / "config", "url = https://ghp_token@example.com/x.git\n");
  const auto app = write(projects / "webapp" / "app.py",
                         "PASSWORD = env('PASSWORD')  # caf\u00e9 \u4e2d\u6587 \U0001F389\n");
  write(projects / ".cache" / "notes.md", "sk-proj-cached\n");
  const auto notes = write(home() / ".config" / "notes" / "n.md", "sk-proj in my own notes\n");
  fs::create_directory_symlink(data(), projects / "nusk-data");  // a link: never entered
  save_kb_paths({projects.string(), notes.parent_path().string()});

  const std::string searched_note =
      "[3 hidden entries not searched: names beginning with \".\" and Nusk's data folder are left "
      "out below a knowledge-base folder; to allow a hidden folder, add it to the knowledge base "
      "itself]";
  const std::string found =
      app.string() + ":1: PASSWORD = env('PASSWORD')  # caf\u00e9 \u4e2d\u6587 \U0001F389";
  const std::string own = notes.string() + ":1: sk-proj in my own notes";
  EXPECT_EQ(*kb_grep("sk-proj|ghp_|PASSWORD", std::nullopt),
            found + "\n" + own + "\n\n" + searched_note);
  EXPECT_EQ(call("grep_knowledge_files", {{"pattern", "sk-proj|ghp_|PASSWORD"}}),
            found + "\n" + own + "\n\n" + searched_note);
  EXPECT_EQ(*kb_search("sk-proj", std::nullopt), own + "\n\n" + searched_note);
  EXPECT_EQ(*kb_grep("PASSWORD", (projects / "webapp").string()),
            found + "\n\n" + searched_note.substr(0, 1) + "2" + searched_note.substr(2));

  const std::string hidden = "is hidden: '" + (projects / "webapp" / ".env").string() +
                             "' below the knowledge-base folder '" + projects.string() +
                             "' begins with \".\", and hidden files and folders (where keys and "
                             "tokens are kept) are not read or searched. To allow it, add '" +
                             (projects / "webapp" / ".env").string() + "' to the knowledge base.";
  const std::string env = (projects / "webapp" / ".env").string();
  EXPECT_EQ(kb_read_file(env).error(), "Path '" + env + "' " + hidden);
  EXPECT_EQ(call("read_knowledge_file", {{"path", env}}),
            "Error reading file: Path '" + env + "' " + hidden);
  EXPECT_EQ(kb_grep(".", env).error(), "Path '" + env + "' " + hidden);
  EXPECT_TRUE(kb_grep(".", (projects / "webapp" / ".git" / "config").string())
                  .error()
                  .find("is hidden: '" + (projects / "webapp" / ".git").string()) !=
              std::string::npos);
  EXPECT_EQ(*kb_read_file(notes.string()), "sk-proj in my own notes\n");

  auto listing = kb_list_files();
  ASSERT_TRUE(listing) << listing.error();
  std::set<std::string> names;
  for (const auto& entry : listing->entries) names.insert(entry.name);
  EXPECT_EQ(names, (std::set<std::string>{"webapp", "nusk-data", "n.md"}));
  EXPECT_EQ(listing->left_out, 1u);
  const auto tool = call("list_knowledge_files", {});
  EXPECT_TRUE(
      tool.ends_with("]\n[1 hidden entry not listed: names beginning with \".\" and Nusk's data "
                     "folder are left out below a knowledge-base folder; to allow a hidden folder, "
                     "add it to the knowledge base itself]"))
      << tool;

  // Roots: the data folder, a folder in it and one holding it are refused, and nothing is saved.
  const std::string data_text = data().string();
  struct Case {
    fs::path root;
    std::string refusal;
  } cases[] = {
      {data(), "'" + data_text + "' is Nusk's data folder '" + data_text +
                   "', which holds its token, settings and index and is never part of the "
                   "knowledge base."},
      {data() / "vault", "'" + (data() / "vault").string() + "' lies in Nusk's data folder '" +
                             data_text +
                             "', which holds its token, settings and index and is never part of "
                             "the knowledge base."},
      {home(), "'" + home().string() + "' holds Nusk's data folder '" + data_text +
                   "', which holds its token, settings and index and is never part of the "
                   "knowledge base. Add the folders inside it that you want searched instead."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kb_add_paths({c.root.string()}).error(), c.refusal) << c.root;
    auto config = load_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->kb_paths->size(), 2u) << c.root;
    config->kb_paths->push_back(c.root.string());
    EXPECT_EQ(cmd_set_config(*config).error(), "Invalid kb_paths: " + c.refusal) << c.root;
  }
  // The home folder saved as an entry by an earlier build: not searched, and the answer says why.
  write(home() / ".ssh" / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----");
  save_kb_paths({home().string()});
  EXPECT_EQ(*kb_grep("PRIVATE KEY", std::nullopt), "[Not searched: " + cases[2].refusal + "]");
  EXPECT_EQ(kb_read_file((home() / ".ssh" / "id_ed25519").string()).error(),
            "Path is not in the knowledge base: " + cases[2].refusal);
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
