// HNSW insertion (contract in hnsw.hpp).
//
// A new node draws its level, descends greedily from the entry point through the layers above
// it, and on each layer from its own top (or the graph's) down to 0 searches with ef_construction,
// selects its links, writes them both ways and trims any neighbour whose links now exceed the
// layer's bound.
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/value_msgpack.hpp"
#include "drelm/error.hpp"
#include "runtime/hnsw.hpp"
#include "runtime/hnsw_graph.hpp"
#include "runtime/hnsw_view.hpp"
#include "runtime/index_cache.hpp"
#include "runtime/script_tx.hpp"

namespace drelm {
namespace {

using hnsw::Graph;
using hnsw::Neighbours;
using hnsw::NodeQueue;

// The layer searches of an insertion over a view kept across scripts (hnsw_view.hpp).
struct ViewSearch {
  hnsw::GraphView& view;
  hnsw::GraphView::Source src;
  hnsw::WriterReads reads;
};

struct Inserter {
  const Graph& g;
  const HnswIndexManifest& m;
  VectorCache& cache;
  const BaseRowLookup& lookup;
  const hnsw::Linker& linker;
  ViewSearch* over = nullptr;

  // Links x on `layer` to the chosen among `found` (nearest first).
  void link_layer(const CompoundKey& x, const Vector& q, const std::string& hash,
                  std::int64_t layer, const Neighbours& found) {
    const Neighbours chosen =
        linker.choose(found, linker.bound(layer), layer, [&]() -> const Vector& { return q; });
    g.put(g.row_key(layer, x, x), Tuple{DataValue::from_float(static_cast<double>(chosen.size())),
                                        DataValue::bytes(hash), DataValue::boolean(false)});
    for (const auto& [y, d] : chosen) {
      g.put(g.row_key(layer, x, y),
            Tuple{DataValue::from_float(d), DataValue::null(), DataValue::boolean(false)});
      linker.link_back(y, x, d, layer);
    }
  }

  void insert(const CompoundKey& x, const Vector& q) {
    cache.put(x, q);
    const std::string hash = hnsw::vector_hash_text(q);
    if (auto self = g.get(g.row_key(0, x, x))) {
      if (self->size() > 1 && (*self)[1].is_bytes() && (*self)[1].get_bytes() == hash) return;
      hnsw::remove_node(linker, x);
    }
    const auto entry = entry_point();
    const std::int64_t top = -hnsw::draw_level(m.level_multiplier);
    if (!entry) {
      g.put_fresh_at_levels(hash, x, top, 0);
      return;
    }
    cache.load(entry->node, lookup);
    const double d = hnsw_cached_distance(cache, q, entry->node);
    const std::int64_t e = entry->layer;
    if (top < e) g.put_fresh_at_levels(hash, x, top, e - 1);
    if (over != nullptr) return insert_over_view(x, q, hash, top, *entry, d);
    NodeQueue found;
    found.push(entry->node, d);
    for (std::int64_t s = e; s < top; ++s) hnsw::search_layer(g, q, 1, s, found, cache, lookup);
    for (std::int64_t s = std::max(top, e); s <= 0; ++s) {
      hnsw::search_layer(g, q, m.ef_construction, s, found, cache, lookup);
      link_layer(x, q, hash, s, found.entries());
    }
  }

  // The graph's entry point: the view's, where it holds the latest committed one and the
  // transaction has written no row of the graph yet (a row of its own could come before it),
  // else read from the rows.
  std::optional<Graph::Entry> entry_point() const {
    if (over != nullptr && over->reads.fresh() && over->reads.own.links.empty() &&
        !over->reads.own.overflow) {
      if (const auto* held = over->view.held_entry()) {
        if (!*held) return std::nullopt;
        // Its key is left empty: the insertion does not use it.
        return Graph::Entry{(*held)->first, over->view.key((*held)->second), {}};
      }
    }
    return g.entry_point();
  }

  // The same steps with the layer searches over the view.
  void insert_over_view(const CompoundKey& x, const Vector& q, const std::string& hash,
                        std::int64_t top, const Graph::Entry& entry, double d) {
    hnsw::GraphView& view = over->view;
    hnsw::writer_walk_start(view, entry.node, d);
    const std::int64_t e = entry.layer;
    for (std::int64_t s = e; s < top; ++s)
      hnsw::writer_search_layer(view, over->src, over->reads, q, 1, s);
    Neighbours found;
    for (std::int64_t s = std::max(top, e); s <= 0; ++s) {
      hnsw::writer_search_layer(view, over->src, over->reads, q, m.ef_construction, s);
      hnsw::writer_found(view, found);
      link_layer(x, q, hash, s, found);
    }
  }
};

}  // namespace

namespace hnsw {

std::string vector_hash_text(const Vector& v) {
  const auto digest = vector_hash(v);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::vector<std::pair<CompoundKey, Vector>> row_nodes(const HnswIndexManifest& m, std::size_t n,
                                                      std::span<const DataValue> row) {
  const Tuple key(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(std::min(n, row.size())));
  std::vector<std::pair<CompoundKey, Vector>> nodes;
  for (std::uint64_t field : m.vec_fields) {
    if (field >= row.size()) continue;
    const DataValue& v = row[field];
    if (v.is_vec()) {
      nodes.push_back({CompoundKey{key, field, -1}, v.get_vec()});
    } else if (v.is_list()) {
      auto items = v.get_list();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_vec()) {
          nodes.push_back(
              {CompoundKey{key, field, static_cast<std::int32_t>(i)}, items[i].get_vec()});
        }
      }
    }
  }
  return nodes;
}

}  // namespace hnsw

bool hnsw_put(ScriptTx& tx, const HnswIndexRefs& refs, std::span<const Bytecode> filter,
              std::vector<DataValue>& stack, std::span<const DataValue> row) {
  tx.note_rows_written(refs.index->id.id);
  const auto nodes = hnsw::row_nodes(*refs.manifest, refs.base->metadata.keys.size(), row);
  // The base row changes, whatever becomes of its vectors.
  hnsw::GraphChanges* changes = hnsw::graph_changes(tx, *refs.index);
  if (changes)
    for (const auto& [node, vec] : nodes) changes->note_node(node);
  if (!filter.empty() && !eval_bytecode_pred(filter, row, stack, SourceSpan{})) {
    hnsw_remove(tx, refs, row);
    return false;
  }
  if (nodes.empty()) return false;
  std::optional<VectorCache> own;
  VectorCache* cache = refs.shared_cache;
  if (cache == nullptr) {
    cache = &own.emplace(refs.manifest->distance);
  } else {
    const std::size_t width = refs.manifest->dtype == VecElementType::F32 ? 4 : 8;
    if (cache->size() * refs.manifest->vec_dim * width > kHnswSharedCacheBytes) cache->clear();
  }
  const BaseRowLookup lookup = hnsw::base_lookup(tx, *refs.base);
  const Graph g(tx, *refs.index, changes);
  hnsw::Linker linker{g, *refs.manifest, *cache, lookup};
  Inserter ins{g, *refs.manifest, *cache, lookup, linker};
  // The graph as searches and insertions of the latest committed state decoded it, read beside
  // this transaction's own writes.
  IndexCaches::Lease lease;
  std::uint64_t at = 0;
  if (changes != nullptr && !refs.base->is_temp) {
    const std::uint64_t deps[] = {refs.base->id.id, refs.index->id.id};
    lease = tx.index_caches->lease_for_rows(tx, IndexCacheKind::HnswGraph, refs.index->id.id, deps,
                                            &at);
  }
  std::optional<ViewSearch> over;
  std::optional<hnsw::WriterLender> lender;
  std::optional<hnsw::WriterLinks> links;
  std::optional<hnsw::WriterSeed> seed;
  // The record's seed is this insertion's view, for as long as it runs.
  struct Unseed {
    hnsw::GraphChanges* changes;
    ~Unseed() {
      if (changes != nullptr) changes->written.seed = nullptr;
    }
  } unseed{lease ? changes : nullptr};
  if (lease) {
    auto& view = lease.get<hnsw::GraphView>(
        [&] { return std::make_unique<hnsw::GraphView>(*refs.manifest); });
    if (view.bytes() > hnsw::kHnswViewBudgetBytes) view.clear();
    over.emplace(ViewSearch{view, {g, lookup}, {*changes, g, *tx.index_caches, at, *cache}});
    ins.over = &*over;
    linker.lender = &lender.emplace(view, over->reads);
    linker.links = &links.emplace(view, over->reads);
    changes->written.seed = &seed.emplace(view, over->reads);
  }
  for (const auto& [node, vec] : nodes) {
    // From here on a read of the node's base row gives this vector (the row is written after).
    if (changes) changes->written.set_vector(node, vec);
    ins.insert(node, vec);
  }
  return true;
}

}  // namespace drelm
