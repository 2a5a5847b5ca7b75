// The decoded graph of the k-nearest search (contract in hnsw_view.hpp).
#include "runtime/hnsw_view.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "runtime/relation_read.hpp"

namespace drelm::hnsw {
// The queues and marks of the walk (named, not anonymous: the view's scratch holds them).
namespace walk {

using Id = GraphView::Id;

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
struct NearerFirst {
  bool operator()(const Found& a, const Found& b) const { return nearer(b, a); }
};

// The result set of a search: a heap whose top is the furthest node.
struct FoundSet {
  std::vector<Found> heap;
  std::uint64_t seq = 0;

  void push(Id id, double dist) {
    heap.push_back({order_key(dist), seq++, dist, id});
    std::push_heap(heap.begin(), heap.end(), FurtherFirst{});
  }
  void pop_furthest() {
    std::pop_heap(heap.begin(), heap.end(), FurtherFirst{});
    heap.pop_back();
  }
  const Found& furthest() const { return heap.front(); }
  void nearest_first(std::vector<Found>& out) const {
    out = heap;
    std::sort(out.begin(), out.end(), nearer);
  }
  void clear() {
    heap.clear();
    seq = 0;
  }
};

// Marks of the nodes one layer search has visited: a node is visited when its mark is the
// search's round.
struct Visited {
  std::vector<std::uint32_t> marks;
  std::uint32_t round = 0;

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

}  // namespace walk

using namespace walk;

struct GraphView::WalkScratch {
  FoundSet found;
  Visited visited;
  std::vector<Found> order, candidates;
  std::vector<Id> fresh;
  std::vector<double> dists;
};

namespace {

// hnsw_search_layer over the view: the nodes in `found` and best-first from them, keeping the
// ef nearest.
void search_layer(GraphView& view, const GraphView::Source& src, const Vector& q, std::uint64_t ef,
                  std::int64_t layer) {
  GraphView::WalkScratch& w = view.scratch();
  FoundSet& found = w.found;
  w.visited.next_round();
  w.visited.cover(view.size());
  std::vector<Found>& candidates = w.candidates;
  candidates.clear();
  std::uint64_t seq = 0;
  found.nearest_first(w.order);
  for (const Found& f : w.order) {
    w.visited.mark(f.id);
    candidates.push_back({f.key, seq++, f.dist, f.id});
  }
  std::make_heap(candidates.begin(), candidates.end(), NearerFirst{});
  std::vector<Id>& fresh = w.fresh;
  std::vector<double>& dists = w.dists;
  Visited& visited = w.visited;
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), NearerFirst{});
    const Found c = candidates.back();
    candidates.pop_back();
    if (!found.heap.empty() && c.key > found.furthest().key) break;
    // The next candidate is most likely the nearest left: its list is asked for while this one's
    // neighbours are measured.
    if (layer == 0 && !candidates.empty()) view.prefetch_bottom(candidates.front().id);
    // A node's neighbours are distinct, so the ones not visited before this step are the ones
    // the step measures.
    const std::span<const Id> around = view.neighbours(c.id, layer, src);
    visited.cover(view.size());
    fresh.resize(around.size());
    std::size_t n = 0;
    for (const Id e : around) {
      fresh[n] = e;
      n += !visited.seen(e);
    }
    fresh.resize(n);
    // Once the result set is full, a node whose floor is further than its furthest member would
    // be passed over once measured: it is marked without measuring it exactly.
    if (!found.heap.empty() && found.heap.size() >= ef && n > 0) {
      dists.resize(n);
      view.floors(q, fresh, dists, src);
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
      fresh.resize(n);
    }
    dists.resize(n);
    view.distances(q, fresh, dists, src);
    for (std::size_t i = 0; i < n; ++i) {
      const double d = dists[i];
      const std::uint64_t key = order_key(d);
      if (found.heap.size() < ef || (!found.heap.empty() && found.furthest().key > key)) {
        candidates.push_back({key, seq++, d, fresh[i]});
        std::push_heap(candidates.begin(), candidates.end(), NearerFirst{});
        found.push(fresh[i], d);
        if (found.heap.size() > ef) found.pop_furthest();
      }
      visited.mark(fresh[i]);
    }
  }
}

}  // namespace

GraphView::GraphView(const HnswIndexManifest& m)
    : distance_(m.distance),
      dtype_(m.dtype),
      dim_(static_cast<std::size_t>(m.vec_dim)),
      scratch_(std::make_unique<WalkScratch>()) {}

GraphView::~GraphView() = default;

void GraphView::clear() {
  keys_.clear();
  vector_slot_.clear();
  bottom_.clear();
  ids_.clear();
  upper_.clear();
  pool_.clear();
  f32_.clear();
  f64_.clear();
  vector_rows_ = 0;
  odd_.clear();
  rows_.clear();
  entry_known_ = false;
  entry_.reset();
  bytes_ = 0;
}

Id GraphView::intern(CompoundKey k) {
  auto [it, fresh] = ids_.try_emplace(std::move(k), static_cast<Id>(keys_.size()));
  if (fresh) {
    keys_.push_back(it->first);
    vector_slot_.push_back(kNoVector);
    bottom_.push_back(Run{});
    bytes_ += 2 * (sizeof(CompoundKey) + it->first.keys.size() * sizeof(DataValue)) + 64;
  }
  return it->second;
}

std::optional<std::pair<std::int64_t, Id>> GraphView::entry(const Source& src) {
  if (!entry_known_) {
    if (auto e = src.graph.entry_point()) entry_ = std::make_pair(e->layer, intern(e->node));
    entry_known_ = true;
  }
  return entry_;
}

GraphView::Run GraphView::read_links(Id id, std::int64_t layer, const Source& src) {
  const CompoundKey node = keys_[id];  // interning below may move the keys
  std::vector<Id> to;
  for (auto& [k, d] : src.graph.neighbours(node, layer, false)) to.push_back(intern(std::move(k)));
  const Run run{static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(to.size())};
  pool_.insert(pool_.end(), to.begin(), to.end());
  bytes_ += to.size() * sizeof(Id) + sizeof(Run);
  return run;
}

std::span<const Id> GraphView::neighbours(Id id, std::int64_t layer, const Source& src) {
  Run run;
  if (layer == 0) {
    run = bottom_[id];
    if (run.at == kNotRead) run = bottom_[id] = read_links(id, layer, src);
  } else {
    auto it = upper_.find({id, layer});
    if (it == upper_.end())
      it = upper_.emplace(std::make_pair(id, layer), read_links(id, layer, src)).first;
    run = it->second;
  }
  return std::span<const Id>(pool_.data() + run.at, run.len);
}

const std::optional<Tuple>& GraphView::row(Id id, const ScriptTx& tx, const RelationHandle& base) {
  auto it = rows_.find(id);
  if (it == rows_.end()) {
    it = rows_.emplace(id, relation_get(base, tx, keys_[id].keys)).first;
    if (it->second) bytes_ += 64 + it->second->size() * sizeof(DataValue) + dim_ * 8;
  }
  return it->second;
}

void GraphView::load_vector(Id id, const Source& src) {
  const CompoundKey& k = keys_[id];
  const std::optional<Tuple> row = src.lookup(k.keys);
  const Vector& v = hnsw_row_vector(k, row).get_vec();
  if (v.type() != dtype_ || v.size() != dim_) {
    vector_slot_[id] = kOddVector | static_cast<std::uint32_t>(odd_.size());
    odd_.push_back(v);
    bytes_ += sizeof(Vector) + v.size() * 8;
    return;
  }
  if (dtype_ == VecElementType::F32) {
    f32_.insert(f32_.end(), v.f32().begin(), v.f32().end());
  } else {
    f64_.insert(f64_.end(), v.f64().begin(), v.f64().end());
  }
  vector_slot_[id] = vector_rows_++;
  bytes_ += dim_ * (dtype_ == VecElementType::F32 ? 4 : 8);
}

void GraphView::prepare(std::span<const Id> ids, const Source& src) {
  const std::size_t row_bytes = dim_ * (dtype_ == VecElementType::F32 ? 4 : 8);
  for (const Id id : ids) {
    if (vector_slot_[id] == kNoVector) load_vector(id, src);
    const std::uint32_t slot = vector_slot_[id];
    if (slot & kOddVector) continue;
    const char* at = dtype_ == VecElementType::F32
                         ? reinterpret_cast<const char*>(f32_.data() + std::size_t{slot} * dim_)
                         : reinterpret_cast<const char*>(f64_.data() + std::size_t{slot} * dim_);
    for (std::size_t b = 0; b < row_bytes; b += 64) __builtin_prefetch(at + b);
  }
}

void GraphView::floors(const Vector& q, std::span<const Id> ids, std::span<double> out,
                       const Source& src) {
  prepare(ids, src);
  if (dtype_ != VecElementType::F32) {
    std::fill(out.begin(), out.end(), -HUGE_VAL);
    return;
  }
  f32_run_.clear();
  for (const Id id : ids) {
    const std::uint32_t slot = vector_slot_[id];
    // An odd vector has no floor: its exact measurement reports the mismatch.
    f32_run_.push_back(slot & kOddVector ? nullptr : f32_.data() + std::size_t{slot} * dim_);
  }
  std::size_t i = 0;
  while (i < ids.size()) {
    if (f32_run_[i] == nullptr) {
      out[i++] = -HUGE_VAL;
      continue;
    }
    std::size_t end = i;
    while (end < ids.size() && f32_run_[end] != nullptr) ++end;
    vector_distance_floors(distance_, q.f32().data(),
                           std::span<const float* const>(f32_run_.data() + i, end - i), dim_,
                           &out[i]);
    i = end;
  }
}

void GraphView::distances(const Vector& q, std::span<const Id> ids, std::span<double> out,
                          const Source& src) {
  prepare(ids, src);
  // Runs of vectors of the index's own type and length are measured together.
  std::size_t i = 0;
  while (i < ids.size()) {
    const std::uint32_t slot = vector_slot_[ids[i]];
    if (slot & kOddVector) {
      out[i] = vector_distance(distance_, q, odd_[slot & ~kOddVector]);
      ++i;
      continue;
    }
    std::size_t end = i;
    if (dtype_ == VecElementType::F32) {
      f32_run_.clear();
      for (; end < ids.size() && !(vector_slot_[ids[end]] & kOddVector); ++end) {
        f32_run_.push_back(f32_.data() + std::size_t{vector_slot_[ids[end]]} * dim_);
      }
      vector_distances(distance_, q.f32().data(), f32_run_, dim_, &out[i]);
    } else {
      f64_run_.clear();
      for (; end < ids.size() && !(vector_slot_[ids[end]] & kOddVector); ++end) {
        f64_run_.push_back(f64_.data() + std::size_t{vector_slot_[ids[end]]} * dim_);
      }
      vector_distances(distance_, q.f64().data(), f64_run_, dim_, &out[i]);
    }
    i = end;
  }
}

std::vector<std::pair<GraphView::Id, double>> knn_walk(GraphView& view,
                                                       const GraphView::Source& src,
                                                       const Vector& q, std::uint64_t ef,
                                                       std::optional<std::uint64_t> k) {
  std::vector<std::pair<Id, double>> out;
  const auto entry = view.entry(src);
  if (!entry) return out;
  const auto [top, e] = *entry;
  GraphView::WalkScratch& w = view.scratch();
  FoundSet& found = w.found;
  found.clear();
  double d = 0;
  view.distances(q, std::span<const Id>(&e, 1), std::span<double>(&d, 1), src);
  found.push(e, d);
  for (std::int64_t layer = top; layer < 0; ++layer) search_layer(view, src, q, 1, layer);
  search_layer(view, src, q, ef, 0);
  if (k) {
    while (found.heap.size() > *k) found.pop_furthest();
  }
  found.nearest_first(w.order);
  for (const Found& f : w.order) out.emplace_back(f.id, f.dist);
  return out;
}

}  // namespace drelm::hnsw
