#include "lib/reindex_notice.hpp"
#include "state/window_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/home.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "db/testing/temp_dir.hpp"
#include "records/conversation.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/save.hpp"
#include "vault/testing_payloads.hpp"

namespace nusk::lib {
namespace {

struct Sent {
  std::string event;
  std::string payload;
  std::size_t listed = 0;   // conversations in the index when the event left
  bool reindexing = false;  // what the window status said then
};

TEST(StartupReindex, TellsTheWindowOnceTheIndexHoldsTheWholeVault) {
  nusk::testing::TempDir home;
  ScopedHomeProvider provider([&] { return std::optional<std::filesystem::path>(home.path()); });
  std::filesystem::create_directories(home.path() / ".nusk");
  auto db = open_index_db();
  ASSERT_TRUE(db) << db.error();
  for (const char* id : {"a", "b", "c"}) {
    auto p = nusk::testing::payload(id, "claude", std::string("Title ") + id);
    ASSERT_TRUE(write_conversation_markdown(p, std::nullopt));
  }
  std::vector<Sent> sent;
  ReindexNotice notice;
  notice.attach([&](std::string_view event, std::string payload) {
    auto rows = list_indexed_conversations(**db, std::nullopt);
    sent.push_back({std::string(event), std::move(payload), rows ? rows->size() : 0,
                    window_status().vault_reindexing});
  });
  set_vault_reindexing(true);  // as start-up sets it before the re-index thread starts
  EXPECT_TRUE(sent.empty());
  startup_reindex(**db, notice);
  // The check beside the run may find the list whole once the run has written it.
  std::erase_if(sent, [](const Sent& s) {
    if (s.event != "vault_reindexing") return false;
    EXPECT_EQ(s.payload, R"({"whole":true})");
    EXPECT_EQ(s.listed, 3u);
    return true;
  });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "vault_reindexed");
  EXPECT_EQ(sent[0].payload, R"({"ok":true,"skipped":0})");
  EXPECT_EQ(sent[0].listed, 3u);
  EXPECT_FALSE(sent[0].reindexing);  // a page that asks once told hears that it ended
}

TEST(StartupReindex, OverAnUnchangedVaultTheListIsToldWholeBeforeTheRunEnds) {
  nusk::testing::TempDir home;
  ScopedHomeProvider provider([&] { return std::optional<std::filesystem::path>(home.path()); });
  std::filesystem::create_directories(home.path() / ".nusk");
  auto db = open_index_db();
  ASSERT_TRUE(db) << db.error();
  for (const char* title : {"灯塔 keepers", "Café 🌊", "Wärter"}) {
    auto p = nusk::testing::payload(title, "claude", title);
    p.messages.push_back(nusk::testing::message("user", std::string("Tell me of ") + title));
    ASSERT_TRUE(write_conversation_markdown(p, std::nullopt));
  }
  {
    ReindexNotice first;  // the start that filled the index
    set_vault_reindexing(true);
    startup_reindex(**db, first);
  }
  // The next start, over the same files. Its run is held at its first step (a capture holding
  // the vault's files would hold it so), and the window hears the list is whole meanwhile.
  std::mutex lock;
  std::vector<Sent> sent;
  std::promise<void> told_whole;
  ReindexNotice notice;
  notice.attach([&](std::string_view event, std::string payload) {
    std::lock_guard guard(lock);
    const WindowStatus status = window_status();
    sent.push_back({std::string(event), std::move(payload), 0, status.vault_reindexing});
    if (event == "vault_reindexing") told_whole.set_value();
  });
  set_vault_reindexing(true);
  std::unique_lock held(vault_files_mutex());
  std::thread run([&] { startup_reindex(**db, notice); });
  const bool heard =
      told_whole.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const WindowStatus meanwhile = window_status();
  held.unlock();
  run.join();
  ASSERT_TRUE(heard);
  EXPECT_TRUE(meanwhile.vault_reindexing);
  EXPECT_TRUE(meanwhile.vault_list_whole);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event, "vault_reindexing");
  EXPECT_EQ(sent[0].payload, R"({"whole":true})");
  EXPECT_TRUE(sent[0].reindexing);
  EXPECT_EQ(sent[1].event, "vault_reindexed");
  EXPECT_EQ(sent[1].payload, R"({"ok":true,"skipped":0})");
  EXPECT_TRUE(window_status().vault_list_whole);  // kept at the end: the page need not refill
  set_vault_reindexing(true);                     // the process's status as the others expect it
  set_vault_reindexed(true, 0);
}

TEST(StartupReindex, AFailureIsToldWithoutItsTextAndALateWindowStillHears) {
  nusk::testing::TempDir dir;
  auto db = open_index_db(dir.path() / "index.db");
  ASSERT_TRUE(db) << db.error();
  ScopedHomeProvider no_home([] { return std::optional<std::filesystem::path>(); });
  ReindexNotice notice;
  startup_reindex(**db, notice);  // no home folder, so no vault: the re-index fails
  std::vector<std::pair<std::string, std::string>> sent;
  notice.attach([&](std::string_view event, std::string payload) {
    sent.emplace_back(std::string(event), std::move(payload));
  });
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"vault_reindexed", R"({"ok":false,"skipped":0})"}}));
  EXPECT_TRUE(window_status().vault_reindex_failed);
  set_vault_reindexed(true, 0);
}

}  // namespace
}  // namespace nusk::lib
