/*
 * Counts how many seeds each two nodes share and hands the result out row by row, one row for each
 * lower node with its higher neighbours. The constructor flattens the nodes' seed lists and turns
 * them around into member lists, then picks the cheaper of two ways to count: by single seeds, or
 * by pairs of seeds. for_each_row walks whichever lists were chosen, and both ways report the same
 * weights, from 2 upwards. The lists do not change after construction; the counters of a walk are
 * local to it.
 */
#include "kg/shared_pairs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

namespace nusk::kg_view {

namespace {

// The most entries the index of seed pairs may take (four bytes each); past it the pairs are
// counted per seed, in memory linear in the nodes.
constexpr std::uint64_t MAX_INDEX_ENTRIES = std::uint64_t{1} << 25;

// Also the unit of cost below: a key with n members makes a walk meet n(n-1)/2 node pairs.
std::uint64_t pairs_among(std::uint64_t n) { return n < 2 ? 0 : n * (n - 1) / 2; }

// The number of seeds two nodes share, from the number of seed pairs they share: w(w-1)/2 = c.
std::int64_t weight_of_pair_count(std::uint64_t c) {
  // For c = 3, x is 25, its root 5 and the weight (5 + 1) / 2 = 3. The loops after the square root
  // correct its rounding in floating point.
  const std::uint64_t x = 1 + 8 * c;  // (2w - 1) squared
  auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(x)));
  while (root * root > x) --root;
  while ((root + 1) * (root + 1) <= x) ++root;
  return static_cast<std::int64_t>((root + 1) / 2);
}

// Key lists turned around: for each key, the owners that list it, ascending.
void transpose(const std::vector<std::size_t>& offsets, const std::vector<std::uint32_t>& items,
               std::size_t key_count, std::vector<std::size_t>& out_offsets,
               std::vector<std::uint32_t>& out_items) {
  // Counts go one slot up so that the running sum turns them into start positions. Lists {0,1} and
  // {1} give offsets 0, 1, 3 and items 0, 0, 1.
  out_offsets.assign(key_count + 1, 0);
  for (const std::uint32_t key : items) ++out_offsets[key + 1];
  for (std::size_t k = 0; k < key_count; ++k) out_offsets[k + 1] += out_offsets[k];
  out_items.assign(items.size(), 0);
  std::vector<std::size_t> next(out_offsets.begin(), out_offsets.end() - 1);
  // Taking owners in ascending order is what makes each key's list ascending, which for_each_row
  // needs.
  for (std::size_t owner = 0; owner + 1 < offsets.size(); ++owner) {
    for (std::size_t i = offsets[owner]; i < offsets[owner + 1]; ++i) {
      out_items[next[items[i]]++] = static_cast<std::uint32_t>(owner);
    }
  }
}

}  // namespace

SharedKeywordPairs::SharedKeywordPairs(std::vector<std::vector<std::uint32_t>> seeds_of) {
  std::size_t seed_count = 0;
  std::uint64_t index_cost = 0;
  seeds_.offsets.reserve(seeds_of.size() + 1);
  seeds_.offsets.push_back(0);
  for (auto& seeds : seeds_of) {
    // Sorting lets repeats be dropped, so a seed counts once per node, and gives each pair of
    // seeds one fixed order for its key.
    std::ranges::sort(seeds);
    const auto repeats = std::ranges::unique(seeds);
    seeds.erase(repeats.begin(), repeats.end());
    seeds_.items.insert(seeds_.items.end(), seeds.begin(), seeds.end());
    seeds_.offsets.push_back(seeds_.items.size());
    if (!seeds.empty()) seed_count = std::max<std::size_t>(seed_count, seeds.back() + 1);
    index_cost += pairs_among(seeds.size());
    // Frees each input list once copied, so the two forms are not both held whole.
    std::vector<std::uint32_t>().swap(seeds);
  }
  transpose(seeds_.offsets, seeds_.items, seed_count, members_.offsets, members_.items);
  std::uint64_t per_seed_cost = 0;
  for (std::size_t s = 0; s < seed_count; ++s) {
    per_seed_cost += pairs_among(members_.offsets[s + 1] - members_.offsets[s]);
  }
  // Pairs pay off when popular seeds seldom occur together. Two seeds with 1000 nodes each, 10 of
  // them shared, cost 999000 meetings by seed but 10 entries and 45 meetings by pair.
  if (index_cost >= per_seed_cost || index_cost > MAX_INDEX_ENTRIES) return;

  // Number the seed pairs and file each node under its own.
  std::unordered_map<std::uint64_t, std::uint32_t> pair_number;
  pairs_.offsets.reserve(seeds_.offsets.size());
  pairs_.offsets.push_back(0);
  pairs_.items.reserve(index_cost);
  for (std::size_t node = 0; node < node_count(); ++node) {
    const std::span<const std::uint32_t> seeds(seeds_.items.data() + seeds_.offsets[node],
                                               seeds_.offsets[node + 1] - seeds_.offsets[node]);
    for (std::size_t a = 0; a < seeds.size(); ++a) {
      for (std::size_t b = a + 1; b < seeds.size(); ++b) {
        const std::uint64_t key = (static_cast<std::uint64_t>(seeds[a]) << 32) | seeds[b];
        const auto number = static_cast<std::uint32_t>(pair_number.size());
        // try_emplace keeps the number of a pair already seen; a new pair takes the next one, so
        // numbers run without gaps.
        pairs_.items.push_back(pair_number.try_emplace(key, number).first->second);
      }
    }
    pairs_.offsets.push_back(pairs_.items.size());
  }
  Lists by_pair;
  transpose(pairs_.offsets, pairs_.items, pair_number.size(), by_pair.offsets, by_pair.items);
  std::uint64_t meet_cost = 0;
  for (std::size_t p = 0; p < pair_number.size(); ++p) {
    meet_cost += pairs_among(by_pair.offsets[p + 1] - by_pair.offsets[p]);
  }
  if (index_cost + meet_cost >= per_seed_cost) {
    pairs_ = {};
    return;
  }
  // From here members_ is indexed by pair number instead of seed, so it must change together with
  // by_pairs_.
  members_ = std::move(by_pair);
  by_pairs_ = true;
}

void SharedKeywordPairs::for_each_row(const std::int64_t& min_weight, bool ordered,
                                      const Row& row) const {
  const Lists& keys = by_pairs_ ? pairs_ : seeds_;
  const std::size_t nodes = node_count();
  // Per key, where the node being visited stands in its member list: nodes are visited in
  // ascending order, so the members after it are exactly the higher ones.
  std::vector<std::size_t> at;
  if (!members_.offsets.empty()) at.assign(members_.offsets.begin(), members_.offsets.end() - 1);
  std::vector<std::uint32_t> met(nodes, 0);
  std::vector<std::uint32_t> touched;
  std::vector<SharedNeighbour> highs;
  for (std::uint32_t low = 0; low < nodes; ++low) {
    // min_weight is a reference read again for each row, so the callback can raise it during the
    // walk or end the walk with the largest value.
    if (min_weight == std::numeric_limits<std::int64_t>::max()) return;
    // Nodes sharing a single seed share no pair and are never met that way; the floor of 2 makes
    // both ways agree.
    const std::int64_t least = std::max<std::int64_t>(min_weight, 2);
    touched.clear();
    for (std::size_t k = keys.offsets[low]; k < keys.offsets[low + 1]; ++k) {
      const std::uint32_t key = keys.items[k];
      const std::size_t end = members_.offsets[key + 1];
      for (std::size_t m = at[key] + 1; m < end; ++m) {
        const std::uint32_t high = members_.items[m];
        if (met[high]++ == 0) touched.push_back(high);
      }
      // Moves the key on to its next member, which keeps at[key] right for the next node that
      // lists it.
      ++at[key];
    }
    highs.clear();
    for (const std::uint32_t high : touched) {
      // Resets just the counters this row used, so a row's cost follows its meetings and not the
      // number of nodes.
      const std::uint32_t count = std::exchange(met[high], 0);
      const std::int64_t weight = by_pairs_ ? weight_of_pair_count(count) : count;
      if (weight >= least) highs.push_back({high, weight});
    }
    if (highs.empty()) continue;
    if (ordered) {
      std::ranges::sort(highs, {}, &SharedNeighbour::node);
    }
    // The buffer is cleared for the next row, so a callback must copy what it wants to keep.
    row(low, highs);
  }
}

}  // namespace nusk::kg_view
