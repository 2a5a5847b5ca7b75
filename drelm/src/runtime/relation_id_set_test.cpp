#include "runtime/relation_id_set.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace drelm {
namespace {

// Ids noted in any order, again and again, past the ids held inline: the set answers as an
// ordered set of the same ids at every step.
TEST(RelationIdSet, AnswersAsAnOrderedSetAcrossItsInlineBound) {
  std::mt19937 draw(7);
  for (const std::uint64_t range : {3u, 5u, 40u}) {
    RelationIdSet set;
    std::set<std::uint64_t> expected;
    for (int i = 0; i < 200; ++i) {
      const std::uint64_t id = draw() % range + 1;
      EXPECT_EQ(set.insert(id), expected.insert(id).second);
      ASSERT_EQ(std::vector<std::uint64_t>(set.begin(), set.end()),
                std::vector<std::uint64_t>(expected.begin(), expected.end()));
      const std::uint64_t probe = draw() % (range + 2);
      EXPECT_EQ(set.contains(probe), expected.contains(probe)) << probe;
    }
    EXPECT_EQ(set.size(), expected.size());
    EXPECT_FALSE(set.empty());
  }
  EXPECT_TRUE(RelationIdSet().empty());
  EXPECT_FALSE(RelationIdSet().contains(0));
}

}  // namespace
}  // namespace drelm
