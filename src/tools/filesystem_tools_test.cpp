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
