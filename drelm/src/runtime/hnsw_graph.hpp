#pragma once
// The HNSW graph's rows and the searches that insertion, removal and queries share (contract of
// the layout in hnsw.hpp). Internal to the index code.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/hnsw.hpp"
#include "runtime/hnsw_written.hpp"
#include "runtime/index_cache.hpp"

namespace drelm::hnsw {

// A queue of nodes by distance, each node at most once (pushing a node again replaces its
// distance); it pops from either end. NaN distances sort above every number.
class NodeQueue {
 public:
  void push(const CompoundKey& node, double dist);
  bool contains(const CompoundKey& node) const { return where_.contains(node); }
  bool empty() const { return by_dist_.empty(); }
  std::size_t size() const { return by_dist_.size(); }
  std::pair<CompoundKey, double> pop_nearest();
  std::pair<CompoundKey, double> pop_furthest();
  double furthest_dist() const;  // precondition: not empty
  // The entries, nearest first.
  std::vector<std::pair<CompoundKey, double>> entries() const;

 private:
  struct Order {
    double dist;
    std::uint64_t seq;
    bool operator<(const Order& o) const;
  };
  std::pair<CompoundKey, double> pop_at(std::map<Order, const CompoundKey*>::iterator at);
  // Each key is stored once, in `where_` (whose nodes do not move); `by_dist_` points at it.
  std::map<Order, const CompoundKey*> by_dist_;
  std::unordered_map<CompoundKey, Order, CompoundKeyHash> where_;
  std::uint64_t seq_ = 0;
};

// Whether a is further than b, NaN above every number.
inline bool further(double a, double b) {
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a > b;
}

using Neighbours = std::vector<std::pair<CompoundKey, double>>;

// What one transaction's writes changed of a graph and its base rows: the link rows written, and
// the nodes whose vector or base row may have changed. At the commit (index_cache.hpp), views of
// the graph kept across scripts forget those vectors and rows and the entry point; the neighbour
// lists written they forget too, or, where the view holds the state just before the commit,
// edit as the rows written edit them. Beside that record, `written` keeps what the transaction
// wrote for its own later reads (hnsw_written.hpp), whatever the record's size.
struct GraphChanges final : IndexCachePatch {
  // Past this many entries the views are dropped instead: reading them anew costs less.
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 16;
  // A row of `from`'s links on `layer` written: to `to`, live or else trimmed or removed, and
  // for a row put, the distance its value holds (NaN for a removal). For `from`'s own row
  // (`to` == `from`), `self` is the value put as a read of the row gives it, none for a removal.
  struct LinkWrite {
    CompoundKey from;
    std::int64_t layer;
    CompoundKey to;
    bool live;
    double dist;
    std::optional<Tuple> self;
  };
  std::vector<LinkWrite> links;  // in the order written
  std::vector<CompoundKey> nodes;
  bool overflow = false;
  // The lowest layer (layers count down from 0) of the link rows noted.
  std::int64_t lowest_layer = 0;
  // The transaction's own lists and vectors; its reads fill it (hence mutable), its writes edit
  // it.
  mutable WrittenGraph written;
  // What the insertions of this transaction keep of `written` by the node ids of a view
  // (hnsw_view.cpp), kept so that each row's insertion goes on where the one before it stopped.
  struct ViewIndex {
    virtual ~ViewIndex() = default;
  };
  mutable std::unique_ptr<ViewIndex> view_index;

  bool full() {
    if (links.size() + nodes.size() >= kMaxEntries) overflow = true;
    return overflow;
  }
  void note_node(const CompoundKey& node) {
    written.note_node(node);
    if (!full()) nodes.push_back(node);
  }
  // `number`: whether a read of the row's distance gives `dist` (else it fails).
  void note_link(CompoundKey from, std::int64_t layer, CompoundKey to, bool live, double dist,
                 bool number, std::optional<Tuple> self) {
    written.note_link(from, layer, to, live, dist, number, self);
    if (full()) return;
    lowest_layer = std::min(lowest_layer, layer);
    links.push_back({std::move(from), layer, std::move(to), live, dist, std::move(self)});
  }
  bool apply(IndexCacheContent& content, bool follows) const override;  // hnsw_view.cpp
};

// The changes record of `index` in `tx`; null where no view of it is kept.
GraphChanges* graph_changes(ScriptTx& tx, const RelationHandle& index);

// Reads and writes of the graph's rows; `n` is the base relation's key count. Writes are noted
// in `changes` when given.
class Graph {
 public:
  Graph(const ScriptTx& tx, const RelationHandle& index, GraphChanges* changes = nullptr);

  std::size_t key_count() const { return n_; }
  Tuple row_key(std::int64_t layer, const CompoundKey& from, const CompoundKey& to) const;
  // The value columns [dist, hash, ignore_link] of a row, or none.
  std::optional<Tuple> get(const Tuple& key) const;
  void put(const Tuple& key, const Tuple& value) const;
  void del(const Tuple& key) const;

  // The out-links of `node` on `layer` in key order, without its self row and, unless
  // `with_ignored`, without trimmed links. Links to other vectors of the node's own base row
  // are links like any other: a search must reach every stored vector. With `self`, the value
  // of the self row too, as `get` reads it (none when the node has none on the layer).
  Neighbours neighbours(const CompoundKey& node, std::int64_t layer, bool with_ignored,
                        std::optional<Tuple>* self = nullptr) const;
  // What neighbours(node, layer, false) and its self row read, as the transaction's record of
  // its own writes holds them (read once from the rows, WrittenGraph), where it wrote a row of
  // node's links on `layer`; null where it wrote none or no record is kept.
  const WrittenGraph::List* written_links(const CompoundKey& node, std::int64_t layer) const;
  // The value of that self row as the record holds it, where the transaction wrote a row of
  // node's links on `layer`; null otherwise.
  const std::optional<Tuple>* written_self(const CompoundKey& node, std::int64_t layer) const;
  // The entry point: the first row on a layer <= 0 (its layer, its source node and its key).
  struct Entry {
    std::int64_t layer;
    CompoundKey node;
    Tuple key;
  };
  std::optional<Entry> entry_point() const;
  // Writes the marker row naming the top layer and `key_bytes`.
  void put_marker(std::int64_t top, std::string key_bytes) const;
  void del_marker() const;
  // The storage key of a row of the index relation.
  std::string storage_key(const Tuple& key) const;

  // Writes the marker row (top `bottom`, naming X's self row) and X's self rows with count 0 on
  // the layers bottom..top.
  void put_fresh_at_levels(const std::string& hash, const CompoundKey& x, std::int64_t bottom,
                           std::int64_t top) const;

  const ScriptTx& tx() const { return tx_; }
  const RelationHandle& index() const { return index_; }

 private:
  CompoundKey node_at(const Tuple& row, std::size_t at) const;
  // Notes a write of the row `key`: live (a live link), or not (trimmed, removed), at `dist`
  // (`number` false where a read of it fails), with the encoded value put (none for a removal).
  void note(const Tuple& key, bool live, double dist, bool number, const Bytes* value) const;
  // The rows of neighbours(node, layer, with_ignored, self), read from storage.
  Neighbours read_neighbours(const CompoundKey& node, std::int64_t layer, bool with_ignored,
                             std::optional<Tuple>* self) const;
  // Decodes a node's n + 2 key columns from the start of `in`, advancing it.
  CompoundKey decode_node(std::string_view& in) const;

  const ScriptTx& tx_;
  const RelationHandle& index_;
  std::size_t n_;
  GraphChanges* changes_;
};

// A node's key columns as the keys of the graph's rows hold them: the rows of one node's links
// on one layer are in the byte order of their target's.
std::string node_key_bytes(const CompoundKey& k);

// The integer of a stored number (an Int, or a Float holding an integer).
std::int64_t int_of(const DataValue& v);
double float_of(const DataValue& v);

// A new node's level: floor(-ln(u) * multiplier) for u uniform in [0, 1) from this thread's
// generator, within 0..kHnswMaxLevel.
std::int64_t draw_level(double multiplier);
// Starts this thread's level draws over from `seed`: two builds that draw after the same seed
// draw the same levels (for tests that compare them).
void seed_level_draws(std::uint64_t seed);

// The SHA-256 of a vector, as the self rows hold it.
std::string vector_hash_text(const Vector& v);
// The nodes of a base row (all columns, key first; n key columns) with their vectors: a column
// of the manifest's vec_fields holding a vector gives one node, a list one node per element
// that is a vector.
std::vector<std::pair<CompoundKey, Vector>> row_nodes(const HnswIndexManifest& m, std::size_t n,
                                                      std::span<const DataValue> row);

// The vector cache's lookup of base rows.
BaseRowLookup base_lookup(const ScriptTx& tx, const RelationHandle& base);

// Best-first search of one layer from the nodes in `found`, keeping the `ef` nearest to `q`.
void search_layer(const Graph& g, const Vector& q, std::uint64_t ef, std::int64_t layer,
                  NodeQueue& found, VectorCache& cache, const BaseRowLookup& lookup);

// The neighbour-selection heuristic: at most m of `candidates` (with their distances to q), in
// the order selected. A candidate is passed over where a selected one lies nearer to it than q
// does, or holds the same elements (so that copies of one vector cannot take every link).
Neighbours select_neighbours(const Graph& g, const Vector& q, const Neighbours& candidates,
                             std::uint64_t m, std::int64_t layer, bool extend_candidates,
                             bool keep_pruned, VectorCache& cache, const BaseRowLookup& lookup);

// select_neighbours without extending the candidates, for candidates whose vectors are all F32
// of length n, candidate i's at vecs[i], measured by `d`: the same nodes at the same distances.
// `distinct`: the candidates name each node once, which spares looking for nodes given again.
Neighbours select_neighbours_f32(HnswDistance d, const Neighbours& candidates,
                                 std::span<const float* const> vecs, std::size_t n, std::uint64_t m,
                                 bool keep_pruned, bool distinct = false);

// Puts into a vector cache, for nodes it lacks, the vectors kept elsewhere (a view kept across
// scripts) that equal what the cache would read of their base rows now.
class VectorLender {
 public:
  virtual ~VectorLender() = default;
  virtual void lend(const Neighbours& nodes, VectorCache& cache) const = 0;
  // Where every node's vector is F32 of one length `n` (set by the first node unless a call
  // before set it) and is in `cache` or held here as the cache would read it: those elements,
  // one pointer a node into `rows` (replacing what it held), valid while neither the cache nor
  // the lender changes. False otherwise.
  virtual bool f32_rows(const Neighbours& nodes, const VectorCache& cache,
                        std::vector<const float*>& rows, std::optional<std::size_t>& n) const = 0;
};

// Gives, where it can, a node's live links as Graph::neighbours(node, layer, false) reads them
// at that moment (the same nodes in the same order at the same distances) from what it keeps
// (a view kept across scripts, with the transaction's own writes over it).
class LinkReader {
 public:
  virtual ~LinkReader() = default;
  // False, with `out` unspecified, where it cannot tell: the caller then reads the rows.
  virtual bool live_links(const CompoundKey& node, std::int64_t layer, Neighbours& out) const = 0;
  // The value of the node's self row on `layer` as Graph::get reads it at that moment (none:
  // no such row); false, as above, where it cannot tell.
  virtual bool self_row(const CompoundKey& node, std::int64_t layer,
                        std::optional<Tuple>& out) const = 0;
  // Whether the node's row to `to` on `layer` is there and live as Graph::get reads it at that
  // moment, into `live`; false, as above, where it cannot tell.
  virtual bool links_live(const CompoundKey& node, std::int64_t layer, const CompoundKey& to,
                          bool& live) const = 0;
  // What Linker::reached_without reads where the reader cannot tell: whether u links to the
  // target live (false for y and the target themselves), and the live links of kept node i.
  struct ReachReads {
    virtual bool links_in(const CompoundKey& u) = 0;
    virtual const Neighbours& kept_links(std::size_t i) = 0;

   protected:
    ~ReachReads() = default;
  };
  // What a reader keeps across the targets of one trim (the same y and kept nodes), for its
  // own use; it starts empty for each trim.
  struct ReachMemo {
    static constexpr std::uint32_t kNone = UINT32_MAX;
    bool filled = false;
    // The reader's names of y and of each kept node (kNone: none yet).
    std::uint32_t y = kNone;
    std::vector<std::uint32_t> kept;
    // Whether the nodes the kept ones link to are marked (in round `round`), and so known.
    bool first_step = false;
    std::uint32_t round = 0;
    // Set by the trim: the list the kept nodes were chosen from (y's live links as last read)
    // and the target's place in it, null and past its end where not known.
    const Neighbours* from = nullptr;
    std::size_t z_at = SIZE_MAX;
  };
  // Linker::reached_without's answer into `reached`, from what it keeps and through `reads`
  // where it cannot tell; false (nothing set, nothing read) where it answers none of it.
  virtual bool reached_without(const CompoundKey& y, const Neighbours& kept, const CompoundKey& z,
                               std::int64_t layer, ReachReads& reads, ReachMemo& memo,
                               bool& reached) const {
    (void)y, (void)kept, (void)z, (void)layer, (void)reads, (void)memo, (void)reached;
    return false;
  }
};

// Link upkeep that insertion and removal share. Every link row it writes has its reverse row
// (live or trimmed), so the removal of a node finds every node that links to it.
struct Linker {
  const Graph& g;
  const HnswIndexManifest& m;
  VectorCache& cache;
  const BaseRowLookup& lookup;
  const VectorLender* lender = nullptr;  // asked before a node's links are trimmed
  const LinkReader* links = nullptr;     // asked for the links of a node to trim, and its count

  // The bound on a node's live links: m_max0 on layer 0, m_max above.
  std::uint64_t bound(std::int64_t layer) const { return layer == 0 ? m.m_max0 : m.m_max; }
  // Trims Y's live links on `layer` to `bound` by the selection heuristic (dropped links stay as
  // trimmed rows), except a link whose target y reaches no other way (reached_without): that
  // stays live, past the bound, so that no node reachable before becomes unreachable. Returns
  // how many links stay live.
  std::size_t shrink(const CompoundKey& y, std::int64_t layer, std::uint64_t bound) const;
  // What reached_without keeps from one target to the next of the same shrink: the live links
  // of kept nodes other than y as read (one entry per kept node, none at first), and what the
  // link reader keeps.
  struct TrimReads {
    TrimReads(std::size_t kept, const Neighbours& current) : kept_links(kept) {
      memo.from = &current;
    }
    std::vector<std::optional<Neighbours>> kept_links;
    LinkReader::ReachMemo memo;
  };
  // Whether z is reached from y on `layer`, without y's own link to it, through one of `kept`
  // (y's kept live links) in at most two steps; `t` is the shrink's, the same y and kept for
  // each target.
  bool reached_without(const CompoundKey& y, const Neighbours& kept, const CompoundKey& z,
                       std::int64_t layer, TrimReads& t) const;
  // The node's live links as Graph::neighbours(node, layer, false) reads them, from `links`
  // where it can tell.
  Neighbours live_links(const CompoundKey& node, std::int64_t layer) const;
  // The selection heuristic's choice of at most `bound` among `candidates` (nearest first, at
  // their distances to the node whose vector `ref` gives, each node once): over the F32 rows
  // the lender holds in place where it holds them all (and that of `held`, when given) and the
  // candidates are not extended, else through the cache with what the lender lends; the same
  // nodes either way.
  Neighbours choose(const Neighbours& candidates, std::uint64_t bound, std::int64_t layer,
                    const std::function<const Vector&()>& ref,
                    const CompoundKey* held = nullptr) const;
  // Writes the live link (layer, y, x) at distance d and counts it in y's self row, trimming y's
  // links when they exceed the layer's bound.
  void link_back(const CompoundKey& y, const CompoundKey& x, double d, std::int64_t layer) const;
  // Adds to y's live links on `layer` those of `extra` (the neighbours of a node just removed)
  // that the selection heuristic chooses from y's live links and `extra` together, each linked
  // back to y (link_back) unless it already links to y live; y keeps every live link it has,
  // trimmed (shrink) only where they now exceed the layer's bound, and its count is rewritten.
  // Nothing for a node without a self row on the layer.
  void reconnect(const CompoundKey& y, std::int64_t layer,
                 const std::vector<CompoundKey>& extra) const;
  // Where no node links to y live on `layer` (a node removed held its only such link, and y's
  // reconnection added none), links to it (link_back) the nearest node of y's rows with room
  // for one more live link, or else the nearest of them. Nothing for a node without a self row
  // or any row on the layer.
  void keep_reachable(const CompoundKey& y, std::int64_t layer) const;
};

// Takes `node` out of every layer it is on and reconnects its neighbours (each of them, then
// keep_reachable for each that it linked to live); the marker row follows the entry point when
// that changes.
void remove_node(const Linker& l, const CompoundKey& node);

}  // namespace drelm::hnsw
