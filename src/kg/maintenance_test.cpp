// The graph's summary text and its reset, over a RocksDB folder in the test's own home; the
// reset's wait for other holders runs on a clock of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "common/test_home.hpp"
#include "common/time_source.hpp"
#include "config/data_dirs.hpp"
#include "kg/database.hpp"
#include "kg/maintenance.hpp"
#include "kg/store.hpp"
#include "records/graph.hpp"
#include "state/states.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class GraphMaintenance : public testing::TempHomeFolder {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_data_dirs());
    auto db = kg_open(folder().string());
    ASSERT_TRUE(db) << db.error();
    **kg.kg.lock() = std::make_shared<KgDatabase>(std::move(*db));
  }
  void TearDown() override { **kg.kg.lock() = std::nullopt; }
  fs::path folder() const { return data() / "kg.db"; }
  std::shared_ptr<KgDatabase> current() { return (**kg.kg.lock()).value_or(nullptr); }

  KgState kg;
  GraphCacheState cache;
  ManualTime clock{0, true};  // a sleep takes no real time
};

TEST_F(GraphMaintenance, TheSummaryCountsAndListsTheTenMostFrequentEntities) {
  EXPECT_EQ(*kg_summary_text(kg),
            "Entities: 0\nRelationships: 0\nConversations indexed: 0\n\nTop entities:\n");
  auto db = current();
  for (int i = 1; i <= 12; ++i) {
    for (int n = 0; n < i; ++n) {
      ASSERT_TRUE(kg_put_entity(*db, "e" + std::to_string(i), "entity " + std::to_string(i), {},
                                "concept"));
    }
  }
  std::string expected =
      "Entities: 12\nRelationships: 0\nConversations indexed: 0\n\nTop entities:\n";
  for (int i = 12; i >= 3; --i) {
    expected += "  \u2022 entity " + std::to_string(i) + " (" + std::to_string(i) + ")";
    if (i > 3) expected += "\n";
  }
  EXPECT_EQ(*kg_summary_text(kg), expected);
  **kg.kg.lock() = std::nullopt;
  EXPECT_EQ(kg_summary_text(kg).error(), "KG database not initialized");
}

TEST_F(GraphMaintenance, AResetWaitsForTheOtherHoldersAndOtherwiseRemovesNothing) {
  ASSERT_TRUE(kg_put_project(*current(), "p1", "Garden", "", {}));
  (**cache.cache.lock())[100] = std::make_shared<const std::string>("{}");
  {
    auto holder = current();  // a command that took the handle and still works with it
    const auto before = clock.monotonic();
    EXPECT_EQ(kg_reset_database(kg, cache, clock).error(), KG_BUSY);
    EXPECT_GE(clock.monotonic() - before, KG_RESET_WAIT);
    EXPECT_EQ(current(), holder);  // nothing changed
    EXPECT_EQ(kg_list_projects(*holder)->size(), 1u);
    EXPECT_EQ((**cache.cache.lock()).size(), 1u);
  }
  // Alone with it, the reset replaces the database with an empty one and empties the cache.
  auto reset = kg_reset_database(kg, cache, clock);
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(*reset, "KG database reset successfully.");
  ASSERT_TRUE(current());
  EXPECT_TRUE(kg_list_projects(*current())->empty());
  EXPECT_TRUE((**cache.cache.lock()).empty());
  EXPECT_TRUE(fs::is_directory(folder()));

  // With no database and no folder, a fresh one is made.
  **kg.kg.lock() = std::nullopt;
  fs::remove_all(folder());
  ASSERT_TRUE(kg_reset_database(kg, cache, clock));
  EXPECT_TRUE(current());
  EXPECT_TRUE(fs::is_directory(folder()));
}

}  // namespace
}  // namespace nusk
