// HNSW creation over existing rows (contract in hnsw.hpp).
//
// The graph is built in memory: nodes under dense ids, their keys and vectors side by side, and
// per node and layer its self row's count, its live links in key order (what a search reads)
// and its trimmed link rows. The model is held whole beside the vectors at the build's peak, so
// it is kept tight: a link is its target's id alone, and the bottom layer's lists, which hold
// most links, lie in pools shared by blocks of nodes, each freed whole once its rows are
// written. A link's distance is measured again from its two vectors wherever it is needed:
// every distance is the same to the last bit measured either way (but for NaNs of several bit
// patterns, which the build leaves to each row's insertion), so that gives the distance the link
// was made at. Each step is the step of hnsw_put (hnsw_put.cpp, hnsw_graph.cpp) over that model:
// the same searches, the same selections, the same distances, the same level draws in the same
// order, so the rows written at the end are those that inserting each row in turn would leave.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <optional>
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

constexpr std::size_t HASH_BYTES = 32;  // vector_hash_text's length

// Gives the pages of freed memory back to the system. The rows written take memory of their
// own (the in-memory store's blocks, the table writer's buffers) while the model they come
// from is freed: without this, the freed model would stay beside them until the process ends.
void hand_back_freed() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// One node on a layer above the bottom.
struct Slot {
  std::uint32_t count = 0;  // the self row's dist
  std::vector<Id> live;
  std::vector<Id> other;  // its trimmed link rows
};

// The bottom layer's lists of a block of nodes that follow one another, two a node (its live
// links, its trimmed ones), in one pool of ids. A list that outgrows its room moves to the
// pool's end, grown by a quarter; the pool grows by an eighth, and is packed again once the room
// the moves left passes an eighth of it. The block is freed whole once its nodes' rows are written:
// the writing then hands back whole pages, where lists freed one by one would leave holes that the
// table writer's buffers cannot use.
class ListBlock {
 public:
  explicit ListBlock(std::size_t nodes) : refs_(2 * nodes) {}
  std::span<const Id> ids(std::size_t list) const {
    const Ref& r = refs_[list];
    return {ids_.data() + r.at, r.size};
  }
  void insert(std::size_t list, std::size_t i, Id to) {
    if (refs_[list].size == refs_[list].cap) move_to_end(list);
    Ref& r = refs_[list];
    Id* s = ids_.data() + r.at;
    std::copy_backward(s + i, s + r.size, s + r.size + 1);
    s[i] = to;
    ++r.size;
  }
  void erase(std::size_t list, std::size_t i) {
    Ref& r = refs_[list];
    Id* s = ids_.data() + r.at;
    std::copy(s + i + 1, s + r.size, s + i);
    --r.size;
  }

 private:
  struct Ref {
    std::uint32_t at = 0, size = 0, cap = 0;
  };
  void move_to_end(std::size_t list) {
    if (unused_ > ids_.size() / 8) pack();
    const std::size_t cap = refs_[list].cap + refs_[list].cap / 4 + 2;
    if (ids_.size() + cap > ids_.capacity()) ids_.reserve(ids_.size() + ids_.size() / 8 + cap);
    Ref& r = refs_[list];
    const std::size_t at = ids_.size();
    ids_.resize(at + cap);
    std::copy(ids_.begin() + r.at, ids_.begin() + r.at + r.size, ids_.begin() + at);
    unused_ += r.cap;
    r.at = static_cast<std::uint32_t>(at);
    r.cap = static_cast<std::uint32_t>(cap);
  }
  void pack() {
    std::vector<Id> packed;
    const std::size_t used = ids_.size() - unused_;
    packed.reserve(used + used / 8);
    for (Ref& r : refs_) {
      const std::size_t at = packed.size();
      packed.insert(packed.end(), ids_.begin() + r.at, ids_.begin() + r.at + r.cap);
      r.at = static_cast<std::uint32_t>(at);
    }
    ids_.swap(packed);
    unused_ = 0;
  }

  std::vector<Id> ids_;
  std::vector<Ref> refs_;
  std::size_t unused_ = 0;  // ids_ left behind by lists that moved
};

// One list of a node on a layer: a list of its own or one of a block's.
class ListAt {
 public:
  explicit ListAt(std::vector<Id>& list) : list_(&list) {}
  ListAt(ListBlock& block, std::size_t at) : block_(&block), at_(at) {}
  std::span<const Id> ids() const { return list_ ? std::span<const Id>(*list_) : block_->ids(at_); }
  std::size_t size() const { return ids().size(); }
  void insert(std::size_t i, Id to) {
    if (list_) {
      list_->insert(list_->begin() + static_cast<std::ptrdiff_t>(i), to);
      return;
    }
    block_->insert(at_, i, to);
  }
  void push_back(Id to) { insert(size(), to); }
  void erase(std::size_t i) {
    if (list_) {
      list_->erase(list_->begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
    block_->erase(at_, i);
  }
  // The index of `to` in the list, or its size when it holds none.
  std::size_t find(Id to) const {
    const std::span<const Id> all = ids();
    return static_cast<std::size_t>(std::find(all.begin(), all.end(), to) - all.begin());
  }

 private:
  std::vector<Id>* list_ = nullptr;
  ListBlock* block_ = nullptr;
  std::size_t at_ = 0;
};

// One node on one layer: its lists and its self row's count.
struct SlotAt {
  ListAt live, other;
  std::uint32_t& count;
};

// A row of one node's links on one layer, as written.
struct Out {
  Id to;
  bool self;
  bool trimmed;
  double dist;
};

// Rows measured before any is written, in the order written, in blocks that are freed as the
// writing passes them.
class RowBlocks {
 public:
  void append(const std::vector<Out>& rows) {
    for (const Out& r : rows) {
      if (blocks_.empty() || blocks_.back().size() == BLOCK_ROWS) {
        blocks_.emplace_back();
        blocks_.back().reserve(BLOCK_ROWS);
      }
      blocks_.back().push_back(r);
    }
  }
  // The next `n` rows into `out`.
  void take(std::size_t n, std::vector<Out>& out) {
    out.clear();
    while (out.size() < n) {
      if (at_ == blocks_[block_].size()) {
        std::vector<Out>().swap(blocks_[block_++]);
        at_ = 0;
      }
      out.push_back(blocks_[block_][at_++]);
    }
  }

 private:
  static constexpr std::size_t BLOCK_ROWS = std::size_t{1} << 15;
  std::vector<std::vector<Out>> blocks_;
  std::size_t block_ = 0, at_ = 0;
};

// T the vectors' element type.
template <class T>
class Builder {
 public:
  Builder(const HnswIndexManifest& m, std::size_t dim) : m_(m), dim_(dim) { key_at_.push_back(0); }

  // Room for `nodes` nodes taken at once: the vectors are the model's largest part, and a
  // vector grown by doubling holds its old and new copies as it moves.
  void reserve(std::size_t nodes) {
    expected_ = nodes;
    key_at_.reserve(nodes + 1);
    vectors_.reserve(nodes * dim_);
  }

  // Adds a node: its stored key columns and its vector (of the index's type and length).
  void add(std::string_view encoded, const Vector& v) {
    // Keys are most often of one length: room for as many as the first.
    if (keys_.empty()) keys_.reserve(expected_ * encoded.size());
    keys_ += encoded;
    key_at_.push_back(keys_.size());
    const std::vector<T>* elems;
    if constexpr (std::is_same_v<T, float>) {
      elems = &v.f32();
    } else {
      elems = &v.f64();
    }
    for (const T e : *elems) {
      if (std::isnan(e)) note_nan(e);
    }
    vectors_.insert(vectors_.end(), elems->begin(), elems->end());
  }

  // Whether the vectors hold NaNs of more than one bit pattern. Only then may a distance
  // measured from a to b differ from that from b to a (in the NaN's bits), so that a link's
  // distance measured again could differ from the one its row was made with.
  bool mixed_nans() const { return mixed_nans_; }

  // Inserts every node, in the order added, ending with the transaction's kill or time limit.
  void build(const ScriptTx& tx) {
    const std::size_t n = size();
    keys_.shrink_to_fit();
    rank_.resize(n);
    by_rank_.resize(n);
    for (Id i = 0; i < n; ++i) by_rank_[i] = i;
    std::sort(by_rank_.begin(), by_rank_.end(), [&](Id a, Id b) { return key(a) < key(b); });
    for (Id r = 0; r < n; ++r) rank_[by_rank_[r]] = r;
    for (std::size_t first = 0; first < n; first += BLOCK_NODES)
      bottom_.emplace_back(std::min(BLOCK_NODES, n - first));
    bottom_count_.assign(n, 0);
    bottom_unwritten_.resize(bottom_.size());
    for (std::size_t b = 0; b < bottom_.size(); ++b)
      bottom_unwritten_[b] = static_cast<std::uint32_t>(std::min(BLOCK_NODES, n - b * BLOCK_NODES));
    upper_at_.resize(n);
    // The room the blocks' pools leave as they grow is handed back as the build goes, so that
    // it does not add up to the peak.
    const std::size_t trim_every = std::max<std::size_t>(n / 256, 64);
    for (Id x = 0; x < n; ++x) {
      if (x % 64 == 0) check_tx_cancel(tx);
      if (x % trim_every == 0) hand_back_freed();
      insert(x);
    }
    hand_back_freed();
  }

  // Writes every row of the graph in key order, as one run of writes, each link at the
  // distance of its two vectors. Where the run leaves memory as it is written, each node's rows
  // are measured as they go and its links released once they are out; else every row is
  // measured first, and the vectors and the model freed before the run takes its own memory.
  // `read_before_commit` false: as writes the transaction does not read again.
  void write(ScriptTx& tx, const RelationHandle& index, bool read_before_commit) {
    if (size() == 0) return;
    const Bytes id = relation_id_bytes(index.id);
    std::int64_t lowest = 0;
    for (const auto& s : upper_) lowest = std::min(lowest, -static_cast<std::int64_t>(s.size()));
    // The room the rows take: their keys exactly, their values as the first of each kind.
    const DataValue hash_values[3] = {DataValue::from_float(0.5),
                                      DataValue::bytes(std::string(HASH_BYTES, '\0')),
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
        const SlotAt s = slot_at(x, level);
        const std::size_t links = s.live.size() + s.other.size();
        const std::size_t own = this->key(x).size();
        count += 1 + links;
        bytes += (1 + links) * (key.size() + own) + own + self_bytes + links * link_bytes;
        for (const Id to : s.live.ids()) bytes += this->key(to).size();
        for (const Id to : s.other.ids()) bytes += this->key(to).size();
      }
    }
    // Each node on each layer in the order written: (layer, node_at) steps to the next.
    std::int64_t layer = lowest - 1;
    std::size_t node_at = by_rank_.size();
    Id x = 0;
    const auto step = [&] {
      for (;;) {
        if (node_at == by_rank_.size()) {
          if (layer == 0) return false;
          ++layer;
          node_at = 0;
        }
        x = by_rank_[node_at++];
        if (levels(x) > static_cast<std::size_t>(-layer)) return true;
      }
    };
    std::vector<Out> rows;
    const bool measured_first = !put_new_all_leaves_memory(tx.storage(), bytes, read_before_commit);
    RowBlocks measured;
    std::vector<std::uint32_t> run_rows;  // measured first: each node's count of rows
    if (measured_first) {
      hashes_.reserve(size() * HASH_BYTES);
      for (Id i = 0; i < size(); ++i) hashes_ += measure_hash(i);
      while (step()) {
        node_rows(x, static_cast<std::size_t>(-layer), rows);
        measured.append(rows);
        run_rows.push_back(static_cast<std::uint32_t>(rows.size()));
        release(x, static_cast<std::size_t>(-layer));
      }
      std::vector<T>().swap(vectors_);
      hand_back_freed();
      layer = lowest - 1;
      node_at = by_rank_.size();
    }
    std::size_t row_at = 0, run_at = 0, prefix = 0;
    const std::size_t trim_every = std::max<std::size_t>(by_rank_.size() / 8, 1);
    std::int64_t key_layer = 1;
    Bytes layer_key;
    std::string self_hash;
    bool marker_out = false;
    // The rows of the next node on a layer; false past the last.
    auto load = [&] {
      if (!step()) return false;
      // Eight times over the bottom layer, which holds most links.
      if (layer == 0 && node_at % trim_every == 0) hand_back_freed();
      if (layer != key_layer) {
        key_layer = layer;
        layer_key = id;
        encode_value_key(layer_key, DataValue::from_int(layer));
      }
      const auto level = static_cast<std::size_t>(-layer);
      if (measured_first) {
        measured.take(run_rows[run_at++], rows);
      } else {
        node_rows(x, level, rows);
        release(x, level);
      }
      self_hash = hash(x);
      key = layer_key;
      key += this->key(x);
      prefix = key.size();
      row_at = 0;
      return true;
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
                                   r.self ? DataValue::bytes(self_hash) : DataValue::null(),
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
    return live_ids(id, static_cast<std::size_t>(-layer));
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
  void note_nan(T e) {
    const auto bits =
        std::bit_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>(e);
    if (!nan_bits_) nan_bits_ = bits;
    if (*nan_bits_ != bits) mixed_nans_ = true;
  }
  const T* vec(Id i) const { return vectors_.data() + std::size_t{i} * dim_; }
  // The node's n + 2 key columns as stored.
  std::string_view key(Id x) const {
    return std::string_view(keys_).substr(key_at_[x], key_at_[x + 1] - key_at_[x]);
  }
  // The SHA-256 of x's vector, as its self rows hold it: measured from the vector while it is
  // held, then as kept in hashes_.
  std::string hash(Id x) const {
    if (hashes_.empty()) return measure_hash(x);
    return hashes_.substr(std::size_t{x} * HASH_BYTES, HASH_BYTES);
  }
  std::string measure_hash(Id x) const {
    return hnsw::vector_hash_text(Vector(std::vector<T>(vec(x), vec(x) + dim_)));
  }
  std::size_t levels(Id x) const {
    return upper_at_[x] == 0 ? 1 : 1 + upper_[upper_at_[x] - 1].size();
  }
  static std::size_t level_of(std::int64_t layer) { return static_cast<std::size_t>(-layer); }
  SlotAt slot_at(Id x, std::size_t level) {
    if (level == 0) {
      ListBlock& b = bottom_[x / BLOCK_NODES];
      const std::size_t at = 2 * (x % BLOCK_NODES);
      return {ListAt(b, at), ListAt(b, at + 1), bottom_count_[x]};
    }
    Slot& s = upper_[upper_at_[x] - 1][level - 1];
    return {ListAt(s.live), ListAt(s.other), s.count};
  }
  SlotAt slot(Id x, std::int64_t layer) { return slot_at(x, level_of(layer)); }
  std::span<const Id> live_ids(Id x, std::size_t level) const {
    if (level == 0) return bottom_[x / BLOCK_NODES].ids(2 * (x % BLOCK_NODES));
    return upper_[upper_at_[x] - 1][level - 1].live;
  }
  // Frees x's links on a layer once its rows are made: on the bottom layer, its block's once
  // every node of it is written.
  void release(Id x, std::size_t level) {
    if (level == 0) {
      const std::size_t b = x / BLOCK_NODES;
      if (--bottom_unwritten_[b] == 0) bottom_[b] = ListBlock(0);
      return;
    }
    Slot& s = upper_[upper_at_[x] - 1][level - 1];
    std::vector<Id>().swap(s.live);
    std::vector<Id>().swap(s.other);
  }
  // x's rows on a layer, its self row among them, in the key order of their targets, each link
  // at the distance of the two vectors.
  void node_rows(Id x, std::size_t level, std::vector<Out>& out) {
    out.clear();
    const SlotAt s = slot_at(x, level);
    out.push_back({x, true, false, static_cast<double>(s.count)});
    link_ids_.clear();
    for (const Id to : s.live.ids()) {
      out.push_back({to, false, false, 0});
      link_ids_.push_back(to);
    }
    for (const Id to : s.other.ids()) {
      out.push_back({to, false, true, 0});
      link_ids_.push_back(to);
    }
    link_dists_.resize(link_ids_.size());
    distances(vec(x), link_ids_, link_dists_);
    for (std::size_t i = 0; i < link_dists_.size(); ++i) out[i + 1].dist = link_dists_[i];
    std::sort(out.begin(), out.end(),
              [&](const Out& a, const Out& b) { return rank_[a.to] < rank_[b.to]; });
  }
  double distance(const T* a, Id b) const {
    const T* v = vec(b);
    double out = 0;
    vector_distances(m_.distance, a, std::span<const T* const>(&v, 1), dim_, &out);
    return out;
  }
  std::uint64_t bound(std::int64_t layer) const { return layer == 0 ? m_.m_max0 : m_.m_max; }
  bool before(Id a, Id b) const { return rank_[a] < rank_[b]; }

  // The link row (layer, y, z) written live.
  void put_live(Id y, std::int64_t layer, Id z) {
    SlotAt s = slot(y, layer);
    const std::size_t o = s.other.find(z);
    if (o != s.other.size()) s.other.erase(o);
    const std::span<const Id> live = s.live.ids();
    const auto at =
        std::lower_bound(live.begin(), live.end(), z, [&](Id a, Id b) { return before(a, b); });
    if (at != live.end() && *at == z) return;
    s.live.insert(static_cast<std::size_t>(at - live.begin()), z);
  }
  // The live link (layer, y, z) rewritten as trimmed.
  void put_trimmed_live(Id y, std::int64_t layer, Id z) {
    SlotAt s = slot(y, layer);
    s.live.erase(s.live.find(z));
    s.other.push_back(z);
  }
  bool has_row(Id z, std::int64_t layer, Id y) {
    if (z == y) return true;
    const SlotAt s = slot(z, layer);
    return s.live.find(y) != s.live.size() || s.other.find(y) != s.other.size();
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
    const std::span<const Id> live = live_ids(y, level_of(layer));
    link_ids_.assign(live.begin(), live.end());
    link_dists_.resize(link_ids_.size());
    distances(vec(y), link_ids_, link_dists_);
    std::vector<std::pair<Id, double>> current;
    current.reserve(link_ids_.size());
    for (std::size_t i = 0; i < link_ids_.size(); ++i)
      current.emplace_back(link_ids_[i], link_dists_[i]);
    const auto kept = select(vec(y), current, b, layer);
    for (const auto& [z, unused] : kept) {
      // y itself, reached through its neighbours: its link row would be its self row, which
      // link_back writes again right after.
      if (holds(current, z) || z == y) continue;
      put_live(y, layer, z);
      if (!has_row(z, layer, y)) slot(z, layer).other.push_back(y);
    }
    // As Linker::shrink: a link stays where y reaches its target no other way.
    std::size_t live_count = kept.size();
    for (const auto& [z, unused] : current) {
      if (holds(kept, z)) continue;
      if (reached_without(y, kept, z, layer)) {
        put_trimmed_live(y, layer, z);
      } else {
        ++live_count;
      }
    }
    return live_count;
  }

  bool links_live(Id w, std::int64_t layer, Id z) const {
    const std::span<const Id> live = live_ids(w, level_of(layer));
    const auto at =
        std::lower_bound(live.begin(), live.end(), z, [&](Id p, Id q) { return before(p, q); });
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
    const auto note = [&](Id a) {
      if (a == y) return;
      into_.mark(a);
      any = true;
    };
    const SlotAt s = slot(z, layer);
    for (const Id a : s.live.ids()) note(a);
    for (const Id a : s.other.ids()) note(a);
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
      for (const Id u : live_ids(w, level_of(layer)))
        if (links_in(u)) return true;
    }
    return false;
  }

  void link_back(Id y, Id x, std::int64_t layer) {
    put_live(y, layer, x);
    const std::uint64_t b = bound(layer);
    const std::uint64_t degree = std::uint64_t{slot(y, layer).count} + 1;
    const std::uint64_t count = degree <= b ? degree : shrink(y, layer, b);
    slot(y, layer).count = static_cast<std::uint32_t>(count);
  }

  void link_layer(Id x, std::int64_t layer) {
    hnsw::walk::search_layer(*this, scratch_, vec(x), m_.ef_construction, layer);
    scratch_.found.nearest_first(scratch_.order);
    std::vector<std::pair<Id, double>> cands;
    cands.reserve(scratch_.order.size());
    for (const Found& f : scratch_.order) cands.emplace_back(f.id, f.dist);
    const auto chosen = select(vec(x), cands, bound(layer), layer);
    slot(x, layer).count = static_cast<std::uint32_t>(chosen.size());
    for (const auto& [y, unused] : chosen) {
      put_live(x, layer, y);
      link_back(y, x, layer);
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
  std::string hashes_;      // HASH_BYTES per node, once the vectors are to be freed
  std::vector<T> vectors_;  // dim_ elements per node
  std::optional<std::uint64_t> nan_bits_;  // the bits of the first NaN element met
  bool mixed_nans_ = false;
  std::vector<std::uint32_t> rank_;  // the node's place in the order of the keys
  std::vector<Id> by_rank_;
  // The bottom layer: node x's lists in block x / BLOCK_NODES, its count at x; each block's
  // count of nodes whose rows are not yet written.
  static constexpr std::size_t BLOCK_NODES = 1024;
  std::vector<ListBlock> bottom_;
  std::vector<std::uint32_t> bottom_count_;
  std::vector<std::uint32_t> bottom_unwritten_;
  // The layers above the bottom, of the few nodes that reach them: node x's at upper_at_[x] - 1
  // in upper_ (0: none), by level from 1.
  std::vector<std::uint32_t> upper_at_;
  std::vector<std::vector<Slot>> upper_;
  std::int64_t entry_layer_ = 0;
  Id entry_ = 0;
  std::int64_t marker_top_ = 0;
  Id marker_node_ = 0;
  hnsw::walk::Scratch scratch_;
  hnsw::walk::Visited in_work_;
  std::vector<const T*> ptrs_;
  std::vector<Id> link_ids_;  // a node's links, measured together
  std::vector<double> link_dists_;
  hnsw::walk::Visited into_;  // reached_without's nodes that link to its target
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
  // Its links' distances are measured again as the rows are written, which only these NaNs
  // could make differ from those the links were made at: each row's insertion measures them.
  if (b.mixed_nans()) return false;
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
