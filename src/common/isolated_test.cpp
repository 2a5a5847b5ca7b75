/*
 * Runs a table of jobs through run_isolated() under tight limits and compares each whole outcome,
 * text or error, with the expected one.
 */
#include "common/isolated.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nusk {
namespace {

using namespace std::chrono_literals;

TEST(Isolated, TheChildsTextComesBackAndItsCostsAreBounded) {
  IsolationLimits limits;
  limits.memory_bytes = 64u << 20;
  // The 100-letter case is cut to these 10; the status byte does not count towards them.
  limits.max_output = 10;
  using Result = std::expected<std::string, std::string>;
  struct Case {
    const char* name;
    std::function<Result()> work;
    Result expected;
  };
  const Case cases[] = {
      {"text", [] { return Result("done"); }, Result("done")},
      {"an error text", [] { return Result(std::unexpected("refused")); },
       std::unexpected("refused")},
      {"more text than asked for", [] { return Result(std::string(100, 'x')); },
       Result(std::string(10, 'x'))},
      {"memory beyond the bound",
       [] {
         // A thousand strings of 1 MiB far exceed the 64 MiB bound, so an allocation throws
         // std::bad_alloc in the child, which then exits with status 2.
         std::vector<std::string> hog;
         for (int i = 0; i < 1000; ++i) hog.emplace_back(1u << 20, 'm');
         return Result("fit");
       },
       std::unexpected("the work ran out of memory or crashed")},
      {"a crash", []() -> Result { std::abort(); },
       std::unexpected("the work ran out of memory or crashed")},
      {"a hang",
       [] {
         // Sleeping uses no processor time, so the wall limit ends this case. 1500 ms is not a
         // whole number of seconds, hence the message in ms.
         std::this_thread::sleep_for(60s);
         return Result("woke");
       },
       std::unexpected("the work took longer than 1500 ms")},
  };
  for (const auto& c : cases) {
    // The wall time is short only where it is what the case is about.
    limits.wall = std::string(c.name) == "a hang" ? 1500ms : 20'000ms;
    EXPECT_EQ(run_isolated(limits, c.work), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace nusk
