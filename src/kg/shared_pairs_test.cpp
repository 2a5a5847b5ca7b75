// The pairs of conversations that share two seeds or more, against a plain count of every two
// conversations, on hand-made and random fixtures that take both ways of counting.
#include "kg/shared_pairs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace nusk::kg_view {
namespace {

using Seeds = std::vector<std::vector<std::uint32_t>>;
using Triple = std::tuple<std::uint32_t, std::uint32_t, std::int64_t>;

// Flattens the rows into (low, high, weight) triples so that they can be compared with
// plain_count. An ordered walk is checked for its order as it stands; an unordered one is sorted
// first, since only its rows, not the nodes within them, have a promised order.
std::vector<Triple> rows_of(const SharedKeywordPairs& pairs, std::int64_t min_weight,
                            bool ordered) {
  std::vector<Triple> out;
  // Signed and below every node number, so that a first row with low 0 passes the strict
  // comparison.
  std::int64_t last_low = -1;
  pairs.for_each_row(min_weight, ordered, [&](std::uint32_t low, auto highs) {
    EXPECT_GT(static_cast<std::int64_t>(low), last_low);  // each low once, ascending
    last_low = low;
    EXPECT_FALSE(highs.empty());
    for (const auto& high : highs) out.emplace_back(low, high.node, high.weight);
  });
  if (ordered) {
    // Tuples compare by low and then by high node, so this one check covers the order of the rows
    // and of the nodes within each row.
    EXPECT_TRUE(std::ranges::is_sorted(out));
  } else {
    std::ranges::sort(out);
  }
  return out;
}

// Every two nodes compared.
std::vector<Triple> plain_count(const Seeds& seeds_of, std::int64_t min_weight) {
  // Filled with a ascending and b ascending within it, so the result is already in the order
  // rows_of returns.
  std::vector<Triple> out;
  for (std::uint32_t a = 0; a < seeds_of.size(); ++a) {
    // The sets drop repeated seeds: {0, 0, 1} counts as two seeds, not three.
    const std::set<std::uint32_t> sa(seeds_of[a].begin(), seeds_of[a].end());
    for (std::uint32_t b = a + 1; b < seeds_of.size(); ++b) {
      const std::set<std::uint32_t> sb(seeds_of[b].begin(), seeds_of[b].end());
      std::int64_t shared = 0;
      for (auto s : sa) shared += sb.count(s);
      // A least weight below 2 still gives no pair for a single shared seed.
      if (shared >= std::max<std::int64_t>(min_weight, 2)) out.emplace_back(a, b, shared);
    }
  }
  return out;
}

TEST(SharedKeywordPairs, CountsTheSeedsEachTwoConversationsShare) {
  struct Case {
    const char* name;
    Seeds seeds_of;
    std::vector<Triple> pairs;
  };
  // In "three and two", nodes 0 and 1 share seeds 0, 1 and 2 (weight 3), node 2 shares seeds 1 and
  // 2 with each of them (weight 2), and node 3 pairs with nobody.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"no seeds", {{}, {}}, {}},
      {"one seed shared gives no pair", {{0}, {0}, {0, 1}}, {}},
      {"two shared", {{0, 1}, {1, 0}, {0}}, {{0, 1, 2}}},
      {"repeats count once", {{0, 0, 1}, {1, 1, 0}}, {{0, 1, 2}}},
      {"three and two", {{0, 1, 2}, {2, 1, 0}, {1, 2}, {3}}, {{0, 1, 3}, {0, 2, 2}, {1, 2, 2}}},
      {"apart", {{0, 1}, {2, 3}, {3, 2}, {0, 1}}, {{0, 3, 2}, {1, 2, 2}}},
  };
  for (const auto& c : cases) {
    const SharedKeywordPairs pairs(c.seeds_of);
    EXPECT_EQ(rows_of(pairs, 2, true), c.pairs) << c.name;
    // Nodes without seeds or pairs count too: "no seeds" has two nodes and no row.
    EXPECT_EQ(pairs.node_count(), c.seeds_of.size()) << c.name;
  }
}

TEST(SharedKeywordPairs, BothWaysOfCountingAgreeWithEveryTwoCompared) {
  struct Shape {
    int nodes;
    int seeds;
    int most_per_node;
  };
  // Few seeds a conversation: met through seed pairs. Many seeds a conversation among few
  // conversations: counted per seed.
  const std::vector<Shape> shapes = {{60, 4, 2},  {200, 12, 4}, {40, 30, 6},
                                     {5, 40, 30}, {8, 20, 20},  {1, 5, 5}};
  // A fixed seed repeats the same fixtures on each run with the same standard library.
  std::mt19937 rng(5);
  std::set<bool> ways;
  for (const auto& shape : shapes) {
    for (int round = 0; round < 4; ++round) {
      Seeds seeds_of(static_cast<std::size_t>(shape.nodes));
      std::uniform_int_distribution<int> count(0, shape.most_per_node);
      std::uniform_int_distribution<std::uint32_t> seed(
          0, static_cast<std::uint32_t>(shape.seeds - 1));
      for (auto& seeds : seeds_of) {
        // Seeds are drawn with replacement, so a node may hold repeats, and a count of 0 leaves it
        // without seeds.
        for (int k = count(rng); k > 0; --k) seeds.push_back(seed(rng));
      }
      const SharedKeywordPairs pairs(seeds_of);
      // Records which way each fixture took; the check after the loops fails if the shapes no
      // longer reach both.
      ways.insert(pairs.by_seed_pairs());
      for (const std::int64_t min_weight : {2, 3}) {
        const auto expected = plain_count(seeds_of, min_weight);
        EXPECT_EQ(rows_of(pairs, min_weight, true), expected) << shape.nodes << " " << round;
        EXPECT_EQ(rows_of(pairs, min_weight, false), expected) << shape.nodes << " " << round;
      }
      // The least weight raised by a row: the rows up to it met at 2, those after at the
      // raised weight; the largest value ends the walk. The first row called at or past
      // `split` raises it.
      const auto at_two = plain_count(seeds_of, 2);
      const auto at_three = plain_count(seeds_of, 3);
      const auto split = static_cast<std::uint32_t>(shape.nodes / 2);
      // The lowest low at or past split that has a pair of weight 2. If lows 28, 31 and 35 have
      // pairs and split is 30, it is 31. With no such row it stays at the maximum, and the whole
      // walk is expected at 2.
      std::uint32_t raiser = std::numeric_limits<std::uint32_t>::max();
      for (const auto& t : at_two) {
        if (std::get<0>(t) >= split) raiser = std::min(raiser, std::get<0>(t));
      }
      for (const std::int64_t raised :
           {std::int64_t{3}, std::numeric_limits<std::int64_t>::max()}) {
        std::vector<Triple> expected;
        for (const auto& t : at_two) {
          // The raising row itself is included, because its weight was read before its call.
          if (std::get<0>(t) <= raiser) expected.push_back(t);
        }
        for (const auto& t : at_three) {
          if (raised == 3 && std::get<0>(t) > raiser) expected.push_back(t);
        }
        // Passed by reference and changed inside the callback, so it has to be this variable and
        // not a copy: the walk reads it again before the next row.
        std::int64_t least = 2;
        std::vector<Triple> got;
        pairs.for_each_row(least, true, [&](std::uint32_t low, auto highs) {
          for (const auto& high : highs) got.emplace_back(low, high.node, high.weight);
          if (low >= split) least = raised;
        });
        EXPECT_EQ(got, expected) << shape.nodes << " " << round << " raised to " << raised;
      }
    }
  }
  EXPECT_EQ(ways, (std::set<bool>{false, true}));
}

}  // namespace
}  // namespace nusk::kg_view
