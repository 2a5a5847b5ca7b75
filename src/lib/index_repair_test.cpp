#include "lib/index_repair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/home.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "db/search.hpp"
#include "db/testing/damage.hpp"
#include "db/testing/temp_dir.hpp"
#include "lib/reindex_notice.hpp"
#include "records/conversation.hpp"
#include "state/window_status.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/save.hpp"
#include "vault/testing_payloads.hpp"

namespace nusk::lib {
namespace {

std::size_t kept_copies(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    n += entry.path().filename().string().starts_with("index.db.broken-");
  }
  return n;
}

// A home whose vault holds `count` conversations and whose index was filled from it and closed.
struct VaultHome {
  nusk::testing::TempDir home;
  ScopedHomeProvider provider{[this] { return std::optional<std::filesystem::path>(home.path()); }};
  std::filesystem::path data = home.path() / ".nusk";
  std::filesystem::path index = data / "index.db";

  explicit VaultHome(int count) {
    std::filesystem::create_directories(data);
    for (int i = 0; i < count; ++i) {
      auto p = nusk::testing::payload("c" + std::to_string(i), "claude",
                                      "会话 " + std::to_string(i) + " café 🙂");
      p.messages.push_back(
          nusk::testing::message("user", "trains and 火车 " + std::string(300, 'y')));
      EXPECT_TRUE(write_conversation_markdown(p, std::nullopt));
    }
    auto db = open_index_db(index);
    EXPECT_TRUE(db) << db.error();
    ReindexNotice notice;
    if (db) startup_reindex(**db, notice);
  }
};

std::size_t listed(IndexDb& db) {
  auto rows = list_indexed_conversations(db, std::nullopt);
  return rows ? rows->size() : 0;
}

// What start-up and a run-time repair do about each kind of damage: the search table made anew
// in place, or the file kept aside and the index filled again from the vault; either way the
// list and the search hold the whole vault afterwards and the window is told once.
TEST(IndexRepair, EachKindOfDamageEndsInAWholeIndex) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    std::size_t kept;  // copies moved aside
  };
  const Case cases[] = {
      {"search rows deleted",
       [](const auto& p) {
         auto db = open_index_db(p);
         ASSERT_TRUE(db);
         nusk::testing::exec_sql(**db, "DELETE FROM messages_fts_data WHERE id > 10");
       },
       0},
      {"search pages overwritten",
       [](const auto& p) {
         nusk::testing::overwrite_page(p, nusk::testing::root_page(p, "messages_fts_data"));
       },
       1},
      {"message pages overwritten",
       [](const auto& p) {
         nusk::testing::overwrite_page(p, nusk::testing::root_page(p, "messages"));
       },
       1},
  };
  for (const bool at_start : {true, false}) {
    for (const auto& c : cases) {
      const std::string what = std::string(c.name) + (at_start ? " at start" : " at run time");
      VaultHome home(40);
      c.damage(home.index);
      auto db = open_index_db(home.index);
      ASSERT_TRUE(db) << what << ": " << db.error();
      set_index_notice(std::nullopt);
      std::vector<std::string> sent;
      ReindexNotice notice;
      notice.attach([&](std::string_view event, std::string) { sent.emplace_back(event); });
      if (at_start) {
        startup_reindex(**db, notice);
      } else {
        repair_index(**db, notice);
      }
      EXPECT_EQ(kept_copies(home.data), c.kept) << what;
      // The notice says what was done, in the past once it is over, and the window heard it.
      const auto said = window_status().index_notice;
      ASSERT_TRUE(said) << what;
      EXPECT_EQ(said->find("is being"), std::string::npos) << *said;
      EXPECT_NE(said->find(c.kept > 0 ? "a new index was filled from the vault"
                                      : "it was made anew from the index's messages"),
                std::string::npos)
          << *said;
      EXPECT_GE(std::count(sent.begin(), sent.end(), "index_notice"), 1) << what;
      EXPECT_EQ(listed(**db), 40u) << what;
      auto hits = search_messages(**db, "火车", -1);
      ASSERT_TRUE(hits) << what << ": " << hits.error();
      EXPECT_EQ(hits->size(), 40u) << what;
      EXPECT_FALSE((*db)->rebuilding()) << what;
      // The start-up run tells its end; a repair tells one when it filled the index again. At
      // start, a file that the check beside the re-index replaces is filled again and its end
      // told again, unless the re-index met the damage first.
      const auto ends = std::count(sent.begin(), sent.end(), "vault_reindexed");
      if (at_start && c.kept > 0) {
        EXPECT_TRUE(ends == 1 || ends == 2) << what << ": " << ends;
      } else {
        EXPECT_EQ(ends, at_start || c.kept > 0 ? 1 : 0) << what;
      }
    }
  }
  set_index_notice(std::nullopt);
  set_vault_reindexed(true, 0);
}

// An update captured while the index is damaged, under a new title (so to a new file), is
// attached to its conversation by the repair that follows, whatever kind it is: the search table
// made anew from the old rows, or the file replaced and filled from the vault. One file per
// conversation stays, the row is on the update, and the next start takes it for no conversation of
// its own.
TEST(IndexRepair, AnUpdateCapturedDuringDamageStaysWithItsConversation) {
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> damages[] = {
      {"search index shadow table dropped",
       [](const auto& p) {
         auto other = open_index_db(p);
         ASSERT_TRUE(other);
         nusk::testing::exec_sql(**other, "DROP TABLE messages_fts_idx");
       }},
      {"message pages overwritten",
       [](const auto& p) {
         nusk::testing::overwrite_page(p, nusk::testing::root_page(p, "messages"));
       }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    VaultHome home(20);
    damage(home.index);
    auto db = open_index_db(home.index);
    ASSERT_TRUE(db) << db.error();
    auto p = nusk::testing::payload("c7", "claude", "Renamed 改名 naïve 🚂");
    p.messages.push_back(nusk::testing::message("user", "updated 更新 words"));
    auto saved = save_conversation(**db, p, std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    ReindexNotice notice;
    repair_index(**db, notice);
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "after the repair" : "after the next start");
      std::size_t files = 0, aside = 0, of_c7 = 0;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(home.data / "vault")) {
        const std::string file = entry.path().filename().string();
        aside += file.find(".superseded") != std::string::npos;
        if (!file.ends_with(".md")) continue;
        ++files;
        of_c7 += entry.path().string() == saved->file_path;
      }
      EXPECT_EQ(files, 20u);
      EXPECT_EQ(aside, 0u);
      EXPECT_EQ(of_c7, 1u);
      auto held = indexed_file(**db, "c7");
      ASSERT_TRUE(held);
      EXPECT_EQ(held->file_path, saved->file_path);
      EXPECT_EQ(listed(**db), 20u);
      auto hits = search_messages(**db, "更新", -1);
      ASSERT_TRUE(hits) << hits.error();
      EXPECT_EQ(hits->size(), 1u);
      startup_reindex(**db, notice);
    }
  }
  set_index_notice(std::nullopt);
  set_vault_reindexed(true, 0);
}

// A sound index is left as it is, and says nothing.
TEST(IndexRepair, ASoundIndexIsLeftAlone) {
  VaultHome home(3);
  auto db = open_index_db(home.index);
  ASSERT_TRUE(db);
  set_index_notice(std::nullopt);
  ReindexNotice notice;
  repair_index(**db, notice);
  EXPECT_EQ(kept_copies(home.data), 0u);
  EXPECT_FALSE(window_status().index_notice);
  EXPECT_EQ(listed(**db), 3u);
}

// Damage met by a capture starts the repair on its own thread while captures go on from four
// threads: none is refused, and once the index was filled again it holds the whole vault, every
// capture included.
TEST(IndexRepair, CapturesBesideARunTimeRepairAreAllKept) {
  VaultHome home(40);
  nusk::testing::overwrite_page(home.index, nusk::testing::root_page(home.index, "messages"));
  auto opened = open_index_db(home.index);
  ASSERT_TRUE(opened) << opened.error();
  auto db = *opened;
  set_index_notice(std::nullopt);
  auto notice = std::make_shared<ReindexNotice>();
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  notice->attach([&](std::string_view, std::string) {
    std::lock_guard lock(mutex);
    finished = true;
    ended.notify_all();
  });
  watch_index_damage(db, notice);
  std::mutex saved_mutex;
  std::set<std::string> saved;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        const std::string id = "live-" + std::to_string(t) + "-" + std::to_string(i);
        auto p = nusk::testing::payload(id, "chatgpt", "实时 " + id + " ✓");
        p.messages.push_back(nusk::testing::message("user", "火车 again " + id));
        if (save_conversation(*db, p, std::nullopt)) {
          std::lock_guard lock(saved_mutex);
          saved.insert(id);
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(ended.wait_for(lock, std::chrono::seconds(60), [&] { return finished; }));
  }
  while (db->rebuilding()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(kept_copies(home.data), 1u);
  EXPECT_EQ(saved.size(), 60u);  // none refused, also the one that met the damage
  auto rows = list_indexed_conversations(*db, std::nullopt);
  ASSERT_TRUE(rows) << rows.error();
  std::set<std::string> listed_ids;
  for (const auto& row : *rows) listed_ids.insert(row.conversation_id);
  for (const auto& id : saved) EXPECT_TRUE(listed_ids.contains(id)) << id;
  EXPECT_GE(listed_ids.size(), 40u + saved.size());
  auto hits = search_messages(*db, "火车", -1);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(hits->size(), listed_ids.size());
  set_index_notice(std::nullopt);
  set_vault_reindexed(true, 0);
}

}  // namespace
}  // namespace nusk::lib
