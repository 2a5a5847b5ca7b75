#include "common/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace nusk {
namespace {

TEST(Guarded, ExceptionInsideALockedSectionPoisons) {
  Guarded<std::vector<int>> g;
  ASSERT_TRUE(g.with([](std::vector<int>& v) { v.push_back(1); }).has_value());
  EXPECT_EQ(*g.with([](std::vector<int>& v) { return v.size(); }), 1u);

  // An exception thrown and caught before the guard goes does not poison.
  {
    auto guard = g.lock();
    ASSERT_TRUE(guard.has_value());
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
  }
  EXPECT_FALSE(g.is_poisoned());

  EXPECT_THROW(g.with([](std::vector<int>&) -> int { throw std::runtime_error("half-way"); }),
               std::runtime_error);
  EXPECT_TRUE(g.is_poisoned());
  auto after = g.lock();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ("Lock error: " + after.error(),
            "Lock error: poisoned lock: another task failed inside");
  auto viaWith = g.with([](std::vector<int>& v) { return v.size(); });
  ASSERT_FALSE(viaWith.has_value());
  EXPECT_EQ(viaWith.error(), POISONED_LOCK_CAUSE);
}

TEST(Guarded, SerialisesWriters) {
  Guarded<long> counter{0L};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) (void)counter.with([](long& c) { ++c; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.with([](long& c) { return c; }), 40000);
}

}  // namespace
}  // namespace nusk
