// The "shared_keywords" pairs of a seeded graph view: two conversations that share at least
// two seed entities, weighted by the number they share.
//
// The pairs are met through an index of seed pairs: each conversation files itself under every
// two of its seeds, and two conversations meet once per two seeds they share, never for a
// single one. A seed that thousands of conversations hold costs nothing unless they also share
// a second, so the work is the index (k(k-1)/2 entries for a conversation of k seeds) plus
// w(w-1)/2 meetings per pair of weight w: linear in the pairs found, not in the square of a
// seed's conversations. Where conversations hold so many seeds that this would cost more than
// meeting every two conversations of each seed, the pairs are counted per seed instead; both
// give the same pairs.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace nusk::kg_view {

struct SharedNeighbour {
  std::uint32_t node;
  std::int64_t weight;  // the number of seeds shared, at least 2
};

class SharedKeywordPairs {
 public:
  SharedKeywordPairs() = default;
  // `seeds_of[n]`: the seeds (numbered from 0, repeats counting once) of conversation node n.
  explicit SharedKeywordPairs(std::vector<std::vector<std::uint32_t>> seeds_of);

  // One call per node `low` that has a pair of at least `min_weight` with a higher node:
  // `row(low, highs)`, lowest `low` first; `highs` are those higher nodes with their weights,
  // ascending by node when `ordered` (else in any order). The span lives for the call only.
  // `min_weight` is read again before each row, so `row` may raise it for the rows after (the
  // pairs it leaves out are not sorted); at the largest value the walk ends.
  using Row = std::function<void(std::uint32_t low, std::span<const SharedNeighbour> highs)>;
  void for_each_row(const std::int64_t& min_weight, bool ordered, const Row& row) const;

  std::size_t node_count() const { return seeds_.offsets.empty() ? 0 : seeds_.offsets.size() - 1; }
  // Whether the pairs are met through the index of seed pairs (else per seed).
  bool by_seed_pairs() const { return by_pairs_; }

 private:
  // A list per key (node, seed or seed pair) in one array: key k owns items[offsets[k]..
  // offsets[k + 1]).
  struct Lists {
    std::vector<std::size_t> offsets;
    std::vector<std::uint32_t> items;
  };

  Lists seeds_;    // per node: its seeds, ascending and distinct
  Lists members_;  // per seed, or per seed pair when by_pairs_: its nodes, ascending
  Lists pairs_;    // per node, when by_pairs_: the numbers of its seed pairs
  bool by_pairs_ = false;
};

}  // namespace nusk::kg_view
