// The workspace's file operations: what a write may reach, and reading, writing, copying,
// comparing and deleting inside a project.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "claude/files.hpp"
#include "claude/workspace_fixture.hpp"
#include "json/writer.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;

constexpr const char* NOT_A_FOLDER = "Access denied: not a folder of the workspace";
constexpr const char* NOT_A_FILE =
    "Access denied: only CLAUDE.md and files below .claude/ can be written";

class WorkspaceFiles : public testing::WorkspaceFixture {
 protected:
  void SetUp() override { build_workspace(); }
  WorkspaceRoots roots() const { return {{code().string()}, {solo().string()}}; }
};

TEST_F(WorkspaceFiles, AWriteReachesOnlyTheClaudeFilesOfAFolderOfTheWorkspace) {
  put(home() / ".bashrc", "original");
  fs::create_directories(home() / ".ssh");
  fs::create_directories(code() / "proj2");
  fs::create_directory_symlink(home() / ".ssh", code() / "proj" / ".claude");
  fs::create_symlink(home() / ".bashrc", home() / ".claude" / "rc");
  fs::create_symlink(home() / ".bashrc", solo() / ".claude" / "rc");
  fs::create_directories(home() / "elsewhere");
  struct Case {
    fs::path project;
    std::string relative;
    std::string refusal;  // empty: allowed
  };
  const Case cases[] = {
      {home(), ".claude/CLAUDE.md", ""},
      {home(), "CLAUDE.md", ""},
      {home(), ".claude/commands/new.md", ""},
      {solo(), ".claude/settings.json", ""},
      {code() / "beta", ".claude/commands/deploy.md", ""},
      {code() / "fresh", ".claude/commands/new.md", ""},  // not there yet, inside the root
      {home(), ".bashrc", NOT_A_FILE},
      {home(), ".ssh/authorized_keys", NOT_A_FILE},
      {home(), ".claude", NOT_A_FILE},
      {home(), "notes/CLAUDE.md", NOT_A_FILE},
      {home(), ".claude/../.bashrc", NOT_A_FILE},
      {code() / "beta", "../proj2/CLAUDE.md", OUTSIDE_PROJECT},
      {code() / "beta", ".claude/missing/../../../x", OUTSIDE_PROJECT},
      {code() / "beta", (code() / "proj2" / "CLAUDE.md").string(), OUTSIDE_PROJECT},
      {code() / "beta", (code() / "beta" / "CLAUDE.md").string(), NOT_A_FILE},
      // a .claude that is a link to ~/.ssh, and links inside .claude to ~/.bashrc
      {code() / "proj", ".claude/authorized_keys", OUTSIDE_PROJECT},
      {home(), ".claude/rc", NOT_A_FILE},
      {solo(), ".claude/rc", OUTSIDE_PROJECT},
      {code(), "CLAUDE.md", NOT_A_FOLDER},  // the scan root itself
      {home() / "elsewhere", "CLAUDE.md", NOT_A_FOLDER},
      {home() / "code2", "CLAUDE.md", NOT_A_FOLDER},
      {fs::path("/etc"), "CLAUDE.md", NOT_A_FOLDER},
  };
  for (const auto& c : cases) {
    auto written = claude_write_file(roots(), c.project.string(), c.relative, "text");
    EXPECT_EQ(written ? "" : written.error(), c.refusal) << c.project << " + " << c.relative;
  }
  EXPECT_EQ(slurp(code() / "fresh" / ".claude" / "commands" / "new.md"), "text");
  EXPECT_EQ(slurp(home() / ".bashrc"), "original");
  EXPECT_TRUE(fs::is_empty(home() / ".ssh"));

  // The guard alone: "proj2" does not lie inside "proj", the folder itself does.
  EXPECT_FALSE(claude_path_guard(code() / "proj", code() / "proj2" / "x"));
  EXPECT_TRUE(claude_path_guard(code() / "proj", code() / "proj"));
  EXPECT_TRUE(claude_path_guard(code() / "proj" / "missing", code() / "proj" / "missing" / "a"));
}

TEST_F(WorkspaceFiles, ACopyReplacesTheTargetAndAComparisonReadsBothSides) {
  const auto source = code() / "beta";
  ASSERT_TRUE(
      claude_copy_file(roots(), source.string(), ".claude/commands/deploy.md", solo().string()));
  EXPECT_EQ(slurp(solo() / ".claude/commands/deploy.md"), testing::DEPLOY_SKILL);
  put(source / ".claude/commands/deploy.md", "changed");
  ASSERT_TRUE(
      claude_copy_file(roots(), source.string(), ".claude/commands/deploy.md", solo().string()));
  EXPECT_EQ(slurp(solo() / ".claude/commands/deploy.md"), "changed");

  EXPECT_EQ(claude_copy_file(roots(), source.string(), ".claude/none.md", solo().string()).error(),
            "Failed to read source file: No such file or directory");
  put(source / ".claude/bytes.md", "\xff");
  EXPECT_EQ(claude_copy_file(roots(), source.string(), ".claude/bytes.md", solo().string()).error(),
            "Failed to read source file: stream did not contain valid UTF-8");
  EXPECT_EQ(
      claude_copy_file(roots(), source.string(), "../proj/CLAUDE.md", solo().string()).error(),
      OUTSIDE_PROJECT);
  EXPECT_EQ(claude_copy_file(roots(), (code() / "proj").string(), "CLAUDE.md",
                             (home() / "elsewhere").string())
                .error(),
            NOT_A_FOLDER);

  auto only_a = claude_diff_file((code() / "proj").string(), solo().string(), "CLAUDE.md");
  ASSERT_TRUE(only_a) << only_a.error();
  EXPECT_EQ(*only_a, (std::pair<std::string, std::string>{"proj notes", ""}));
  EXPECT_EQ(*claude_diff_file(home().string(), solo().string(), "nothing.md"),
            (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(claude_diff_file(home().string(), solo().string(), "../x").error(), OUTSIDE_PROJECT);
  EXPECT_EQ(claude_diff_file(home().string(), source.string(), ".claude/bytes.md").error(),
            "Failed to read " + source.string() + ": stream did not contain valid UTF-8");
}

TEST_F(WorkspaceFiles, InstructionsAndSettingsAreTheFixedFilesThatExist) {
  auto home_files = claude_read_instructions(home().string());
  ASSERT_TRUE(home_files) << home_files.error();
  ASSERT_EQ(home_files->size(), 1u);
  EXPECT_EQ((*home_files)[0].name, ".claude/CLAUDE.md");
  EXPECT_EQ((*home_files)[0].relative_path, ".claude/CLAUDE.md");
  EXPECT_EQ((*home_files)[0].content, "global rules");
  EXPECT_TRUE(claude_read_instructions((code() / "plain").string())->empty());

  auto settings = claude_read_settings((code() / "Alpha").string());
  ASSERT_EQ(settings->size(), 1u);
  EXPECT_EQ((*settings)[0].name, "settings.local.json");
  EXPECT_EQ((*settings)[0].relative_path, ".claude/settings.local.json");
  put(code() / "Alpha/.claude/settings.json", "\xff");
  EXPECT_EQ(claude_read_settings((code() / "Alpha").string()).error(),
            "Failed to read settings.json: stream did not contain valid UTF-8");
}

TEST_F(WorkspaceFiles, ASkillIsDeletedByItsPlainNameOnly) {
  const auto beta = (code() / "beta").string();
  for (const char* name : {"a..b.md", "../x.md", "sub/x.md", "sub\\x.md"}) {
    EXPECT_EQ(claude_delete_skill(roots(), beta, name).error(), "Invalid filename") << name;
  }
  for (const char* name : {"none.md", "", "x.md"}) {
    EXPECT_EQ(claude_delete_skill(roots(), beta, name).error(), "Skill file not found") << name;
  }
  EXPECT_EQ(claude_delete_skill(roots(), (home() / "elsewhere").string(), "x.md").error(),
            NOT_A_FOLDER);
  ASSERT_TRUE(claude_delete_skill(roots(), beta, "deploy.md"));
  EXPECT_FALSE(fs::exists(code() / "beta/.claude/commands/deploy.md"));
}

}  // namespace
}  // namespace nusk
