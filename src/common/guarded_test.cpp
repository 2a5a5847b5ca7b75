#include "common/guarded.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nusk {
namespace {

// An exception that leaves a section leaves the lock usable, whether it came from reading the
// content or from one whole change of it; only a change of several steps that it cut short
// poisons, and then every later lock reports the cause.
TEST(Guarded, OnlyAChangeCutShortByAnExceptionPoisons) {
  Guarded<std::vector<int>> g;
  ASSERT_TRUE(g.with([](std::vector<int>& v) { v.push_back(1); }).has_value());
  EXPECT_EQ(*g.with([](std::vector<int>& v) { return v.size(); }), 1u);

  EXPECT_THROW(g.with([](std::vector<int>&) -> int { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_THROW(g.with([](std::vector<int>& v) { v.at(7) = 0; }), std::out_of_range);
  {
    auto guard = g.lock();
    ASSERT_TRUE(guard.has_value());
    try {
      auto change = guard->changing();
      (**guard).push_back(2);
    } catch (const std::exception&) {
    }
  }
  EXPECT_FALSE(g.is_poisoned());
  EXPECT_EQ(*g.with([](std::vector<int>& v) { return v.size(); }), 2u);

  try {
    auto guard = g.lock();
    auto change = guard->changing();
    (**guard).push_back(4);
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.is_poisoned());
  auto after = g.lock();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ("Lock error: " + after.error(),
            "Lock error: poisoned lock: another task failed inside");
  auto via_with = g.with([](std::vector<int>& v) { return v.size(); });
  ASSERT_FALSE(via_with.has_value());
  EXPECT_EQ(via_with.error(), POISONED_LOCK_CAUSE);
  g.clear_poison();
  EXPECT_TRUE(g.lock().has_value());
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
