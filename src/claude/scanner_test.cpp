// The workspace scanner on a fixture home: the projects it finds with their flags and counts,
// the memory files and the skills, compared whole as the page receives them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "claude/scanner.hpp"
#include "claude/workspace_fixture.hpp"
#include "json/writer.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;

class Scanner : public testing::WorkspaceFixture {};

std::string q(const std::string& text) { return ::nusk::json::quote(text); }

std::string project_json(const std::string& name, const fs::path& path, bool global, bool md,
                         bool dot_md, bool settings, int skills, int memory) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return "{\"name\":" + q(name) + ",\"path\":" + q(path.string()) +
         ",\"is_global\":" + flag(global) + ",\"has_claude_md\":" + flag(md) +
         ",\"has_dot_claude_md\":" + flag(dot_md) + ",\"has_settings\":" + flag(settings) +
         ",\"skill_count\":" + std::to_string(skills) +
         ",\"memory_file_count\":" + std::to_string(memory) + "}";
}

TEST_F(Scanner, ProjectsOfTheHomeTheScanRootAndThePinsAreFoundSortedAndCounted) {
  build_workspace();
  // The pinned list names "code/beta" exactly as the scan root lists it (so it is listed once,
  // in the pinned pass), "solo" twice, and "code/proj/" with a trailing separator, which differs
  // from the listed text and so is listed a second time.
  const std::vector<std::string> roots = {code().string(), (home() / "no-such-root").string()};
  const std::vector<std::string> pinned = {(code() / "beta").string(), solo().string(),
                                           solo().string(), (code() / "proj").string() + "/",
                                           (home() / "missing").string()};
  const std::string expected =
      "[" + project_json("Global", home(), true, false, true, true, 1, 3) + "," +
      project_json("Alpha", code() / "Alpha", false, false, false, true, 0, 0) + "," +
      project_json("beta", code() / "beta", false, false, false, false, 2, 0) + "," +
      project_json("proj", code() / "proj", false, true, false, false, 0, 0) + "," +
      project_json("proj", (code() / "proj").string() + "/", false, true, false, false, 0, 0) +
      "," + project_json("solo", solo(), false, false, false, false, 0, 1) + "," +
      project_json("solo", solo(), false, false, false, false, 0, 1) + "]";
  EXPECT_EQ(claude_projects_to_json(claude_scan_projects(roots, pinned)), expected);

  // Without a .claude folder the home folder is no global entry, even with a CLAUDE.md.
  fs::remove_all(home() / ".claude");
  put(home() / "CLAUDE.md", "home notes");
  EXPECT_EQ(claude_projects_to_json(claude_scan_projects({}, {})), "[]");
}

TEST_F(Scanner, MemoryFilesAreListedWithTheirTextSizeAndTime) {
  build_workspace();
  // The file clock has an epoch of its own: the time is given on the system clock.
  const auto when = std::chrono::file_clock::from_sys(
                        std::chrono::sys_seconds(std::chrono::seconds(1'600'000'000))) +
                    std::chrono::milliseconds(250);
  fs::last_write_time(home() / ".claude/projects/p1/memory/notes.md", when);
  auto files = claude_list_memory(roots(), home().string());
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 3u);
  // Bytewise: "P2" sorts before "p1"; a file that is not UTF-8 is listed with empty text.
  EXPECT_EQ((*files)[0].relative_path, ".claude/projects/P2/memory/latin1.md");
  EXPECT_EQ((*files)[0].content, "");
  EXPECT_EQ((*files)[0].size, 5u);
  EXPECT_EQ(claude_memory_files_to_json({(*files)[2]}),
            "[{\"name\":\"notes.md\",\"relative_path\":\".claude/projects/p1/memory/notes.md\","
            "\"content\":\"remember this\",\"size\":13,"
            "\"modified\":\"2020-09-13T12:26:40.250+00:00\"}]");
  EXPECT_EQ((*files)[1].relative_path, ".claude/projects/p1/memory/later.md");
  EXPECT_TRUE(claude_list_memory(roots(), (code() / "proj").string())->empty());
}

TEST_F(Scanner, SkillsAreTheMarkdownFilesOfTheCommandsFolderWithTheirFrontMatter) {
  build_workspace();
  auto skills = claude_list_skills(roots(), (code() / "beta").string());
  ASSERT_TRUE(skills) << skills.error();
  // notes.MD is no skill and x.md is a folder (counted by the scan, not listed).
  EXPECT_EQ(claude_skills_to_json(*skills),
            "[{\"filename\":\"deploy.md\",\"name\":\"Deploy\",\"description\":\"Ship it\","
            "\"content\":" +
                q(testing::DEPLOY_SKILL) + "}]");

  struct Case {
    const char* text;
    std::optional<std::string> name, description;
  };
  const Case cases[] = {
      {"---\nname: \"Deploy\"\ndescription: 'Ship it'\n---\nbody", "Deploy", "Ship it"},
      {"---\r\n  name:  Build  \r\ndescription:\r\n---", "Build", std::nullopt},
      {"---\nname: first\nname:   \n---", "first", std::nullopt},  // an empty value changes nothing
      {"---\nname: a\nname: b\n---", "b", std::nullopt},
      {"---\nname: open\nno closing line", std::nullopt, std::nullopt},
      {" ---\nname: late\n---", std::nullopt, std::nullopt},  // not at the very first byte
      {"---name: inline---", "inline", std::nullopt},         // the closing mark may stand anywhere
      {"---\nName: upper\nname : spaced\n---", std::nullopt, std::nullopt},
      {"---\nname: \"'both'\"\n---", "both", std::nullopt},
  };
  for (const auto& c : cases) {
    auto front = skill_front_matter(c.text);
    EXPECT_EQ(front.name, c.name) << c.text;
    EXPECT_EQ(front.description, c.description) << c.text;
  }
}

TEST_F(Scanner, TheAllProjectsListsFollowTheScanOrderAndSkipAProjectThatFails) {
  build_workspace();
  put(code() / "beta/.claude/commands/broken.md", "\xff\xfe");
  const std::vector<std::string> roots = {code().string()};
  const std::vector<std::string> pinned = {solo().string()};
  auto skills = claude_scan_all_skills(roots, pinned);
  // beta's listing fails on its unreadable skill; the global entry's skill is there.
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].project_name, "Global");
  EXPECT_EQ(skills[0].skill.filename, "home-skill.md");
  EXPECT_EQ(claude_list_skills(WorkspaceRoots{roots, pinned}, (code() / "beta").string()).error(),
            "Failed to read skill broken.md: stream did not contain valid UTF-8");

  std::vector<std::string> seen;
  for (const auto& file : claude_scan_all_memory(roots, pinned)) {
    seen.push_back(file.project_name + ":" + file.file.relative_path);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Global:.claude/projects/P2/memory/latin1.md",
                                            "Global:.claude/projects/p1/memory/later.md",
                                            "Global:.claude/projects/p1/memory/notes.md",
                                            "solo:.claude/projects/x/memory/m.md"}));
}

}  // namespace
}  // namespace nusk
