// The Obsidian export of a fixture vault, compared file by file: the tree under "Nusk", the
// bytes and the times; what a second run, a changed source and an edited copy lead to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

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

  // The same size but newer in the vault: copied again. Edited in Obsidian (to the same size
  // and newer there, or to another size) while the vault file stayed as it was copied: the
  // user's text is kept, and the result says so.
  write(vault() / "claude" / "a.md", "# Z\n", 400);
  write(nusk() / "chatgpt" / "b.md", "# B edit\n", 500);
  write(nusk() / "chatgpt" / "old" / "c.md", "# C, much longer\n", 500);
  auto third = run();
  EXPECT_EQ(third.files_copied, 1u);
  EXPECT_EQ(third.files_skipped, 0u);
  EXPECT_EQ(third.files_kept, 2u);
  EXPECT_EQ(slurp(nusk() / "claude" / "a.md"), "# Z\n");
  EXPECT_EQ(slurp(nusk() / "chatgpt" / "b.md"), "# B edit\n");
  EXPECT_EQ(slurp(nusk() / "chatgpt" / "old" / "c.md"), "# C, much longer\n");
  // Unrelated exports keep them too; once the vault file changes, the vault's text wins.
  EXPECT_EQ(run().files_kept, 2u);
  write(vault() / "chatgpt" / "old" / "c.md", "# C again\n", 600);
  auto fourth = run();
  EXPECT_EQ(fourth.files_copied, 1u);
  EXPECT_EQ(fourth.files_kept, 1u);
  EXPECT_EQ(slurp(nusk() / "chatgpt" / "old" / "c.md"), "# C again\n");

  // A file gone from the vault stays in Obsidian.
  fs::remove(vault() / "claude" / "a.md");
  EXPECT_EQ(run().files_skipped, 1u);
  EXPECT_TRUE(fs::exists(nusk() / "claude" / "a.md"));
}

// A copy made without a record of it (by an earlier version) follows the plain rule: the same
// size and not older is up to date, anything else is copied again.
// Hard links in the vault to the private files, a FIFO and a link to a kernel file are not
// copied out (nor do they stop the export): only the plain files of the vault are, mode 0644.
TEST_F(ObsidianExport, HardLinksToPrivateFilesAndSpecialFilesAreNeverCopied) {
  put(*token_path(), "TOKEN-\u4ee4\u724c");
  put(*secrets_path(), "{\"k\":\"SECRET-caf\u00e9\"}");
  put(*config_path(), "# CONFIG-\U0001F510\n");
  fs::create_hard_link(*token_path(), vault() / "claude" / "token.md");
  fs::create_hard_link(*secrets_path(), vault() / "claude" / "secrets.md");
  fs::create_hard_link(*config_path(), vault() / "claude" / "config.md");
  ASSERT_EQ(::mkfifo((vault() / "claude" / "fifo.md").c_str(), 0600), 0);
  fs::create_symlink("/proc/self/pagemap", vault() / "claude" / "pagemap.md");
  const auto result = run();
  EXPECT_EQ(result.files_copied, 3u);
  EXPECT_EQ(tree(nusk() / "claude"), (std::set<std::string>{"a.md"}));
  EXPECT_EQ(slurp(nusk() / "claude" / "a.md"), "# A\n");
  EXPECT_EQ(mode_of(nusk() / "claude" / "a.md"), 0644u);
  EXPECT_EQ(fs::last_write_time(nusk() / "claude" / "a.md"), at(100));
}

TEST_F(ObsidianExport, ACopyWithoutARecordIsJudgedBySizeAndTime) {
  run();
  fs::remove(data() / "obsidian-sync.tsv");
  write(nusk() / "chatgpt" / "b.md", "# B edit\n", 500);
  write(nusk() / "chatgpt" / "old" / "c.md", "# C, much longer\n", 500);
  auto again = run();
  EXPECT_EQ(again.files_copied, 1u);
  EXPECT_EQ(again.files_skipped, 2u);
  EXPECT_EQ(slurp(nusk() / "chatgpt" / "b.md"), "# B edit\n");
  EXPECT_EQ(slurp(nusk() / "chatgpt" / "old" / "c.md"), "# C\n");
}

// Targets that would nest copies in the vault or write into the data folder, directly or
// through links, are refused before anything is written.
TEST_F(ObsidianExport, ATargetInsideTheVaultOrTheDataFolderIsRefused) {
  const auto before = tree(data());
  auto make_vault = [](const fs::path& folder) {
    fs::create_directories(folder / ".obsidian");
    return folder;
  };
  const fs::path linked_vault = make_vault(home() / "linked-vault");
  fs::create_directory_symlink(vault(), linked_vault / "Nusk");
  const fs::path linked_data = make_vault(home() / "linked-data");
  fs::create_directory_symlink(data(), linked_data / "Nusk");
  fs::create_directory_symlink(vault(), home() / "vault-link");
  const fs::path holding = make_vault(home() / "holding");
  fs::create_directory_symlink(home(), holding / "Nusk");
  const std::string real_vault = fs::canonical(vault()).string();
  const std::string real_data = fs::canonical(data()).string();
  const std::string into_vault = "Cannot export into Nusk's own vault: ";
  const std::string into_data = "Cannot export into Nusk's data folder: ";
  // The refusal names the path that leads there: the folder given, or its Nusk folder.
  const std::pair<fs::path, std::string> cases[] = {
      {vault(), into_vault + vault().string() + " lies inside " + real_vault},
      {vault() / "claude",
       into_vault + (vault() / "claude").string() + " lies inside " + real_vault},
      {home() / "vault-link",
       into_vault + (home() / "vault-link").string() + " lies inside " + real_vault},
      {linked_vault, into_vault + (linked_vault / "Nusk").string() + " lies inside " + real_vault},
      {data(), into_data + data().string() + " lies inside " + real_data},
      {linked_data, into_data + (linked_data / "Nusk").string() + " lies inside " + real_data},
      {holding, into_vault + (holding / "Nusk").string() + " holds " + real_vault},
  };
  for (const auto& [target, refusal] : cases) {
    const std::string given = target.string();
    std::error_code ignored;
    fs::create_directories(fs::path(given) / ".obsidian", ignored);
    auto exported = export_to_obsidian(given);
    ASSERT_FALSE(exported) << given;
    EXPECT_EQ(exported.error(), refusal) << given;
    fs::remove_all(fs::path(given) / ".obsidian", ignored);
  }
  EXPECT_FALSE(fs::exists(vault() / "Nusk"));
  EXPECT_FALSE(fs::exists(vault() / "claude" / "Nusk"));
  EXPECT_EQ(tree(data()), before);
  // The home folder as the Obsidian vault holds the data folder, not in its Nusk folder: fine.
  make_vault(home());
  fs::remove(holding / "Nusk");
  EXPECT_TRUE(export_to_obsidian(home().string()));
}

// An export killed mid-copy leaves the writer's temporary file in the Obsidian folder; the
// next export removes that exact name, and nothing else of the user's.
TEST_F(ObsidianExport, TheNextExportRemovesTemporaryFilesAKilledOneLeft) {
  run();
  const fs::path leftover = nusk() / "claude" / "..nusk-tmp-0123456789abcdef0123456789abcdef";
  const fs::path users = nusk() / "claude" / "..nusk-tmp-my-own-notes";
  put(leftover, "half");
  put(users, "mine");
  run();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(slurp(users), "mine");
}

// Layouts below the export folder that would lead copies elsewhere: a folder link at any level
// is never entered (the export stops there, and nothing lands where it leads), a link at a
// copy's own name is replaced by the copy, and a FIFO as the export folder is no folder.
TEST_F(ObsidianExport, NoLinkBelowTheExportFolderLeadsACopyElsewhere) {
  testing::Harness h{export_commands(), false};
  const fs::path outside = home() / "outside";
  const std::string loop = "Too many levels of symbolic links";
  struct Case {
    const char* layout;
    std::function<void()> make;
    std::string answer;  // a refusal, or empty for success
  };
  const Case cases[] = {
      {"claude -> vault/chatgpt",
       [&] { fs::create_directory_symlink(vault() / "chatgpt", nusk() / "claude"); },
       "Create dir " + (nusk() / "claude").string() + " failed: " + loop},
      {"claude -> data folder", [&] { fs::create_directory_symlink(data(), nusk() / "claude"); },
       "Create dir " + (nusk() / "claude").string() + " failed: " + loop},
      {"chatgpt/old -> outside",
       [&] {
         fs::create_directories(nusk() / "chatgpt");
         fs::create_directory_symlink(outside, nusk() / "chatgpt" / "old");
       },
       "Create dir " + (nusk() / "chatgpt" / "old").string() + " failed: " + loop},
      {"claude/a.md -> outside file",
       [&] {
         fs::create_directories(nusk() / "claude");
         fs::create_symlink(outside / "a.md", nusk() / "claude" / "a.md");
       },
       ""},
      {"Nusk a FIFO",
       [&] {
         fs::remove(nusk());
         ASSERT_EQ(::mkfifo(nusk().c_str(), 0644), 0);
       },
       "Create dir " + nusk().string() + " failed: Not a directory"},
  };
  for (const auto& c : cases) {
    fs::remove_all(nusk());
    fs::create_directories(nusk());
    fs::remove_all(outside);
    fs::create_directories(outside);
    put(outside / "a.md", "mine");
    fs::remove(data() / "obsidian-sync.tsv");
    auto before = tree(data());
    c.make();
    auto answer = h.call("cmd_export_to_obsidian", json{{"path", obsidian().string()}});
    if (c.answer.empty()) {
      EXPECT_TRUE(answer.ok) << c.layout << ": " << answer.text;
      EXPECT_FALSE(fs::is_symlink(nusk() / "claude" / "a.md")) << c.layout;
      EXPECT_EQ(slurp(nusk() / "claude" / "a.md"), "# A\n") << c.layout;
    } else {
      EXPECT_EQ(answer.text, testing::refusal(c.answer)) << c.layout;
    }
    auto after = tree(data());
    after.erase("obsidian-sync.tsv");
    before.erase("obsidian-sync.tsv");
    EXPECT_EQ(after, before) << c.layout;
    EXPECT_EQ(tree(outside), std::set<std::string>{"a.md"}) << c.layout;
    EXPECT_EQ(slurp(outside / "a.md"), "mine") << c.layout;
  }
}

// The export folder swapped for a link to the data folder, again and again, while exports run:
// an export that began in the real folder writes there to the end, one that met the link is
// refused, and nothing ever lands in the data folder.
TEST_F(ObsidianExport, SwappingTheExportFolderDuringAnExportLeadsNoCopyElsewhere) {
  for (int i = 0; i < 300; ++i) {
    write(vault() / "claude" / "many" / ("第" + std::to_string(i) + " café 🎉.md"),
          std::string(3000, 'x'), 100 + i);
  }
  const auto before = tree(data());
  fs::create_directories(nusk());
  const fs::path link = obsidian() / "Nusk-link";
  fs::create_directory_symlink(data(), link);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      ::renameat2(AT_FDCWD, nusk().c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      std::this_thread::yield();
    }
  });
  int exported = 0;
  for (int round = 0; round < 6; ++round) {
    fs::remove(data() / "obsidian-sync.tsv");
    auto result = export_to_obsidian(obsidian().string());
    if (result) {
      ++exported;
    } else {
      EXPECT_TRUE(result.error().starts_with(
          "Cannot export into Nusk's data folder: " + nusk().string() + " lies inside "))
          << result.error();
    }
  }
  stop = true;
  swapper.join();
  if (fs::is_symlink(nusk())) {
    ::renameat2(AT_FDCWD, nusk().c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  }
  auto after = tree(data());
  after.erase("obsidian-sync.tsv");
  EXPECT_EQ(after, before);
  if (exported > 0) {
    EXPECT_TRUE(fs::exists(nusk() / "claude" / "many" / "第299 café 🎉.md"));
  }
}

// The record of written copies is read only as a plain file of its own of bounded size: a FIFO,
// a link (to /dev/zero, or to a record elsewhere), a folder or an oversized file count as an
// empty record, and the export goes on, judging the copies by size and time.
TEST_F(ObsidianExport, ARecordThatIsNoPlainBoundedFileCountsAsEmpty) {
  testing::Harness h{export_commands(), false};
  run();
  const fs::path record = data() / "obsidian-sync.tsv";
  const fs::path elsewhere = home() / "elsewhere.tsv";
  fs::copy_file(record, elsewhere);
  const std::string elsewhere_text = slurp(elsewhere);
  struct Case {
    const char* layout;
    std::function<void()> make;
    bool replaced;  // a plain record stands there afterwards
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, true},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", record); }, true},
      {"link to a record", [&] { fs::create_symlink(elsewhere, record); }, true},
      {"folder", [&] { fs::create_directory(record); }, false},
      {"65 MiB",
       [&] {
         put(record, "1\t2\t3\t/x\n");
         fs::resize_file(record, 65u << 20);
       },
       true},
  };
  // An edit in Obsidian of the same size and newer is judged up to date without a record.
  write(nusk() / "chatgpt" / "b.md", "# B edit\n", 500);
  for (const auto& c : cases) {
    fs::remove_all(record);
    c.make();
    auto answer = h.call("cmd_export_to_obsidian", json{{"path", obsidian().string()}});
    ASSERT_TRUE(answer.ok) << c.layout << ": " << answer.text;
    EXPECT_EQ(json::parse(answer.text)["files_skipped"], 3) << c.layout;
    EXPECT_EQ(slurp(nusk() / "chatgpt" / "b.md"), "# B edit\n") << c.layout;
    EXPECT_EQ(fs::is_regular_file(fs::symlink_status(record)), c.replaced) << c.layout;
    if (c.replaced) {
      EXPECT_LT(fs::file_size(record), 1000u) << c.layout;
    }
  }
  EXPECT_EQ(slurp(elsewhere), elsewhere_text);
}

// The same Obsidian vault given in other spellings (a trailing "." or "//", through a link, via
// "Nusk/..") is the same target: the record knows its copies, and an edit made in Obsidian is
// kept.
TEST_F(ObsidianExport, TheSameVaultSpelledOtherwiseKeepsTheEditsMadeInObsidian) {
  run();
  write(nusk() / "chatgpt" / "b.md", "# B, edited in Obsidian\n", 500);
  fs::create_directory_symlink(obsidian(), home() / "obsidian-link");
  const std::string spellings[] = {
      (obsidian() / ".").string(),
      obsidian().string() + "//",
      (home() / "obsidian-link").string(),
      (nusk() / "..").string(),
  };
  for (const auto& given : spellings) {
    auto result = export_to_obsidian(given);
    ASSERT_TRUE(result) << given << ": " << result.error();
    EXPECT_EQ(result->files_kept, 1u) << given;
    EXPECT_EQ(result->files_skipped, 2u) << given;
    EXPECT_EQ(slurp(nusk() / "chatgpt" / "b.md"), "# B, edited in Obsidian\n") << given;
  }
}

// The record keeps the lines of the current target's copies and of copies elsewhere that still
// exist; lines of files gone are dropped.
TEST_F(ObsidianExport, TheRecordKeepsOnlyLinesOfCopiesThatExist) {
  const fs::path other = home() / "Other" / "Nusk" / "x.md";
  fs::create_directories(other.parent_path());
  put(other, "x");
  std::string lines = "1\t2\t3\t" + other.string() + "\n";
  for (int i = 0; i < 5000; ++i) {
    lines += "9\t9\t9\t" + (home() / "Gone" / "Nusk" / (std::to_string(i) + ".md")).string() + "\n";
  }
  put(data() / "obsidian-sync.tsv", lines);
  run();
  std::set<std::string> kept;
  std::istringstream in(slurp(data() / "obsidian-sync.tsv"));
  for (std::string line; std::getline(in, line);) kept.insert(line.substr(line.rfind('\t') + 1));
  const fs::path real = fs::canonical(nusk());
  EXPECT_EQ(kept, (std::set<std::string>{other.string(), (real / "claude" / "a.md").string(),
                                         (real / "chatgpt" / "b.md").string(),
                                         (real / "chatgpt" / "old" / "c.md").string()}));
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
