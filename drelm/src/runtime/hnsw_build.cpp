// HNSW creation over existing rows (contract in hnsw.hpp).
//
// The graph is built in memory: nodes under dense ids, their vectors side by side, and per node
// and layer its self row's count, its live links in key order (what a search reads) and its
// trimmed link rows. Each step is the step of hnsw_put (hnsw_put.cpp, hnsw_graph.cpp) over that
// model: the same searches, the same selections, the same distances, the same level draws in the
// same order, so the rows written at the end are those that inserting each row in turn would
// leave.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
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

// A link row that no search reads: a trimmed one. Sixteen bytes: a large build holds many.
struct OtherLink {
  double dist;
  Id to;
  bool trimmed;
};
static_assert(sizeof(OtherLink) == 16);

// One node on one layer.
struct Slot {
  double count = 0;  // the self row's dist
  std::vector<Id> live;
  std::vector<double> live_dist;  // beside `live`
  std::vector<OtherLink> other;
};

template <class T>
class Builder {
 public:
  Builder(const HnswIndexManifest& m, std::size_t dim) : m_(m), dim_(dim) {}

  // Room for `nodes` nodes taken at once: the vectors are the model's largest part, and a
  // vector grown by doubling holds its old and new copies as it moves.
  void reserve(std::size_t nodes) {
    encoded_.reserve(nodes);
    hash_.reserve(nodes);
    vectors_.reserve(nodes * dim_);
  }

  // Adds a node: its stored key columns and its vector (of the index's type and length).
  void add(std::string encoded, const Vector& v) {
    encoded_.push_back(std::move(encoded));
    hash_.push_back(hnsw::vector_hash_text(v));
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
    const std::size_t n = encoded_.size();
    rank_.resize(n);
    by_rank_.resize(n);
    for (Id i = 0; i < n; ++i) by_rank_[i] = i;
    std::sort(by_rank_.begin(), by_rank_.end(),
              [&](Id a, Id b) { return encoded_[a] < encoded_[b]; });
    for (Id r = 0; r < n; ++r) rank_[by_rank_[r]] = r;
    slots_.resize(n);
    for (Id x = 0; x < n; ++x) {
      if (x % 64 == 0) check_tx_cancel(tx);
      insert(x);
    }
  }

  // Writes every row of the graph in key order, as one run of writes, releasing each node's
  // links on a layer once its rows are out. `read_before_commit` false: as writes the
  // transaction does not read again.
  void write(ScriptTx& tx, const RelationHandle& index, bool read_before_commit) {
    if (encoded_.empty()) return;
    // The rows hold no vector: theirs go before the writes take their own memory.
    std::vector<T>().swap(vectors_);
    const Bytes id = relation_id_bytes(index.id);
    std::int64_t lowest = 0;
    for (const auto& s : slots_)
      lowest = std::min(lowest, -static_cast<std::int64_t>(s.size() - 1));
    // The room the rows take: their keys exactly, their values as the first of each kind.
    const DataValue hash_values[3] = {DataValue::from_float(0.5), DataValue::bytes(hash_[0]),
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
      for (Id x = 0; x < slots_.size(); ++x) {
        if (slots_[x].size() <= level) continue;
        const Slot& s = slots_[x][level];
        const std::size_t links = s.live.size() + s.other.size();
        count += 1 + links;
        bytes += (1 + links) * (key.size() + encoded_[x].size()) + encoded_[x].size() + self_bytes +
                 links * link_bytes;
        for (const Id to : s.live) bytes += encoded_[to].size();
        for (const OtherLink& o : s.other) bytes += encoded_[o.to].size();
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
        const auto level = static_cast<std::size_t>(-layer);
        if (slots_[x].size() <= level) continue;
        Slot& s = slots_[x][level];
        rows.clear();
        rows.push_back({x, s.count, true, false});
        for (std::size_t i = 0; i < s.live.size(); ++i)
          rows.push_back({s.live[i], s.live_dist[i], false, false});
        for (const OtherLink& o : s.other) rows.push_back({o.to, o.dist, false, o.trimmed});
        s = Slot{};
        std::sort(rows.begin(), rows.end(),
                  [&](const Out& a, const Out& b) { return rank_[a.to] < rank_[b.to]; });
        key = layer_key;
        key += encoded_[x];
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
        self += encoded_[marker_node_];
        self += encoded_[marker_node_];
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
      key += encoded_[r.to];
      const DataValue values[3] = {DataValue::from_float(r.dist),
                                   r.self ? DataValue::bytes(hash_[x]) : DataValue::null(),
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
  std::size_t size() const { return encoded_.size(); }
  void prefetch(Id) const {}
  std::span<const Id> neighbours(Id id, std::int64_t layer) const {
    return slots_[id][static_cast<std::size_t>(-layer)].live;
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
  double distance(const T* a, Id b) const {
    const T* v = vec(b);
    double out = 0;
    vector_distances(m_.distance, a, std::span<const T* const>(&v, 1), dim_, &out);
    return out;
  }
  Slot& slot(Id x, std::int64_t layer) { return slots_[x][static_cast<std::size_t>(-layer)]; }
  std::uint64_t bound(std::int64_t layer) const { return layer == 0 ? m_.m_max0 : m_.m_max; }

  // The link row (layer, y, z) written live at distance d.
  void put_live(Id y, std::int64_t layer, Id z, double d) {
    Slot& s = slot(y, layer);
    auto o =
        std::find_if(s.other.begin(), s.other.end(), [&](const OtherLink& l) { return l.to == z; });
    if (o != s.other.end()) s.other.erase(o);
    const auto at = std::lower_bound(s.live.begin(), s.live.end(), z,
                                     [&](Id a, Id b) { return rank_[a] < rank_[b]; });
    const auto i = at - s.live.begin();
    if (at != s.live.end() && *at == z) {
      s.live_dist[static_cast<std::size_t>(i)] = d;
      return;
    }
    s.live.insert(at, z);
    s.live_dist.insert(s.live_dist.begin() + i, d);
  }
  // The live link (layer, y, z) rewritten as trimmed at distance d.
  void put_trimmed_live(Id y, std::int64_t layer, Id z, double d) {
    Slot& s = slot(y, layer);
    const auto at = std::find(s.live.begin(), s.live.end(), z);
    s.live_dist.erase(s.live_dist.begin() + (at - s.live.begin()));
    s.live.erase(at);
    s.other.push_back({d, z, true});
  }
  bool has_row(Id z, std::int64_t layer, Id y) {
    if (z == y) return true;
    const Slot& s = slot(z, layer);
    return std::find(s.live.begin(), s.live.end(), y) != s.live.end() ||
           std::any_of(s.other.begin(), s.other.end(),
                       [&](const OtherLink& l) { return l.to == y; });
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
    const Slot& s = slot(y, layer);
    std::vector<std::pair<Id, double>> current;
    current.reserve(s.live.size());
    for (std::size_t i = 0; i < s.live.size(); ++i) current.emplace_back(s.live[i], s.live_dist[i]);
    const auto kept = select(vec(y), current, b, layer);
    for (const auto& [z, d] : kept) {
      // y itself, reached through its neighbours: its link row would be its self row, which
      // link_back writes again right after.
      if (holds(current, z) || z == y) continue;
      put_live(y, layer, z, d);
      if (!has_row(z, layer, y)) slot(z, layer).other.push_back({d, y, true});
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
    into_.clear();
    const Slot& s = slot(z, layer);
    for (const Id a : s.live)
      if (a != y && links_live(a, layer, z)) into_.push_back(a);
    for (const OtherLink& o : s.other)
      if (o.to != y && links_live(o.to, layer, z)) into_.push_back(o.to);
    if (into_.empty()) return false;
    const auto links_in = [&](Id u) {
      return std::find(into_.begin(), into_.end(), u) != into_.end();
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
    Slot& s = slot(y, layer);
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
    slots_[x].resize(static_cast<std::size_t>(-top) + 1);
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
  std::vector<std::string> encoded_;  // the node's n + 2 key columns as stored
  std::vector<std::string> hash_;
  std::vector<T> vectors_;           // dim_ elements per node
  std::vector<std::uint32_t> rank_;  // the node's place in the order of `encoded_`
  std::vector<Id> by_rank_;
  std::vector<std::vector<Slot>> slots_;  // by node, then by level (0: the bottom layer)
  std::int64_t entry_layer_ = 0;
  Id entry_ = 0;
  std::int64_t marker_top_ = 0;
  Id marker_node_ = 0;
  hnsw::walk::Scratch scratch_;
  hnsw::walk::Visited in_work_;
  std::vector<const T*> ptrs_;
  std::vector<Id> into_;  // reached_without's nodes that link to its target
};

template <class T>
bool build_as(ScriptTx& tx, const HnswIndexRefs& refs, std::span<const Bytecode> filter,
              std::vector<DataValue>& stack, TupleSequence& rows, std::size_t expected_rows,
              bool read_before_commit) {
  const HnswIndexManifest& m = *refs.manifest;
  const std::size_t dim = static_cast<std::size_t>(m.vec_dim);
  const VecElementType dtype = std::is_same_v<T, float> ? VecElementType::F32 : VecElementType::F64;
  const std::size_t n = refs.base->metadata.keys.size();
  Builder<T> b(m, dim);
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
  if (refs.manifest->dtype == VecElementType::F32)
    return build_as<float>(tx, refs, filter, stack, rows, expected_rows, read_before_commit);
  return build_as<double>(tx, refs, filter, stack, rows, expected_rows, read_before_commit);
}

}  // namespace drelm
