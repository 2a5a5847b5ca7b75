#include "state/locked.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nusk {
namespace {

// Poisons the guarded value the way a holder that failed half-way through a change would.
template <typename G>
void poison(G& guarded) {
  try {
    auto guard = guarded.lock();
    auto change = guard->changing();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
}

TEST(LockStates, AnEmptyStateIsLockedAndAPoisonedOneRefusedAndLeftUnlocked) {
  DbState db;
  KgState kg;
  {
    auto locked = lock_db_state(db);
    ASSERT_TRUE(locked);
    EXPECT_FALSE(**locked);  // no index opened: the caller finds the state empty
    auto graph = lock_kg_state(kg);
    ASSERT_TRUE(graph);
    EXPECT_FALSE(**graph);
  }
  poison(db.db);
  poison(kg.kg);
  EXPECT_EQ(lock_db_state(db).error(), "DB lock: poisoned lock: another task failed inside");
  EXPECT_EQ(lock_kg_state(kg).error(), "KG lock error: poisoned lock: another task failed inside");
  // Refused twice in a row: the first refusal left the mutex free.
  EXPECT_EQ(lock_db_state(db).error(), "DB lock: poisoned lock: another task failed inside");
  EXPECT_EQ(lock_kg_state(kg).error(), "KG lock error: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace nusk
