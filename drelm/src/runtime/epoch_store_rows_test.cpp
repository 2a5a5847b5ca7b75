#include "runtime/epoch_store_rows.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/epoch_store.hpp"
#include "runtime/test_support.hpp"

namespace drelm {
namespace {

using test::I;
using test::S;

// The set's rows in its order, each with its mark.
std::vector<std::pair<Tuple, bool>> ordered_rows(const TempRowSet& s) {
  std::vector<std::pair<Tuple, bool>> out;
  for (std::uint32_t i : s.ordered()) {
    auto r = s.row(i);
    out.emplace_back(Tuple(r.begin(), r.end()), s.skip(i));
  }
  return out;
}

std::vector<std::pair<Tuple, bool>> want_rows(const std::map<Tuple, bool, TupleLess>& m) {
  return {m.begin(), m.end()};
}

// Puts in random order with repeats, rows of several widths and kinds, ordered reads between
// the puts (so new rows merge into an ordered view: one at a time after each of the first puts,
// many later) and growth of the table far past its first size: the set must agree with an
// ordered map throughout.
TEST(TempRowSet, AgreesWithAnOrderedMap) {
  std::mt19937_64 rng(7);
  TempRowSet set;
  std::map<Tuple, bool, TupleLess> want;
  for (int step = 0; step < 3000; ++step) {
    const std::int64_t a = static_cast<std::int64_t>(rng() % 400);
    Tuple row;
    switch (rng() % 4) {
      case 0:
        row = {I(a)};
        break;
      case 1:
        row = {I(a), I(a % 7)};
        break;
      case 2:
        row = {DataValue::str("n" + std::to_string(a)), I(a)};
        break;
      default:
        row = {I(a), DataValue::from_float(static_cast<double>(a)), DataValue()};
        break;
    }
    const bool skip = rng() % 3 == 0;
    const bool fresh = !want.contains(row);
    EXPECT_EQ(set.put(row, skip), fresh);
    want.insert_or_assign(row, skip);
    if (step < 300 || step % 500 == 0) {
      ASSERT_EQ(ordered_rows(set), want_rows(want)) << "step " << step;
    }
  }
  EXPECT_EQ(set.size(), want.size());
  EXPECT_EQ(ordered_rows(set), want_rows(want));
  for (const auto& [row, _] : want) EXPECT_TRUE(set.contains(row));
  EXPECT_FALSE(set.contains(Tuple{I(400)}));
  EXPECT_FALSE(set.contains(Tuple{I(1), I(1), I(1), I(1)}));
  // An integer and a float of one number are two rows.
  EXPECT_FALSE(set.contains(Tuple{DataValue::from_float(1.0)}));
}

TEST(TempRowSet, CopiesMovesAndClears) {
  TempRowSet set;
  set.put(Tuple{I(2)});
  set.put(Tuple{I(1)}, true);
  ASSERT_EQ(set.ordered().size(), 2u);

  TempRowSet copy = set;
  copy.put(Tuple{I(0)});
  EXPECT_EQ(ordered_rows(copy).front().first, Tuple{I(0)});
  EXPECT_EQ(set.size(), 2u);

  TempRowSet moved = std::move(copy);
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from set is empty
  EXPECT_TRUE(copy.ordered().empty());
  copy.put(Tuple{I(5)});
  EXPECT_EQ(ordered_rows(copy), (std::vector<std::pair<Tuple, bool>>{{Tuple{I(5)}, false}}));

  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(moved.ordered().empty());
  EXPECT_FALSE(moved.contains(Tuple{I(1)}));
  moved.put(Tuple{I(9), I(9)});
  EXPECT_EQ(ordered_rows(moved), (std::vector<std::pair<Tuple, bool>>{{Tuple{I(9), I(9)}, false}}));
}

// Rows that end in integers start their probes by that integer's low bits: dense runs, strides
// that keep the low bits (8, 2^20), negative and extreme integers, runs under a few prefixes and
// floats of the same numbers must each be found, and absent neighbours not, as the table grows.
TEST(TempRowSet, RowsEndingInIntegersOfEveryPattern) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Pattern {
    const char* name;
    std::int64_t first, step;
  };
  const Pattern patterns[] = {
      {"dense", 0, 1},
      {"eights", 3, 8},
      {"far", -5, std::int64_t{1} << 20},
      {"down to the least", kMin + 20'000, -1},
      {"up to the greatest", kMax - 20'000, 1},
  };
  for (const Pattern& p : patterns) {
    SCOPED_TRACE(p.name);
    const auto at = [&](std::int64_t i) {
      return static_cast<std::int64_t>(static_cast<std::uint64_t>(p.first) +
                                       static_cast<std::uint64_t>(i * p.step));
    };
    TempRowSet set;
    std::map<Tuple, bool, TupleLess> want;
    for (std::int64_t i = 0; i < 6'000; i += 2) {
      for (const Tuple& row : {Tuple{I(at(i))}, Tuple{S("前" + std::to_string(i % 3)), I(at(i))},
                               Tuple{DataValue::from_float(static_cast<double>(i))}}) {
        const bool fresh = want.emplace(row, false).second;
        ASSERT_EQ(set.put(row), fresh) << i;
      }
    }
    EXPECT_EQ(set.size(), want.size());
    for (std::int64_t i = 0; i < 6'000; ++i) {
      const bool held = i % 2 == 0;
      ASSERT_EQ(set.contains(Tuple{I(at(i))}), held) << i;
      ASSERT_EQ(set.contains(Tuple{S("前" + std::to_string(i % 3)), I(at(i))}), held) << i;
      ASSERT_FALSE(set.contains(Tuple{S("前" + std::to_string((i + 1) % 3)), I(at(i))})) << i;
    }
    EXPECT_EQ(ordered_rows(set), want_rows(want));
  }
}

// Sets whose arrays pass the size (2 MiB) from which they are mapped on their own: growth across
// it keeps every row, a copy and a swap hold their own rows, and a cleared set refills.
TEST(TempRowSet, LargeArraysKeepTheirRows) {
  const std::vector<std::string> words = {"闭包", "café", "🙂🙃", "x"};
  const auto row = [&](std::int64_t i) {
    return Tuple{I(i), S(words[static_cast<std::size_t>(i) % words.size()] + std::to_string(i))};
  };
  for (const std::int64_t n : {std::int64_t{43'000}, std::int64_t{90'000}, std::int64_t{200'000}}) {
    SCOPED_TRACE(n);
    TempRowSet set;
    for (std::int64_t i = n - 1; i >= 0; --i) set.put(row(i), i % 3 == 0);
    TempRowSet copy = set;
    TempRowSet small;
    small.put(Tuple{I(-1)});
    small.swap(set);
    ASSERT_EQ(small.size(), static_cast<std::size_t>(n));
    ASSERT_EQ(set.size(), 1u);
    const auto order = small.ordered();
    for (std::int64_t i = 0; i < n; ++i) {
      const Tuple want = row(i);
      const std::uint32_t at = order[static_cast<std::size_t>(i)];
      ASSERT_EQ(Tuple(small.row(at).begin(), small.row(at).end()), want);
      ASSERT_EQ(small.skip(at), i % 3 == 0);
      ASSERT_NE(copy.find(want), TempRowSet::kNone);
    }
    copy.clear();
    EXPECT_FALSE(copy.contains(row(0)));
    for (std::int64_t i = 0; i < n; ++i) copy.put(Tuple{I(i)});
    EXPECT_EQ(copy.size(), static_cast<std::size_t>(n));
    EXPECT_TRUE(copy.contains(Tuple{I(n - 1)}));
  }
}

}  // namespace
}  // namespace drelm
