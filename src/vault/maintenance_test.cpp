// The vault's sizes, emptying it with the index, and the downloads migration, on small fixture
// folders in a home of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/test_home.hpp"
#include "config/data_dirs.hpp"
#include "config/paths.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "db/testing/sql_helpers.hpp"
#include "file_rights.hpp"
#include "json/writer.hpp"
#include "platform/opener.hpp"
#include "records/conversation.hpp"
#include "records/vault.hpp"
#include "state/locked.hpp"
#include "state/testing.hpp"
#include "vault/commands.hpp"
#include "vault/maintenance.hpp"
#include "vault/reindex.hpp"
#include "vault/testing_home.hpp"
#include "vault/vault_tree.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class Maintenance : public testing::VaultHome {
 protected:
  static void file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    put(path, text);
  }
  std::set<std::string> indexed() {
    std::set<std::string> ids;
    auto rows = list_indexed_conversations(*db, std::nullopt);
    EXPECT_TRUE(rows.has_value());
    for (const auto& row : rows.value_or(std::vector<ConversationRow>{})) {
      ids.insert(row.conversation_id + "|" + row.title + "|" + row.platform + "|" +
                 row.updated_at.value_or("-"));
    }
    return ids;
  }
};

TEST_F(Maintenance, SizesCountAssetsApartAndMeasureALinkCycleOnce) {
  file(vault() / "claude" / "a.md", "12345");
  file(vault() / "claude" / "assets" / "i.png", "1234567");
  file(vault() / "claude" / "deeper" / "notes.txt", "123");
  file(vault() / "loose.md", "12");
  fs::create_directory_symlink(vault(), vault() / "claude" / "deeper" / "loop");
  fs::create_symlink(vault() / "missing.md", vault() / "claude" / "dangling.md");
  file(data() / "kg.db" / "000001.sst", std::string(100, 'k'));
  file(data() / "kg.db" / "manifest", std::string(20, 'm'));

  auto stats = vault_storage_stats();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->conversations_bytes, 5u + 3u + 2u);
  EXPECT_EQ(stats->conversation_count, 3u);
  EXPECT_EQ(stats->assets_bytes, 7u);
  EXPECT_EQ(stats->asset_count, 1u);
  EXPECT_EQ(stats->kg_bytes, 120u);
  // The index counts with its write-ahead log and shared-memory file, where its writes stand
  // until a checkpoint.
  std::uint64_t index_bytes = 0;
  for (const char* name : {"index.db", "index.db-wal", "index.db-shm"}) {
    ASSERT_TRUE(fs::exists(data() / name)) << name;
    index_bytes += fs::file_size(data() / name);
  }
  EXPECT_EQ(stats->database_bytes, index_bytes);
  EXPECT_GT(stats->database_bytes, fs::file_size(data() / "index.db"));

  fs::remove_all(data() / "kg.db");
  db.reset();
  **h.states->get<DbState>()->db.lock() = nullptr;
  fs::remove(data() / "index.db");
  fs::remove_all(vault());
  EXPECT_EQ(h.call("cmd_vault_stats", json::object()).text,
            R"({"conversations_bytes":0,"assets_bytes":0,"database_bytes":0,"kg_bytes":0,)"
            R"("conversation_count":0,"asset_count":0})");
}

TEST_F(Maintenance, ClearingEmptiesTheIndexAndRemovesOnlyThePlatformsConversationFiles) {
  file(vault() / "chatgpt" / "a.md", "# A");
  file(vault() / "claude" / "b.md", "# B");
  file(vault() / "chatgpt" / "assets" / "i.png", "png");
  file(vault() / "chatgpt" / "notes.txt", "txt");
  file(vault() / "chatgpt" / "old" / "c.md", "# C");
  file(vault() / "top.md", "# top");
  file(vault() / "claude" / "UPPER.MD", "# upper");
  ASSERT_TRUE(reindex_vault(*db));
  ASSERT_FALSE(list_indexed_conversations(*db, std::nullopt)->empty());
  EXPECT_EQ(h.call("cmd_clear_vault", json::object()).text, "\"Cleared 2 conversations\"");
  EXPECT_TRUE(list_indexed_conversations(*db, std::nullopt)->empty());
  for (const char* kept : {"chatgpt/assets/i.png", "chatgpt/notes.txt", "chatgpt/old/c.md",
                           "top.md", "claude/UPPER.MD"}) {
    EXPECT_TRUE(fs::exists(vault() / kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(vault() / "chatgpt" / "a.md"));

  // A file that cannot be removed is not counted as removed, and it is said so.
  if (::geteuid() != 0) {
    file(vault() / "claude" / "stuck.md", "# stuck");
    fs::permissions(vault() / "claude", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(h.call("cmd_clear_vault", json::object()).text,
              "\"Cleared 0 conversations (1 could not be removed)\"");
    fs::permissions(vault() / "claude", fs::perms::owner_all);
  }
  fs::remove_all(vault());
  EXPECT_EQ(h.call("cmd_clear_vault", json::object()).text, "\"Cleared 0 conversations\"");
  **h.states->get<DbState>()->db.lock() = nullptr;
  EXPECT_EQ(h.call("cmd_clear_vault", json::object()).text,
            testing::refusal("Database not initialized"));
}

TEST_F(Maintenance, DownloadsAreCopiedIntoTheVaultOnceAndTheWholeVaultIndexedAgain) {
  EXPECT_EQ(h.call("cmd_migrate_downloads", json::object()).text,
            "\"No ~/Downloads/Nusk/ directory found\"");
  const fs::path downloads = home() / "Downloads" / "Nusk";
  fs::create_directories(downloads / "gemini");
  file(downloads / "gemini" / "g.md", "# G");
  EXPECT_EQ(h.call("cmd_migrate_downloads", json::object()).text,
            "\"Migrated 0 files from ~/Downloads/Nusk/\"");

  file(downloads / "claude" / "2024" / "plan.md",
       "---\nid: \"c-plan\"\ntitle: \"The plan\"\nupdated_at: 2024-01-16T08:00:00Z\n---\n"
       "### You\n\nhi\n");
  file(downloads / "claude" / "2025" / "plan.md", "# Second plan\n");  // same name: its own
  file(downloads / "claude" / "notes.md", "# Notes heading\n");
  file(downloads / "claude" / "LOUD.MD", "# loud");
  file(downloads / "claude" / ".md", "# only a dot");
  file(downloads / "claude" / "text.txt", "text");
  file(downloads / "chatgpt" / "old.md", "fresh copy");
  file(vault() / "chatgpt" / "old.md", "---\nid: \"kept\"\n---\n# Kept\n");  // already there
  file(home() / "private.md", "secret");
  fs::create_symlink(home() / "private.md", downloads / "claude" / "link.md");

  EXPECT_EQ(h.call("cmd_migrate_downloads", json::object()).text,
            "\"Migrated 3 files from ~/Downloads/Nusk/\"");
  std::set<std::string> copied;
  for (const auto& e : fs::recursive_directory_iterator(vault() / "claude")) {
    if (e.is_regular_file()) copied.insert(e.path().filename().string());
  }
  EXPECT_EQ(copied, (std::set<std::string>{"plan.md", "2025-plan.md", "notes.md"}));
  EXPECT_EQ(slurp(vault() / "claude" / "2025-plan.md"), "# Second plan\n");
  EXPECT_EQ(slurp(vault() / "chatgpt" / "old.md"), "---\nid: \"kept\"\n---\n# Kept\n");
  EXPECT_TRUE(fs::exists(downloads / "claude" / "notes.md"));  // copied, not moved
  // The rebuild keeps each file's own dates; a file without front matter is named by its file.
  EXPECT_EQ(indexed(),
            (std::set<std::string>{"c-plan|The plan|claude|2024-01-16T08:00:00Z",
                                   "kept|Kept|chatgpt|-", "notes.md|Notes heading|claude|-",
                                   "2025-plan.md|Second plan|claude|-"}));
  EXPECT_EQ(h.call("cmd_migrate_downloads", json::object()).text,
            "\"Migrated 0 files from ~/Downloads/Nusk/\"");
}

// Files of the older layout ("conversation_id:" in the front matter, "## User" and
// "## Assistant" headings), as earlier versions saved them into the downloads folder, come in
// with their id and their messages; so do files of the current layout beside them.
// Files that cannot come in (too large to read, a hard link, a FIFO) are passed over and
// named; the others are copied and indexed all the same, and same-named files of different
// sub-folders each get a name of their own, the same on every run.
TEST_F(Maintenance, AMigrationPassesOverWhatItCannotCopyAndIndexesTheRest) {
  const fs::path downloads = home() / "Downloads" / "Nusk";
  file(downloads / "chatgpt" / "一.md", "# 中文 café 🎉\n");
  EXPECT_EQ(h.call("cmd_migrate_downloads", json::object()).text,
            "\"Migrated 1 file from ~/Downloads/Nusk/\"");
  file(downloads / "claude" / "a" / "big.md", "# big");
  fs::resize_file(downloads / "claude" / "a" / "big.md", (256u << 20) + 1);
  file(home() / "token-like.md", "secret");
  fs::create_directories(downloads / "claude" / "b");
  fs::create_hard_link(home() / "token-like.md", downloads / "claude" / "b" / "hard.md");
  fs::create_directories(downloads / "claude" / "c");
  ASSERT_EQ(::mkfifo((downloads / "claude" / "c" / "fifo.md").c_str(), 0644), 0);
  for (const char* sub : {"x", "y", "x/y"}) {
    file(downloads / "claude" / sub / "same.md", std::string("# ") + sub + "\n");
  }
  file(downloads / "claude" / "x-same.md", "# top\n");
  file(downloads / "claude" / "z" / "after.md", "# after\n");
  const std::string answer =
      "\"Migrated 5 files from ~/Downloads/Nusk/; skipped 2 files: claude/a/big.md (file is "
      "larger than 256 MiB), claude/b/hard.md (not a plain file of its own)\"";
  EXPECT_EQ(h.call("cmd_migrate_downloads", json::object()).text, answer);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(vault() / "claude")) {
    if (e.is_regular_file()) names.insert(e.path().filename().string() + "=" + slurp(e.path()));
  }
  EXPECT_EQ(names, (std::set<std::string>{"x-same.md=# top\n", "same.md=# x\n", "y-same.md=# y\n",
                                          "x-y-same.md=# x/y\n", "after.md=# after\n"}));
  EXPECT_EQ(indexed().size(), 6u);
  EXPECT_EQ(h.call("cmd_migrate_downloads", json::object()).text,
            "\"Migrated 0 files from ~/Downloads/Nusk/; skipped 2 files: claude/a/big.md (file "
            "is larger than 256 MiB), claude/b/hard.md (not a plain file of its own)\"");
}

TEST_F(Maintenance, MigratedFilesOfTheOlderLayoutKeepTheirIdAndMessages) {
  const fs::path downloads = home() / "Downloads" / "Nusk";
  file(downloads / "chatgpt" / "deep" / "old.md",
       "---\ntitle: Old one\nplatform: chatgpt\nconversation_id: old-1\n---\n\n## User\n\nhi\n"
       "\n## Assistant \xE2\x80\x94 10:02\n\nHello.\n\n## Notes\n\nstill the answer\n");
  file(downloads / "claude" / "new.md",
       "---\nid: \"new-1\"\ntitle: \"New\"\n---\n### You\n\nq\n\n## User\n\nnot a heading\n");
  EXPECT_EQ(h.call("cmd_migrate_downloads", json::object()).text,
            "\"Migrated 2 files from ~/Downloads/Nusk/\"");
  EXPECT_EQ(indexed(), (std::set<std::string>{"old-1|Old one|chatgpt|-", "new-1|New|claude|-"}));
  EXPECT_EQ(testing::query_rows(*db,
                                "SELECT v.conversation_id, m.role, m.timestamp, m.content FROM "
                                "messages m JOIN conversations v ON v.id = m.conversation_id "
                                "ORDER BY v.conversation_id DESC, m.position",
                                4),
            (std::vector<std::string>{"old-1\x1fuser\x1f<null>\x1fhi",
                                      "old-1\x1f"
                                      "assistant\x1f"
                                      "10:02\x1fHello.\n\n## Notes\n\nstill the answer",
                                      "new-1\x1fuser\x1f<null>\x1fq\n\n## User\n\nnot a heading"}));
}

TEST_F(Maintenance, OnlyFoldersReachTheOpener) {
  std::vector<std::string> opened;
  platform::set_url_opener([&](const std::string& url) -> std::expected<void, std::string> {
    opened.push_back(url);
    return {};
  });
  file(vault() / "claude" / "a.md", "# A");
  fs::create_symlink(home() / "elsewhere.md", vault() / "claude" / "link.md");
  const std::string claude = fs::canonical(vault() / "claude").string();
  const std::pair<std::string, std::string> reveals[] = {
      {(vault() / "claude" / "a.md").string(), "null"},
      {(vault() / "claude").string(), "null"},
      {(vault() / "claude" / "link.md").string(), "null"},  // the link's own folder
      {(vault() / "claude" / "none.md").string(),
       testing::refusal("Failed to reveal file: No such file or directory")},
  };
  for (const auto& [path, answer] : reveals) {
    EXPECT_EQ(h.call("cmd_reveal_file", json{{"path", path}}).text, answer) << path;
  }
  EXPECT_EQ(h.call("cmd_open_vault", json::object()).text, "null");
  EXPECT_EQ(opened,
            (std::vector<std::string>{claude, claude, claude, fs::canonical(vault()).string()}));
  fs::remove_all(vault());
  EXPECT_EQ(h.call("cmd_open_vault", json::object()).text,
            testing::refusal("Failed to open vault: No such file or directory"));
  platform::set_url_opener({});
}

// Links out of the vault, links to the private files, to /proc and to a device: no upkeep
// command reads, measures or removes anything outside the vault, none reads without bound, and
// the index stays usable after each.
TEST_F(Maintenance, HostileLayoutsNeverLeadUpkeepOutOfTheVault) {
  const fs::path notes = home() / "my-notes";
  for (const char* name : {"a.md", "b.md", "c.md"}) file(notes / name, "# mine");
  put(*token_path(), "TOKEN");
  file(vault() / "claude" / "real.md", "# Real");
  fs::create_directory_symlink(notes, vault() / "notes");
  fs::create_directory_symlink(notes, vault() / "claude" / "deeper");
  fs::create_symlink(*token_path(), vault() / "claude" / "token.md");
  fs::create_symlink("/proc/self/pagemap", vault() / "claude" / "pagemap.md");
  fs::create_symlink("/dev/zero", vault() / "claude" / "zero.md");
  auto in_index = [&] {
    return list_indexed_conversations(*db, std::nullopt).value_or(std::vector<ConversationRow>{});
  };

  struct Case {
    const char* command;
    std::string answer;
  };
  const Case cases[] = {
      {"cmd_reindex", "\"Reindexed 1 conversations\""},
      {"cmd_vault_stats", ""},  // checked below
      {"cmd_clear_vault", "\"Cleared 1 conversations\""},
  };
  for (const auto& c : cases) {
    const auto got = h.call(c.command, json::object());
    EXPECT_TRUE(got.ok) << c.command << ": " << got.text;
    if (!c.answer.empty()) {
      EXPECT_EQ(got.text, c.answer) << c.command;
    }
    EXPECT_EQ(got.text.find("TOKEN"), std::string::npos) << c.command;
    EXPECT_TRUE(h.call("cmd_list_conversations", json::object()).ok) << "after " << c.command;
    EXPECT_EQ(tree(notes), (std::set<std::string>{"a.md", "b.md", "c.md"})) << c.command;
    EXPECT_EQ(slurp(*token_path()), "TOKEN") << c.command;
    if (std::string(c.command) == "cmd_reindex") {
      ASSERT_EQ(in_index().size(), 1u);
      EXPECT_EQ(in_index()[0].title, "Real");
    }
  }
  auto stats = vault_storage_stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->conversation_count, 0u);  // real.md cleared, the links not counted
  EXPECT_FALSE(fs::exists(vault() / "claude" / "real.md"));
  EXPECT_TRUE(fs::is_symlink(vault() / "claude" / "token.md"));  // a link is not removed

  // Deleting by path removes nothing behind a link out of the vault, indexed or not.
  ASSERT_TRUE(delete_conversation_by_path(*db, (vault() / "notes" / "a.md").string()));
  ASSERT_TRUE(delete_conversation_by_path(*db, (notes / "b.md").string()));
  EXPECT_EQ(tree(notes), (std::set<std::string>{"a.md", "b.md", "c.md"}));
}

// Hard links to the private files, a FIFO and a link are no conversations: the tree lists only
// the files the vault reader opens, so none of them shows as a conversation that fails to open.
TEST_F(Maintenance, TheTreeListsOnlyWhatTheVaultReaderOpens) {
  put(*token_path(), "TOKEN");
  put(*secrets_path(), "{}");
  file(vault() / "claude" / "real.md", "# Real");
  fs::create_hard_link(*token_path(), vault() / "claude" / "token.md");
  fs::create_hard_link(*secrets_path(), vault() / "claude" / "secrets.md");
  file(home() / "twice.md", "# Twice");
  fs::create_hard_link(home() / "twice.md", vault() / "claude" / "twice.md");
  ASSERT_EQ(::mkfifo((vault() / "claude" / "fifo.md").c_str(), 0600), 0);
  fs::create_symlink(vault() / "claude" / "real.md", vault() / "claude" / "link.md");
  std::set<std::string> listed;
  for (const auto& folder : json::parse(h.call("cmd_vault_tree", json::object()).text)) {
    for (const auto& node : folder["children"]) listed.insert(node["name"]);
  }
  EXPECT_EQ(listed, std::set<std::string>{"real.md"});
}

// A platform folder that cannot be listed (mode 000, also for root here) is passed over by the
// tree, the re-index and Clear, each saying which; its conversations keep their rows, and Clear
// removes the rows of the files it removed only.
TEST_F(Maintenance, AFolderThatCannotBeListedIsPassedOverAndItsConversationsKept) {
  file(vault() / "claude" / "a.md", "---\nid: \"a\"\ntitle: \"A\"\n---\n### You\n\nhi\n");
  file(vault() / "chatgpt" / "b.md", "---\nid: \"b\"\ntitle: \"B\"\n---\n### You\n\nhé\n");
  ASSERT_TRUE(reindex_vault(*db, vault()));
  ASSERT_EQ(indexed().size(), 2u);
  const fs::path closed = vault() / "chatgpt";
  fs::permissions(closed, fs::perms::none);
  {
    const testing::WithoutFileRights no_rights;  // the calls below run on this thread
    std::vector<fs::path> unreadable;
    auto tree = scan_vault_files(vault(), &unreadable);
    ASSERT_TRUE(tree) << tree.error();
    std::set<std::string> folders;
    for (const auto& node : *tree) folders.insert(node.name);
    EXPECT_TRUE(folders.contains("claude"));
    EXPECT_FALSE(folders.contains("chatgpt"));
    EXPECT_EQ(unreadable, std::vector<fs::path>{closed});

    EXPECT_EQ(reindex_vault(*db, vault()).value_or("failed"),
              "Reindexed 1 conversations; could not read 1 folder: " + closed.string());
    EXPECT_EQ(indexed(), (std::set<std::string>{"a|A|claude|-", "b|B|chatgpt|-"}));

    EXPECT_EQ(clear_vault(db_state()).value_or("failed"),
              "Cleared 1 conversations; could not read 1 folder: " + closed.string());
    EXPECT_EQ(indexed(), std::set<std::string>{"b|B|chatgpt|-"});
  }
  fs::permissions(closed, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(vault() / "claude" / "a.md"));
  EXPECT_TRUE(fs::exists(closed / "b.md"));
  // Readable again, the folder is indexed and cleared as any other.
  EXPECT_EQ(h.call("cmd_clear_vault", json::object()).text, "\"Cleared 1 conversations\"");
  EXPECT_TRUE(indexed().empty());
}

// Names that are not UTF-8, of a file or of a platform folder: the tree shows their lossy names
// without a path (the lossy text names no file), and the re-index passes over them and says so.
TEST_F(Maintenance, NamesThatAreNotUtf8AreShownAndNamedAsSkipped) {
  file(vault() / "claude" / "中文 café 🎉.md", "---\nid: \"ok\"\n---\n# 好\n");
  file(vault() / "claude" / "caf\xE9.md", "---\nid: \"latin1\"\n---\n# L\n");
  file(vault() / "d\xE9j\xE0" / "x.md", "---\nid: \"folder\"\n---\n# F\n");
  std::map<std::string, json> folders;
  for (const auto& folder : json::parse(h.call("cmd_vault_tree", json::object()).text)) {
    folders[folder["name"]] = folder["children"];
  }
  const json& claude = folders["claude"];
  ASSERT_EQ(claude.size(), 2u);
  EXPECT_EQ(claude[0]["name"], "中文 café 🎉.md");
  EXPECT_EQ(claude[0]["path"], (vault() / "claude" / "中文 café 🎉.md").string());
  EXPECT_EQ(claude[1]["name"], "caf\uFFFD.md");
  EXPECT_TRUE(claude[1]["path"].is_null());
  ASSERT_EQ(folders["d\uFFFDj\uFFFD"].size(), 1u);
  EXPECT_TRUE(folders["d\uFFFDj\uFFFD"][0]["path"].is_null());
  EXPECT_EQ(h.call("cmd_reindex", json::object()).text,
            "\"Reindexed 1 conversations; skipped 2 files whose names are not UTF-8: "
            "claude/caf\uFFFD.md, d\uFFFDj\uFFFD/x.md\"");
  EXPECT_EQ(indexed(), (std::set<std::string>{"ok|好|claude|-"}));
}

// A task that fails with an exception inside the index's lock answers an error, and the next
// caller finds the lock usable.
TEST_F(Maintenance, AFailedTaskDoesNotPoisonTheIndexLock) {
  auto& state = *h.states->get<DbState>();
  auto failed = with_db_state(
      state, [](IndexDb&) -> std::expected<int, std::string> { throw std::bad_alloc(); });
  EXPECT_EQ(failed.error(), "Internal error: std::bad_alloc");
  EXPECT_EQ(h.call("cmd_reindex", json::object()).text, "\"Reindexed 0 conversations\"");
}

// What a careless download can bring into ~/Downloads/Nusk: a hard link to the token, a
// platform folder that is a link to the data folder, links inside to the data folder and /proc.
// Only the plain file of its own is migrated.
TEST_F(Maintenance, TheMigrationBringsInOnlyPlainFilesOfTheDownloadsFolder) {
  put(*token_path(), "TOKEN");
  file(data() / "stray.md", "# data folder");
  const fs::path downloads = home() / "Downloads" / "Nusk";
  file(downloads / "claude" / "ok.md", "# OK");
  fs::create_hard_link(*token_path(), downloads / "claude" / "token.md");
  fs::create_hard_link(*config_path(), downloads / "claude" / "config.md");
  fs::create_directory_symlink(data(), downloads / "claude" / "sub");
  fs::create_symlink("/proc/self/pagemap", downloads / "claude" / "pagemap.md");
  fs::create_directory_symlink(data(), downloads / "chatgpt");
  EXPECT_EQ(h.call("cmd_migrate_downloads", json::object()).text,
            "\"Migrated 1 file from ~/Downloads/Nusk/; skipped 2 files: claude/config.md (not a "
            "plain file of its own), claude/token.md (not a plain file of its own)\"");
  EXPECT_EQ(tree(vault() / "claude"), (std::set<std::string>{"assets", "ok.md"}));
  EXPECT_FALSE(fs::exists(vault() / "chatgpt" / "stray.md"));
  const auto rows = list_indexed_conversations(*db, std::nullopt).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "OK");
}

// Sets every folder of `root` (itself included) to a time of an hour ago: what a vault that
// nothing changed lately looks like.
void age_folders(const fs::path& root) {
  const struct timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ::utimensat(AT_FDCWD, root.c_str(), times, AT_SYMLINK_NOFOLLOW);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory() && !entry.is_symlink()) {
      ::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }
}

// The vault's four totals as a plain walk gives them, and as vault_storage_stats answers.
std::string plain_totals(const fs::path& vault) {
  std::uint64_t cb = 0, ab = 0, cc = 0, ac = 0;
  tally_vault_files(vault, cb, ab, cc, ac);
  return std::to_string(cb) + " " + std::to_string(ab) + " " + std::to_string(cc) + " " +
         std::to_string(ac);
}

std::string answered_totals() {
  auto stats = vault_storage_stats();
  if (!stats) return "error: " + stats.error();
  return std::to_string(stats->conversations_bytes) + " " + std::to_string(stats->assets_bytes) +
         " " + std::to_string(stats->conversation_count) + " " + std::to_string(stats->asset_count);
}

// The vault's totals are kept while its folders are as they were, and every way the vault's
// writers change it (a file made, replaced through a rename, removed, a folder made or
// removed, at any depth) shows at once, also while other threads ask and write.
TEST_F(Maintenance, KeptSizesAnswerAsAWalkAfterEveryChange) {
  const fs::path v = vault();
  file(v / "claude" / "a.md", "12345");
  file(v / "claude" / "assets" / "deep" / "i.png", "1234567");
  file(v / "chatgpt" / "会话 🚀.md", "naïve");
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"a file made", [&] { file(v / "gemini" / "n.md", "1"); }},
      {"a file replaced through a rename",
       [&] {
         put(v / "claude" / ".a.md.tmp", std::string(40, 'x'));
         fs::rename(v / "claude" / ".a.md.tmp", v / "claude" / "a.md");
       }},
      {"a deep file removed", [&] { fs::remove(v / "claude" / "assets" / "deep" / "i.png"); }},
      {"a folder removed", [&] { fs::remove_all(v / "chatgpt"); }},
      {"the vault removed", [&] { fs::remove_all(v); }},
      {"the vault made again", [&] { file(v / "grok" / "g.md", "gg"); }},
  };
  for (const auto& c : cases) {
    age_folders(v.parent_path());
    ASSERT_EQ(answered_totals(), plain_totals(v)) << "before " << c.name;
    c.change();
    EXPECT_EQ(answered_totals(), plain_totals(v)) << c.name;
  }

  // Kept: a file rewritten in place (not through a rename) shows at the next change only.
  age_folders(v);
  ASSERT_EQ(answered_totals(), "2 0 1 0");
  {
    std::ofstream(v / "grok" / "g.md", std::ios::app) << "678";
  }
  EXPECT_EQ(answered_totals(), "2 0 1 0");

  // Threads asking while another writes; once it is done, they answer what a walk gives.
  age_folders(v);
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) file(v / "claude" / ("w" + std::to_string(i) + ".md"), "w");
  });
  std::vector<std::thread> askers;
  for (int t = 0; t < 3; ++t) {
    askers.emplace_back([] {
      for (int i = 0; i < 30; ++i) EXPECT_FALSE(answered_totals().starts_with("error"));
    });
  }
  writer.join();
  for (auto& a : askers) a.join();
  EXPECT_EQ(answered_totals(), plain_totals(v));
}

}  // namespace
}  // namespace nusk
