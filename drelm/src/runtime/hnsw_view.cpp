// The decoded graph of the k-nearest search (contract in hnsw_view.hpp).
#include "runtime/hnsw_view.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "data/memcmp.hpp"
#include "runtime/hnsw_walk.hpp"
#include "runtime/hnsw_written.hpp"
#include "runtime/relation_read.hpp"

namespace drelm::hnsw {

using walk::Found;
using walk::FoundSet;
using walk::Id;

struct GraphView::WalkScratch : walk::Scratch {};

namespace {

std::uint64_t next_view_serial() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The view as the layer search reads it: the rows it lacks read through `src`.
struct ViewGraph {
  GraphView& view;
  const GraphView::Source& src;
  bool floored = false;  // the vectors of the next `distances` were loaded by `floors`

  std::size_t size() const { return view.size(); }
  void prefetch(Id id) const { view.prefetch_bottom(id); }
  std::span<const Id> neighbours(Id id, std::int64_t layer) {
    return view.neighbours(id, layer, src);
  }
  void distances(const Vector& q, std::span<const Id> ids, std::span<double> out) {
    view.distances(q, ids, out, src, floored);
    floored = false;
  }
  void floors(const Vector& q, std::span<const Id> ids, std::span<double> out) {
    view.floors(q, ids, out, src);
    floored = true;
  }
};

// hnsw_search_layer over the view: the nodes in `found` and best-first from them, keeping the
// ef nearest.
void search_layer(GraphView& view, const GraphView::Source& src, const Vector& q, std::uint64_t ef,
                  std::int64_t layer) {
  ViewGraph g{view, src};
  walk::search_layer(g, view.scratch(), q, ef, layer);
}

using Written = WrittenGraph::Node;
constexpr Written kNotWritten = WrittenGraph::kNone;

// The nodes of a writer's own record (WrittenGraph) by the ids of one view and back, kept in the
// record across its rows (GraphChanges::view_index). Every node the record names is interned in
// the view once `sync` has run since, so that a view id beyond those mapped is a node the
// record did not name then.
struct WrittenIds final : GraphChanges::ViewIndex {
  std::uint64_t serial = 0;               // of the view whose ids it holds
  std::vector<Written> of_view;           // by view id (kNotWritten: not named)
  std::vector<GraphView::Id> of_written;  // by node of the record

  Written written(Id id) const { return id < of_view.size() ? of_view[id] : kNotWritten; }
  // Interns the nodes the record named since.
  void sync(GraphView& view, const WrittenGraph& w) {
    while (of_written.size() < w.size()) {
      const auto n = static_cast<Written>(of_written.size());
      const Id id = view.intern(w.key(n));
      of_written.push_back(id);
      if (id >= of_view.size()) of_view.resize(std::size_t{id} + 1, kNotWritten);
      of_view[id] = n;
    }
  }
};

WrittenIds& written_ids(GraphView& view, const GraphChanges& own) {
  auto* x = dynamic_cast<WrittenIds*>(own.view_index.get());
  if (x == nullptr || x->serial != view.serial()) {
    auto fresh = std::make_unique<WrittenIds>();
    x = fresh.get();
    x->serial = view.serial();
    own.view_index = std::move(fresh);
  }
  x->sync(view, own.written);
  return *x;
}

// The writer's own list of view node `id` on `layer`, read once from its rows; null where it
// wrote no row of it. The nodes the read names are interned.
const WrittenGraph::List* own_list(GraphView& view, const WriterReads& w, WrittenIds& x, Id id,
                                   std::int64_t layer) {
  const WrittenGraph::List* l = w.own.written.list(x.written(id), layer);
  if (l == nullptr || l->known) return l;
  const CompoundKey node = view.key(id);  // interning below may move the keys
  l = w.graph.written_links(node, layer);
  x.sync(view, w.own.written);
  return l;
}

// The view as an insertion by a writer reads it (WriterReads).
struct WriterGraph {
  GraphView& view;
  const GraphView::Source& src;
  const WriterReads& w;
  WrittenIds& x;
  std::vector<Id> links;   // a list read from storage or the writer's own
  std::vector<Id> shared;  // the nodes of a step measured through the view
  std::vector<std::size_t> where;
  std::vector<double> out;
  std::vector<const float*> own_rows;  // the writer's own F32 vectors of a step's floors
  std::vector<std::size_t> own_at;

  std::size_t size() const { return view.size(); }
  void prefetch(Id id) const { view.prefetch_bottom(id); }
  std::span<const Id> neighbours(Id id, std::int64_t layer) {
    if (const WrittenGraph::List* l = own_list(view, w, x, id, layer)) {
      links.clear();
      for (const auto& [to, d] : l->links) links.push_back(x.of_written[to]);
      return links;
    }
    if (w.fresh()) return view.neighbours(id, layer, src);
    const CompoundKey node = view.key(id);  // interning below may move the keys
    links.clear();
    for (auto& [k, d] : src.graph.neighbours(node, layer, false))
      links.push_back(view.intern(std::move(k)));
    return links;
  }
  // Measures the nodes read from storage or the writer's own into `into`, and collects the
  // others in `shared`.
  void split(const Vector& q, std::span<const Id> ids, std::span<double> into, bool exact) {
    const bool fresh = w.fresh();
    const WrittenGraph& own = w.own.written;
    const HnswDistance dist = w.cache.distance();
    shared.clear();
    where.clear();
    own_rows.clear();
    own_at.clear();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const Written n = x.written(ids[i]);
      if (!own.wrote_node(n)) {
        if (fresh) {
          shared.push_back(ids[i]);
          where.push_back(i);
          continue;
        }
      } else if (const Vector* v = own.vector(n)) {
        if (exact) {
          into[i] = vector_distance(dist, q, *v);
        } else if (v->type() == VecElementType::F32 && q.type() == VecElementType::F32 &&
                   v->size() == q.size()) {
          own_rows.push_back(v->f32().data());
          own_at.push_back(i);
        } else {
          into[i] = -HUGE_VAL;
        }
        continue;
      }
      into[i] =
          exact ? vector_distance(dist, q, w.cache.get(view.key(ids[i]), src.lookup)) : -HUGE_VAL;
    }
    if (!own_rows.empty()) {
      out.resize(own_rows.size());
      vector_distance_floors(dist, q.f32().data(), own_rows, q.size(), out.data());
      for (std::size_t i = 0; i < own_rows.size(); ++i) into[own_at[i]] = out[i];
    }
    out.resize(shared.size());
  }
  void distances(const Vector& q, std::span<const Id> ids, std::span<double> into) {
    split(q, ids, into, true);
    if (shared.size() == ids.size()) return view.distances(q, ids, into, src);
    view.distances(q, shared, out, src);
    for (std::size_t i = 0; i < shared.size(); ++i) into[where[i]] = out[i];
  }
  void floors(const Vector& q, std::span<const Id> ids, std::span<double> into) {
    split(q, ids, into, false);
    if (shared.size() == ids.size()) return view.floors(q, ids, into, src);
    view.floors(q, shared, out, src);
    for (std::size_t i = 0; i < shared.size(); ++i) into[where[i]] = out[i];
  }
};

}  // namespace

void writer_walk_start(GraphView& view, const CompoundKey& entry, double d) {
  FoundSet& found = view.scratch().found;
  found.clear();
  found.push(view.intern(entry), d);
}

void writer_found(GraphView& view, Neighbours& out) {
  walk::Scratch& s = view.scratch();
  s.found.nearest_first(s.order);
  out.clear();
  std::vector<Id>& ids = view.last_ids();
  ids.clear();
  for (const Found& f : s.order) {
    out.emplace_back(view.key(f.id), f.dist);
    ids.push_back(f.id);
  }
}

void WriterLender::lend(const Neighbours& nodes, VectorCache& cache) const {
  const bool fresh = w_.fresh();
  const WrittenGraph& own = w_.own.written;
  for (const auto& [k, d] : nodes) {
    if (cache.contains(k)) continue;
    const Written n = own.find(k);
    if (own.wrote_node(n)) {
      if (const Vector* v = own.vector(n)) cache.put(k, *v);
    } else if (fresh) {
      if (auto v = view_.held_vector(k)) cache.put(k, std::move(*v));
    }
  }
}

bool WriterLender::f32_rows(const Neighbours& nodes, const VectorCache& cache,
                            std::vector<const float*>& rows, std::optional<std::size_t>& n) const {
  // The vectors `lend` would put in the cache, and those there before.
  const bool fresh = w_.fresh();
  const WrittenIds& x = written_ids(view_, w_.own);
  const WrittenGraph& own = w_.own.written;
  rows.clear();
  rows.reserve(nodes.size());
  constexpr GraphView::Id kNoId = GraphView::kNoId;
  const std::vector<GraphView::Id>& hint = view_.last_ids();
  for (const auto& [k, d] : nodes) {
    const float* at = nullptr;
    std::size_t len = 0;
    if (cache.contains(k)) {
      const Vector& v = cache.vector(k);
      if (v.type() != VecElementType::F32) return false;
      at = v.f32().data();
      len = v.size();
    } else {
      // Every node the record names is in the view (written_ids).
      GraphView::Id id = rows.size() < hint.size() ? hint[rows.size()] : kNoId;
      if (id >= view_.size() || !(view_.key(id) == k)) {
        const std::optional<GraphView::Id> found = view_.find(k);
        id = found ? *found : kNoId;
      }
      const Written w = id == kNoId ? kNotWritten : x.written(id);
      if (own.wrote_node(w)) {
        const Vector* v = own.vector(w);
        if (v == nullptr || v->type() != VecElementType::F32) return false;
        at = v->f32().data();
        len = v->size();
      } else if (!fresh || (at = view_.held_f32(k, id, len)) == nullptr) {
        return false;
      }
    }
    if (!n) n = len;
    if (len != *n) return false;
    rows.push_back(at);
  }
  return true;
}

const float* GraphView::held_f32(const CompoundKey& k, std::size_t& n) const {
  return held_f32(k, kNoId, n);
}

const float* GraphView::held_f32(const CompoundKey& k, Id hint, std::size_t& n) const {
  if (dtype_ != VecElementType::F32) return nullptr;
  Id id = hint;
  if (hint >= keys_.size() || !(keys_[hint] == k)) {
    const auto it = ids_.find(k);
    if (it == ids_.end()) return nullptr;
    id = it->second;
  }
  const std::uint32_t slot = vector_slot_[id];
  if (slot == kNoVector || (slot & kOddVector)) return nullptr;
  n = dim_;
  return f32_.data() + std::size_t{slot} * dim_;
}

std::optional<Vector> GraphView::held_vector(const CompoundKey& k) const {
  const auto it = ids_.find(k);
  if (it == ids_.end()) return std::nullopt;
  const std::uint32_t slot = vector_slot_[it->second];
  if (slot == kNoVector) return std::nullopt;
  if (slot & kOddVector) return odd_[slot & ~kOddVector];
  const std::size_t at = std::size_t{slot} * dim_;
  if (dtype_ == VecElementType::F32) {
    return Vector(std::vector<float>(f32_.begin() + static_cast<std::ptrdiff_t>(at),
                                     f32_.begin() + static_cast<std::ptrdiff_t>(at + dim_)));
  }
  return Vector(std::vector<double>(f64_.begin() + static_cast<std::ptrdiff_t>(at),
                                    f64_.begin() + static_cast<std::ptrdiff_t>(at + dim_)));
}

bool WriterLinks::live_links(const CompoundKey& node, std::int64_t layer, Neighbours& out) const {
  std::vector<GraphView::Id>& hint = view_.last_ids();
  hint.clear();  // until the list is complete
  // The writer's own list where it wrote a row of it; else the view, which holds the latest
  // committed state while no commit has begun since the lease.
  if (const WrittenGraph::List* l = w_.graph.written_links(node, layer)) {
    WrittenIds& x = written_ids(view_, w_.own);
    const WrittenGraph& own = w_.own.written;
    out.clear();
    out.reserve(l->links.size() + 1);
    for (const auto& [to, d] : l->links) {
      out.emplace_back(own.key(to), d);
      hint.push_back(x.of_written[to]);
    }
    return true;
  }
  if (!w_.fresh()) return false;
  std::vector<GraphView::Id> ids;
  if (!view_.held_links(node, layer, out, &ids)) return false;
  hint = std::move(ids);
  return true;
}

bool WriterSeed::links(WrittenGraph& w, const CompoundKey& node, std::int64_t layer,
                       WrittenGraph::Links& out) const {
  if (!w_.fresh()) return false;
  const std::optional<GraphView::Id> id = view_.find(node);
  std::span<const GraphView::Id> held;
  std::span<const double> dist;
  if (!id || !view_.held_ids(*id, layer, held, dist)) return false;
  // Interning below touches none of the view's lists.
  WrittenIds& x = written_ids(view_, w_.own);
  out.clear();
  out.reserve(held.size() + 1);
  for (std::size_t i = 0; i < held.size(); ++i) {
    Written m = x.written(held[i]);
    if (m == kNotWritten) {
      // Named now, under the id the view gave it.
      m = w.node(view_.key(held[i]));
      x.of_written.push_back(held[i]);
      if (held[i] >= x.of_view.size()) x.of_view.resize(std::size_t{held[i]} + 1, kNotWritten);
      x.of_view[held[i]] = m;
    }
    out.emplace_back(m, dist[i]);
  }
  return true;
}

bool WriterSeed::self(const CompoundKey& node, std::int64_t layer,
                      std::optional<Tuple>& out) const {
  if (!w_.fresh()) return false;
  const std::optional<Tuple>* held = view_.held_self(node, layer);
  if (held == nullptr) return false;
  out = *held;
  return true;
}

bool WriterLinks::self_row(const CompoundKey& node, std::int64_t layer,
                           std::optional<Tuple>& out) const {
  if (const std::optional<Tuple>* self = w_.graph.written_self(node, layer)) {
    out = *self;
    return true;
  }
  if (!w_.fresh()) return false;
  const std::optional<Tuple>* held = view_.held_self(node, layer);
  if (held == nullptr) return false;
  out = *held;
  return true;
}

namespace {
bool holds_node(const WrittenGraph::List& l, Written n) {
  if (n == kNotWritten) return false;
  for (const auto& [to, d] : l.links)
    if (to == n) return true;
  return false;
}
}  // namespace

bool WriterLinks::links_live(const CompoundKey& node, std::int64_t layer, const CompoundKey& to,
                             bool& live) const {
  if (const WrittenGraph::List* l = w_.graph.written_links(node, layer)) {
    live = holds_node(*l, w_.own.written.find(to));
    return true;
  }
  if (!w_.fresh()) return false;
  // Ids do not change once given; a node not interned yet may be later.
  if (!to_id_ || !(*to_ == to)) {
    to_id_ = view_.find(to);
    if (to_id_) to_ = to;
  }
  return view_.held_link(node, layer, to_id_, live);
}

bool WriterLinks::reached_without(const CompoundKey& y, const Neighbours& kept,
                                  const CompoundKey& z, std::int64_t layer, ReachReads& reads,
                                  ReachMemo& memo, bool& reached) const {
  // As links_live and live_links: the writer's own lists, else the view where fresh.
  const bool fresh = w_.fresh();
  WrittenIds& x = written_ids(view_, w_.own);
  // The ids of y and the kept nodes, found once a shrink; a node the view had not interned then
  // is looked for again at each target, since a read may intern it since.
  static_assert(ReachMemo::kNone == GraphView::kNoId);
  // The ids live_links gave with the list the kept nodes were chosen from, where it was the last
  // list it gave: an id is taken from there once its key is the node's.
  const std::vector<GraphView::Id>& hint = view_.last_ids();
  const bool hinted = memo.from != nullptr && hint.size() == memo.from->size();
  const auto hinted_id = [&](std::size_t at, const CompoundKey& k) {
    return at < hint.size() && hint[at] < view_.size() && view_.key(hint[at]) == k
               ? std::optional<GraphView::Id>(hint[at])
               : std::nullopt;
  };
  if (!memo.filled) {
    memo.filled = true;
    memo.y = view_.find(y).value_or(GraphView::kNoId);
    memo.kept.resize(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      std::optional<GraphView::Id> id;
      // A kept node is one of that list at the same distance.
      for (std::size_t j = 0; hinted && !id && j < hint.size(); ++j)
        if ((*memo.from)[j].second == kept[i].second) id = hinted_id(j, kept[i].first);
      if (!id) id = view_.find(kept[i].first);
      memo.kept[i] = id.value_or(GraphView::kNoId);
    }
  }
  const auto id_of = [&](GraphView::Id& held, const CompoundKey& k) -> std::optional<Id> {
    if (held == GraphView::kNoId) held = view_.find(k).value_or(GraphView::kNoId);
    if (held == GraphView::kNoId) return std::nullopt;
    return held;
  };
  std::optional<GraphView::Id> z_id;
  if (hinted) z_id = hinted_id(memo.z_at, z);
  if (!z_id) z_id = view_.find(z);
  const std::optional<GraphView::Id> y_id = id_of(memo.y, y);
  // Every node the record names is in the view (written_ids), under the id it maps.
  const Written z_own = z_id ? x.written(*z_id) : kNotWritten;
  const auto links_in = [&](GraphView::Id u) {
    if (u == y_id || u == z_id) return false;
    if (const WrittenGraph::List* l = own_list(view_, w_, x, u, layer))
      return holds_node(*l, z_own);
    bool live = false;
    if (fresh && view_.held_link(u, layer, z_id, live)) return live;
    const CompoundKey k = view_.key(u);  // a read may intern nodes, which may move the keys
    return reads.links_in(k);
  };
  std::vector<GraphView::Id> members;
  // The live links of view node `id` as the probes below read them, into `members`; false
  // where neither the writer's own list nor the view holds them.
  const auto members_of = [&](GraphView::Id id) {
    if (const WrittenGraph::List* l = own_list(view_, w_, x, id, layer)) {
      members.clear();
      for (const auto& [to, d] : l->links) members.push_back(x.of_written[to]);
      return true;
    }
    std::span<const GraphView::Id> list;
    if (!fresh || !view_.held_ids(id, layer, list)) return false;
    members.assign(list.begin(), list.end());  // a read below may change the view's lists
    return true;
  };
  if (!memo.first_step && memo.round == 0) {
    // Once a shrink, where every kept node's list is held: the nodes they link to, marked. The
    // lists read are those the probes read (only y's own list changes while y is trimmed).
    memo.round = view_.new_marks();
    bool all = fresh && memo.y != GraphView::kNoId;
    for (std::size_t i = 0; all && i < kept.size(); ++i) {
      all = memo.kept[i] != GraphView::kNoId && memo.kept[i] != memo.y && members_of(memo.kept[i]);
      if (all)
        for (const GraphView::Id u : members) view_.mark(u);
    }
    memo.first_step = all;
  }
  reached = true;
  // Marks from the view's lists hold while it is fresh, which it was when they were made.
  if (memo.first_step && fresh && memo.round == view_.mark_round() && z_id) {
    // A kept node links to z exactly where z is marked, and a node two steps away links to z
    // through a marked node. The nodes z links to are the likeliest to link back to it: those
    // marked are probed first, and only then, where none does, every marked node in turn.
    if (view_.marked(*z_id)) return true;
    if (members_of(*z_id)) {
      const std::vector<GraphView::Id> around = members;
      for (const GraphView::Id u : around)
        if (view_.marked(u) && links_in(u)) return true;
    }
    bool probed = true;
    for (std::size_t i = 0; probed && i < kept.size(); ++i) {
      probed = members_of(memo.kept[i]);
      if (probed)
        for (const GraphView::Id u : members)
          if (links_in(u)) return true;
    }
    if (probed) {
      reached = false;
      return true;
    }
  }
  std::vector<std::optional<GraphView::Id>> ids(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ids[i] = id_of(memo.kept[i], kept[i].first);
    if (ids[i] ? links_in(*ids[i]) : reads.links_in(kept[i].first)) return true;
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (ids[i]) {
      if (const WrittenGraph::List* l = own_list(view_, w_, x, *ids[i], layer)) {
        members.clear();
        for (const auto& [to, d] : l->links) members.push_back(x.of_written[to]);
        for (const GraphView::Id u : members)
          if (links_in(u)) return true;
        continue;
      }
      std::span<const GraphView::Id> list;
      if (fresh && view_.held_ids(*ids[i], layer, list)) {
        members.assign(list.begin(), list.end());  // a read below may change the view's lists
        for (const GraphView::Id u : members)
          if (links_in(u)) return true;
        continue;
      }
    }
    for (const auto& [u, du] : reads.kept_links(i))
      if (reads.links_in(u)) return true;
  }
  reached = false;
  return true;
}

void writer_search_layer(GraphView& view, const GraphView::Source& src, const WriterReads& w,
                         const Vector& q, std::uint64_t ef, std::int64_t layer) {
  WriterGraph g{view, src, w, written_ids(view, w.own), {}, {}, {}, {}, {}, {}};
  walk::search_layer(g, view.scratch(), q, ef, layer);
}

GraphView::GraphView(const HnswIndexManifest& m)
    : distance_(m.distance),
      dtype_(m.dtype),
      dim_(static_cast<std::size_t>(m.vec_dim)),
      serial_(next_view_serial()),
      scratch_(std::make_unique<WalkScratch>()) {}

GraphView::~GraphView() = default;

void GraphView::clear() {
  keys_.clear();
  encoded_.clear();
  vector_slot_.clear();
  bottom_.clear();
  first_up_.clear();
  ids_.clear();
  upper_.clear();
  selves_.clear();
  pool_.clear();
  pool_dist_.clear();
  f32_.clear();
  f64_.clear();
  vector_rows_ = 0;
  odd_.clear();
  rows_.clear();
  row_at_.clear();
  entry_known_ = false;
  entry_.reset();
  bytes_ = 0;
  serial_ = next_view_serial();
}

void GraphView::forget(const GraphChanges& c, bool follows) {
  // The entry point is the first row of the lowest layer: rows written on layers above it
  // neither come before it nor remove it.
  const bool entry_stays =
      follows && entry_ &&
      std::all_of(c.links.begin(), c.links.end(),
                  [&](const GraphChanges::LinkWrite& w) { return w.layer > entry_->first; });
  if (!entry_stays) {
    entry_known_ = false;
    entry_.reset();
  }
  // The rows of one node come one after the other and many rows name one target: the last id
  // found of each is kept (ids do not change once given).
  const CompoundKey* last_from = nullptr;
  const CompoundKey* last_to = nullptr;
  Id last_from_id = 0, last_to_id = 0;
  for (const GraphChanges::LinkWrite& w : c.links) {
    if (last_from == nullptr || !(*last_from == w.from)) {
      const auto it = ids_.find(w.from);
      if (it == ids_.end()) continue;
      last_from = &w.from;
      last_from_id = it->second;
    }
    const Id from = last_from_id;
    if (follows && w.to == w.from) {
      // A self row is in no list; its value is held beside its node's list.
      const auto self = selves_.find(std::make_pair(from, w.layer));
      if (self != selves_.end()) self->second = w.self;
      continue;
    }
    // Interned before the list is found: interning grows the lists by node.
    if (follows && (last_to == nullptr || !(*last_to == w.to))) {
      last_to_id = intern(w.to);
      last_to = &w.to;
    }
    const Id to = follows ? last_to_id : 0;
    if (Run* dense = dense_run(from, w.layer)) {
      Run& run = *dense;
      if (run.at == kNotRead) continue;
      if (follows) {
        edit(run, to, w.live, w.dist);
      } else {
        run = Run{};
        selves_.erase(std::make_pair(from, w.layer));
      }
      continue;
    }
    const auto up = upper_.find(std::make_pair(from, w.layer));
    if (up == upper_.end()) continue;
    if (follows) {
      edit(up->second, to, w.live, w.dist);
    } else {
      upper_.erase(up);
      selves_.erase(std::make_pair(from, w.layer));
    }
  }
  for (const CompoundKey& node : c.nodes) {
    const auto it = ids_.find(node);
    if (it == ids_.end()) continue;
    vector_slot_[it->second] = kNoVector;
    row_at_[it->second] = kNotRead;
  }
}

void GraphView::edit(Run& run, Id id, bool live, double dist) {
  // The list is in the order of the link rows' keys, which end with the target's key columns as
  // stored: where `to` is or belongs.
  const std::string& key = encoded(id);
  std::uint32_t lo = 0, hi = run.len;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (encoded(pool_[run.at + mid]) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const bool present = lo < run.len && pool_[run.at + lo] == id;
  if (present && live) {
    pool_dist_[run.at + lo] = dist;  // a live row written again holds the new distance
    return;
  }
  if (present == live) return;
  if (!live) {
    const auto at = pool_.begin() + run.at;
    std::copy(at + lo + 1, at + run.len, at + lo);
    const auto dist_at = pool_dist_.begin() + run.at;
    std::copy(dist_at + lo + 1, dist_at + run.len, dist_at + lo);
    --run.len;
    return;
  }
  // Grown, the list moves to the pool's end; its old place stays counted until `clear`. Each
  // entry is copied out before it is appended, which may move the pool.
  const Run grown{static_cast<std::uint32_t>(pool_.size()), run.len + 1};
  for (std::uint32_t i = 0; i < grown.len; ++i) {
    Id next = id;
    double next_dist = dist;
    if (i != lo) {
      const std::uint32_t from = run.at + (i < lo ? i : i - 1);
      next = pool_[from];
      next_dist = pool_dist_[from];
    }
    pool_.push_back(next);
    pool_dist_.push_back(next_dist);
  }
  run = grown;
  bytes_ += grown.len * (sizeof(Id) + sizeof(double));
}

bool GraphChanges::apply(IndexCacheContent& content, bool follows) const {
  if (overflow) return false;
  static_cast<GraphView&>(content).forget(*this, follows);
  return true;
}

Id GraphView::intern(CompoundKey k) {
  auto [it, fresh] = ids_.try_emplace(std::move(k), static_cast<Id>(keys_.size()));
  if (fresh) {
    keys_.push_back(it->first);
    encoded_.push_back(node_key_bytes(it->first));
    vector_slot_.push_back(kNoVector);
    bottom_.push_back(Run{});
    first_up_.push_back(Run{});
    row_at_.push_back(kNotRead);
    bytes_ += 2 * (sizeof(CompoundKey) + it->first.keys.size() * sizeof(DataValue)) + 64 +
              sizeof(std::string) + encoded_.back().size();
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
  std::vector<double> dist;
  std::optional<Tuple> self;
  for (auto& [k, d] : src.graph.neighbours(node, layer, false, &self)) {
    to.push_back(intern(std::move(k)));
    dist.push_back(d);
  }
  const Run run{static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(to.size())};
  pool_.insert(pool_.end(), to.begin(), to.end());
  pool_dist_.insert(pool_dist_.end(), dist.begin(), dist.end());
  bytes_ += to.size() * (sizeof(Id) + sizeof(double)) + sizeof(Run) + 64 +
            (self ? self->size() * sizeof(DataValue) + 32 : 0);
  selves_.insert_or_assign(std::make_pair(id, layer), std::move(self));
  return run;
}

std::span<const Id> GraphView::neighbours(Id id, std::int64_t layer, const Source& src) {
  Run run;
  if (Run* dense = dense_run(id, layer)) {
    run = *dense;
    if (run.at == kNotRead) run = *dense_run(id, layer) = read_links(id, layer, src);
  } else {
    auto it = upper_.find({id, layer});
    if (it == upper_.end())
      it = upper_.emplace(std::make_pair(id, layer), read_links(id, layer, src)).first;
    run = it->second;
  }
  return std::span<const Id>(pool_.data() + run.at, run.len);
}

const GraphView::Run* GraphView::held_run(Id id, std::int64_t layer) const {
  if (const Run* dense = dense_run(id, layer)) return dense->at == kNotRead ? nullptr : dense;
  const auto up = upper_.find(std::make_pair(id, layer));
  return up == upper_.end() ? nullptr : &up->second;
}

bool GraphView::held_links(const CompoundKey& k, std::int64_t layer, Neighbours& out,
                           std::vector<Id>* ids) const {
  const auto it = ids_.find(k);
  if (it == ids_.end()) return false;
  const Run* run = held_run(it->second, layer);
  if (run == nullptr) return false;
  out.clear();
  out.reserve(run->len + 1);
  for (std::uint32_t i = 0; i < run->len; ++i)
    out.emplace_back(keys_[pool_[run->at + i]], pool_dist_[run->at + i]);
  if (ids != nullptr) ids->assign(pool_.begin() + run->at, pool_.begin() + run->at + run->len);
  return true;
}

std::optional<GraphView::Id> GraphView::find(const CompoundKey& k) const {
  const auto it = ids_.find(k);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

bool GraphView::held_link(const CompoundKey& k, std::int64_t layer, std::optional<Id> to,
                          bool& live) const {
  const auto it = ids_.find(k);
  return it != ids_.end() && held_link(it->second, layer, to, live);
}

bool GraphView::held_link(Id id, std::int64_t layer, std::optional<Id> to, bool& live) const {
  std::span<const Id> list;
  if (!held_ids(id, layer, list)) return false;
  live = to && std::find(list.begin(), list.end(), *to) != list.end();
  return true;
}

bool GraphView::held_ids(Id id, std::int64_t layer, std::span<const Id>& out,
                         std::span<const double>& dist) const {
  const Run* run = held_run(id, layer);
  if (run == nullptr) return false;
  out = std::span<const Id>(pool_.data() + run->at, run->len);
  dist = std::span<const double>(pool_dist_.data() + run->at, run->len);
  return true;
}

bool GraphView::held_ids(Id id, std::int64_t layer, std::span<const Id>& out) const {
  const Run* run = held_run(id, layer);
  if (run == nullptr) return false;
  out = std::span<const Id>(pool_.data() + run->at, run->len);
  return true;
}

const std::optional<Tuple>* GraphView::held_self(const CompoundKey& k, std::int64_t layer) const {
  const auto it = ids_.find(k);
  // Held only with the list it was read with.
  if (it == ids_.end() || held_run(it->second, layer) == nullptr) return nullptr;
  const auto self = selves_.find(std::make_pair(it->second, layer));
  return self == selves_.end() ? nullptr : &self->second;
}

void GraphView::prefetch_rows(std::span<const std::pair<Id, double>> found) const {
  // Each step's loads are independent across the nodes; asked for together they overlap.
  for (const auto& [id, d] : found)
    if (row_at_[id] != kNotRead) __builtin_prefetch(&rows_[row_at_[id]]);
  for (const auto& [id, d] : found) {
    if (row_at_[id] == kNotRead) continue;
    if (const std::optional<Tuple>& r = rows_[row_at_[id]]) __builtin_prefetch(r->data());
  }
}

const std::optional<Tuple>& GraphView::row(Id id, const ScriptTx& tx, const RelationHandle& base) {
  if (row_at_[id] == kNotRead) {
    const std::optional<Tuple>& got = rows_.emplace_back(relation_get(base, tx, keys_[id].keys));
    row_at_[id] = static_cast<std::uint32_t>(rows_.size() - 1);
    if (got) bytes_ += 64 + got->size() * sizeof(DataValue) + dim_ * 8;
  }
  return rows_[row_at_[id]];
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
    // Every cache line the row touches (rows need not start on one).
    const char* line = at - reinterpret_cast<std::uintptr_t>(at) % 64;
    for (; line < at + row_bytes; line += 64) __builtin_prefetch(line);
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
                          const Source& src, bool loaded) {
  if (!loaded) prepare(ids, src);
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
  // The k nearest, nearest first: the order of nodes is total (ties by push order), so the first
  // k of the whole set in order are the ones that dropping the furthest would keep.
  found.nearest_first(w.order, k ? static_cast<std::size_t>(std::min<std::uint64_t>(*k, SIZE_MAX))
                                 : found.heap.size());
  const std::size_t n = w.order.size();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(w.order[i].id, w.order[i].dist);
  return out;
}

}  // namespace drelm::hnsw
