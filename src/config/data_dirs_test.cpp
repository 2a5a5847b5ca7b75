/*
 * Runs start-up and token handling against a temporary home and checks the resulting files, modes,
 * texts and log lines. LogCapture attaches a sink to the config logger for the length of a test,
 * so the place where it is created decides which lines are counted. Several tests call
 * ensure_data_dirs twice with changes in between, to show what a later start keeps, repairs or
 * creates again. The last test takes the home folder away and expects the same error from each
 * operation.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "common/home.hpp"
#include "common/logging.hpp"
#include "common/uuid.hpp"
#include "config/app_config.hpp"
#include "config/data_dirs.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "config/test_home.hpp"
#include "config/tools_doc.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;

// Collects what the config target logs during one test.
class LogCapture {
 public:
  // The level must admit info lines, or the creation messages would not reach the sink. The buffer
  // keeps the latest 32 lines, more than these tests produce.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32)) {
    init_logging_with("nusk_lib::config=info");
    logger("nusk_lib::config")->sinks().push_back(sink_);
  }
  // The logger outlives this object, so the sink is taken out again; otherwise later captures
  // would add to a growing list of sinks.
  ~LogCapture() {
    auto& sinks = logger("nusk_lib::config")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    init_logging_with("");
  }
  std::vector<std::string> lines() { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

class DataDirs : public testing::TempHome {};

TEST_F(DataDirs, FirstStartCreatesTheLayoutAndLogsThreeLines) {
  LogCapture log;
  ASSERT_TRUE(ensure_data_dirs());

  // The whole tree is compared, so an unexpected extra file fails the test just as a missing one
  // does.
  std::set<std::string> want = {"vault", "token", "config.toml", "tools.md"};
  for (auto platform : PLATFORMS) {
    want.insert("vault/" + std::string(platform));
    want.insert("vault/" + std::string(platform) + "/assets");
  }
  EXPECT_EQ(tree(data()), want);

  std::string token = slurp(data() / "token");
  // A UUID has 32 hex digits and 4 hyphens, 36 characters in all. Index 14 is the version digit,
  // after 8 digits, a hyphen, 4 digits and a hyphen.
  EXPECT_EQ(token.size(), 36u);
  EXPECT_TRUE(is_uuid_text(token));
  EXPECT_EQ(token[14], '4');
  // The token is lower case and has no line feed at its end.
  EXPECT_EQ(token.find_first_of("ABCDEF\n"), std::string::npos);
  EXPECT_EQ(slurp(data() / "tools.md"), DEFAULT_TOOLS_MD);
  // The fixed document: 2,251 bytes, line feeds only, the last line ended.
  EXPECT_EQ(DEFAULT_TOOLS_MD.size(), 2251u);
  EXPECT_EQ(DEFAULT_TOOLS_MD.find('\r'), std::string_view::npos);
  EXPECT_TRUE(DEFAULT_TOOLS_MD.ends_with("top entities.\n"));
  EXPECT_EQ(slurp(data() / "config.toml"), config_file_text(app_config_default()).value());

  EXPECT_EQ(mode_of(data()), 0700u);
  EXPECT_EQ(mode_of(data() / "token"), 0600u);
  EXPECT_EQ(mode_of(data() / "config.toml"), 0600u);

  // The lines come in the order of creation: token, config, tools.
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Generated auth token at " + (data() / "token").string()),
            std::string::npos);
  EXPECT_NE(lines[1].find("Created default config at " + (data() / "config.toml").string()),
            std::string::npos);
  EXPECT_NE(lines[2].find("Created default tools.md at " + (data() / "tools.md").string()),
            std::string::npos);
}

TEST_F(DataDirs, LaterStartsKeepWhatIsThere) {
  ASSERT_TRUE(ensure_data_dirs());
  // Only white space, to show that presence decides and not content: the blank token is neither
  // replaced nor trimmed on disk.
  put(data() / "token", " \n\t");
  put(data() / "tools.md", "");
  put(data() / "config.toml", "dark_mode = true\n");
  fs::permissions(data() / "token", fs::perms(0644));
  // Created after the first call, so the three creation lines of that call are not counted.
  LogCapture log;
  ASSERT_TRUE(ensure_data_dirs());
  EXPECT_EQ(slurp(data() / "token"), " \n\t");
  EXPECT_EQ(slurp(data() / "tools.md"), "");
  EXPECT_EQ(slurp(data() / "config.toml"), "dark_mode = true\n");
  EXPECT_EQ(read_token(), "");
  // A token readable by others is closed again, with a warning; a closed one is left alone.
  EXPECT_EQ(mode_of(data() / "token"), 0600u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("(mode 644); reset to 0600"), std::string::npos) << log.lines()[0];
  ASSERT_TRUE(ensure_data_dirs());
  // The capture keeps earlier lines, so a count still at one means that the second call logged
  // nothing.
  EXPECT_EQ(log.lines().size(), 1u);

  // Deleting tools.md brings the default back.
  fs::remove(data() / "tools.md");
  ASSERT_TRUE(ensure_data_dirs());
  EXPECT_EQ(slurp(data() / "tools.md"), DEFAULT_TOOLS_MD);
}

TEST_F(DataDirs, TokenReadingAndWriting) {
  fs::create_directories(data());
  // The folder exists but the token does not. Only the start of the message is checked here, as
  // the rest is the cause.
  EXPECT_EQ(read_token().error().rfind("Failed to read token: ", 0), 0u);

  put(data() / "token", "abc\n");
  EXPECT_EQ(read_token(), "abc");
  EXPECT_EQ(cmd_get_token(), "abc");

  // The no-break space counts as white space too, so trimming must know Unicode and not just
  // ASCII.
  ASSERT_TRUE(write_token("\u00a0 new-token \r\n"));
  EXPECT_EQ(slurp(data() / "token"), "new-token");
  EXPECT_EQ(mode_of(data() / "token"), 0600u);

  // The bytes ff and fe never occur in UTF-8.
  put(data() / "token", "\xff\xfe");
  EXPECT_EQ(read_token().error(), "Failed to read token: stream did not contain valid UTF-8");
}

TEST_F(DataDirs, FolderNamedTokenCountsAsPresent) {
  // A folder passes the presence test, so no token is written, and the mode repair skips it
  // because it is not a regular file.
  fs::create_directories(data() / "token");
  ASSERT_TRUE(ensure_data_dirs());
  EXPECT_TRUE(fs::is_directory(data() / "token"));
  EXPECT_EQ(read_token().error(), "Failed to read token: Is a directory");
  EXPECT_EQ(write_token("x").error().rfind("Failed to write token: ", 0), 0u);
}

TEST_F(DataDirs, FailureNamesTheFolderAndLaterStartResumes) {
  fs::create_directories(data());
  put(data() / "vault", "a file in the way");
  auto made = ensure_data_dirs();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().rfind("Failed to create " + (data() / "vault").string() + ": ", 0), 0u);
  // The vault comes before the token in the order of creation, so the failure leaves no token
  // behind.
  EXPECT_FALSE(fs::exists(data() / "token"));

  // Once the obstacle is gone a plain second call finishes the work, with no clean-up needed in
  // between.
  fs::remove(data() / "vault");
  ASSERT_TRUE(ensure_data_dirs());
  EXPECT_TRUE(fs::exists(data() / "tools.md"));
}

TEST_F(DataDirs, PathsInsideTheDataFolder) {
  EXPECT_EQ(data_dir(), data());
  EXPECT_EQ(assets_dir("claude"), data() / "vault" / "claude" / "assets");
  EXPECT_EQ(token_path(), data() / "token");
  EXPECT_EQ(config_path(), data() / "config.toml");
  EXPECT_EQ(tools_md_path(), data() / "tools.md");
  EXPECT_EQ(python_runtime_dir(), data() / "runtime" / "python");
  EXPECT_EQ(node_runtime_dir(), data() / "runtime" / "node");
  ASSERT_TRUE(ensure_data_dirs());
  // The runtime paths are only named here; start-up does not create them.
  EXPECT_FALSE(fs::exists(data() / "runtime"));
}

TEST(DataDirsNoHome, EveryOperationFailsWithTheHomeError) {
  ScopedHomeProvider none([] { return std::optional<fs::path>(); });
  ScopedSecretStore store(make_file_secret_store());
  // The home error arrives unchanged, without a prefix such as "Failed to read token".
  const std::string want(HOME_DIR_ERROR);
  EXPECT_EQ(data_dir().error(), want);
  EXPECT_EQ(assets_dir("claude").error(), want);
  EXPECT_EQ(ensure_data_dirs().error(), want);
  EXPECT_EQ(read_token().error(), want);
  EXPECT_EQ(write_token("x").error(), want);
  EXPECT_EQ(cmd_get_token().error(), want);
  EXPECT_EQ(load_config().error(), want);
  EXPECT_EQ(save_config(AppConfig{}).error(), want);
  // The default config can still be built without a home; its allowed paths are then left unset.
  EXPECT_FALSE(app_config_default().fs_allowed_paths);
}

}  // namespace
}  // namespace nusk
