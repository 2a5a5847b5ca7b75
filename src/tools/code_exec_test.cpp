/*
 * Drives execute_code end to end with real interpreters and checks the returned text, the files
 * left behind and the logged installer commands. The fixture fills a shared context with a
 * recording backend and a consent map. When a run emits its consent event, the backend's callback
 * looks up the promise under the request id and fulfils it, which lets the run go on. Tests swap
 * that callback, parts of the context or PATH to reach denial, cancellation and missing programs.
 * The helpers for folder names, script metadata, dependency names and import hints are also called
 * directly.
 */
#include <cstdlib>
#include <thread>

#include "tools/code_exec.hpp"
#include "tools/runtimes.hpp"
#include "tools/testing.hpp"

namespace nusk::tools {
namespace {

// Stand-ins for uv and npm, first on PATH: uv runs the real python3, npm "installs" a package
// that exports 42. Both log their arguments.
constexpr const char* STUB_UV = R"(#!/bin/sh
echo "uv $*" >> "$STUB_LOG"
case "$1" in
  add) shift 4
       for d in "$@"; do [ "$d" = broken ] && { echo "no such package: broken" >&2; exit 1; }; done
       exit 0 ;;
  run) shift 5; exec /usr/bin/python3 "$@" ;;
esac
exit 2
)";
// The shift drops `install` and four flags, so a change to the number of flags in the real command
// must be matched here. Packages are written relative to the working directory, so npm has to be
// started in the folder whose node_modules the script will use.
constexpr const char* STUB_NPM = R"(#!/bin/sh
echo "npm $*" >> "$STUB_LOG"
shift 5
for d in "$@"; do
  mkdir -p "node_modules/$d"
  echo 'module.exports = 42;' > "node_modules/$d/index.js"
  echo '{"name":"'"$d"'","main":"index.js"}' > "node_modules/$d/package.json"
done
)";

class CodeExec : public testing::ToolsTest {
 protected:
  // PATH and STUB_LOG must be set before a run starts, because child processes inherit them. The
  // stubs also need the execute bit, or the PATH lookup would pass over them.
  void SetUp() override {
    ToolsTest::SetUp();
    stubs_ = home() / "stubs";
    for (auto [name, text] : {std::pair{"uv", STUB_UV}, std::pair{"npm", STUB_NPM}}) {
      write(stubs_ / name, text);
      fs::permissions(stubs_ / name, fs::perms::owner_all);
    }
    // Copied into a string before setenv, since the pointer from getenv may not survive a change
    // of the variable. The old value stays behind the stub folder so that node and the shell are
    // still found.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (stubs_.string() + ":" + old_path_).c_str(), 1);
    ::setenv("STUB_LOG", (home() / "stub.log").c_str(), 1);
    backend_ = std::make_shared<testing::RecordingBackend>();
    context.app = shell::AppHandle(backend_, nullptr);
    context.consent = std::make_shared<ConsentMap>();
    context.conversation_id = "conv 1";
    answer(true);
  }
  // PATH belongs to the whole process, so a test that narrows it would otherwise affect the ones
  // after it.
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // Every consent request is answered with `approved` as soon as it is emitted.
  void answer(bool approved) {
    // The iterator is used without a check, so the run must register its promise before it emits
    // the event.
    backend_->on_event = [this, approved](const std::string& name, const std::string& payload) {
      if (name != "code-exec-consent") return;
      auto id = nlohmann::json::parse(payload)["request_id"].get<std::string>();
      auto pending = context.consent->lock();
      auto found = (*pending)->find(id);
      // The value is set before the entry is erased: destroying an unfulfilled promise would give
      // the waiting side a broken promise instead of an answer.
      found->second.set_value(approved);
      (*pending)->erase(found);
    };
  }

  std::string run(const std::string& language, const std::string& code,
                  nlohmann::json extra = nlohmann::json::object()) {
    // `extra` is a copy, and these two keys overwrite any of the same name in it.
    extra["language"] = language;
    extra["code"] = code;
    return call("execute_code", extra);
  }

  fs::path artifacts() const { return data() / "artifacts"; }
  std::string log() const { return slurp(home() / "stub.log"); }

  fs::path stubs_;
  std::string old_path_;
  std::shared_ptr<testing::RecordingBackend> backend_;
};

TEST_F(CodeExec, JavascriptWithAnInstalledPackage) {
  const auto folder = artifacts() / "chat_conv_1";
  // Of the three dependencies only the first survives: it is trimmed to `answer`, while the empty
  // string and the number are dropped. The mixed-case language likewise reaches the payload in
  // lower case.
  auto first = run("JavaScript", "import n from 'answer'; console.log('hi', n);",
                   {{"dependencies", {"  answer  ", "", 7}}});
  EXPECT_TRUE(
      first.starts_with("[exit code: 0]\n\nhi 42\n\nInstalled/verified npm dependencies: "
                        "answer\n\nArtifact directory: " +
                        folder.string()))
      << first;
  auto payload = nlohmann::json::parse(backend_->events.at(0).second);
  // Key order is checked on the raw text because parsing into nlohmann::json sorts the keys and
  // would lose it.
  EXPECT_EQ(backend_->events[0].second.find("{\"request_id\":"), 0u);
  EXPECT_EQ(payload["language"], "javascript");
  EXPECT_EQ(payload["dependencies"], nlohmann::json::array({"answer"}));
  EXPECT_NE(log().find("npm install --silent --no-audit --no-fund --save answer"),
            std::string::npos);

  // The same conversation id leads to the same folder, so the first run's files are there to be
  // listed.
  auto second = run("javascript", "console.log('again')");
  EXPECT_NE(second.find("Reusable files from earlier runs in this chat:\n  - "), std::string::npos);
  EXPECT_EQ(second.find("node_modules"), std::string::npos);  // the link is no file of the run
}

TEST_F(CodeExec, PythonExitCodesHintsAndCreatedFiles) {
  // Without a conversation id each run gets an adhoc folder instead of the chat's folder.
  context.conversation_id.reset();
  auto quiet = run("python", "import sys; sys.exit(3)");
  EXPECT_TRUE(quiet.starts_with(
      "[exit code: 3]\n\n(no output)\n\nArtifact directory: " + artifacts().string() + "/adhoc_"))
      << quiet;
  // The script prints the import error itself, so the result does not depend on which modules
  // python3 has. The hint must name the top-level package: `pandas.io` becomes `pandas`.
  auto missing =
      run("python",
          "# /// script\n# dependencies = []\n# ///\n\nimport sys\n"
          "sys.stderr.write(\"Traceback\\nModuleNotFoundError: No module named 'pandas.io'\\n\")\n"
          "open('made.txt', 'w').write('x')\nsys.exit(1)");
  EXPECT_NE(missing.find("--- stderr ---\nTraceback\nModuleNotFoundError: No module named "
                         "'pandas.io'\n\nHINT: import failed because `pandas` is not available."),
            std::string::npos)
      << missing;
  EXPECT_NE(missing.find("Files created during execution:\n  - made.txt"), std::string::npos);
  EXPECT_NE(log().find("uv run --project " + (data() / "runtime" / "python").string() +
                       " --quiet python -u "),
            std::string::npos);
  // Pins the length of the generated project file, so an edit that changes its length must update
  // this number.
  EXPECT_EQ(slurp(data() / "runtime" / "python" / "pyproject.toml").size(), 168u);
}

TEST_F(CodeExec, ShellTimeoutKillsTheWholeGroup) {
  // The requested 500 ms is raised to 1000 ms, as the message shows. The background subshell would
  // write late.txt after 2 s, so it must die together with the shell that started it.
  auto result = run("bash", "(sleep 2; echo late > late.txt) & echo early > early.txt; sleep 30",
                    {{"timeout_ms", 500}});
  EXPECT_TRUE(
      result.starts_with("Error: execution timed out after 1000ms. The process was "
                         "killed.\n\nArtifact directory: "))
      << result;
  EXPECT_NE(result.find("Files created during execution:\n  - early.txt"), std::string::npos);
  // The run ends after about 1 s, so this wait reaches about 3.5 s, well past the moment a
  // surviving subshell would have written its file.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(fs::exists(artifacts() / "chat_conv_1" / "late.txt"));
}

TEST_F(CodeExec, ConsentAndPreconditions) {
  answer(false);
  EXPECT_EQ(run("python", "print(1)"), "Code execution denied by user.");
  // A denied run must leave no trace on disk, not even the parent folder.
  EXPECT_FALSE(fs::exists(artifacts()));
  EXPECT_TRUE((*context.consent->lock())->empty());
  answer(true);
  EXPECT_EQ(run("ruby", "puts 1"),
            "Error: unsupported language 'ruby'. Supported: python, javascript, bash/shell.");
  EXPECT_FALSE(fs::exists(artifacts()));
  EXPECT_EQ(call("execute_code", {{"code", "x"}}), "Error: missing required parameter 'language'.");
  EXPECT_EQ(call("execute_code", {{"language", "python"}}),
            "Error: missing required parameter 'code'.");
  // Erasing the entry destroys its promise unfulfilled, which wakes the waiting run with an error
  // rather than leaving it blocked.
  backend_->on_event = [this](const std::string&, const std::string& payload) {
    auto id = nlohmann::json::parse(payload)["request_id"].get<std::string>();
    (*context.consent->lock())->erase(id);  // the answer channel goes away unanswered
  };
  EXPECT_EQ(run("python", "1"), "Error: consent channel closed (app shutting down?).");
  context.consent.reset();
  EXPECT_EQ(run("python", "1"), "Error: code execution consent not available in this context.");
  // Consent is still absent here, so the window message shows that the app is checked before the
  // consent map.
  context.app.reset();
  EXPECT_EQ(run("python", "1"), "Error: code execution requires a UI window for user consent.");
  // Seven calls leave three events in all; moving a check to the other side of the prompt would
  // change this count.
  EXPECT_EQ(backend_->events.size(), 3u);
}

TEST_F(CodeExec, DependencyNamesAreCheckedBeforeAnyInstall) {
  // One bad name refuses the whole request, and the message lists all the names before giving the
  // reason for the bad one.
  auto refused = run("python", "1", {{"dependencies", {"numpy>=2", "--index-url=http://x"}}});
  EXPECT_EQ(refused,
            "Error: failed to install dependencies (numpy>=2, --index-url=http://x):\nrefused "
            "dependency '--index-url=http://x': package names must not be options, URLs or paths");
  // `broken` passes the name check and fails in the stub, whose standard error is quoted in the
  // result.
  auto failed = run("python", "1", {{"dependencies", {"broken"}}});
  EXPECT_EQ(failed,
            "Error: failed to install dependencies (broken):\nuv add failed:\nno such "
            "package: broken\n");
  // The refused option never reached uv's command line.
  EXPECT_EQ(log().find("--index-url"), std::string::npos);
  // A slash is accepted only between a scope and a non-empty name, so `@scope/name` passes while
  // `a/b` and `@scope/` do not.
  const std::pair<const char*, bool> npm[] = {{"@scope/name", true},      {"left-pad@1.3.0", true},
                                              {"git+https://h/r", false}, {"file:../x", false},
                                              {"github:u/r", false},      {"a/b", false},
                                              {"../up", false},           {"-g", false},
                                              {"@scope/", false}};
  for (const auto& [name, ok] : npm) {
    // check_dependency_name returns a value only for a refusal, hence the negation.
    EXPECT_EQ(!check_dependency_name("javascript", name), ok) << name;
  }
  EXPECT_FALSE(check_dependency_name("python", "requests[socks]>=2; python_version>'3'"));
  EXPECT_TRUE(check_dependency_name("python", "pkg @ https://h/p.whl"));
}

TEST_F(CodeExec, MissingProgramKeepsTheScript) {
  ::setenv("PATH", stubs_.c_str(), 1);
  // PATH now holds only the stub folder, so npm can be found but node cannot.
  auto result = run("javascript", "1");
  EXPECT_TRUE(
      result.starts_with("Error: 'node' not found on this system. Please install Node.js "
                         "and ensure it is on your PATH.\n\nArtifact directory (script "
                         "preserved): "))
      << result;
}

TEST_F(CodeExec, ACancelledChatStopsWaitingAndKillsTheRun) {
  backend_->on_event = nullptr;  // nobody answers
  std::stop_source cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.request_stop();
  });
  nlohmann::json args = {{"language", "python"}, {"code", "1"}};
  // Calls execute_tool directly because run() has no way to pass a stop token.
  EXPECT_EQ(execute_tool(registry, "execute_code", args, context, cancel.get_token()),
            "Error: code execution cancelled.");
  canceller.join();
  EXPECT_EQ((*context.consent->lock())->size(), 1u);  // the entry stays, as when abandoned

  // Consent is now given at once, so the stop arrives while the shell is sleeping, not while the
  // question is open.
  answer(true);
  std::stop_source stop_run;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop_run.request_stop();
  });
  args = {{"language", "shell"}, {"code", "sleep 20"}};
  const auto started = std::chrono::steady_clock::now();
  auto result = execute_tool(registry, "execute_code", args, context, stop_run.get_token());
  stopper.join();
  EXPECT_TRUE(result.starts_with("Error: execution cancelled.")) << result;
  // The limit lies far above the 0.5 s delay and far below the script's 20 s, so it fails only if
  // the run was not killed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(CodeExec, RunFolderNames) {
  // Space, slash, colon and the accented letter each become one underscore; the last takes two
  // bytes in UTF-8, so replacement goes by character and not by byte.
  auto chat = prepare_run_folder("a b/c:\u00e9", "1b4e28ba-0000-4000-8000-000000000000");
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_EQ(chat->filename(), "chat_a_b_c__");
  auto adhoc = prepare_run_folder("", "1b4e28ba-0000-4000-8000-000000000000");
  ASSERT_TRUE(adhoc);
  const std::string name = adhoc->filename().string();
  EXPECT_TRUE(name.starts_with("adhoc_") && name.ends_with("_1b4e28ba")) << name;
  // The time in the name varies, so only the length is compared: 6 for the prefix, 18 for the time
  // and 9 for the id part, 33 in all.
  EXPECT_EQ(name.size(), std::string("adhoc_2025-03-07--142305_1b4e28ba").size());
}

TEST(CodeExecHelpers, MetadataHintsAndNames) {
  // A closed block goes together with the blank line after it, and a byte order mark or
  // indentation does not hide it. Without an end marker the script is unchanged, and an end marker
  // followed by a space does not count as one.
  const std::pair<std::string, std::string> scripts[] = {
      {"# /// script\n# dependencies = [\"numpy\"]\n# ///\n\nimport numpy", "import numpy"},
      {"# /// script\n# no end\nimport x", "# /// script\n# no end\nimport x"},
      {"\xEF\xBB\xBF  # /// script\n   # ///\nrest", "rest"},
      {"# /// script\n# /// \nrest", "# /// script\n# /// \nrest"},
      {"print(1)", "print(1)"},
  };
  for (const auto& [code, expected] : scripts) EXPECT_EQ(strip_script_metadata(code), expected);
  // Relative paths and `node:` modules cannot be installed from npm, so they get no hint.
  EXPECT_FALSE(missing_package_hint("Error: Cannot find module './util'"));
  EXPECT_FALSE(missing_package_hint("Error: Cannot find module 'node:fs'"));
  EXPECT_EQ(*missing_package_hint("x\n  Cannot find package 'axios' imported from /a\n"),
            "HINT: `require`/`import` failed because `axios` is not installed. Retry the same "
            "execute_code call with `dependencies: [\"axios\"]` (add any other non-stdlib imports "
            "from the script too).");
}

}  // namespace
}  // namespace nusk::tools
