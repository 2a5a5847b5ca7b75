// The workspace's file operations: what a write may reach, and reading, writing, copying,
// comparing and deleting inside a project.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "claude/files.hpp"
#include "claude/scanner.hpp"
#include "claude/workspace_fixture.hpp"
#include "config/paths.hpp"
#include "json/writer.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;

// Spelled out again because files.cpp keeps its copies in an unnamed namespace, whereas
// OUTSIDE_PROJECT comes from the header. Changing the wording there means changing it here too.
constexpr const char* NOT_A_FOLDER = "Access denied: not a folder of the workspace";
constexpr const char* NOT_A_FILE =
    "Access denied: only CLAUDE.md and files below .claude/ can be written";

// gtest makes a new fixture object and runs SetUp before each TEST_F body, so the links and files
// one test adds are not left to the next through this object.
class WorkspaceFiles : public testing::WorkspaceFixture {
 protected:
  void SetUp() override { build_workspace(); }
};

TEST_F(WorkspaceFiles, AWriteReachesOnlyTheClaudeFilesOfAFolderOfTheWorkspace) {
  // The files and folders a misled write would hit. The two rc links have the same target but fail
  // differently: from home, .bashrc is still inside the project and is refused by its name, while
  // from solo it lies outside the project altogether.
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
  // The first check to fail decides the text: the path guard, then the name as given, then the
  // folder, then the name once links are resolved. So ".claude/../.bashrc" passes the guard, as it
  // resolves inside home, and is refused for its "..". ".claude/missing/../../../x" already fails
  // the guard, because "missing" does not exist and a ".." follows it in the unresolved part. An
  // absolute path replaces the project when joined, so one pointing into beta passes the guard and
  // is then refused for having a root.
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
    // error() may only be called on a result that holds no value, so success is mapped to the
    // empty string first.
    EXPECT_EQ(written ? "" : written.error(), c.refusal) << c.project << " + " << c.relative;
  }
  // The project folder itself was missing: write_text makes it by its path, then .claude and
  // commands one by one, each from its opened parent.
  EXPECT_EQ(slurp(code() / "fresh" / ".claude" / "commands" / "new.md"), "text");
  // The refusal text alone would not show that the disk was left untouched. An empty .ssh also
  // rules out a temporary file left behind.
  EXPECT_EQ(slurp(home() / ".bashrc"), "original");
  EXPECT_TRUE(fs::is_empty(home() / ".ssh"));

  // The guard alone: "proj2" does not lie inside "proj", the folder itself does.
  EXPECT_FALSE(claude_path_guard(code() / "proj", code() / "proj2" / "x"));
  EXPECT_TRUE(claude_path_guard(code() / "proj", code() / "proj"));
  // Neither path exists in full. Both resolve to the canonical proj folder with the remainder
  // appended, so a project can be guarded before it is made.
  EXPECT_TRUE(claude_path_guard(code() / "proj" / "missing", code() / "proj" / "missing" / "a"));
}

TEST_F(WorkspaceFiles, ACopyReplacesTheTargetAndAComparisonReadsBothSides) {
  const auto source = code() / "beta";
  // The first copy has to make solo's commands folder; the one after the change below finds the
  // file there and must replace its whole text.
  ASSERT_TRUE(
      claude_copy_file(roots(), source.string(), ".claude/commands/deploy.md", solo().string()));
  EXPECT_EQ(slurp(solo() / ".claude/commands/deploy.md"), testing::DEPLOY_SKILL);
  put(source / ".claude/commands/deploy.md", "changed");
  ASSERT_TRUE(
      claude_copy_file(roots(), source.string(), ".claude/commands/deploy.md", solo().string()));
  EXPECT_EQ(slurp(solo() / ".claude/commands/deploy.md"), "changed");

  // A missing file is no error to text_or_none, which answers with an empty optional. The copy
  // turns that into the system's ENOENT text, while the comparison below treats it as empty text.
  EXPECT_EQ(claude_copy_file(roots(), source.string(), ".claude/none.md", solo().string()).error(),
            "Failed to read source file: No such file or directory");
  // The byte 0xff occurs nowhere in valid UTF-8, so a single one is enough to fail the read.
  put(source / ".claude/bytes.md", "\xff");
  EXPECT_EQ(claude_copy_file(roots(), source.string(), ".claude/bytes.md", solo().string()).error(),
            "Failed to read source file: stream did not contain valid UTF-8");
  EXPECT_EQ(
      claude_copy_file(roots(), source.string(), "../proj/CLAUDE.md", solo().string()).error(),
      OUTSIDE_PROJECT);
  // The target is judged before the source is read, so a readable source does not matter here and
  // no folder is made for the refused target.
  EXPECT_EQ(claude_copy_file(roots(), (code() / "proj").string(), "CLAUDE.md",
                             (home() / "elsewhere").string())
                .error(),
            NOT_A_FOLDER);

  // A missing side comes back as "", the same as an empty file; the result does not tell the two
  // apart.
  auto only_a = claude_diff_file(roots(), (code() / "proj").string(), solo().string(), "CLAUDE.md");
  ASSERT_TRUE(only_a) << only_a.error();
  EXPECT_EQ(*only_a, (std::pair<std::string, std::string>{"proj notes", ""}));
  EXPECT_EQ(*claude_diff_file(roots(), home().string(), solo().string(), ".claude/nothing.md"),
            (std::pair<std::string, std::string>{"", ""}));
  // The guard runs on both projects before either file is opened, so its refusal carries no
  // "Failed to read" prefix. The next case fails while reading and therefore names the project as
  // it was passed in.
  EXPECT_EQ(claude_diff_file(roots(), home().string(), solo().string(), "../x").error(),
            OUTSIDE_PROJECT);
  EXPECT_EQ(claude_diff_file(roots(), home().string(), source.string(), ".claude/bytes.md").error(),
            "Failed to read " + source.string() + ": stream did not contain valid UTF-8");
}

TEST_F(WorkspaceFiles, InstructionsAndSettingsAreTheFixedFilesThatExist) {
  auto home_files = claude_read_instructions(roots(), home().string());
  ASSERT_TRUE(home_files) << home_files.error();
  // Home has no CLAUDE.md at its top level. Missing files are passed over, so the one record is
  // the second of the two fixed names.
  ASSERT_EQ(home_files->size(), 1u);
  EXPECT_EQ((*home_files)[0].name, ".claude/CLAUDE.md");
  EXPECT_EQ((*home_files)[0].relative_path, ".claude/CLAUDE.md");
  EXPECT_EQ((*home_files)[0].content, "global rules");
  // Having neither file is a success with an empty list, not an error.
  EXPECT_TRUE(claude_read_instructions(roots(), (code() / "plain").string())->empty());

  auto settings = claude_read_settings(roots(), (code() / "Alpha").string());
  ASSERT_EQ(settings->size(), 1u);
  EXPECT_EQ((*settings)[0].name, "settings.local.json");
  EXPECT_EQ((*settings)[0].relative_path, ".claude/settings.local.json");
  // settings.json is read first, and its failure ends the whole list even though
  // settings.local.json is still there and readable.
  put(code() / "Alpha/.claude/settings.json", "\xff");
  EXPECT_EQ(claude_read_settings(roots(), (code() / "Alpha").string()).error(),
            "Failed to read settings.json: stream did not contain valid UTF-8");
}

TEST_F(WorkspaceFiles, ASkillIsDeletedByItsPlainNameOnly) {
  const auto beta = (code() / "beta").string();
  // The ".." is searched for as a substring, so "a..b.md" is refused although it climbs nowhere.
  // The backslash is refused too, even where the system allows it in a name.
  for (const char* name : {"a..b.md", "../x.md", "sub/x.md", "sub\\x.md"}) {
    EXPECT_EQ(claude_delete_skill(roots(), beta, name).error(), "Invalid filename") << name;
  }
  // The empty name passes the path checks, since it resolves to the commands folder itself, and is
  // stopped by a check of its own before any entry is opened.
  for (const char* name : {"none.md", "", "x.md"}) {
    EXPECT_EQ(claude_delete_skill(roots(), beta, name).error(), "Skill file not found") << name;
  }
  // The folder is judged before the file is looked for, so the answer is the refusal and not
  // "Skill file not found".
  EXPECT_EQ(claude_delete_skill(roots(), (home() / "elsewhere").string(), "x.md").error(),
            NOT_A_FOLDER);
  ASSERT_TRUE(claude_delete_skill(roots(), beta, "deploy.md"));
  EXPECT_FALSE(fs::exists(code() / "beta/.claude/commands/deploy.md"));

  // A commands folder that is a link inside the project is followed; one leading out of it is
  // refused, and nothing behind it is removed.
  const auto solo_claude = solo() / ".claude";
  file(solo_claude / "shared" / "s.md", "shared");
  fs::create_directory_symlink(solo_claude / "shared", solo_claude / "commands");
  // The commands link resolves to .claude/shared, still below .claude of solo. The walk opens that
  // real folder step by step and removes s.md from it, leaving the link in place.
  ASSERT_TRUE(claude_delete_skill(roots(), solo().string(), "s.md"));
  EXPECT_FALSE(fs::exists(solo_claude / "shared" / "s.md"));
  // Removes the link itself, not the folder it points to, so that the name is free for the next
  // link.
  fs::remove(solo_claude / "commands");
  file(home() / "outside" / "o.md", "outside");
  fs::create_directory_symlink(home() / "outside", solo_claude / "commands");
  // The guard between commands and the skill passes, as both resolve through the same link. The
  // refusal comes from comparing the resolved file with the project folder.
  EXPECT_FALSE(claude_delete_skill(roots(), solo().string(), "o.md"));
  EXPECT_TRUE(fs::exists(home() / "outside" / "o.md"));
}

// What a cloned repository or a download can bring: links out of the project (relative ones
// to the data folder too), hard links to the private files, links to devices and /proc. Every
// read refuses or skips them; none answers a secret or reads without bound.
TEST_F(WorkspaceFiles, HostileLayoutsAreRefusedByEveryRead) {
  // Marker texts, searched for in every answer below, error texts included.
  const std::string token = "TOKEN-7f3a", key = "sk-SECRET-KEY";
  put(*token_path(), token);
  put(*secrets_path(), key);
  const auto proj = code() / "proj", beta = code() / "beta", alpha = code() / "Alpha";
  // The name must be free before a link can take it. A relative link is read from the folder that
  // holds it, so this one climbs two levels from proj.
  fs::remove(proj / "CLAUDE.md");
  fs::create_symlink("../../.nusk/token", proj / "CLAUDE.md");
  // A hard link has no target to resolve: the opened file really lies inside the project and
  // passes every path check. Only is_private_file can refuse it.
  fs::create_hard_link(*secrets_path(), alpha / ".claude" / "CLAUDE.md");
  // The file type is judged before the real path, so these two are skipped as not regular and the
  // settings list comes out empty, without an "outside project" refusal.
  fs::create_symlink("/proc/self/pagemap", beta / ".claude" / "settings.json");
  fs::create_symlink("/dev/zero", beta / ".claude" / "settings.local.json");
  fs::create_symlink(*token_path(), home() / ".claude/projects/p1/memory/leak.md");
  fs::create_symlink("/proc/self/pagemap", home() / ".claude/projects/p1/memory/pagemap.md");
  fs::create_hard_link(*secrets_path(), beta / ".claude/commands/keys.md");
  fs::create_directory_symlink(data(), solo() / ".claude" / "commands");
  // A home folder as scan root makes the data folder "a folder inside a scan root".
  const WorkspaceRoots wide{{code().string(), home().string()}, {solo().string()}};
  const std::string denied = "Access denied: path outside project";
  const std::string private_file =
      "Access denied: the file is one of Nusk's private files, or has more than one hard link";
  const std::string not_readable =
      "Access denied: only CLAUDE.md and files below .claude/ can be read";

  struct Case {
    const char* what;
    std::function<std::string()> call;  // the answer, or "error: " and the refusal
    std::string expected;
  };
  // The "error: " prefix keeps a refusal apart from an empty success: an expected "" below means
  // the call succeeded and found nothing.
  auto answer = [](const auto& result, auto show) {
    return result ? show(*result) : "error: " + result.error();
  };
  auto names = [](const std::vector<ClaudeMemoryFile>& files) {
    std::string out;
    for (const auto& f : files) out += f.relative_path + "=" + f.content + ";";
    return out;
  };
  auto pair = [](const std::pair<std::string, std::string>& texts) {
    return texts.first + "|" + texts.second;
  };
  const Case cases[] = {
      {"diff from / into the data folder",
       [&] {
         // Both guards pass, since the secrets file lies inside "/" and the joined path stays
         // inside the data folder. The name check refuses it, and it runs before the folder check,
         // so "/" is not reported as a wrong folder.
         return answer(
             claude_diff_file(wide, "/", data().string(), secrets_path()->relative_path().string()),
             pair);
       },
       "error: Failed to read /: " + not_readable},
      {"diff of the data folder's token",
       [&] {
         return answer(claude_diff_file(wide, data().string(), data().string(), "token"), pair);
       },
       "error: Failed to read " + data().string() + ": " + not_readable},
      {"diff through a relative link to the token",
       [&] {
         // The comparison's guard follows the link and refuses without a prefix. The instructions
         // in the next case have no such guard: open_workspace_file refuses by the opened file's
         // real path, and the file's name is put in front.
         return answer(claude_diff_file(wide, proj.string(), beta.string(), "CLAUDE.md"), pair);
       },
       "error: " + denied},
      {"instructions through a relative link to the token",
       [&] { return answer(claude_read_instructions(wide, proj.string()), names); },
       "error: Failed to read CLAUDE.md: " + denied},
      {"instructions through a hard link to the secrets",
       [&] { return answer(claude_read_instructions(wide, alpha.string()), names); },
       "error: Failed to read .claude/CLAUDE.md: " + private_file},
      {"settings that are /proc and a device",
       [&] { return answer(claude_read_settings(wide, beta.string()), names); }, ""},
      {"memory with links to the token and /proc",
       [&] { return answer(claude_list_memory(wide, home().string()), names); },
       ".claude/projects/P2/memory/latin1.md=;.claude/projects/p1/memory/later.md=later;"
       ".claude/projects/p1/memory/notes.md=remember this;"},
      {"skills with a hard link to the secrets",
       [&] {
         return answer(claude_list_skills(wide, beta.string()), [](const auto& skills) {
           std::string out;
           for (const auto& s : skills) out += s.filename + ";";
           return out;
         });
       },
       "deploy.md;"},
      {"skills in a commands folder that is the data folder",
       [&] {
         return answer(claude_list_skills(wide, solo().string()),
                       [](const auto& skills) { return std::to_string(skills.size()); });
       },
       "0"},
      {"copy of a hard link to the secrets",
       [&] {
         // A copy has no value to show on success, so it cannot go through answer. The target in
         // proj is acceptable, which leaves reading the source as the step that refuses.
         auto copied =
             claude_copy_file(wide, beta.string(), ".claude/commands/keys.md", proj.string());
         return copied ? std::string("copied") : "error: " + copied.error();
       },
       "error: Failed to read source file: " + private_file},
      {"a folder that is not the workspace's",
       [&] { return answer(claude_read_instructions(wide, "/etc"), names); },
       "error: Failed to read CLAUDE.md: Access denied: not a folder of the workspace"},
  };
  for (const auto& c : cases) {
    const std::string got = c.call();
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_EQ(got.find(token), std::string::npos) << c.what;
    EXPECT_EQ(got.find(key), std::string::npos) << c.what;
  }
  EXPECT_EQ(slurp(*token_path()), token);
}

// A second thread swaps a folder of the project between a real folder and a link to the data
// folder while the page writes into it: no write lands in the data folder, and no temporary
// file is left there.
TEST_F(WorkspaceFiles, AFolderSwappedForALinkNeverLeadsAWriteOutOfTheProject) {
  put(*token_path(), "TOKEN");
  // Taken after the token is written, so that the later comparison includes it.
  const auto before = tree(data());
  const auto sub = code() / "beta" / ".claude" / "sub";
  const auto parked = code() / "beta" / ".claude" / "parked";
  fs::create_directories(sub);
  // A folder can be renamed onto another only if that one is empty, so parked has to start without
  // entries for the first swap to work.
  fs::create_directories(parked);
  fs::create_directory_symlink(data(), code() / "beta" / ".claude" / "link");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // Swaps sub with the link and back, each by one rename, for as long as the writes run.
    const auto link = code() / "beta" / ".claude" / "link";
    while (!done.load()) {
      ::rename(sub.c_str(), parked.c_str());
      ::rename(link.c_str(), sub.c_str());
      ::rename(sub.c_str(), link.c_str());
      ::rename(parked.c_str(), sub.c_str());
    }
  });
  int written = 0;
  // Whether a single write succeeds depends on timing: it may meet the link while resolving, or
  // while opening sub from its parent, and fail. So failures are only left uncounted. The file is
  // named token so that a write led astray would overwrite the real one.
  for (int i = 0; i < 400; ++i) {
    if (claude_write_file(roots(), (code() / "beta").string(), ".claude/sub/token",
                          "OVERWRITTEN")) {
      ++written;
    }
  }
  // Must come before join, or the swapper would loop forever. Nothing between starting the thread
  // and joining it may return early, as an ASSERT does: destroying a joinable thread ends the
  // program.
  done.store(true);
  swapper.join();
  EXPECT_EQ(slurp(*token_path()), "TOKEN");
  // Compared after the join, when no rename is still running. This catches stray temporary files,
  // which the token's text alone would not show.
  EXPECT_EQ(tree(data()), before);
  EXPECT_GT(written, 0);  // the writes that found the real folder went into it
}

}  // namespace
}  // namespace nusk
