#pragma once
// The best-first layer search that the decoded view of a stored graph and the in-memory build
// share: queues of nodes by distance (ties: the earlier pushed first) and the marks of visited
// nodes, over any graph of dense node ids. Internal to the index code.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace drelm::hnsw::walk {

using Id = std::uint32_t;

// A distance as an integer in the order of `further`: numbers in their order (-0.0 equal to
// +0.0), every NaN equal and above them all.
inline std::uint64_t order_key(double d) {
  if (std::isnan(d)) return UINT64_MAX;
  const auto bits = std::bit_cast<std::uint64_t>(d + 0.0);  // -0.0 + 0.0 is +0.0
  return bits >> 63 ? ~bits : bits | std::uint64_t{1} << 63;
}

// A node found by a search, ordered as the search's queues order them: by distance, then by the
// order of their pushes.
struct Found {
  std::uint64_t key;
  std::uint64_t seq;
  double dist;
  Id id;
};

inline bool nearer(const Found& a, const Found& b) {
  return a.key < b.key || (a.key == b.key && a.seq < b.seq);
}
struct FurtherFirst {
  bool operator()(const Found& a, const Found& b) const { return nearer(a, b); }
};

// A node waiting for its neighbours to be measured: the order key of its distance, then the
// order of its push beside its id (push order in the upper half), so that one pair of integers
// orders candidates as `nearer` orders nodes. A layer search pushes each node at most once, so
// its pushes stay below 2^32 while ids do.
struct Candidate {
  std::uint64_t key;
  std::uint64_t tie;
  Id id() const { return static_cast<Id>(tie); }
};
struct NearerFirst {
  bool operator()(const Candidate& a, const Candidate& b) const {
    return b.key < a.key || (b.key == a.key && b.tie < a.tie);
  }
};
inline Candidate candidate(std::uint64_t key, std::uint64_t seq, Id id) {
  return {key, seq << 32 | id};
}

// The result set of a search: a heap whose top is the furthest node.
struct FoundSet {
  std::vector<Found> heap;
  std::uint64_t seq = 0;

  void push(Id id, double dist) {
    heap.push_back({order_key(dist), seq++, dist, id});
    std::push_heap(heap.begin(), heap.end(), FurtherFirst{});
  }
  // push then pop_furthest, for a node nearer than the furthest (whose key is `key`): the node
  // takes the furthest's place and sinks to its own, one pass down the heap.
  void replace_furthest(Id id, double dist, std::uint64_t key) {
    const Found f{key, seq++, dist, id};
    const std::size_t n = heap.size();
    std::size_t i = 0;
    while (2 * i + 1 < n) {
      std::size_t c = 2 * i + 1;
      if (c + 1 < n && nearer(heap[c], heap[c + 1])) ++c;
      if (!nearer(f, heap[c])) break;
      heap[i] = heap[c];
      i = c;
    }
    heap[i] = f;
  }
  void pop_furthest() {
    std::pop_heap(heap.begin(), heap.end(), FurtherFirst{});
    heap.pop_back();
  }
  const Found& furthest() const { return heap.front(); }
  void nearest_first(std::vector<Found>& out) const { nearest_first(out, heap.size()); }
  // The first `n` of that order (all when fewer): the order is total, so they are the same nodes
  // in the same order.
  void nearest_first(std::vector<Found>& out, std::size_t n) const {
    out = heap;
    const auto cmp = [](const Found& a, const Found& b) { return nearer(a, b); };
    if (n < out.size()) {
      std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), cmp);
      out.resize(n);
    } else {
      std::sort(out.begin(), out.end(), cmp);
    }
  }
  void clear() {
    heap.clear();
    seq = 0;
  }
};

// Marks of the nodes one layer search has visited: a node is visited when its mark is the
// search's round. Two bytes a node keep the marks of a large graph near the processor; they are
// cleared once every 65,535 rounds.
struct Visited {
  std::vector<std::uint16_t> marks;
  std::uint16_t round = 0;

  void next_round() {
    if (++round == 0) {
      std::fill(marks.begin(), marks.end(), 0);
      round = 1;
    }
  }
  // Makes room for the marks of `nodes` nodes (ids below it).
  void cover(std::size_t nodes) {
    if (marks.size() < nodes) marks.resize(std::max(nodes, 2 * marks.size()), 0);
  }
  bool seen(Id id) const { return marks[id] == round; }
  void mark(Id id) { marks[id] = round; }
};

// The queues and marks of a search, kept from one search to the next.
struct Scratch {
  FoundSet found;
  Visited visited;
  std::vector<Found> order;
  std::vector<Candidate> candidates;
  std::vector<Id> fresh;
  std::vector<double> dists;
};

// The search of one layer of the stored graph: from the nodes in w.found, best-first, keeping
// the ef nearest to the query in w.found. `G` gives size(), prefetch(id) (a hint that the
// layer-0 list of id is read next), neighbours(id, layer) (the live links in key order, a span
// valid until the next call), and distances(q, ids, out) and floors(q, ids, out) as
// GraphView's.
template <class G, class Q>
void search_layer(G& g, Scratch& w, const Q& q, std::uint64_t ef, std::int64_t layer) {
  FoundSet& found = w.found;
  w.visited.next_round();
  w.visited.cover(g.size());
  std::vector<Candidate>& candidates = w.candidates;
  candidates.clear();
  std::uint64_t seq = 0;
  found.nearest_first(w.order);
  for (const Found& f : w.order) {
    w.visited.mark(f.id);
    candidates.push_back(candidate(f.key, seq++, f.id));
  }
  std::make_heap(candidates.begin(), candidates.end(), NearerFirst{});
  std::vector<Id>& fresh = w.fresh;
  std::vector<double>& dists = w.dists;
  Visited& visited = w.visited;
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), NearerFirst{});
    const Candidate c = candidates.back();
    candidates.pop_back();
    if (!found.heap.empty() && c.key > found.furthest().key) break;
    // The next candidate is most likely the nearest left: its list is asked for while this one's
    // neighbours are measured.
    if (layer == 0 && !candidates.empty()) g.prefetch(candidates.front().id());
    // A node's neighbours are distinct, so the ones not visited before this step are the ones
    // the step measures.
    const std::span<const Id> around = g.neighbours(c.id(), layer);
    visited.cover(g.size());
    // The scratch lists only grow: the first n places of each hold this step's nodes.
    if (fresh.size() < around.size()) fresh.resize(around.size());
    if (dists.size() < around.size()) dists.resize(around.size());
    std::size_t n = 0;
    {
      const std::uint16_t* marks = visited.marks.data();
      const std::uint16_t round = visited.round;
      Id* into = fresh.data();
      for (const Id e : around) {
        into[n] = e;
        n += marks[e] != round;
      }
    }
    // Once the result set is full, a node whose floor is further than its furthest member would
    // be passed over once measured: it is marked without measuring it exactly.
    if (!found.heap.empty() && found.heap.size() >= ef && n > 0) {
      g.floors(q, std::span<const Id>(fresh.data(), n), std::span<double>(dists.data(), n));
      const double bar = found.furthest().dist;
      std::size_t kept = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (dists[i] > bar) {
          visited.mark(fresh[i]);
        } else {
          fresh[kept++] = fresh[i];
        }
      }
      n = kept;
    }
    g.distances(q, std::span<const Id>(fresh.data(), n), std::span<double>(dists.data(), n));
    for (std::size_t i = 0; i < n; ++i) {
      const double d = dists[i];
      const std::uint64_t key = order_key(d);
      const bool room = found.heap.size() < ef;
      if (room || (!found.heap.empty() && found.furthest().key > key)) {
        // A node kept is likely to have its list read a few steps on: it is asked for now.
        if (layer == 0) g.prefetch(fresh[i]);
        candidates.push_back(candidate(key, seq++, fresh[i]));
        std::push_heap(candidates.begin(), candidates.end(), NearerFirst{});
        if (room) {
          found.push(fresh[i], d);
        } else {
          found.replace_furthest(fresh[i], d, key);
        }
      }
      visited.mark(fresh[i]);
    }
  }
}

}  // namespace drelm::hnsw::walk
