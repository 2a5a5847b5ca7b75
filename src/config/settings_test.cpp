#include <gtest/gtest.h>

#include <thread>

#include "config/app_config.hpp"
#include "config/data_dirs.hpp"
#include "config/secret_store.hpp"
#include "config/settings.hpp"
#include "config/test_home.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;

class Settings : public testing::TempHome {
 protected:
  void SetUp() override { fs::create_directories(data()); }
  fs::path config_file() const { return data() / "config.toml"; }
  std::string secrets() const { return slurp(data() / "secrets.json"); }
};

TEST_F(Settings, NoFileGivesDefaultsAndCreatesNothing) {
  auto config = load_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, app_config_default());
  EXPECT_EQ(config->fs_allowed_paths, std::vector<std::string>{home().string()});
  EXPECT_TRUE(tree(data()).empty());
}

TEST_F(Settings, MergesOnlyTheDefaultRolesAndAllowedPaths) {
  struct Case {
    const char* file;
    ModelAssignments roles;
    std::optional<std::vector<std::string>> fs_allowed_paths;
  };
  const auto defaults = default_model_assignments();
  const std::vector<std::string> home_list{home().string()};
  auto with = [&](ModelAssignments extra) {
    ModelAssignments m = defaults;
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  };
  const Case cases[] = {
      {"", defaults, home_list},
      {"[[model_assignments.chat]]\nprovider = 'a'\nmodel = '1'\n"
       "[[model_assignments.chat]]\nprovider = 'b'\nmodel = '2'\n",
       with({{"chat", {{"a", "1"}, {"b", "2"}}}}), home_list},
      {"fs_allowed_paths = []\nmodel_assignments = { embeddings = [], mine = [] }\n",
       with({{"embeddings", {}}, {"mine", {}}}), std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    put(config_file(), c.file);
    auto config = load_config();
    ASSERT_TRUE(config) << config.error();
    AppConfig want;
    want.model_assignments = c.roles;
    want.fs_allowed_paths = c.fs_allowed_paths;
    EXPECT_EQ(*config, want) << c.file;
  }
}

// Every folder setting reads "~/" as the home folder, in a file edited by hand as in what a
// save writes; "~name" and a "~" further in stay as typed.
TEST_F(Settings, FolderSettingsReadATildeAsTheHomeFolder) {
  const std::string notes = (home() / "notes").string();
  const std::string obsidian = (home() / "Obsidian" / "Main").string();
  put(config_file(),
      "kb_paths = ['~/notes', '~name/x']\nfs_allowed_paths = ['~', 'a/~']\n"
      "claude_scan_paths = ['~/notes']\nclaude_pinned_projects = ['~/notes']\n"
      "obsidian_vault_path = '~/Obsidian/Main'\n");
  auto check = [&](const AppConfig& config) {
    EXPECT_EQ(config.kb_paths, (std::vector<std::string>{notes, "~name/x"}));
    EXPECT_EQ(config.fs_allowed_paths, (std::vector<std::string>{home().string(), "a/~"}));
    EXPECT_EQ(config.claude_scan_paths, std::vector<std::string>{notes});
    EXPECT_EQ(config.claude_pinned_projects, std::vector<std::string>{notes});
    EXPECT_EQ(config.obsidian_vault_path, obsidian);
  };
  auto loaded = load_config();
  ASSERT_TRUE(loaded) << loaded.error();
  check(*loaded);

  AppConfig typed;
  typed.kb_paths = {"~/notes", "~name/x"};
  typed.fs_allowed_paths = {"~", "a/~"};
  typed.claude_scan_paths = typed.claude_pinned_projects = {"~/notes"};
  typed.obsidian_vault_path = "~/Obsidian/Main";
  ASSERT_TRUE(save_config(typed));
  EXPECT_EQ(slurp(config_file()).find("'~/"), std::string::npos) << slurp(config_file());
  EXPECT_EQ(slurp(config_file()).find("\"~/"), std::string::npos) << slurp(config_file());
  loaded = load_config();
  ASSERT_TRUE(loaded) << loaded.error();
  check(*loaded);
}

TEST(AgenticModels, TheStoredListByItsExactKey) {
  const std::vector<ModelEntry> two = {{"openai", "a"}, {"ollama", "b"}};
  struct Case {
    const char* name;
    std::optional<ModelAssignments> map;
    std::optional<std::vector<ModelEntry>> expected;
  };
  const Case cases[] = {
      {"absent map", std::nullopt, std::nullopt},
      {"empty map", ModelAssignments{}, std::nullopt},
      {"other case", ModelAssignments{{"Agentic", two}}, std::nullopt},
      {"empty list", ModelAssignments{{"agentic", {}}}, std::vector<ModelEntry>{}},
      {"in order", ModelAssignments{{"chat", {}}, {"agentic", two}}, two},
  };
  for (const auto& c : cases) EXPECT_EQ(agentic_models(c.map), c.expected) << c.name;
}

TEST_F(Settings, BadFilesFailAndStayUntouched) {
  struct Case {
    const char* file;
    const char* error;
  } cases[] = {
      {"dark_mode = true\nkb_paths = [\"a\", 1]\n",
       "Failed to parse config: TOML parse error at line 2, column 18\n"
       "  |\n"
       "2 | kb_paths = [\"a\", 1]\n"
       "  |                  ^\n"
       "invalid type: integer `1`, expected a string\n"},
      {"dark_mode = true\ndark_mode = false\n",
       "Failed to parse config: TOML parse error at line 2, column 1\n"
       "  |\n"
       "2 | dark_mode = false\n"
       "  | ^^^^^^^^^\n"
       "duplicate key `dark_mode` in document root\n"},
      {"[[model_assignments.chat]]\nprovider = 'a'\n",
       "Failed to parse config: TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | [[model_assignments.chat]]\n"
       "  | ^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
       "missing field `model`\n"},
      {"\xff = 1\n", "Failed to read config: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    put(config_file(), c.file);
    auto config = load_config();
    ASSERT_FALSE(config) << c.file;
    EXPECT_EQ(config.error(), c.error);
    EXPECT_EQ(slurp(config_file()), c.file);
  }
  fs::remove(config_file());
  fs::create_directory(config_file());
  EXPECT_EQ(load_config().error(), "Failed to read config: Is a directory");
}

TEST_F(Settings, SyntaxErrorIsRenderedAtTheParserPlace) {
  put(config_file(), "dark_mode = \n");
  auto config = load_config();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().rfind("Failed to parse config: TOML parse error at line 1, column ", 0),
            0u);
  EXPECT_NE(config.error().find("\n1 | dark_mode = \n"), std::string::npos);
}

TEST_F(Settings, DefaultsSaveInLayoutAndReadBackEqual) {
  ASSERT_TRUE(save_config(app_config_default()));
  EXPECT_EQ(slurp(config_file()), "fs_allowed_paths = [\"" + home().string() +
                                      "\"]\n"
                                      "\n[[model_assignments.agentic]]\n"
                                      "provider = \"anthropic\"\nmodel = \"claude-sonnet-4-6\"\n"
                                      "\n[[model_assignments.chat]]\n"
                                      "provider = \"anthropic\"\nmodel = \"claude-sonnet-4-6\"\n"
                                      "\n[[model_assignments.embeddings]]\n"
                                      "provider = \"ollama\"\nmodel = \"nomic-embed-text\"\n"
                                      "\n[[model_assignments.kg_extraction]]\n"
                                      "provider = \"ollama\"\nmodel = \"gemma3:1b\"\n");
  EXPECT_EQ(mode_of(config_file()), 0600u);
  EXPECT_EQ(load_config(), app_config_default());
  // Nothing but the file itself is left behind: no temporary files.
  EXPECT_EQ(tree(data()), std::set<std::string>{"config.toml"});
}

TEST_F(Settings, ApiKeysLiveInTheSecretStoreOnly) {
  AppConfig config = app_config_default();
  config.anthropic_api_key = "sk-ant-secret-value-1234";
  config.openai_api_key = "";
  ASSERT_TRUE(save_config(config));
  EXPECT_EQ(slurp(config_file()).find("api_key"), std::string::npos);
  EXPECT_NE(secrets().find("sk-ant-secret-value-1234"), std::string::npos);
  EXPECT_EQ(mode_of(data() / "secrets.json"), 0600u);
  EXPECT_EQ(load_config(), config);

  config.anthropic_api_key.reset();
  ASSERT_TRUE(save_config(config));
  EXPECT_EQ(secrets().find("sk-ant"), std::string::npos);
  EXPECT_FALSE(load_config()->anthropic_api_key);
}

TEST_F(Settings, KeyHeldInTheClearMovesToTheStoreOnSave) {
  put(config_file(), "openai_api_key = \"sk-clear\"\n");
  auto config = load_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->openai_api_key, "sk-clear");
  ASSERT_TRUE(save_config(*config));
  EXPECT_EQ(slurp(config_file()).find("sk-clear"), std::string::npos);
  EXPECT_NE(secrets().find("sk-clear"), std::string::npos);
  EXPECT_EQ(load_config()->openai_api_key, "sk-clear");
}

TEST_F(Settings, SecretStoreFailureFailsLoadAndSave) {
  put(config_file(), "dark_mode = true\n");
  put(data() / "secrets.json", "not json");
  EXPECT_EQ(load_config().error().rfind("Failed to read secrets: ", 0), 0u);
  EXPECT_EQ(save_config(AppConfig{}).error().rfind("Failed to read secrets: ", 0), 0u);
  EXPECT_EQ(slurp(config_file()), "dark_mode = true\n");
}

TEST_F(Settings, UnwritableRecordWritesNothing) {
  AppConfig config;
  config.anthropic_api_key = "sk-ant-kept-out";
  config.ollama_model = std::string("\xff");
  EXPECT_EQ(save_config(config).error(), "Failed to serialize config: text is not valid UTF-8");
  config.ollama_model.reset();
  config.anthropic_api_key = std::string("\xff");
  EXPECT_EQ(save_config(config).error(),
            "Failed to write secrets: `anthropic_api_key` is not valid UTF-8");
  EXPECT_TRUE(tree(data()).empty());
}

TEST_F(Settings, WriteFailureIsReported) {
  fs::create_directory(config_file());
  auto saved = save_config(AppConfig{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("Failed to write config: ", 0), 0u);
}

TEST_F(Settings, GetConfigMasksKeysAndSetConfigKeepsMaskedOnes) {
  EXPECT_EQ(mask_api_key(""), "");
  EXPECT_EQ(mask_api_key("abcdefgh"), "********");
  EXPECT_EQ(mask_api_key("sk-abcdefgh1234"), "********1234");
  EXPECT_EQ(mask_api_key("sk-abcdefgh\u00e9\u00e9\u00e9\u00e9"),
            "********\u00e9\u00e9\u00e9\u00e9");

  AppConfig config;
  config.openai_api_key = "sk-openai-000011112222";
  config.anthropic_api_key = "sk-ant-000011113333";
  config.openrouter_api_key = "sk-or-000011114444";
  ASSERT_TRUE(save_config(config));

  auto shown = cmd_get_config();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->openai_api_key, "********2222");
  EXPECT_EQ(shown->anthropic_api_key, "********3333");
  EXPECT_EQ(shown->openrouter_api_key, "********4444");
  EXPECT_EQ(app_config_to_json(*shown).find("00001111"), std::string::npos);

  // The front end sends back the masks for two keys, a new third key, and no model roles.
  AppConfig sent = *shown;
  sent.openrouter_api_key = "sk-or-new-99998888";
  sent.model_assignments.reset();
  sent.dark_mode = true;
  ASSERT_TRUE(cmd_set_config(sent));
  EXPECT_EQ(slurp(config_file()).find("model_assignments"), std::string::npos);

  auto stored = load_config();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->openai_api_key, "sk-openai-000011112222");
  EXPECT_EQ(stored->anthropic_api_key, "sk-ant-000011113333");
  EXPECT_EQ(stored->openrouter_api_key, "sk-or-new-99998888");
  EXPECT_EQ(stored->dark_mode, true);
  EXPECT_EQ(stored->model_assignments, default_model_assignments());

  // Text that holds the mask but is not the stored key's mask (an edited mask, a mask of
  // another key, a mask where no key is stored) is refused whole: nothing changes.
  for (const char* edited : {"********8888X", "X********8888", "********0000"}) {
    AppConfig again = *cmd_get_config();
    again.dark_mode = false;
    again.openrouter_api_key = edited;
    auto refused = cmd_set_config(again);
    ASSERT_FALSE(refused) << edited;
    EXPECT_EQ(refused.error(), masked_key_text("openrouter_api_key"));
    EXPECT_NE(refused.error().find("whole new key"), std::string::npos);
    EXPECT_EQ(load_config()->openrouter_api_key, "sk-or-new-99998888") << edited;
    EXPECT_EQ(load_config()->dark_mode, true) << edited;
  }
  AppConfig unstored;
  unstored.openai_api_key = "********0000";
  EXPECT_FALSE(cmd_set_config(unstored));

  // An emptied key field removes the key, as an absent one does.
  sent = *cmd_get_config();
  sent.openai_api_key = "";
  sent.anthropic_api_key.reset();
  ASSERT_TRUE(cmd_set_config(sent));
  stored = load_config();
  EXPECT_FALSE(stored->openai_api_key);
  EXPECT_FALSE(stored->anthropic_api_key);
  EXPECT_EQ(stored->openrouter_api_key, "sk-or-new-99998888");
  EXPECT_EQ(secrets().find("openai_api_key"), std::string::npos);
}

TEST_F(Settings, ConcurrentUpdatesOfDifferentSettingsAllLand) {
  ASSERT_TRUE(save_config(AppConfig{}));
  constexpr int ROUNDS = 40;
  auto paths = [&] {
    for (int i = 0; i < ROUNDS; ++i) {
      ASSERT_TRUE(update_config([i](AppConfig& c) {
        if (!c.kb_paths) c.kb_paths.emplace();
        c.kb_paths->push_back("p" + std::to_string(i));
      }));
    }
  };
  auto counter = [&] {
    for (int i = 0; i < ROUNDS; ++i) {
      ASSERT_TRUE(update_config([](AppConfig& c) {
        c.idle_summarizer_auto_halt_days = c.idle_summarizer_auto_halt_days.value_or(0) + 1;
      }));
      ASSERT_TRUE(load_config());  // a load between saves never sees half a file
    }
  };
  std::thread a(paths);
  std::thread b(counter);
  a.join();
  b.join();
  auto config = load_config();
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->kb_paths);
  EXPECT_EQ(config->kb_paths->size(), static_cast<size_t>(ROUNDS));
  EXPECT_EQ(config->idle_summarizer_auto_halt_days, ROUNDS);
}

}  // namespace
}  // namespace nusk
