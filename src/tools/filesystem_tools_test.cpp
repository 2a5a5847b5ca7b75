#include "tools/path_guard.hpp"
#include "tools/testing.hpp"

namespace nusk::tools {
namespace {

using testing::ToolsTest;

class FilesystemTools : public ToolsTest {};

TEST_F(FilesystemTools, ReadFileLinesOffsetsAndRefusals) {
  const auto root = home() / "docs";
  write(root / "crlf.txt", "one\r\ntwo\r\nthree\n");
  write(root / "empty.txt", "");
  write(root / "bin.dat", std::string("ab\0cd", 5));
  fs::create_directories(home() / "docs2");
  write(home() / "docs2" / "x.txt", "sibling");
  context.config.fs_allowed_paths = std::vector<std::string>{root.string(), "/no/such/root"};
  const std::string f = (root / "crlf.txt").string();
  struct Case {
    nlohmann::json args;
    std::string expected;
  } cases[] = {
      {{{"path", f}}, "one\ntwo\nthree"},
      {{{"path", "~/docs/crlf.txt"}}, "one\ntwo\nthree"},  // "~/" is the home folder
      {{{"path", f}, {"offset", 1}, {"limit", 1}}, "two"},
      {{{"path", f}, {"offset", 2.0}}, "one\ntwo\nthree"},
      {{{"path", f}, {"offset", -1}, {"limit", 0}}, ""},
      {{{"path", f}, {"offset", 3}}, "Offset 3 is beyond end of file (3 lines)."},
      {{{"path", (root / "empty.txt").string()}}, "Offset 0 is beyond end of file (0 lines)."},
      {{{"path", (root / "bin.dat").string()}}, "Binary file detected \u2014 cannot read as text."},
      {{{"path", root.string()}}, "Error: '" + root.string() + "' is not a file."},
      {{{"path", ""}}, "Error: 'path' parameter is required."},
      {{{"path", 5}}, "Error: 'path' parameter is required."},
      {{{"path", (home() / "docs2" / "x.txt").string()}},
       "Error: Path '" + (home() / "docs2" / "x.txt").string() +
           "' is not within any allowed directory.\nAllowed paths:\n  - " + root.string() +
           "\n  - /no/such/root"},
      {{{"path", (root / "missing").string()}},
       "Error: Cannot resolve path '" + (root / "missing").string() +
           "': No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("read_file", c.args), c.expected) << c.args.dump();

  context.config.fs_allowed_paths = std::vector<std::string>{};
  EXPECT_EQ(call("read_file", {{"path", f}}),
            "Error: No allowed filesystem paths configured. Add fs_allowed_paths to "
            "config.toml.\nAllowed paths:\n  (none configured)");
  EXPECT_EQ(call("list_fs_allowed_paths", {}),
            "No allowed filesystem paths configured. Add fs_allowed_paths to config.toml.");
}

TEST_F(FilesystemTools, LongTextIsCutByCharacters) {
  const std::string text(600000, 'a');
  const auto file = write(home() / "big.txt", text);
  EXPECT_EQ(call("read_file", {{"path", file.string()}}),
            std::string(524288, 'a') + "\n\n[Truncated: exceeds 512KB]");
  std::string wide;
  for (int i = 0; i < 200000; ++i) wide += "\u20ac";  // 600000 bytes, 200000 characters
  const auto euro = write(home() / "euro.txt", wide);
  EXPECT_EQ(call("read_file", {{"path", euro.string()}}), wide + "\n\n[Truncated: exceeds 512KB]");
}

TEST_F(FilesystemTools, SecretsAndLinksOutOfTheRootsAreRefused) {
  // The default root is the home folder, which holds the data folder and its secrets.
  for (const char* secret : {"token", "config.toml"}) {
    const auto path = (data() / secret).string();
    for (const char* tool : {"read_file", "read_pdf"}) {
      EXPECT_EQ(call(tool, {{"path", path}}),
                "Error: Path '" + path + "' is one of Nusk's private files and cannot be read.");
    }
  }
  const auto link = home() / "innocent.txt";
  fs::create_symlink(data() / "token", link);
  EXPECT_NE(call("read_file", {{"path", link.string()}}).find("private files"), std::string::npos);

  const auto root = home() / "allowed";
  fs::create_directories(root);
  write(home() / "outside.txt", "secret");
  fs::create_symlink(home() / "outside.txt", root / "escape.txt");
  context.config.fs_allowed_paths = std::vector<std::string>{root.string()};
  EXPECT_NE(call("read_file", {{"path", (root / "escape.txt").string()}})
                .find("' is not within any allowed directory."),
            std::string::npos);
}

TEST_F(FilesystemTools, DirectoryListings) {
  const auto root = home() / "tree";
  write(root / "b.txt", std::string(1536, 'x'));
  write(root / "B.txt", "12");
  write(root / "sub" / "inner.txt", "");
  write(root / "sub" / "deeper" / "deepest" / "hidden.txt", "");
  fs::create_directory_symlink(root / "sub", root / "link");
  const std::string path = root.string();
  EXPECT_EQ(call("list_directory", {{"path", path}}),
            "B.txt (2 B)\nb.txt (1.5 KB)\nlink (0 B)\nsub/ (dir)");
  auto recursive = call("list_directory", {{"path", path}, {"recursive", true}});
  EXPECT_NE(recursive.find("sub/inner.txt (0 B)"), std::string::npos);
  EXPECT_NE(recursive.find("sub/deeper/ (dir)"), std::string::npos);
  EXPECT_EQ(recursive.find("deepest"), std::string::npos);
  EXPECT_EQ(recursive.find("link/"), std::string::npos);

  const auto many = home() / "many";
  for (int i = 0; i < 151; ++i) write(many / ("f" + std::to_string(1000 + i)), "");
  auto listing = call("list_directory", {{"path", many.string()}});
  EXPECT_TRUE(listing.ends_with("f1149 (0 B)\n[... truncated at 150 entries]")) << listing;
  fs::remove(many / "f1150");
  EXPECT_TRUE(call("list_directory", {{"path", many.string()}}).ends_with("f1149 (0 B)"));
  fs::create_directories(home() / "void");
  EXPECT_EQ(call("list_directory", {{"path", (home() / "void").string()}}), "Directory is empty.");
  EXPECT_EQ(call("list_directory", {{"path", (root / "b.txt").string()}}),
            "Error: '" + (root / "b.txt").string() + "' is not a directory.");
}

// With the default allowed folder (the home folder), what lies in a hidden folder or is a hidden
// file, and Nusk's data folder, is neither read nor listed, also through a link; the refusal says
// why and how to allow it, and allowing the hidden folder itself lets it be read.
TEST_F(FilesystemTools, HiddenFilesAndTheDataFolderAreNotReadBelowAnAllowedFolder) {
  const auto key = write(home() / ".ssh" / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----");
  write(home() / ".ssh" / "report.pdf", "%PDF-1.4");
  const auto env = write(home() / "project" / ".env", "API_KEY=sk-\u00e9\U0001F511");
  write(home() / "project" / "main.py", "print('\u4e2d')");
  fs::create_directory_symlink(home() / ".ssh", home() / "keys");
  const auto tools_md = data() / "tools.md";
  ASSERT_TRUE(fs::exists(tools_md));
  const std::string ssh = (home() / ".ssh").string();
  const std::string hidden_ssh =
      "is hidden: '" + ssh + "' below the allowed folder '" + home().string() +
      "' begins with \".\", and hidden files and " +
      "folders (where keys and tokens are kept) are not read. To allow " + "it, add '" + ssh +
      "' to the folders the agent may read.";
  struct Case {
    const char* tool;
    fs::path path;
    std::string refusal;  // after "Error: Path '{path}' "
  };
  const Case cases[] = {
      {"read_file", key, hidden_ssh},
      {"read_file", home() / "keys" / "id_ed25519", hidden_ssh},
      {"list_directory", home() / ".ssh", hidden_ssh},
      {"list_directory", home() / "keys", hidden_ssh},
      {"read_pdf", home() / ".ssh" / "report.pdf", hidden_ssh},
      {"read_file", env,
       "is hidden: '" + env.string() + "' below the allowed folder '" + home().string() +
           "' begins with \".\", and hidden files and folders (where keys and tokens are kept) "
           "are not read. To allow it, add '" +
           env.string() + "' to the folders the agent may read."},
      {"read_file", tools_md,
       "is hidden: '" + data().string() + "' below the allowed folder '" + home().string() +
           "' begins with \".\", and hidden files and folders (where keys and tokens are kept) "
           "are not read. To allow it, add '" +
           data().string() + "' to the folders the agent may read."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.tool, {{"path", c.path.string()}}),
              "Error: Path '" + c.path.string() + "' " + c.refusal)
        << c.tool << " " << c.path;
  }
  const auto listing = call("list_directory", {{"path", home().string()}, {"recursive", true}});
  for (const char* hidden : {".ssh", ".nusk", ".env", "id_ed25519"}) {
    EXPECT_EQ(listing.find(hidden), std::string::npos) << hidden << " in " << listing;
  }
  EXPECT_NE(listing.find("project/main.py"), std::string::npos) << listing;
  EXPECT_NE(listing.find("hidden entries not listed"), std::string::npos) << listing;

  // The hidden folder allowed itself, and the data folder: read, its private files still not.
  context.config.fs_allowed_paths = std::vector<std::string>{home().string(), ssh, data().string()};
  EXPECT_EQ(call("read_file", {{"path", key.string()}}), "-----BEGIN OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(call("read_file", {{"path", tools_md.string()}}).find("Error"), std::string::npos);
  EXPECT_EQ(call("read_file", {{"path", (data() / "token").string()}}),
            "Error: Path '" + (data() / "token").string() +
                "' is one of Nusk's private files and cannot be read.");
  EXPECT_NE(call("list_directory", {{"path", ssh}}).find("id_ed25519"), std::string::npos);
  EXPECT_NE(call("list_fs_allowed_paths", {}).find("hidden files and folders"), std::string::npos);
}

TEST(FileSize, Units) {
  const std::pair<std::uint64_t, const char*> cases[] = {{1023, "1023 B"},
                                                         {1024, "1.0 KB"},
                                                         {1536, "1.5 KB"},
                                                         {1048576, "1.0 MB"},
                                                         {1073741824, "1.0 GB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_file_size(bytes), text);
}

}  // namespace
}  // namespace nusk::tools
