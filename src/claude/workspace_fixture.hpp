// Test support: a fixture Claude Code workspace in a temporary home folder.
//
//   ~/.claude/                  CLAUDE.md, settings.json, commands/home-skill.md,
//                               projects/p1/memory/{notes.md, later.md}, projects/P2/memory/
//                               latin1.md (not UTF-8), projects/p3 (no memory)
//   ~/code/ (a scan root)       proj/CLAUDE.md; beta/.claude/commands/{deploy.md, notes.MD,
//                               x.md/}; Alpha/.claude/settings.local.json; plain/; file.txt
//   ~/solo/ (pinned)            .claude/projects/x/memory/m.md
#pragma once

#include <filesystem>
#include <string>

#include "claude/files.hpp"
#include "common/test_home.hpp"

namespace nusk::testing {

inline constexpr const char* DEPLOY_SKILL =
    "---\nname: \"Deploy\"\ndescription: 'Ship it'\n---\n# Deploy\nRun it.\n";

class WorkspaceFixture : public TempHomeFolder {
 protected:
  std::filesystem::path code() const { return home() / "code"; }
  std::filesystem::path solo() const { return home() / "solo"; }
  // code() as the scan root, solo() pinned.
  WorkspaceRoots roots() const { return {{code().string()}, {solo().string()}}; }

  // Writes `text` at `path`, making its folders.
  static void file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    put(path, text);
  }

  void build_workspace() const {
    namespace fs = std::filesystem;
    fs::create_directories(data());  // the settings are written there
    const auto dot = home() / ".claude";
    file(dot / "CLAUDE.md", "global rules");
    file(dot / "settings.json", "{\"theme\":\"dark\"}");
    file(dot / "commands" / "home-skill.md", "plain skill");
    file(dot / "projects" / "p1" / "memory" / "notes.md", "remember this");
    file(dot / "projects" / "p1" / "memory" / "later.md", "later");
    file(dot / "projects" / "P2" / "memory" / "latin1.md", "caf\xe9\n");
    fs::create_directories(dot / "projects" / "p3");
    file(code() / "proj" / "CLAUDE.md", "proj notes");
    file(code() / "beta" / ".claude" / "commands" / "deploy.md", DEPLOY_SKILL);
    file(code() / "beta" / ".claude" / "commands" / "notes.MD", "not a skill");
    fs::create_directories(code() / "beta" / ".claude" / "commands" / "x.md");
    file(code() / "Alpha" / ".claude" / "settings.local.json", "{}");
    fs::create_directories(code() / "plain");
    file(code() / "file.txt", "not a folder");
    file(solo() / ".claude" / "projects" / "x" / "memory" / "m.md", "solo memory");
  }
};

}  // namespace nusk::testing
