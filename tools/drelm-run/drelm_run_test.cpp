// drelm-run answers every request line, malformed ones with a clear refusal, and keeps going.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The answer lines of one drelm-run, fed `lines` on standard input, over an in-memory database
// or (given `folder`) the RocksDB database there; what it writes to standard error goes to the
// file `errors` when given.
std::vector<std::string> run_lines(const std::vector<std::string>& lines,
                                   const std::filesystem::path& folder = {},
                                   const std::filesystem::path& errors = {}) {
  const std::filesystem::path input = std::filesystem::path(std::getenv("HOME")) / "requests";
  {
    std::ofstream out(input);
    for (const auto& line : lines) out << line << "\n";
  }
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  if (!errors.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  std::string program = DRELM_RUN, engine = "--engine", kind = folder.empty() ? "mem" : "rocksdb",
              path_flag = "--path", path = folder.string();
  char* argv[] = {program.data(), engine.data(),
                  kind.data(),    folder.empty() ? nullptr : path_flag.data(),
                  path.data(),    nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  FILE* answers = ::fdopen(out[0], "r");
  std::vector<std::string> got;
  char* line = nullptr;
  std::size_t size = 0;
  for (ssize_t n; (n = ::getline(&line, &size, answers)) > 0;) {
    got.emplace_back(line, static_cast<std::size_t>(n) - 1);
  }
  std::free(line);
  std::fclose(answers);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return got;
}

TEST(DrelmRun, RefusesMalformedRequestsAndGoesOn) {
  const std::string deep = std::string(26000, '[') + "1" + std::string(26000, ']');
  struct Case {
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"script": 1})", R"({"message":"\"script\" must be a string","ok":false})"},
      {R"({"read_only": true})", R"({"message":"\"script\" must be a string","ok":false})"},
      {R"({"script": "?[x] := x = 1", "read_only": "yes"})",
       R"({"message":"\"read_only\" must be a boolean","ok":false})"},
      {R"({"script": "?[x] := x = $p", "params": {"p": )" + deep + "}}",
       R"({"code":"eval::value_too_deep","help":"","message":"value nested deeper than 1023 levels","ok":false})"},
      {"[1]", R"({"message":"not a JSON object","ok":false})"},
      {R"({"script": "?[x] := x = $p", "params": {"p": [1]}, "read_only": true})",
       R"({"headers":["x"],"ok":true,"rows":[[[1]]]})"},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  const std::vector<std::string> answers = run_lines(requests);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i], cases[i].answer) << cases[i].request.substr(0, 80);
  }
}

// Standard output holds one answer per request even where the engine and RocksDB log at the
// default level: here the record of a database folder that brings a RocksDB options file.
TEST(DrelmRun, LogsGoToStandardError) {
  namespace fs = std::filesystem;
  const fs::path home = std::getenv("HOME");
  const fs::path folder = home / "db";
  const fs::path errors = home / "errors";
  const std::string put = R"({"script": ":create r {k: String => v: String}"})";
  ASSERT_EQ(run_lines({put}, folder),
            std::vector<std::string>{R"({"headers":["status"],"ok":true,"rows":[["OK"]]})"});
  // The options RocksDB wrote of its own, handed back as the folder's options file.
  for (const auto& entry : fs::directory_iterator(folder / "data")) {
    if (entry.path().filename().string().starts_with("OPTIONS-")) {
      fs::copy_file(entry.path(), folder / "options", fs::copy_options::overwrite_existing);
    }
  }
  ASSERT_TRUE(fs::exists(folder / "options"));
  const std::vector<std::string> answers =
      run_lines({R"({"script": "?[k, v] <- [['键', 'é🙂']] :put r {k => v}"})",
                 R"({"script": "?[v] := *r['键', v]"})"},
                folder, errors);
  EXPECT_EQ(answers,
            (std::vector<std::string>{R"({"headers":["status"],"ok":true,"rows":[["OK"]]})",
                                      R"({"headers":["v"],"ok":true,"rows":[["é🙂"]]})"}));
  std::ifstream said(errors);
  const std::string text((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("will use options file"), std::string::npos) << text;
}

}  // namespace
