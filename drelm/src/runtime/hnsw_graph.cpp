// The HNSW graph's rows and shared searches (contract in hnsw_graph.hpp).
#include "runtime/hnsw_graph.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <unordered_set>
#include <vector>

#include "data/memcmp.hpp"
#include "drelm/error.hpp"
#include "runtime/relation_read.hpp"
#include "runtime/stored_rows.hpp"

namespace drelm::hnsw {
namespace {

[[noreturn]] void corrupt(std::string_view what) {
  throw adhoc_error("corrupted HNSW index row: " + std::string(what));
}

[[noreturn]] void missing_row() {
  throw adhoc_error("Indexed vector not found, this signifies a bug in the index implementation");
}

Tuple link_value(double dist, bool trimmed) {
  return Tuple{DataValue::from_float(dist), DataValue::null(), DataValue::boolean(trimmed)};
}

bool is_trimmed(const Tuple& value) {
  return value.size() > 2 && value[2].is_bool() && value[2].get_bool();
}

bool holds(const Neighbours& list, const CompoundKey& k) {
  for (const auto& [n, d] : list) {
    if (n == k) return true;
  }
  return false;
}

void append_node(Tuple& out, const CompoundKey& k) {
  out.insert(out.end(), k.keys.begin(), k.keys.end());
  out.push_back(DataValue::from_int(static_cast<std::int64_t>(k.field)));
  out.push_back(DataValue::from_int(k.sub_index));
}

}  // namespace

bool NodeQueue::Order::operator<(const Order& o) const {
  if (further(o.dist, dist)) return true;
  if (further(dist, o.dist)) return false;
  return seq < o.seq;
}

void NodeQueue::push(const CompoundKey& node, double dist) {
  const Order o{dist, seq_++};
  auto [it, fresh] = where_.try_emplace(node, o);
  if (!fresh) {
    by_dist_.erase(it->second);
    it->second = o;
  }
  by_dist_.emplace(o, &it->first);
}

std::pair<CompoundKey, double> NodeQueue::pop_at(std::map<Order, const CompoundKey*>::iterator at) {
  const double dist = at->first.dist;
  auto node = where_.extract(*at->second);
  by_dist_.erase(at);
  return {std::move(node.key()), dist};
}

std::pair<CompoundKey, double> NodeQueue::pop_nearest() { return pop_at(by_dist_.begin()); }

std::pair<CompoundKey, double> NodeQueue::pop_furthest() {
  return pop_at(std::prev(by_dist_.end()));
}

double NodeQueue::furthest_dist() const { return std::prev(by_dist_.end())->first.dist; }

std::vector<std::pair<CompoundKey, double>> NodeQueue::entries() const {
  std::vector<std::pair<CompoundKey, double>> out;
  out.reserve(by_dist_.size());
  for (const auto& [o, k] : by_dist_) out.emplace_back(*k, o.dist);
  return out;
}

std::int64_t int_of(const DataValue& v) {
  if (v.is_int()) return v.get_int();
  if (v.is_float() && v.get_float() == std::nearbyint(v.get_float())) {
    return saturating_f64_to_i64(v.get_float());
  }
  corrupt("an integer column holds " + data_value_text(v));
}

double float_of(const DataValue& v) {
  if (v.is_float()) return v.get_float();
  if (v.is_int()) return static_cast<double>(v.get_int());
  corrupt("a distance column holds " + data_value_text(v));
}

GraphChanges* graph_changes(ScriptTx& tx, const RelationHandle& index) {
  // A relation written whole (a new index) drops its views anyway.
  if (!tx.index_caches || index.is_temp || tx.written_whole.contains(index.id.id)) return nullptr;
  auto& patch = tx.cache_patches[{IndexCacheKind::HnswGraph, index.id.id}];
  if (!patch) patch = std::make_unique<GraphChanges>();
  return static_cast<GraphChanges*>(patch.get());
}

Graph::Graph(const ScriptTx& tx, const RelationHandle& index, GraphChanges* changes)
    : tx_(tx), index_(index), n_((index.metadata.keys.size() - 5) / 2), changes_(changes) {}

void Graph::note(const Tuple& key, bool live, double dist, bool number, const Bytes* value) const {
  // The marker row (on layer 1) names no node; every view forgets its entry point anyway.
  if (changes_ == nullptr || key.empty() || !key[0].is_int() || key[0].get_int() > 0) return;
  CompoundKey from = node_at(key, 1), to = node_at(key, 1 + n_ + 2);
  std::optional<Tuple> self;
  if (value != nullptr && from == to) decode_value_into_tuple(self.emplace(), *value);
  changes_->note_link(std::move(from), key[0].get_int(), std::move(to), live, dist, number,
                      std::move(self));
}

Tuple Graph::row_key(std::int64_t layer, const CompoundKey& from, const CompoundKey& to) const {
  Tuple key;
  key.reserve(2 * n_ + 5);
  key.push_back(DataValue::from_int(layer));
  append_node(key, from);
  append_node(key, to);
  return key;
}

std::optional<Tuple> Graph::get(const Tuple& key) const {
  return relation_get_value_only(index_, tx_, key);
}

void Graph::put(const Tuple& key, const Tuple& value) const {
  // The distance as a read of the row gives it (float_of), NaN where that read would fail.
  const bool number = !value.empty() && (value[0].is_float() || value[0].is_int());
  const Bytes bytes = encode_val_only_for_store(index_, value);
  note(key, !is_trimmed(value), number ? float_of(value[0]) : std::nan(""), number, &bytes);
  // No other run's transaction writes this key meanwhile, so it takes no key lock of the
  // engine's own: the graph's rows are written by the upkeep of its base relation, which refuses
  // to run (LockMissing) unless its run holds that relation's lock exclusively, a run that
  // writes it through a trigger included (RelationLock::serial_writers); by the index's creation
  // and removal, which hold that lock too; and by no script (an index relation is no put
  // target). A transaction opened without the runner's locks (ScriptTx::serial_upkeep unset)
  // must not write the graph beside another.
  tx_.storage().put_new(encode_key_for_store(index_, key), bytes);
}

void Graph::del(const Tuple& key) const {
  note(key, false, std::nan(""), true, nullptr);
  tx_.storage().del(encode_key_for_store(index_, key));
}

std::string Graph::storage_key(const Tuple& key) const { return encode_key_for_store(index_, key); }

CompoundKey Graph::node_at(const Tuple& row, std::size_t at) const {
  if (row.size() < at + n_ + 2) corrupt("a row shorter than its key");
  CompoundKey k;
  k.keys.assign(row.begin() + static_cast<std::ptrdiff_t>(at),
                row.begin() + static_cast<std::ptrdiff_t>(at + n_));
  k.field = static_cast<std::uint64_t>(int_of(row[at + n_]));
  k.sub_index = static_cast<std::int32_t>(int_of(row[at + n_ + 1]));
  return k;
}

CompoundKey Graph::decode_node(std::string_view& in) const {
  CompoundKey k;
  k.keys.reserve(n_);
  for (std::size_t i = 0; i < n_; ++i) k.keys.push_back(decode_value_key(in));
  k.field = static_cast<std::uint64_t>(int_of(decode_value_key(in)));
  k.sub_index = static_cast<std::int32_t>(int_of(decode_value_key(in)));
  return k;
}

std::string node_key_bytes(const CompoundKey& k) {
  std::string out;
  for (const DataValue& v : k.keys) encode_value_key(out, v);
  encode_value_key(out, DataValue::from_int(static_cast<std::int64_t>(k.field)));
  encode_value_key(out, DataValue::from_int(k.sub_index));
  return out;
}

const WrittenGraph::List* Graph::written_links(const CompoundKey& node, std::int64_t layer) const {
  if (changes_ == nullptr) return nullptr;
  WrittenGraph& w = changes_->written;
  const WrittenGraph::Node n = w.find(node);
  WrittenGraph::List* l = w.list(n, layer);
  if (l == nullptr || l->known || w.seed_list(n, layer)) return l;
  std::optional<Tuple> self;
  Neighbours rows = read_neighbours(node, layer, false, &self);
  w.fill(n, layer, rows, std::move(self));
  return l;
}

const std::optional<Tuple>* Graph::written_self(const CompoundKey& node, std::int64_t layer) const {
  if (changes_ == nullptr) return nullptr;
  WrittenGraph& w = changes_->written;
  const WrittenGraph::Node n = w.find(node);
  const WrittenGraph::List* l = w.list(n, layer);
  if (l == nullptr) return nullptr;
  if (!l->known && !l->self_known && !w.seed_self(n, layer)) written_links(node, layer);
  return &l->self;
}

Neighbours Graph::neighbours(const CompoundKey& node, std::int64_t layer, bool with_ignored,
                             std::optional<Tuple>* self) const {
  if (!with_ignored) {
    if (const WrittenGraph::List* l = written_links(node, layer)) {
      const WrittenGraph& w = changes_->written;
      Neighbours out;
      out.reserve(l->links.size());
      for (const auto& [to, d] : l->links) out.emplace_back(w.key(to), d);
      if (self != nullptr) *self = l->self;
      return out;
    }
  }
  return read_neighbours(node, layer, with_ignored, self);
}

Neighbours Graph::read_neighbours(const CompoundKey& node, std::int64_t layer, bool with_ignored,
                                  std::optional<Tuple>* self) const {
  Tuple prefix;
  prefix.reserve(n_ + 3);
  prefix.push_back(DataValue::from_int(layer));
  append_node(prefix, node);
  const Bytes lower = encode_partial_key_for_store(index_, prefix);
  // Every key in the range begins with `lower`: only the target node after it is decoded, and
  // only for a row that the search keeps.
  auto seq = tx_.storage().range_scan(lower, lower + '\xFF');
  // The self row is the one whose key is `row_key(layer, node, node)`, as `get` reads it.
  std::string self_bytes;
  if (self != nullptr) {
    self->reset();
    self_bytes = node_key_bytes(node);
  }
  Neighbours out;
  Tuple value;
  while (auto kv = seq->next()) {
    value.clear();
    decode_value_into_tuple(value, kv->second);
    if (value.size() != 3) corrupt("a row without its three values");
    std::string_view rest = std::string_view(kv->first).substr(lower.size());
    if (self != nullptr && rest == self_bytes) *self = value;
    if (!with_ignored && value[2].is_bool() && value[2].get_bool()) continue;
    CompoundKey to = decode_node(rest);
    if (!rest.empty()) corrupt("a key longer than its columns");
    if (to == node) continue;  // the self row
    out.emplace_back(std::move(to), float_of(value[0]));
  }
  return out;
}

std::optional<Graph::Entry> Graph::entry_point() const {
  const Bytes lower = encode_partial_key_for_store(
      index_, Tuple{DataValue::from_int(std::numeric_limits<std::int64_t>::min())});
  const Bytes upper = encode_partial_key_for_store(index_, Tuple{DataValue::from_int(0)}) + '\xFF';
  auto seq = relation_store_range(tx_, false, lower, upper);
  auto row = seq->next();
  if (!row) return std::nullopt;
  if (row->size() < 2 * n_ + 5) corrupt("a row shorter than its key");
  Entry e{int_of((*row)[0]), node_at(*row, 1), {}};
  e.key.assign(row->begin(), row->begin() + static_cast<std::ptrdiff_t>(2 * n_ + 5));
  return e;
}

void Graph::put_marker(std::int64_t top, std::string key_bytes) const {
  Tuple key(2 * n_ + 5, DataValue::null());
  key[0] = DataValue::from_int(1);
  put(key, Tuple{DataValue::from_int(top), DataValue::bytes(key_bytes), DataValue::boolean(false)});
}

void Graph::del_marker() const {
  Tuple key(2 * n_ + 5, DataValue::null());
  key[0] = DataValue::from_int(1);
  del(key);
}

void Graph::put_fresh_at_levels(const std::string& hash, const CompoundKey& x, std::int64_t bottom,
                                std::int64_t top) const {
  Tuple named = row_key(0, x, x);
  named[0] = DataValue::null();
  put_marker(bottom, storage_key(named));
  const Tuple value{DataValue::from_float(0.0), DataValue::bytes(hash), DataValue::boolean(false)};
  for (std::int64_t layer = bottom; layer <= top; ++layer) put(row_key(layer, x, x), value);
}

namespace {
std::mt19937_64& level_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}
}  // namespace

std::int64_t draw_level(double multiplier) {
  const double u = std::uniform_real_distribution<double>(0.0, 1.0)(level_rng());
  const double l = std::floor(-std::log(u) * multiplier);
  if (std::isnan(l) || l < 0) return 0;
  return l >= static_cast<double>(kHnswMaxLevel) ? kHnswMaxLevel : static_cast<std::int64_t>(l);
}

void seed_level_draws(std::uint64_t seed) { level_rng().seed(seed); }

BaseRowLookup base_lookup(const ScriptTx& tx, const RelationHandle& base) {
  // The row is built from the given key values and the decoded value columns, without decoding
  // the stored key again.
  return [&tx, &base](std::span<const DataValue> keys) -> std::optional<Tuple> {
    const std::optional<Bytes> value =
        relation_store_get(tx, base.is_temp, encode_partial_key_for_store(base, keys));
    if (!value) return std::nullopt;
    Tuple row;
    row.reserve(base.metadata.keys.size() + base.metadata.non_keys.size());
    row.assign(keys.begin(), keys.end());
    decode_value_into_tuple(row, *value);
    return row;
  };
}

void search_layer(const Graph& g, const Vector& q, std::uint64_t ef, std::int64_t layer,
                  NodeQueue& found, VectorCache& cache, const BaseRowLookup& lookup) {
  std::unordered_set<CompoundKey, CompoundKeyHash> visited;
  NodeQueue candidates;
  for (auto& [k, d] : found.entries()) {
    visited.insert(k);
    candidates.push(k, d);
  }
  while (!candidates.empty()) {
    auto [c, dc] = candidates.pop_nearest();
    if (!found.empty() && further(dc, found.furthest_dist())) break;
    for (auto& [e, link_dist] : g.neighbours(c, layer, false)) {
      if (visited.contains(e)) continue;
      const double d = vector_distance(cache.distance(), q, cache.get(e, lookup));
      if (found.size() < ef || (!found.empty() && further(found.furthest_dist(), d))) {
        candidates.push(e, d);
        found.push(e, d);
        if (found.size() > ef) found.pop_furthest();
      }
      visited.insert(std::move(e));
    }
  }
}

namespace {

// The selected vectors of one neighbour selection while all are F32 of one length, measured
// against a candidate together: a cheap floor of each distance first, and the exact distance
// (in the order every distance is summed) only where the floor cannot settle the comparison.
// Each distance is symmetric to the last bit (a - b and b - a differ in sign only; products
// commute), so measuring from the candidate gives what measuring from each selected one does.
class SelectedF32 {
 public:
  // Whether the vectors selected so far (`count` of them) are all here and `v` is like them.
  bool covers(std::size_t count, const Vector& v) const {
    return uniform_ && count == vs_.size() && v.type() == VecElementType::F32 &&
           (vs_.empty() || v.size() == n_);
  }
  void add(const Vector& v) {
    if (!uniform_) return;
    if (v.type() != VecElementType::F32 || (!vs_.empty() && v.size() != n_)) {
      uniform_ = false;
      return;
    }
    add(v.f32().data(), v.size());
  }
  // The same for F32 elements at `x`, `n` of them (n the length of those added before).
  void add(const float* x, std::size_t n) {
    n_ = n;
    vs_.push_back(x);
  }
  // Whether some selected vector lies nearer to `v` than `dv` (precondition: covers).
  bool rejects(HnswDistance d, const Vector& v, double dv) {
    return rejects(d, v.f32().data(), dv);
  }
  bool rejects(HnswDistance d, const float* x, double dv) {
    if (vs_.empty()) return false;
    // Vectors that differ mostly differ in their first element: its bits are compared first.
    std::uint32_t first = 0;
    if (n_ != 0) std::memcpy(&first, x, sizeof first);
    for (const float* r : vs_) {
      std::uint32_t other = 0;
      if (n_ != 0) std::memcpy(&other, r, sizeof other);
      if (other == first && std::memcmp(r, x, n_ * sizeof(float)) == 0) return true;
    }
    floors_.resize(vs_.size());
    vector_distance_floors(d, x, vs_, n_, floors_.data());
    near_.clear();
    for (std::size_t i = 0; i < vs_.size(); ++i) {
      if (!(floors_[i] >= dv)) near_.push_back(vs_[i]);  // NaN distances are measured too
    }
    if (near_.empty()) return false;
    exact_.resize(near_.size());
    vector_distances(d, x, near_, n_, exact_.data());
    for (const double e : exact_) {
      if (dv > e) return true;
    }
    return false;
  }

 private:
  bool uniform_ = true;
  std::size_t n_ = 0;
  std::vector<const float*> vs_, near_;
  std::vector<double> floors_, exact_;
};

using Candidate = std::pair<CompoundKey, double>;

// The candidates nearest first as a NodeQueue pops them: each node once, at the distance it was
// given last, and equal distances in the order given (the last time each node was given);
// `distinct`: each node is given once.
std::vector<const Candidate*> by_distance(const Neighbours& candidates, bool distinct = false) {
  const std::size_t n = candidates.size();
  std::vector<char> again(n, 0);  // given again later
  if (!distinct) {
    // A node given again has the same hash: only candidates of one hash are compared.
    std::vector<std::pair<std::size_t, std::size_t>> hashed(n);  // (hash, position)
    for (std::size_t i = 0; i < n; ++i) hashed[i] = {CompoundKeyHash{}(candidates[i].first), i};
    std::sort(hashed.begin(), hashed.end());
    for (std::size_t lo = 0; lo < n;) {
      std::size_t hi = lo + 1;
      while (hi < n && hashed[hi].first == hashed[lo].first) ++hi;
      for (std::size_t a = lo; a < hi; ++a) {
        for (std::size_t b = a + 1; b < hi && !again[hashed[a].second]; ++b) {
          // Positions ascend within a run of one hash.
          again[hashed[a].second] =
              candidates[hashed[b].second].first == candidates[hashed[a].second].first;
        }
      }
      lo = hi;
    }
  }
  std::vector<const Candidate*> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!again[i]) out.push_back(&candidates[i]);
  std::stable_sort(out.begin(), out.end(), [](const Candidate* a, const Candidate* b) {
    return further(b->second, a->second);
  });
  return out;
}

// Whether two vectors hold the same elements, bit for bit: a candidate equal to one selected
// adds no direction to the links, and taking every copy of a vector shared by many nodes would
// leave no room for links to any other.
bool same_elements(const Vector& a, const Vector& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.type() == VecElementType::F32)
    return std::memcmp(a.f32().data(), b.f32().data(), a.size() * sizeof(float)) == 0;
  return std::memcmp(a.f64().data(), b.f64().data(), a.size() * sizeof(double)) == 0;
}

// `selected` filled up to m from the pruned candidates, nearest first (keep_pruned_connections).
Neighbours with_pruned(Neighbours selected, Neighbours discarded, std::uint64_t m) {
  for (auto& d : discarded) {
    if (selected.size() >= m) break;
    selected.push_back(std::move(d));
  }
  return selected;
}

}  // namespace

Neighbours select_neighbours(const Graph& g, const Vector& q, const Neighbours& candidates,
                             std::uint64_t m, std::int64_t layer, bool extend_candidates,
                             bool keep_pruned, VectorCache& cache, const BaseRowLookup& lookup) {
  Neighbours extended;
  std::vector<const Candidate*> work;
  if (extend_candidates) {
    NodeQueue queue;
    for (const auto& [k, d] : candidates) queue.push(k, d);
    for (const auto& [e, unused] : candidates) {
      for (auto& [a, link_dist] : g.neighbours(e, layer, false)) {
        if (queue.contains(a)) continue;
        cache.load(a, lookup);
        queue.push(a, hnsw_cached_distance(cache, q, a));
      }
    }
    extended = queue.entries();
    work.reserve(extended.size());
    for (const Candidate& c : extended) work.push_back(&c);
  } else {
    work = by_distance(candidates);
  }
  Neighbours selected;
  std::vector<const Vector*> selected_vecs;  // the cache's vectors of `selected`, in order
  SelectedF32 flat;
  Neighbours discarded;  // nearest first, as `work` gives them
  for (const Candidate* c : work) {
    if (selected.size() >= m) break;
    const auto& [e, de] = *c;
    const Vector& ve = cache.get(e, lookup);
    bool rejected = false;
    if (flat.covers(selected_vecs.size(), ve)) {
      rejected = flat.rejects(cache.distance(), ve, de);
    } else {
      for (const Vector* vr : selected_vecs) {
        if (same_elements(*vr, ve) || de > vector_distance(cache.distance(), *vr, ve)) {
          rejected = true;
          break;
        }
      }
    }
    if (!rejected) {
      flat.add(ve);
      selected_vecs.push_back(&ve);
      selected.emplace_back(e, de);
    } else if (keep_pruned) {
      discarded.emplace_back(e, de);
    }
  }
  return with_pruned(std::move(selected), std::move(discarded), m);
}

Neighbours select_neighbours_f32(HnswDistance d, const Neighbours& candidates,
                                 std::span<const float* const> vecs, std::size_t n, std::uint64_t m,
                                 bool keep_pruned, bool distinct) {
  // The loop of select_neighbours, where every vector is covered.
  const std::vector<const Candidate*> work = by_distance(candidates, distinct);
  Neighbours selected;
  SelectedF32 flat;
  Neighbours discarded;
  for (const Candidate* c : work) {
    if (selected.size() >= m) break;
    const auto& [e, de] = *c;
    const float* ve = vecs[static_cast<std::size_t>(c - candidates.data())];
    if (!flat.rejects(d, ve, de)) {
      flat.add(ve, n);
      selected.emplace_back(e, de);
    } else if (keep_pruned) {
      discarded.emplace_back(e, de);
    }
  }
  return with_pruned(std::move(selected), std::move(discarded), m);
}

namespace {
// The count of live links a self row holds, as a whole number of at least 0.
double link_count(const Tuple& self) { return std::floor(std::max(float_of(self[0]), 0.0)); }
}  // namespace

Neighbours Linker::choose(const Neighbours& candidates, std::uint64_t bound, std::int64_t layer,
                          const std::function<const Vector&()>& ref,
                          const CompoundKey* held) const {
  if (lender != nullptr && !m.extend_candidates) {
    std::vector<const float*> rows;
    std::optional<std::size_t> n;
    if ((held == nullptr || lender->f32_rows(Neighbours{{*held, 0.0}}, cache, rows, n)) &&
        lender->f32_rows(candidates, cache, rows, n))
      return select_neighbours_f32(cache.distance(), candidates, rows, *n, bound,
                                   m.keep_pruned_connections, true);
  }
  const Vector& q = ref();
  if (lender != nullptr) lender->lend(candidates, cache);
  return select_neighbours(g, q, candidates, bound, layer, m.extend_candidates,
                           m.keep_pruned_connections, cache, lookup);
}

std::size_t Linker::shrink(const CompoundKey& y, std::int64_t layer, std::uint64_t bound) const {
  Neighbours current;
  if (links == nullptr || !links->live_links(y, layer, current))
    current = g.neighbours(y, layer, false);
  // Without extending the candidates, y's own vector only tells that its row is there, which a
  // lender that holds it has read.
  const Neighbours kept = choose(
      current, bound, layer,
      [&]() -> const Vector& {
        cache.load(y, lookup);
        return hnsw_cached_vector(cache, y);
      },
      &y);
  for (const auto& [z, d] : kept) {
    if (holds(current, z)) continue;
    // A link found by extending the candidates: its reverse row lets a removal of z find y.
    g.put(g.row_key(layer, y, z), link_value(d, false));
    const Tuple back = g.row_key(layer, z, y);
    if (!g.get(back)) g.put(back, link_value(d, true));
  }
  // A link is trimmed only where y reaches its target another way (reached_without), so that
  // every node reachable before stays reachable; the others stay live, past the bound.
  std::size_t live = kept.size();
  TrimReads trim_reads(kept.size(), current);
  for (std::size_t at = 0; at < current.size(); ++at) {
    const auto& [z, d] = current[at];
    if (holds(kept, z)) continue;
    trim_reads.memo.z_at = at;
    if (reached_without(y, kept, z, layer, trim_reads)) {
      g.put(g.row_key(layer, y, z), link_value(d, true));
    } else {
      ++live;
    }
  }
  return live;
}

Neighbours Linker::live_links(const CompoundKey& node, std::int64_t layer) const {
  Neighbours out;
  if (links == nullptr || !links->live_links(node, layer, out))
    out = g.neighbours(node, layer, false);
  return out;
}

bool Linker::reached_without(const CompoundKey& y, const Neighbours& kept, const CompoundKey& z,
                             std::int64_t layer, TrimReads& t) const {
  std::vector<std::optional<Neighbours>>& kept_links = t.kept_links;
  // Whether a node other than y (and z) links to z live, each row read once: from `links`
  // where it can tell, else from storage.
  std::vector<std::pair<CompoundKey, bool>> read;
  const auto links_in = [&](const CompoundKey& u) {
    if (u == y || u == z) return false;
    bool live = false;
    if (links != nullptr && links->links_live(u, layer, z, live)) return live;
    for (const auto& [k, known] : read)
      if (k == u) return known;
    const auto in = g.get(g.row_key(layer, u, z));
    live = in && !is_trimmed(*in);
    read.emplace_back(u, live);
    return live;
  };
  // Only y's own links change while its links are trimmed: the others are read once.
  const auto list = [&](std::size_t i, Neighbours& own) -> const Neighbours& {
    const CompoundKey& w = kept[i].first;
    if (w == y) return own = live_links(w, layer);
    if (!kept_links[i]) kept_links[i] = live_links(w, layer);
    return *kept_links[i];
  };
  using In = decltype(links_in);
  using Of = decltype(list);
  struct Reads final : LinkReader::ReachReads {
    Reads(In& in, Of& of) : in_(in), of_(of) {}
    bool links_in(const CompoundKey& u) override { return in_(u); }
    const Neighbours& kept_links(std::size_t i) override { return of_(i, own_); }

   private:
    In& in_;
    Of& of_;
    Neighbours own_;
  } reads(links_in, list);
  bool reached = false;
  if (links != nullptr && links->reached_without(y, kept, z, layer, reads, t.memo, reached))
    return reached;
  for (const auto& [w, d] : kept)
    if (links_in(w)) return true;
  for (std::size_t i = 0; i < kept.size(); ++i)
    for (const auto& [u, du] : reads.kept_links(i))
      if (links_in(u)) return true;
  return false;
}

void Linker::link_back(const CompoundKey& y, const CompoundKey& x, double d,
                       std::int64_t layer) const {
  g.put(g.row_key(layer, y, x), link_value(d, false));
  const Tuple self_key = g.row_key(layer, y, y);
  std::optional<Tuple> self;
  if (links == nullptr || !links->self_row(y, layer, self)) self = g.get(self_key);
  if (!self || self->empty()) missing_row();
  const std::uint64_t b = bound(layer);
  const double degree = link_count(*self) + 1;
  (*self)[0] = DataValue::from_float(
      degree <= static_cast<double>(b) ? degree : static_cast<double>(shrink(y, layer, b)));
  g.put(self_key, *self);
}

void Linker::reconnect(const CompoundKey& y, std::int64_t layer,
                       const std::vector<CompoundKey>& extra) const {
  const Tuple self_key = g.row_key(layer, y, y);
  auto self = g.get(self_key);
  if (!self || self->empty()) return;  // not with consistent data
  cache.load(y, lookup);
  const Vector& vy = hnsw_cached_vector(cache, y);
  const Neighbours current = g.neighbours(y, layer, false);
  Neighbours candidates = current;
  for (const CompoundKey& z : extra) {
    if (z == y || holds(candidates, z)) continue;
    cache.load(z, lookup);
    // A distance that is not a number (a vector holding NaN) orders nothing: such a node is
    // offered to none, else every removal beside it would link its neighbours to it, and every
    // later trim and removal there would read all those links. keep_reachable keeps it reached.
    const double d = hnsw_cached_distance(cache, vy, z);
    if (std::isnan(d)) continue;
    candidates.emplace_back(z, d);
  }
  const Neighbours chosen =
      select_neighbours(g, vy, candidates, bound(layer), layer, m.extend_candidates,
                        m.keep_pruned_connections, cache, lookup);
  // y keeps every live link it has: trimming one could take a node's last incoming link. The
  // newly chosen are added.
  std::size_t live = current.size();
  for (const auto& [z, d] : chosen) {
    if (z == y || holds(current, z)) continue;
    g.put(g.row_key(layer, y, z), link_value(d, false));
    ++live;
    // The new neighbour links back unless it already does, so that y stays reachable.
    const auto back = g.get(g.row_key(layer, z, y));
    if (!back || is_trimmed(*back)) link_back(z, y, d, layer);
  }
  // Trimmed as insertion trims, and only past the bound.
  const std::uint64_t b = bound(layer);
  (*self)[0] = DataValue::from_float(static_cast<double>(live <= b ? live : shrink(y, layer, b)));
  g.put(self_key, *self);
}

void Linker::keep_reachable(const CompoundKey& y, std::int64_t layer) const {
  if (!g.get(g.row_key(layer, y, y))) return;
  // Every node with a row to y is among y's own rows (its reverse row).
  Neighbours rows = g.neighbours(y, layer, true);
  for (const auto& [a, d] : rows) {
    const auto in = g.get(g.row_key(layer, a, y));
    if (in && !is_trimmed(*in)) return;
  }
  if (rows.empty()) return;
  // None links to y live: the nearest of them with room for one more link does, or else the
  // nearest of all, trimming as insertion trims.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& p, const auto& q) { return further(q.second, p.second); });
  const auto* pick = &rows.front();
  for (const auto& r : rows) {
    const auto self = g.get(g.row_key(layer, r.first, r.first));
    if (self && !self->empty() && link_count(*self) < static_cast<double>(bound(layer))) {
      pick = &r;
      break;
    }
  }
  link_back(pick->first, y, pick->second, layer);
}

void remove_node(const Linker& l, const CompoundKey& node) {
  const Graph& g = l.g;
  const auto entry = g.entry_point();
  bool entry_moves = entry && entry->node == node;
  for (std::int64_t layer = 0; layer >= -kHnswMaxLevel - 1; --layer) {
    const Tuple self_key = g.row_key(layer, node, node);
    if (!g.get(self_key)) break;
    g.del(self_key);
    std::vector<CompoundKey> around;
    for (auto& [y, d] : g.neighbours(node, layer, true)) around.push_back(std::move(y));
    std::vector<CompoundKey> reached;  // the nodes it linked to live
    for (auto& [y, d] : g.neighbours(node, layer, false)) reached.push_back(std::move(y));
    if (around.empty()) entry_moves = true;  // alone on the layer: the top may drop
    for (const CompoundKey& y : around) {
      g.del(g.row_key(layer, node, y));
      g.del(g.row_key(layer, y, node));
    }
    // Nodes whose paths ran through the removed one get links among its other neighbours.
    for (const CompoundKey& y : around) l.reconnect(y, layer, around);
    for (const CompoundKey& y : reached) l.keep_reachable(y, layer);
  }
  if (!entry_moves) return;
  if (auto now = g.entry_point()) {
    g.put_marker(now->layer, g.storage_key(now->key));
  } else {
    g.del_marker();
  }
}

}  // namespace drelm::hnsw
