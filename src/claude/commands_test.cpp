// The workspace's commands as the page calls them: the scan settings and templates kept in
// config.toml, the scans over them, and the file commands' answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "claude/commands.hpp"
#include "claude/workspace_fixture.hpp"
#include "config/app_config.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "json/writer.hpp"
#include "state/testing.hpp"

namespace nusk {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Calls go through the real command table by name, with arguments as a JSON object, so the
// parameter names and their order are tested along with the handlers. An answer's text is itself
// JSON, which is why most checks parse it first. GoogleTest makes a new fixture, and so a new
// harness, for each test.
class WorkspaceCommands : public testing::WorkspaceFixture {
 protected:
  testing::Harness h{claude_commands(), false};
};

// One continuous story: each step relies on what the steps before it saved, so their order
// matters.
TEST_F(WorkspaceCommands, ScanSettingsAndTemplatesAreKeptAndTheScansUseThem) {
  build_workspace();
  EXPECT_EQ(h.call("cmd_claude_get_scan_config", json::object()).text,
            R"({"scan_paths":[],"pinned_projects":[]})");
  EXPECT_EQ(h.call("cmd_claude_set_scan_config",
                   json{{"scanConfig",
                         {{"scan_paths", json::array()}, {"pinned_projects", json::array()}}}})
                .text,
            "null");
  // The file itself is inspected because the get command answers empty lists whether the keys are
  // absent or saved as empty.
  const std::string saved = slurp(*config_path());
  EXPECT_NE(saved.find("claude_scan_paths = []"), std::string::npos) << saved;
  EXPECT_NE(saved.find("claude_pinned_projects = []"), std::string::npos) << saved;

  // The braces around a single path make a one-element array. The solo project lies beside the
  // code folder and not in it, so it can appear in the scan only through its pin.
  const json scan = {{"scan_paths", {code().string()}}, {"pinned_projects", {solo().string()}}};
  EXPECT_EQ(h.call("cmd_claude_set_scan_config", json{{"scanConfig", scan}}).text, "null");
  EXPECT_EQ(json::parse(h.call("cmd_claude_get_scan_config", json::object()).text), scan);
  auto projects = json::parse(h.call("cmd_claude_scan_projects", json::object()).text);
  std::vector<std::string> names;
  for (const auto& p : projects) names.push_back(p["name"]);
  // Global comes before Alpha, so the expected order is not purely alphabetical. The comparison
  // covers the order as well as the names.
  EXPECT_EQ(names, (std::vector<std::string>{"Global", "Alpha", "beta", "proj", "solo"}));
  auto skills = json::parse(h.call("cmd_claude_scan_all_skills", json::object()).text);
  // An assertion that ends the test, because the lines after it index the second element.
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[1]["project_name"], "beta");
  EXPECT_EQ(skills[1]["skill"]["name"], "Deploy");
  EXPECT_EQ(json::parse(h.call("cmd_claude_scan_all_memory", json::object()).text).size(), 4u);

  EXPECT_EQ(h.call("cmd_claude_get_templates", json::object()).text, "[]");
  const json templates = json::array(
      {{{"name", "starter"},
        {"entries", {{{"source_project", solo().string()}, {"relative_path", "CLAUDE.md"}}}}}});
  EXPECT_EQ(h.call("cmd_claude_set_templates", json{{"templates", templates}}).text, "null");
  EXPECT_EQ(json::parse(h.call("cmd_claude_get_templates", json::object()).text), templates);
  // Saving an empty list over a filled one shows that the setter replaces and does not append.
  EXPECT_EQ(h.call("cmd_claude_set_templates", json{{"templates", json::array()}}).text, "null");
  EXPECT_EQ(h.call("cmd_claude_get_templates", json::object()).text, "[]");
  // Both setters changed only their own keys.
  EXPECT_EQ(json::parse(h.call("cmd_claude_get_scan_config", json::object()).text), scan);
}

// "~" and "~/..." are the home folder, as a shell reads them; "~name", "a/~" and "x~" stay.
// One rule whichever page saved the folders (the workspace's own field, or Settings through
// cmd_set_config), and for folders an earlier version stored as typed.
TEST_F(WorkspaceCommands, ScanFoldersBeginningWithATildeAreInTheHomeFolder) {
  build_workspace();
  const std::vector<std::string> scan_typed = {"~/code", "~name/code", "x~", "/srv/~/a"};
  const std::vector<std::string> pinned_typed = {"~", "~/solo"};
  // What must come back for the typed lists above: "~/code" becomes the code folder, "~" the home
  // folder and "~/solo" the solo project. The other three scan paths return exactly as typed.
  const json stored = {{"scan_paths", {code().string(), "~name/code", "x~", "/srv/~/a"}},
                       {"pinned_projects", {home().string(), solo().string()}}};
  // One way of saving the same folders, with a label for failure messages. An ASSERT inside one of
  // these callables leaves only that callable, so the checks in the loop still run after a failed
  // save.
  struct Way {
    const char* name;
    std::function<void()> save;
  };
  const Way ways[] = {
      {"workspace page",
       [&] {
         const json typed = {{"scan_paths", scan_typed}, {"pinned_projects", pinned_typed}};
         ASSERT_EQ(h.call("cmd_claude_set_scan_config", json{{"scanConfig", typed}}).text, "null");
       }},
      {"settings page",
       [&] {
         // cmd_set_config takes a whole config, so the current one is loaded and just the two
         // lists are changed in it.
         auto config = load_config();
         ASSERT_TRUE(config) << config.error();
         config->claude_scan_paths = scan_typed;
         config->claude_pinned_projects = pinned_typed;
         ASSERT_TRUE(cmd_set_config(*config));
       }},
      {"stored as typed",
       [&] {
         ASSERT_TRUE(update_config([&](AppConfig& config) {
           config.claude_scan_paths = scan_typed;
           config.claude_pinned_projects = pinned_typed;
         }));
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // Clears the scan paths left by the previous round. Otherwise a way that saved none would
    // still find the right ones and pass.
    ASSERT_TRUE(update_config([](AppConfig& config) { config.claude_scan_paths.reset(); }));
    way.save();
    EXPECT_EQ(json::parse(h.call("cmd_claude_get_scan_config", json::object()).text), stored);
    auto projects = json::parse(h.call("cmd_claude_scan_projects", json::object()).text);
    std::vector<std::string> names;
    for (const auto& p : projects) names.push_back(p["name"]);
    // beta lies in the code folder, so finding it shows that the scan really used the expanded
    // path. It also shows that the other listed folders do not stop the scan.
    EXPECT_NE(std::find(names.begin(), names.end(), "beta"), names.end());
  }
}

// The steps build on each other: new.md is written to beta, compared with proj while proj still
// lacks it, copied there, and at last deleted from beta.
TEST_F(WorkspaceCommands, FileCommandsAnswerAsThePageExpects) {
  build_workspace();
  const json scan = {{"scan_paths", {code().string()}}, {"pinned_projects", json::array()}};
  ASSERT_EQ(h.call("cmd_claude_set_scan_config", json{{"scanConfig", scan}}).text, "null");
  const std::string beta = (code() / "beta").string();
  EXPECT_EQ(h.call("cmd_claude_write_file", json{{"projectPath", beta},
                                                 {"relativePath", ".claude/commands/new.md"},
                                                 {"content", "# New"}})
                .text,
            "null");
  EXPECT_EQ(slurp(code() / "beta/.claude/commands/new.md"), "# New");
  // The target is the home folder, whose settings and memory are read further down; it is the
  // relative path that gets this write refused.
  EXPECT_EQ(
      h.call("cmd_claude_write_file",
             json{{"projectPath", home().string()}, {"relativePath", ".bashrc"}, {"content", "x"}})
          .text,
      testing::refusal("Access denied: only CLAUDE.md and files below .claude/ can be written"));
  // A file missing on one side counts as an empty text and not as an error. This has to run before
  // the copy, which would make both sides equal.
  EXPECT_EQ(h.call("cmd_claude_diff_file", json{{"projectA", beta},
                                                {"projectB", (code() / "proj").string()},
                                                {"relativePath", ".claude/commands/new.md"}})
                .text,
            R"(["# New",""])");
  EXPECT_EQ(h.call("cmd_claude_copy_file", json{{"sourceProject", beta},
                                                {"relativePath", ".claude/commands/new.md"},
                                                {"targetProject", (code() / "proj").string()}})
                .text,
            "null");
  // The copied file shows up as a skill of proj because it lies under .claude/commands.
  EXPECT_EQ(json::parse(
                h.call("cmd_claude_list_skills", json{{"projectPath", (code() / "proj").string()}})
                    .text)[0]["filename"],
            "new.md");
  EXPECT_EQ(
      h.call("cmd_claude_delete_skill", json{{"projectPath", beta}, {"filename", "new.md"}}).text,
      "null");
  // A project without instruction files answers an empty list, not an error.
  EXPECT_EQ(h.call("cmd_claude_read_instructions", json{{"projectPath", beta}}).text, "[]");
  EXPECT_EQ(
      json::parse(h.call("cmd_claude_read_settings", json{{"projectPath", home().string()}}).text)
          .size(),
      1u);
  EXPECT_EQ(
      json::parse(h.call("cmd_claude_list_memory", json{{"projectPath", home().string()}}).text)
          .size(),
      3u);

  // A config.toml that does not read fails the commands that need it, and changes nothing.
  put(*config_path(), "claude_scan_paths = [");
  // The array is left unclosed, so the text is not valid TOML.
  auto refused = h.call("cmd_claude_scan_projects", json::object());
  EXPECT_FALSE(refused.ok);
  // Errors arrive as a JSON string, hence the parse. Only the start is compared, since the rest is
  // detail about the parse failure.
  EXPECT_TRUE(json::parse(refused.text).get<std::string>().starts_with("Failed to parse config: "));
  // The argument is valid, so the failure comes from the config: the setter has to read the file
  // before it can change one key in it. The next check shows that the unreadable text was not
  // replaced by a fresh config.
  EXPECT_FALSE(h.call("cmd_claude_set_templates", json{{"templates", json::array()}}).ok);
  EXPECT_EQ(slurp(*config_path()), "claude_scan_paths = [");
}

}  // namespace
}  // namespace nusk
