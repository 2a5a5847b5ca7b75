// HNSW creation over existing rows (contract in hnsw.hpp).
//
// The graph is built in memory: nodes under dense ids, their keys, hashes and vectors side by
// side, and per node and layer its self row's count, its live links in key order (what a search
// reads) and its trimmed link rows. The model is held whole beside the vectors at the build's
// peak, so it is kept tight: lists grow by a quarter, not by doubling; the bottom layer's slots
// lie in one array; and where every distance is a widened single (F32 under L2) the distances
// are kept in single precision, which loses nothing. Each step is the step of hnsw_put
// (hnsw_put.cpp, hnsw_graph.cpp) over that model: the same searches, the same selections, the same
// distances, the same level draws in the same order, so the rows written at the end are those that
// inserting each row in turn would leave.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/memcmp.hpp"
#include "runtime/hnsw.hpp"
#include "runtime/hnsw_graph.hpp"
#include "runtime/hnsw_walk.hpp"
#include "runtime/script_tx.hpp"
#include "runtime/stored_rows.hpp"
#include "storage/put_new_all.hpp"

namespace drelm {
namespace {

using hnsw::walk::Found;
using hnsw::walk::Id;
using hnsw::walk::order_key;

// A link row that no search reads: a trimmed one (every such row is). Packed to the size of its
// parts, as a large build holds many.
#pragma pack(push, 4)
template <class D>
struct OtherLink {
  D dist;
  Id to;
};
#pragma pack(pop)
static_assert(sizeof(OtherLink<float>) == 8 && sizeof(OtherLink<double>) == 12);

// One node on one layer; D the type its distances are kept in.
template <class D>
struct Slot {
  double count = 0;  // the self row's dist
  std::vector<Id> live;
  std::vector<D> live_dist;  // beside `live`
  std::vector<OtherLink<D>> other;
};

// Room for one more element in `v`, grown by a quarter: a node's lists grow one link at a time
// and most stop near the layer's bound, where doubling would leave up to half of each unused.
template <class V>
void room_for_one(V& v) {
  if (v.size() == v.capacity()) v.reserve(v.capacity() + v.capacity() / 4 + 2);
}

constexpr std::size_t HASH_BYTES = 32;  // vector_hash_text's length

// Gives the pages of freed memory back to the system. The rows written take memory of their
// own (the in-memory store's blocks, the table writer's buffers) while the model they come
// from is freed: without this, the freed model would stay beside them until the process ends.
void hand_back_freed() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// T the vectors' element type, D the type distances are kept in: float only where every
// distance is a float widened to double.
template <class T, class D>
class Builder {
 public:
  Builder(const HnswIndexManifest& m, std::size_t dim) : m_(m), dim_(dim) { key_at_.push_back(0); }

  // Room for `nodes` nodes taken at once: the vectors are the model's largest part, and a
  // vector grown by doubling holds its old and new copies as it moves.
  void reserve(std::size_t nodes) {
    expected_ = nodes;
    key_at_.reserve(nodes + 1);
    hashes_.reserve(nodes * HASH_BYTES);
    vectors_.reserve(nodes * dim_);
  }

  // Adds a node: its stored key columns and its vector (of the index's type and length).
  void add(std::string_view encoded, const Vector& v) {
    // Keys are most often of one length: room for as many as the first.
    if (keys_.empty()) keys_.reserve(expected_ * encoded.size());
    keys_ += encoded;
    key_at_.push_back(keys_.size());
    hashes_ += hnsw::vector_hash_text(v);
    const std::vector<T>* elems;
    if constexpr (std::is_same_v<T, float>) {
      elems = &v.f32();
    } else {
      elems = &v.f64();
    }
    vectors_.insert(vectors_.end(), elems->begin(), elems->end());
  }

  // Inserts every node, in the order added, ending with the transaction's kill or time limit.
  void build(const ScriptTx& tx) {
    const std::size_t n = size();
    keys_.shrink_to_fit();
    rank_.resize(n);
    by_rank_.resize(n);
    for (Id i = 0; i < n; ++i) by_rank_[i] = i;
    std::sort(by_rank_.begin(), by_rank_.end(), [&](Id a, Id b) { return key(a) < key(b); });
    for (Id r = 0; r < n; ++r) rank_[by_rank_[r]] = r;
    bottom_.resize(n);
    upper_at_.resize(n);
    for (Id x = 0; x < n; ++x) {
      if (x % 64 == 0) check_tx_cancel(tx);
      insert(x);
    }
  }

  // Writes every row of the graph in key order, as one run of writes, releasing each node's
  // links on a layer once its rows are out. `read_before_commit` false: as writes the
  // transaction does not read again.
  void write(ScriptTx& tx, const RelationHandle& index, bool read_before_commit) {
    if (size() == 0) return;
    // The rows hold no vector: theirs go before the writes take their own memory.
    std::vector<T>().swap(vectors_);
    hand_back_freed();
    const Bytes id = relation_id_bytes(index.id);
    std::int64_t lowest = 0;
    for (const auto& s : upper_) lowest = std::min(lowest, -static_cast<std::int64_t>(s.size()));
    // The room the rows take: their keys exactly, their values as the first of each kind.
    const DataValue hash_values[3] = {DataValue::from_float(0.5), DataValue::bytes(hash(0)),
                                      DataValue::boolean(false)};
    const DataValue link_values[3] = {DataValue::from_float(0.5), DataValue::null(),
                                      DataValue::boolean(false)};
    const std::size_t self_bytes = encode_val_only_for_store(index, hash_values).size();
    const std::size_t link_bytes = encode_val_only_for_store(index, link_values).size();
    std::size_t count = 1, bytes = 0;
    Bytes key, value;
    for (std::int64_t layer = lowest; layer <= 0; ++layer) {
      key = id;
      encode_value_key(key, DataValue::from_int(layer));
      const auto level = static_cast<std::size_t>(-layer);
      for (Id x = 0; x < size(); ++x) {
        if (levels(x) <= level) continue;
        const Slot<D>& s = slot_at(x, level);
        const std::size_t links = s.live.size() + s.other.size();
        const std::size_t own = this->key(x).size();
        count += 1 + links;
        bytes += (1 + links) * (key.size() + own) + own + self_bytes + links * link_bytes;
        for (const Id to : s.live) bytes += this->key(to).size();
        for (const OtherLink<D>& o : s.other) bytes += this->key(o.to).size();
      }
    }
    struct Out {
      Id to;
      double dist;
      bool self;
      bool trimmed;
    };
    std::vector<Out> rows;
    std::size_t row_at = 0, node_at = by_rank_.size(), prefix = 0;
    const std::size_t trim_every = std::max<std::size_t>(by_rank_.size() / 8, 1);
    std::int64_t layer = lowest - 1;
    Bytes layer_key;
    Id x = 0;
    bool marker_out = false;
    // The rows of the next node on a layer; false past the last.
    auto load = [&] {
      for (;;) {
        if (node_at == by_rank_.size()) {
          if (layer == 0) return false;
          ++layer;
          node_at = 0;
          layer_key = id;
          encode_value_key(layer_key, DataValue::from_int(layer));
        }
        x = by_rank_[node_at++];
        // Eight times over the bottom layer, which holds most links.
        if (layer == 0 && node_at % trim_every == 0) hand_back_freed();
        const auto level = static_cast<std::size_t>(-layer);
        if (levels(x) <= level) continue;
        Slot<D>& s = slot_at(x, level);
        rows.clear();
        rows.push_back({x, s.count, true, false});
        for (std::size_t i = 0; i < s.live.size(); ++i)
          rows.push_back({s.live[i], s.live_dist[i], false, false});
        for (const OtherLink<D>& o : s.other) rows.push_back({o.to, o.dist, false, true});
        s = Slot<D>{};
        std::sort(rows.begin(), rows.end(),
                  [&](const Out& a, const Out& b) { return rank_[a.to] < rank_[b.to]; });
        key = layer_key;
        key += this->key(x);
        prefix = key.size();
        row_at = 0;
        return true;
      }
    };
    auto next = [&](ByteView& k, ByteView& v) {
      while (row_at == rows.size()) {
        if (load()) continue;
        if (marker_out) return false;
        marker_out = true;
        // The marker row: the top layer and the storage key of the self row (with a Null
        // layer) of the last node that raised it.
        Tuple marker(index.metadata.keys.size(), DataValue::null());
        marker[0] = DataValue::from_int(1);
        Bytes self = id;
        encode_value_key(self, DataValue::null());
        self += this->key(marker_node_);
        self += this->key(marker_node_);
        const DataValue values[3] = {DataValue::from_int(marker_top_),
                                     DataValue::bytes(std::move(self)), DataValue::boolean(false)};
        key = encode_key_for_store(index, marker);
        value = encode_val_only_for_store(index, values);
        k = key;
        v = value;
        return true;
      }
      const Out& r = rows[row_at++];
      key.resize(prefix);
      key += this->key(r.to);
      const DataValue values[3] = {DataValue::from_float(r.dist),
                                   r.self ? DataValue::bytes(hash(x)) : DataValue::null(),
                                   DataValue::boolean(r.trimmed)};
      value = encode_val_only_for_store(index, values);
      k = key;
      v = value;
      return true;
    };
    put_new_all(tx.storage(), id, relation_id_upper_bytes(index.id), count, bytes, next,
                read_before_commit);
  }

  // The layer search's reads of the model.
  std::size_t size() const { return key_at_.size() - 1; }
  void prefetch(Id) const {}
  std::span<const Id> neighbours(Id id, std::int64_t layer) const {
    return slot_at(id, static_cast<std::size_t>(-layer)).live;
  }
  void distances(const T* q, std::span<const Id> ids, std::span<double> out) {
    ptrs_.clear();
    for (const Id i : ids) ptrs_.push_back(vec(i));
    vector_distances(m_.distance, q, ptrs_, dim_, out.data());
  }
  void floors(const T* q, std::span<const Id> ids, std::span<double> out) {
    if constexpr (std::is_same_v<T, float>) {
      ptrs_.clear();
      for (const Id i : ids) ptrs_.push_back(vec(i));
      vector_distance_floors(m_.distance, q, ptrs_, dim_, out.data());
    } else {
      std::fill(out.begin(), out.end(), -HUGE_VAL);
    }
  }

 private:
  const T* vec(Id i) const { return vectors_.data() + std::size_t{i} * dim_; }
  // The node's n + 2 key columns as stored.
  std::string_view key(Id x) const {
    return std::string_view(keys_).substr(key_at_[x], key_at_[x + 1] - key_at_[x]);
  }
  std::string_view hash(Id x) const {
    return std::string_view(hashes_).substr(std::size_t{x} * HASH_BYTES, HASH_BYTES);
  }
  std::size_t levels(Id x) const {
    return upper_at_[x] == 0 ? 1 : 1 + upper_[upper_at_[x] - 1].size();
  }
  const Slot<D>& slot_at(Id x, std::size_t level) const {
    return level == 0 ? bottom_[x] : upper_[upper_at_[x] - 1][level - 1];
  }
  Slot<D>& slot_at(Id x, std::size_t level) {
    return level == 0 ? bottom_[x] : upper_[upper_at_[x] - 1][level - 1];
  }
  double distance(const T* a, Id b) const {
    const T* v = vec(b);
    double out = 0;
    vector_distances(m_.distance, a, std::span<const T* const>(&v, 1), dim_, &out);
    return out;
  }
  Slot<D>& slot(Id x, std::int64_t layer) { return slot_at(x, static_cast<std::size_t>(-layer)); }
  std::uint64_t bound(std::int64_t layer) const { return layer == 0 ? m_.m_max0 : m_.m_max; }

  // The link row (layer, y, z) written live at distance d.
  void put_live(Id y, std::int64_t layer, Id z, double d) {
    Slot<D>& s = slot(y, layer);
    auto o = std::find_if(s.other.begin(), s.other.end(),
                          [&](const OtherLink<D>& l) { return l.to == z; });
    if (o != s.other.end()) s.other.erase(o);
    const auto at = std::lower_bound(s.live.begin(), s.live.end(), z,
                                     [&](Id a, Id b) { return rank_[a] < rank_[b]; });
    const auto i = at - s.live.begin();
    if (at != s.live.end() && *at == z) {
      s.live_dist[static_cast<std::size_t>(i)] = static_cast<D>(d);
      return;
    }
    room_for_one(s.live);
    room_for_one(s.live_dist);
    s.live.insert(s.live.begin() + i, z);
    s.live_dist.insert(s.live_dist.begin() + i, static_cast<D>(d));
  }
  // The live link (layer, y, z) rewritten as trimmed at distance d.
  void put_trimmed_live(Id y, std::int64_t layer, Id z, double d) {
    Slot<D>& s = slot(y, layer);
    const auto at = std::find(s.live.begin(), s.live.end(), z);
    s.live_dist.erase(s.live_dist.begin() + (at - s.live.begin()));
    s.live.erase(at);
    add_other(s, z, d);
  }
  static void add_other(Slot<D>& s, Id to, double d) {
    room_for_one(s.other);
    s.other.push_back({static_cast<D>(d), to});
  }
  bool has_row(Id z, std::int64_t layer, Id y) {
    if (z == y) return true;
    const Slot<D>& s = slot(z, layer);
    return std::find(s.live.begin(), s.live.end(), y) != s.live.end() ||
           std::any_of(s.other.begin(), s.other.end(),
                       [&](const OtherLink<D>& l) { return l.to == y; });
  }

  // select_neighbours over the model; `cands` nearest first.
  std::vector<std::pair<Id, double>> select(const T* q,
                                            const std::vector<std::pair<Id, double>>& cands,
                                            std::uint64_t m, std::int64_t layer) {
    std::vector<Found> work;
    work.reserve(cands.size());
    for (const auto& [id, d] : cands) work.push_back({order_key(d), work.size(), d, id});
    if (m_.extend_candidates) {
      in_work_.next_round();
      in_work_.cover(size());
      for (const auto& [id, d] : cands) in_work_.mark(id);
      for (const auto& [e, unused] : cands) {
        for (const Id a : neighbours(e, layer)) {
          if (in_work_.seen(a)) continue;
          in_work_.mark(a);
          const double d = distance(q, a);
          work.push_back({order_key(d), work.size(), d, a});
        }
      }
    }
    std::sort(work.begin(), work.end(), hnsw::walk::nearer);
    std::vector<std::pair<Id, double>> selected, discarded;
    for (const Found& f : work) {
      if (selected.size() >= m) break;
      bool rejected = false;
      for (const auto& [r, unused] : selected) {
        if (std::memcmp(vec(r), vec(f.id), dim_ * sizeof(T)) == 0 ||
            f.dist > distance(vec(r), f.id)) {
          rejected = true;
          break;
        }
      }
      if (!rejected) {
        selected.emplace_back(f.id, f.dist);
      } else if (m_.keep_pruned_connections) {
        discarded.emplace_back(f.id, f.dist);
      }
    }
    for (const auto& d : discarded) {
      if (selected.size() >= m) break;
      selected.push_back(d);
    }
    return selected;
  }

  static bool holds(const std::vector<std::pair<Id, double>>& list, Id k) {
    return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.first == k; });
  }

  std::size_t shrink(Id y, std::int64_t layer, std::uint64_t b) {
    const Slot<D>& s = slot(y, layer);
    std::vector<std::pair<Id, double>> current;
    current.reserve(s.live.size());
    for (std::size_t i = 0; i < s.live.size(); ++i) current.emplace_back(s.live[i], s.live_dist[i]);
    const auto kept = select(vec(y), current, b, layer);
    for (const auto& [z, d] : kept) {
      // y itself, reached through its neighbours: its link row would be its self row, which
      // link_back writes again right after.
      if (holds(current, z) || z == y) continue;
      put_live(y, layer, z, d);
      if (!has_row(z, layer, y)) add_other(slot(z, layer), y, d);
    }
    // As Linker::shrink: a link stays where y reaches its target no other way.
    std::size_t live = kept.size();
    for (const auto& [z, d] : current) {
      if (holds(kept, z)) continue;
      if (reached_without(y, kept, z, layer)) {
        put_trimmed_live(y, layer, z, d);
      } else {
        ++live;
      }
    }
    return live;
  }

  bool links_live(Id w, std::int64_t layer, Id z) {
    const std::vector<Id>& live = slot(w, layer).live;
    const auto at = std::lower_bound(live.begin(), live.end(), z,
                                     [&](Id p, Id q) { return rank_[p] < rank_[q]; });
    return at != live.end() && *at == z;
  }

  // Linker::reached_without over the model.
  bool reached_without(Id y, const std::vector<std::pair<Id, double>>& kept, Id z,
                       std::int64_t layer) {
    // The nodes other than y with a row to z, marked: every node with a row to z is among z's
    // own rows (its reverse row). Whether a node links to z live is asked only of the marked
    // nodes met, once each: a mark is cleared where it does not.
    into_.next_round();
    into_.cover(size());
    bool any = false;
    const Slot<D>& s = slot(z, layer);
    const auto note = [&](Id a) {
      if (a == y) return;
      into_.mark(a);
      any = true;
    };
    for (const Id a : s.live) note(a);
    for (const OtherLink<D>& o : s.other) note(o.to);
    if (!any) return false;
    const auto links_in = [&](Id u) {
      if (!into_.seen(u)) return false;
      if (links_live(u, layer, z)) return true;
      into_.marks[u] = 0;
      return false;
    };
    for (const auto& [w, unused] : kept)
      if (links_in(w)) return true;
    for (const auto& [w, unused] : kept) {
      for (const Id u : slot(w, layer).live)
        if (links_in(u)) return true;
    }
    return false;
  }

  void link_back(Id y, Id x, double d, std::int64_t layer) {
    put_live(y, layer, x, d);
    Slot<D>& s = slot(y, layer);
    const std::uint64_t b = bound(layer);
    const double degree = std::floor(std::max(s.count, 0.0)) + 1;
    const double count =
        degree <= static_cast<double>(b) ? degree : static_cast<double>(shrink(y, layer, b));
    slot(y, layer).count = count;
  }

  void link_layer(Id x, std::int64_t layer) {
    hnsw::walk::search_layer(*this, scratch_, vec(x), m_.ef_construction, layer);
    scratch_.found.nearest_first(scratch_.order);
    std::vector<std::pair<Id, double>> cands;
    cands.reserve(scratch_.order.size());
    for (const Found& f : scratch_.order) cands.emplace_back(f.id, f.dist);
    const auto chosen = select(vec(x), cands, bound(layer), layer);
    slot(x, layer).count = static_cast<double>(chosen.size());
    for (const auto& [y, d] : chosen) {
      put_live(x, layer, y, d);
      link_back(y, x, d, layer);
    }
  }

  void insert(Id x) {
    const std::int64_t top = -hnsw::draw_level(m_.level_multiplier);
    if (top < 0) {
      upper_.emplace_back(static_cast<std::size_t>(-top));
      upper_at_[x] = static_cast<std::uint32_t>(upper_.size());
    }
    if (x == 0) {
      marker_top_ = top;
      marker_node_ = x;
      entry_layer_ = top;
      entry_ = x;
      return;
    }
    const std::int64_t e = entry_layer_;
    hnsw::walk::FoundSet& found = scratch_.found;
    found.clear();
    found.push(entry_, distance(vec(x), entry_));
    if (top < e || (top == e && rank_[x] < rank_[entry_])) {
      marker_top_ = top;
      marker_node_ = x;
    }
    for (std::int64_t s = e; s < top; ++s) hnsw::walk::search_layer(*this, scratch_, vec(x), 1, s);
    for (std::int64_t s = std::max(top, e); s <= 0; ++s) link_layer(x, s);
    // The entry point is the first node in key order on the top layer.
    if (top < e || (top == e && rank_[x] < rank_[entry_])) {
      entry_layer_ = top;
      entry_ = x;
    }
  }

  const HnswIndexManifest& m_;
  std::size_t dim_;
  std::size_t expected_ = 0;  // the nodes `reserve` made room for
  std::string keys_;          // every node's key columns, one after another
  std::vector<std::size_t>
      key_at_;              // where each node's key starts in keys_, then where the last ends
  std::string hashes_;      // HASH_BYTES per node
  std::vector<T> vectors_;  // dim_ elements per node
  std::vector<std::uint32_t> rank_;  // the node's place in the order of the keys
  std::vector<Id> by_rank_;
  std::vector<Slot<D>> bottom_;  // by node: the bottom layer
  // The layers above the bottom, of the few nodes that reach them: node x's at upper_at_[x] - 1
  // in upper_ (0: none), by level from 1.
  std::vector<std::uint32_t> upper_at_;
  std::vector<std::vector<Slot<D>>> upper_;
  std::int64_t entry_layer_ = 0;
  Id entry_ = 0;
  std::int64_t marker_top_ = 0;
  Id marker_node_ = 0;
  hnsw::walk::Scratch scratch_;
  hnsw::walk::Visited in_work_;
  std::vector<const T*> ptrs_;
  hnsw::walk::Visited into_;  // reached_without's nodes that link to its target
};

template <class T, class D>
bool build_as(ScriptTx& tx, const HnswIndexRefs& refs, std::span<const Bytecode> filter,
              std::vector<DataValue>& stack, TupleSequence& rows, std::size_t expected_rows,
              bool read_before_commit) {
  const HnswIndexManifest& m = *refs.manifest;
  const std::size_t dim = static_cast<std::size_t>(m.vec_dim);
  const VecElementType dtype = std::is_same_v<T, float> ? VecElementType::F32 : VecElementType::F64;
  const std::size_t n = refs.base->metadata.keys.size();
  Builder<T, D> b(m, dim);
  b.reserve(expected_rows);
  std::string encoded;
  std::size_t read = 0;
  while (auto row = rows.next()) {
    if (++read % 1024 == 0) check_tx_cancel(tx);
    if (!filter.empty() && !eval_bytecode_pred(filter, *row, stack, SourceSpan{})) continue;
    const auto nodes = hnsw::row_nodes(m, n, *row);
    for (const auto& [node, v] : nodes) {
      // Another element type or length fails the build as each row's insertion would.
      if (v.type() != dtype || v.size() != dim) return false;
      encoded.clear();
      for (const DataValue& k : node.keys) encode_value_key(encoded, k);
      encode_value_key(encoded, DataValue::from_int(static_cast<std::int64_t>(node.field)));
      encode_value_key(encoded, DataValue::from_int(node.sub_index));
      b.add(encoded, v);
    }
  }
  b.build(tx);
  tx.note_written(refs.index->id.id);
  b.write(tx, *refs.index, read_before_commit);
  return true;
}

}  // namespace

bool hnsw_build(ScriptTx& tx, const HnswIndexRefs& refs, std::span<const Bytecode> filter,
                std::vector<DataValue>& stack, TupleSequence& rows, std::size_t expected_rows,
                bool read_before_commit) {
  // F32 under L2 gives each distance as a single-precision sum widened to double (see
  // vector_distances): a float holds it exactly.
  if (refs.manifest->dtype == VecElementType::F32 && refs.manifest->distance == HnswDistance::L2)
    return build_as<float, float>(tx, refs, filter, stack, rows, expected_rows, read_before_commit);
  if (refs.manifest->dtype == VecElementType::F32)
    return build_as<float, double>(tx, refs, filter, stack, rows, expected_rows,
                                   read_before_commit);
  return build_as<double, double>(tx, refs, filter, stack, rows, expected_rows, read_before_commit);
}

}  // namespace drelm
