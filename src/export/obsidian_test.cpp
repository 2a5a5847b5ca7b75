// The Obsidian export of a fixture vault, compared file by file: the tree under "Nusk", the
// bytes and the times; what a second run, a changed source and an edited copy lead to.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "common/test_home.hpp"
#include "config/data_dirs.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "export/commands.hpp"
#include "export/obsidian.hpp"
#include "state/testing.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class ObsidianExport : public testing::TempHomeFolder {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_data_dirs());
    fs::create_directories(obsidian() / ".obsidian");
    write(vault() / "claude" / "a.md", "# A\n", 100);
    write(vault() / "claude" / "assets" / "i.png", "png", 100);
    write(vault() / "chatgpt" / "b.md", "# B text\n", 200);
    write(vault() / "chatgpt" / "NOTE.MD", "# upper", 200);
    write(vault() / "chatgpt" / "old" / "c.md", "# C\n", 300);
    fs::create_symlink(data() / "config.toml", vault() / "chatgpt" / "link.md");
  }
  fs::path vault() const { return *vault_dir(); }
  fs::path obsidian() const { return home() / "Obsidian"; }
  fs::path nusk() const { return obsidian() / "Nusk"; }
  // Writes `text` with the modification time `seconds` after a fixed moment.
  static void write(const fs::path& path, const std::string& text, int seconds) {
    fs::create_directories(path.parent_path());
    put(path, text);
    fs::last_write_time(path, at(seconds));
  }
  static fs::file_time_type at(int seconds) {
    return fs::file_time_type(std::chrono::seconds(1'700'000'000 + seconds));
  }
  ObsidianExportResult run() {
    auto result = export_to_obsidian(obsidian().string());
    EXPECT_TRUE(result) << result.error();
    return result.value_or(ObsidianExportResult{});
  }
};

TEST_F(ObsidianExport, TheMarkdownFilesAreCopiedWithTheirTimesAndUpToDateOnesSkipped) {
  auto first = run();
  EXPECT_EQ(first.files_copied, 3u);
  EXPECT_EQ(first.files_skipped, 0u);
  // Only the Markdown files, in the vault's folders; no image, no "MD", no link, no temporary
  // file.
  EXPECT_EQ(tree(nusk()), (std::set<std::string>{"chatgpt", "chatgpt/b.md", "chatgpt/old",
                                                 "chatgpt/old/c.md", "claude", "claude/a.md"}));
  for (const char* file : {"claude/a.md", "chatgpt/b.md", "chatgpt/old/c.md"}) {
    EXPECT_EQ(slurp(nusk() / file), slurp(vault() / file)) << file;
    EXPECT_EQ(fs::last_write_time(nusk() / file), fs::last_write_time(vault() / file)) << file;
  }
  auto config = load_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->obsidian_vault_path, obsidian().string());
  ASSERT_TRUE(config->obsidian_last_sync_at);

  auto second = run();
  EXPECT_EQ(second.files_copied, 0u);
  EXPECT_EQ(second.files_skipped, 3u);

  // The same size but newer in the vault: copied again. Edited in Obsidian to the same size
  // and newer there: kept. Edited to another size: the vault's text comes back.
  write(vault() / "claude" / "a.md", "# Z\n", 400);
  write(nusk() / "chatgpt" / "b.md", "# B edit\n", 500);
  write(nusk() / "chatgpt" / "old" / "c.md", "# C, much longer\n", 500);
  auto third = run();
  EXPECT_EQ(third.files_copied, 2u);
  EXPECT_EQ(third.files_skipped, 1u);
  EXPECT_EQ(slurp(nusk() / "claude" / "a.md"), "# Z\n");
  EXPECT_EQ(slurp(nusk() / "chatgpt" / "b.md"), "# B edit\n");
  EXPECT_EQ(slurp(nusk() / "chatgpt" / "old" / "c.md"), "# C\n");

  // A file gone from the vault stays in Obsidian.
  fs::remove(vault() / "claude" / "a.md");
  EXPECT_EQ(run().files_skipped, 2u);
  EXPECT_TRUE(fs::exists(nusk() / "claude" / "a.md"));
}

TEST_F(ObsidianExport, AFolderWithoutDotObsidianIsRefusedAndNothingIsRecorded) {
  fs::create_directories(home() / "plain");
  const std::string before = slurp(data() / "config.toml");
  EXPECT_EQ(
      export_to_obsidian((home() / "plain").string()).error(),
      "Not an Obsidian vault: missing .obsidian/ directory at " + (home() / "plain").string());
  EXPECT_FALSE(fs::exists(home() / "plain" / "Nusk"));
  EXPECT_EQ(slurp(data() / "config.toml"), before);

  // An empty vault exports nothing and still records the sync.
  fs::remove_all(vault());
  auto empty = run();
  EXPECT_EQ(empty.files_copied + empty.files_skipped, 0u);
  EXPECT_TRUE(load_config()->obsidian_last_sync_at);
}

TEST_F(ObsidianExport, TheCheckAnswersAnExistingFolderAndItsDotObsidian) {
  put(home() / "file.txt", "x");
  fs::create_directories(home() / "empty");
  fs::create_directories(home() / "fake");
  put(home() / "fake" / ".obsidian", "a file");
  testing::Harness h{export_commands(), false};
  const std::pair<fs::path, std::string> cases[] = {
      {home() / "file.txt", R"({"exists":false,"is_vault":false})"},
      {home() / "missing", R"({"exists":false,"is_vault":false})"},
      {home() / "empty", R"({"exists":true,"is_vault":false})"},
      {home() / "fake", R"({"exists":true,"is_vault":false})"},
      {obsidian(), R"({"exists":true,"is_vault":true})"},
  };
  for (const auto& [path, answer] : cases) {
    EXPECT_EQ(h.call("cmd_export_validate", json{{"path", path.string()}}).text, answer) << path;
  }
  auto exported = h.call("cmd_export_to_obsidian", json{{"path", obsidian().string()}});
  ASSERT_TRUE(exported.ok) << exported.text;
  EXPECT_EQ(json::parse(exported.text)["files_copied"], 3);
  EXPECT_EQ(h.call("cmd_export_to_obsidian", json{{"path", (home() / "empty").string()}}).text,
            testing::refusal("Not an Obsidian vault: missing .obsidian/ directory at " +
                             (home() / "empty").string()));
}

}  // namespace
}  // namespace nusk
