#include "lib/reindex_notice.hpp"
#include "lib/standing_notice.hpp"

#include <gtest/gtest.h>

#include "common/home.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "db/testing/temp_dir.hpp"
#include "records/conversation.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/testing_payloads.hpp"

namespace nusk::lib {
namespace {

struct Sent {
  std::string event;
  std::string payload;
  std::size_t listed = 0;  // conversations in the index when the event left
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
  notice.begin();
  notice.attach([&](std::string_view event, std::string payload) {
    auto rows = list_indexed_conversations(**db, std::nullopt);
    sent.push_back({std::string(event), std::move(payload), rows ? rows->size() : 0});
  });
  notice.page_loaded();  // each page that loads while it runs hears that it runs
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) EXPECT_EQ(s.event + s.payload, "vault_reindexing{}");
  startup_reindex(**db, notice);
  notice.page_loaded();  // and no page after its end
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].event, "vault_reindexed");
  EXPECT_EQ(sent[2].payload, R"({"ok":true})");
  EXPECT_EQ(sent[2].listed, 3u);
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
                      {"vault_reindexed", R"({"ok":false})"}}));
}

TEST(StandingNotice, SentWhileItStandsInOrderWithItsEnd) {
  using Events = std::vector<std::pair<std::string, std::string>>;
  Events sent;
  auto record = [&](std::string_view event, std::string payload) {
    sent.emplace_back(std::string(event), std::move(payload));
  };
  StandingNotice notice("capture_stopped");
  notice.page_loaded();  // no window yet, nothing standing
  notice.raise(R"({"error":"taken"})");
  notice.attach(record);  // the window attached late hears the state at once
  notice.page_loaded();
  notice.lower(std::pair<std::string, std::string>("capture_running", "{}"));
  notice.page_loaded();
  EXPECT_EQ(sent, (Events{{"capture_stopped", R"({"error":"taken"})"},
                          {"capture_stopped", R"({"error":"taken"})"},
                          {"capture_running", "{}"}}));
}

}  // namespace
}  // namespace nusk::lib
