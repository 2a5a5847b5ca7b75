#pragma once
// What the k-nearest search reads of one HNSW graph, decoded once and kept: nodes under dense
// ids, their vectors side by side in one array, their live neighbour lists per layer (with the
// distance each link row holds, and beside each list the node's self row on that layer, which
// insertions read), and the entry point. Filled on demand from the graph's rows and the base
// rows; read as a search of the stored rows would read them (the same nodes, in the same order,
// at the same distances). Internal to the index code.
//
// A view serves one search or insertion at a time. Kept across scripts (in `IndexCaches`), it
// holds one committed state of the index and its base relation; a commit that wrote them row by
// row makes it forget what those writes changed, or edits its lists as the rows written did
// (`forget`), and any other write drops it. A transaction that wrote either reads through a view
// of its own for a search; its insertions read the kept view beside their own writes
// (`WriterReads`, `WriterLinks`, `WriterLender`), which never enter it. `clear` empties it when
// it outgrows its budget.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/hnsw_graph.hpp"
#include "runtime/index_cache.hpp"

namespace drelm::hnsw {

class GraphView final : public IndexCacheContent {
 public:
  using Id = std::uint32_t;

  // Where a view reads what it does not hold yet.
  struct Source {
    const Graph& graph;
    const BaseRowLookup& lookup;
  };

  explicit GraphView(const HnswIndexManifest& m);
  ~GraphView() override;

  // The queues and visited marks of a search, kept from one search to the next.
  struct WalkScratch;
  WalkScratch& scratch() { return *scratch_; }

  // Roughly the bytes held; a view kept across scripts is emptied once above
  // kHnswViewBudgetBytes.
  std::size_t bytes() const { return bytes_; }
  void clear();
  // A number no other view had, renewed by `clear`: ids given under one stay those nodes' ids.
  std::uint64_t serial() const { return serial_; }
  // Forgets what `c` names (neighbour lists, vectors and base rows of the nodes it names) and
  // the entry point, to read them anew; the memory they held stays counted until `clear`. With
  // `follows` (the view holds the state just before the commit of `c`), the lists it holds are
  // edited as the link rows of `c` change them instead, and the entry point stays where `c`
  // wrote no row on its layer or below.
  void forget(const GraphChanges& c, bool follows);

  // The entry point's layer and node, none for an empty graph.
  std::optional<std::pair<std::int64_t, Id>> entry(const Source& src);
  // The entry point as `entry` gives it, where the view holds it without a read; null otherwise.
  const std::optional<std::pair<std::int64_t, Id>>* held_entry() const {
    return entry_known_ ? &entry_ : nullptr;
  }
  const CompoundKey& key(Id id) const { return keys_[id]; }
  // A copy of the vector of node `k`, when held.
  std::optional<Vector> held_vector(const CompoundKey& k) const;
  // The elements of node `k`'s vector in place, when held and F32 of the index's length (which
  // `n` is set to); valid until the view next loads a vector or is cleared.
  const float* held_f32(const CompoundKey& k, std::size_t& n) const;
  // The same, where `hint` may be k's id (tried first, at the cost of a key comparison).
  const float* held_f32(const CompoundKey& k, Id hint, std::size_t& n) const;
  // The ids of the nodes of the list an insertion got last (writer_found, WriterLinks), in its
  // order (kNoId where not known): hints for held_f32 on that list.
  static constexpr Id kNoId = UINT32_MAX;
  std::vector<Id>& last_ids() const { return last_ids_; }
  // The id of node `k`, given anew to a node not seen before (which holds nothing yet).
  Id intern(CompoundKey k);
  std::size_t size() const { return keys_.size(); }

  // Asks for the memory of the layer-0 neighbours of `id`, when read before, ahead of their use.
  void prefetch_bottom(Id id) const {
    const Run run = bottom_[id];
    if (run.at == kNotRead) return;
    const char* at = reinterpret_cast<const char*>(pool_.data() + run.at);
    for (std::size_t b = 0; b < run.len * sizeof(Id); b += 64) __builtin_prefetch(at + b);
  }
  // The live neighbours of `id` on `layer`, in key order; valid until the next call.
  std::span<const Id> neighbours(Id id, std::int64_t layer, const Source& src);
  // The live links of node `k` on `layer` with the distances their rows hold, in key order, as
  // Graph::neighbours reads them in the state the view holds; false (nothing read) where the
  // view does not hold that list.
  // With `ids`, their ids beside them.
  bool held_links(const CompoundKey& k, std::int64_t layer, Neighbours& out,
                  std::vector<Id>* ids = nullptr) const;
  // Whether node `k`'s live links on `layer` in that state hold `to`, into `live`; false
  // (nothing set) where the view does not hold that list.
  // `to` given by its id (none: a node never interned, which no list holds).
  bool held_link(const CompoundKey& k, std::int64_t layer, std::optional<Id> to, bool& live) const;
  // The same for node `id`.
  bool held_link(Id id, std::int64_t layer, std::optional<Id> to, bool& live) const;
  // The ids of node `id`'s live links on `layer` in that state, in key order; false (nothing
  // set) where the view does not hold that list. Valid until the view next changes.
  bool held_ids(Id id, std::int64_t layer, std::span<const Id>& out) const;
  // The same with the distance each link row holds beside each.
  bool held_ids(Id id, std::int64_t layer, std::span<const Id>& out,
                std::span<const double>& dist) const;
  // The id of node `k`, none when not interned.
  std::optional<Id> find(const CompoundKey& k) const;
  // Marks on nodes for the view's lessee: `new_marks` starts a round in which no node is marked
  // and returns its number; a mark holds until the next round begins.
  std::uint32_t new_marks() {
    if (++mark_round_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      mark_round_ = 1;
    }
    return mark_round_;
  }
  std::uint32_t mark_round() const { return mark_round_; }
  void mark(Id id) {
    if (id >= marks_.size()) marks_.resize(std::max<std::size_t>(id + std::size_t{1}, size()), 0);
    marks_[id] = mark_round_;
  }
  bool marked(Id id) const { return id < marks_.size() && marks_[id] == mark_round_; }
  // Node `id`'s key columns as the graph's rows hold them (node_key_bytes).
  const std::string& encoded(Id id) const { return encoded_[id]; }
  // The value of node `k`'s self row on `layer` in that state (none: no such row), held beside
  // its list; null where the view does not hold that list.
  const std::optional<Tuple>* held_self(const CompoundKey& k, std::int64_t layer) const;
  // The distance of the query (of the index's element type and dimension) to each node of
  // `ids`, into `out`; loads the vectors it lacks (failing as the vector cache fails), unless
  // `loaded` says `floors` has just loaded them all.
  void distances(const Vector& q, std::span<const Id> ids, std::span<double> out, const Source& src,
                 bool loaded = false);
  // For each node of `ids`, a number at most its distance to the query as `distances` gives it
  // (vector_distance_floors), -infinity where none is known; loads the vectors it lacks as
  // `distances` does.
  void floors(const Vector& q, std::span<const Id> ids, std::span<double> out, const Source& src);
  // Asks for the memory of the base rows of `found` that were read before, ahead of `row`.
  void prefetch_rows(std::span<const std::pair<Id, double>> found) const;
  // The base row of `id` (key columns, then the others), none when there is no such row.
  const std::optional<Tuple>& row(Id id, const ScriptTx& tx, const RelationHandle& base);

 private:
  static constexpr std::uint32_t kNoVector = UINT32_MAX;
  // Vectors of another element type or length than the index's sit apart (their distance then
  // fails as the vector cache's does); their slots have this bit.
  static constexpr std::uint32_t kOddVector = std::uint32_t{1} << 31;
  static constexpr std::uint32_t kNotRead = UINT32_MAX;

  // Where one neighbour list lies in `pool_` (and its distances in `pool_dist_`).
  struct Run {
    std::uint32_t at = kNotRead;
    std::uint32_t len = 0;
  };

  // Where node `id`'s list on `layer` lies, when held.
  const Run* held_run(Id id, std::int64_t layer) const;
  // The place of node `id`'s list on layer 0 or -1, kept by node id for every node (kNotRead
  // until read); null on the layers above, whose lists sit in `upper_`.
  Run* dense_run(Id id, std::int64_t layer) {
    return layer == 0 ? &bottom_[id] : layer == -1 ? &first_up_[id] : nullptr;
  }
  const Run* dense_run(Id id, std::int64_t layer) const {
    return layer == 0 ? &bottom_[id] : layer == -1 ? &first_up_[id] : nullptr;
  }
  // Makes `id` a member of the list at `run` at distance `dist` (live) or not, in key order.
  void edit(Run& run, Id id, bool live, double dist);
  void load_vector(Id id, const Source& src);
  Run read_links(Id id, std::int64_t layer, const Source& src);
  // Loads the vectors of `ids` that are not held yet and asks for their memory ahead of the sums
  // that read it.
  void prepare(std::span<const Id> ids, const Source& src);

  HnswDistance distance_;
  VecElementType dtype_;
  std::size_t dim_;
  // By node id: its key, its vector's slot (row of the vector array, or kOddVector | index in
  // odd_), its layer-0 neighbours.
  std::vector<CompoundKey> keys_;
  std::vector<std::string> encoded_;
  std::vector<std::uint32_t> vector_slot_;
  std::vector<Run> bottom_;
  std::vector<Run> first_up_;  // the same for layer -1
  std::unordered_map<CompoundKey, Id, CompoundKeyHash> ids_;
  struct UpperHash {
    std::size_t operator()(const std::pair<Id, std::int64_t>& k) const {
      return static_cast<std::size_t>((std::uint64_t{k.first} * 0x9E3779B97F4A7C15u) ^
                                      static_cast<std::uint64_t>(k.second));
    }
  };
  // Neighbours above layer -1.
  std::unordered_map<std::pair<Id, std::int64_t>, Run, UpperHash> upper_;
  // The value of each node's self row on each layer whose list is held (none: no such row).
  std::unordered_map<std::pair<Id, std::int64_t>, std::optional<Tuple>, UpperHash> selves_;
  std::vector<Id> pool_;
  std::vector<double> pool_dist_;  // the distance each link row of `pool_` holds
  std::vector<float> f32_;         // dim_ elements per vector row
  std::vector<double> f64_;        // the same for F64 indices
  std::uint32_t vector_rows_ = 0;
  std::vector<Vector> odd_;
  std::deque<std::optional<Tuple>> rows_;  // base rows read, by row_at_ (kNotRead: not yet)
  std::vector<std::uint32_t> row_at_;
  bool entry_known_ = false;
  std::optional<std::pair<std::int64_t, Id>> entry_;
  std::size_t bytes_ = 0;
  std::uint64_t serial_;
  std::vector<const float*> f32_run_;  // scratch of `distances`
  std::vector<const double*> f64_run_;
  std::unique_ptr<WalkScratch> scratch_;
  mutable std::vector<Id> last_ids_;
  std::vector<std::uint32_t> marks_;  // by node: the round it was last marked in
  std::uint32_t mark_round_ = 0;
};

// What an insertion by a writer reads through a view leased by `IndexCaches::lease_for_rows`:
// the neighbour lists and vectors it wrote itself (`own`, its record of them read once from its
// storage transaction through `graph`, vectors it did not keep through `cache`, as the
// insertion's own reads), and everything so once a commit has begun since the lease (`fresh`
// false); the rest from the view, which holds the committed state.
struct WriterReads {
  const GraphChanges& own;
  const Graph& graph;
  const IndexCaches& caches;
  std::uint64_t at;
  VectorCache& cache;
  bool fresh() const { return caches.stamp() == at; }
};

// The vectors a view leased so holds, and those the writer kept of its own, lent to the
// insertion's vector cache where they are its reads (WriterReads).
class WriterLender final : public VectorLender {
 public:
  WriterLender(GraphView& view, const WriterReads& w) : view_(view), w_(w) {}
  void lend(const Neighbours& nodes, VectorCache& cache) const override;
  bool f32_rows(const Neighbours& nodes, const VectorCache& cache, std::vector<const float*>& rows,
                std::optional<std::size_t>& n) const override;

 private:
  GraphView& view_;
  const WriterReads& w_;
};

// The live links of a node to trim and its self row, as an insertion by a writer reads them
// (WriterReads): the writer's own lists where it wrote a row of them, else what the view holds.
class WriterLinks final : public LinkReader {
 public:
  WriterLinks(GraphView& view, const WriterReads& w) : view_(view), w_(w) {}
  bool live_links(const CompoundKey& node, std::int64_t layer, Neighbours& out) const override;
  bool self_row(const CompoundKey& node, std::int64_t layer,
                std::optional<Tuple>& out) const override;
  bool links_live(const CompoundKey& node, std::int64_t layer, const CompoundKey& to,
                  bool& live) const override;
  // Over view ids: a probe is a look into the writer's own list or one the view holds; the
  // others go through `reads`.
  bool reached_without(const CompoundKey& y, const Neighbours& kept, const CompoundKey& z,
                       std::int64_t layer, ReachReads& reads, ReachMemo& memo,
                       bool& reached) const override;

 private:
  GraphView& view_;
  const WriterReads& w_;
  // The last target links_live was asked about that the view has interned, and its id: one
  // target is asked about for many nodes in turn.
  mutable std::optional<CompoundKey> to_;
  mutable std::optional<GraphView::Id> to_id_;
};

// The lists a view leased so holds, as the state before the writer's own writes of them
// (WrittenGraph::Seed), while no commit has begun since the lease.
class WriterSeed final : public WrittenGraph::Seed {
 public:
  WriterSeed(GraphView& view, const WriterReads& w) : view_(view), w_(w) {}
  bool links(WrittenGraph& w, const CompoundKey& node, std::int64_t layer,
             WrittenGraph::Links& out) const override;
  bool self(const CompoundKey& node, std::int64_t layer, std::optional<Tuple>& out) const override;

 private:
  GraphView& view_;
  const WriterReads& w_;
};

// Makes `entry`, at distance d, the one node found of an insertion's layer searches.
void writer_walk_start(GraphView& view, const CompoundKey& entry, double d);
// The nodes found, nearest first, as NodeQueue::entries would give them.
void writer_found(GraphView& view, Neighbours& out);
// hnsw::search_layer of an insertion over `view`: best-first from the nodes found, keeping the
// ef nearest to `q`.
void writer_search_layer(GraphView& view, const GraphView::Source& src, const WriterReads& w,
                         const Vector& q, std::uint64_t ef, std::int64_t layer);

inline constexpr std::size_t kHnswViewBudgetBytes = std::size_t{256} << 20;

// The nodes nearest to `q`, at most k when given (else at most ef), with their distances,
// nearest first (ties: the earlier found first): the layer walk of hnsw_knn_search over `view`.
std::vector<std::pair<GraphView::Id, double>> knn_walk(GraphView& view,
                                                       const GraphView::Source& src,
                                                       const Vector& q, std::uint64_t ef,
                                                       std::optional<std::uint64_t> k);

}  // namespace drelm::hnsw
