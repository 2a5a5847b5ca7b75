// HNSW removal and search (contract in hnsw.hpp).
#include "runtime/hnsw.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "drelm/error.hpp"
#include "runtime/hnsw_graph.hpp"
#include "runtime/hnsw_view.hpp"
#include "runtime/index_cache.hpp"
#include "runtime/relation_read.hpp"
#include "runtime/stored_rows.hpp"

namespace drelm {

using hnsw::Graph;
using hnsw::NodeQueue;

// Works as hnsw_remove does, but for a single node the caller already knows, so it scans nothing.
// The node is noted before the graph is touched, so that searches' kept copies of it can be
// forgotten at the commit.
void hnsw_remove_vector(ScriptTx& tx, const HnswIndexRefs& refs, const CompoundKey& node) {
  tx.note_rows_written(refs.index->id.id);
  hnsw::GraphChanges* changes = hnsw::graph_changes(tx, *refs.index);
  if (changes) changes->note_node(node);
  VectorCache cache(refs.manifest->distance);
  const BaseRowLookup lookup = hnsw::base_lookup(tx, *refs.base);
  const Graph g(tx, *refs.index, changes);
  hnsw::remove_node(hnsw::Linker{g, *refs.manifest, cache, lookup}, node);
}

// Finds the row's nodes by a scan of layer 0, which holds every node, then unlinks them one by one
// through hnsw::remove_node. The nodes are gathered and the scan is closed first, because removal
// rewrites the rows being scanned. A row with no nodes leaves the graph as it was.
void hnsw_remove(ScriptTx& tx, const HnswIndexRefs& refs, std::span<const DataValue> row) {
  tx.note_rows_written(refs.index->id.id);
  const std::size_t n = refs.base->metadata.keys.size();
  Tuple prefix{DataValue::from_int(0)};
  prefix.insert(prefix.end(), row.begin(),
                row.begin() + static_cast<std::ptrdiff_t>(std::min(n, row.size())));
  std::vector<CompoundKey> nodes;
  {
    // A row that cannot be read fails the removal: skipping it would leave its node in the graph.
    auto seq = relation_scan_prefix(*refs.index, tx, prefix);
    std::set<Tuple> seen;
    while (auto r = seq->next()) {
      // The layer, n key values, field and sub-index take n + 3 columns. With n = 1 the node id is
      // columns 1 to 3, read below as id[0] the key, id[1] the field and id[2] the sub-index.
      if (r->size() < n + 3)
        throw adhoc_error("corrupted HNSW index row: a row shorter than its key");
      Tuple id(r->begin() + 1, r->begin() + static_cast<std::ptrdiff_t>(n + 3));
      // A node's self row and its link rows all begin with the same source node, so each node
      // turns up once per row and must be kept once.
      if (!seen.insert(id).second) continue;
      CompoundKey k;
      k.keys.assign(id.begin(), id.begin() + static_cast<std::ptrdiff_t>(n));
      k.field = static_cast<std::uint64_t>(hnsw::int_of(id[n]));
      k.sub_index = static_cast<std::int32_t>(hnsw::int_of(id[n + 1]));
      nodes.push_back(std::move(k));
    }
  }
  if (nodes.empty()) return;
  hnsw::GraphChanges* changes = hnsw::graph_changes(tx, *refs.index);
  if (changes)
    for (const auto& k : nodes) changes->note_node(k);
  // One cache serves all the removals, so a vector read while repairing around one node can be
  // reused for the next.
  VectorCache cache(refs.manifest->distance);
  const BaseRowLookup lookup = hnsw::base_lookup(tx, *refs.base);
  const Graph g(tx, *refs.index, changes);
  const hnsw::Linker linker{g, *refs.manifest, cache, lookup};
  for (const auto& k : nodes) hnsw::remove_node(linker, k);
}

namespace {

// Call only when the element types differ: the F64 branch reads q as F32, and the other reads it
// as F64. Narrowing to float can round the elements.
Vector converted(const Vector& q, VecElementType to) {
  if (to == VecElementType::F64) return Vector(std::vector<double>(q.f32().begin(), q.f32().end()));
  std::vector<float> out;
  out.reserve(q.size());
  for (double x : q.f64()) out.push_back(static_cast<float>(x));
  return Vector(std::move(out));
}

// Fields count the key columns first, then the others: with one key, field 2 is non_keys[1]. A
// field past the last column gives an empty name.
std::string column_name(const StoredRelationMetadata& md, std::uint64_t field) {
  if (field < md.keys.size()) return md.keys[field].name;
  const std::uint64_t at = field - md.keys.size();
  return at < md.non_keys.size() ? md.non_keys[at].name : std::string();
}

}  // namespace

std::vector<Tuple> hnsw_knn_search(const ScriptTx& tx, const Vector& query_in,
                                   const HnswSearchParams& p, std::vector<DataValue>& stack) {
  const HnswIndexManifest& m = *p.refs.manifest;
  if (query_in.size() != m.vec_dim) throw adhoc_error("query vector dimension mismatch");
  std::optional<Vector> as_index;  // the query in the index's element type, when it differs
  if (query_in.type() != m.dtype) as_index = converted(query_in, m.dtype);
  const Vector& q = as_index ? *as_index : query_in;
  const Graph g(tx, *p.refs.index);
  const BaseRowLookup lookup = hnsw::base_lookup(tx, *p.refs.base);
  const hnsw::GraphView::Source src{g, lookup};
  // The graph as decoded by earlier searches of the same committed state, when this
  // transaction may read it; else a view of this search's own.
  IndexCaches::Lease lease;
  if (tx.index_caches && !p.refs.base->is_temp) {
    const std::uint64_t deps[] = {p.refs.base->id.id, p.refs.index->id.id};
    lease = tx.index_caches->lease(tx, IndexCacheKind::HnswGraph, p.refs.index->id.id, deps);
  }
  std::optional<hnsw::GraphView> own;
  // Points into the lease or into own; both are declared at function scope so that they outlive
  // every use of the view.
  hnsw::GraphView* view = nullptr;
  if (lease) {
    view = &lease.get<hnsw::GraphView>([&] { return std::make_unique<hnsw::GraphView>(m); });
    // Trimmed only here, before the walk, since the ids the walk returns are looked up in this
    // view afterwards.
    if (view->bytes() > hnsw::kHnswViewBudgetBytes) view->clear();
  } else {
    view = &own.emplace(m);
  }
  std::optional<std::uint64_t> k;
  // With a filter the walk gets no k, as the nearest k may all be rejected while a further
  // candidate passes; the cut then comes at the end.
  if (p.filter.empty()) k = p.k;
  const auto nearest = hnsw::knn_walk(*view, src, q, p.ef, k);
  view->prefetch_rows(nearest);
  // Copying a value held apart (a vector) reads its memory; a column no one reads is not copied.
  const bool skip_unread =
      p.filter.empty() && std::any_of(p.unread.begin(), p.unread.end(), [](auto u) { return u; });
  std::vector<Tuple> out;
  out.reserve(nearest.size());
  // Furthest first, as the result set pops.
  for (auto it = nearest.rbegin(); it != nearest.rend(); ++it) {
    const auto [id, dist] = *it;
    const CompoundKey& node = view->key(id);
    // A distance equal to the radius is kept. For L2 both are squared, so a radius of 4 reaches
    // vectors up to 2 away.
    if (p.radius && dist > *p.radius) continue;
    const std::optional<Tuple>& stored = view->row(id, tx, *p.refs.base);
    if (!stored) throw adhoc_error("corrupted index");
    const std::size_t binds =
        std::size_t{p.bind_field} + p.bind_field_idx + p.bind_distance + p.bind_vector;
    Tuple row;
    row.reserve(stored->size() + binds);
    if (skip_unread) {
      for (std::size_t c = 0; c < stored->size(); ++c)
        row.push_back(c < p.unread.size() && p.unread[c] ? DataValue::null() : (*stored)[c]);
    } else {
      row.assign(stored->begin(), stored->end());
    }
    if (p.bind_field) row.push_back(DataValue::str(column_name(p.refs.base->metadata, node.field)));
    if (p.bind_field_idx) {
      row.push_back(node.sub_index < 0 ? DataValue::null() : DataValue::from_int(node.sub_index));
    }
    if (p.bind_distance) row.push_back(DataValue::from_float(dist));
    if (p.bind_vector) {
      // Taken from the stored row, not from the output row, where an unread vector column is
      // already Null.
      const DataValue column =
          node.field < stored->size() ? (*stored)[node.field] : DataValue::null();
      if (node.sub_index < 0) {
        row.push_back(column);
      } else {
        if (!column.is_list() ||
            static_cast<std::size_t>(node.sub_index) >= column.get_list().size()) {
          throw adhoc_error("corrupted index value " + data_value_text(column));
        }
        row.push_back(column.get_list()[static_cast<std::size_t>(node.sub_index)]);
      }
    }
    // Runs after the bindings are appended, because the filter may refer to them by their
    // position.
    if (!p.filter.empty() && !eval_bytecode_pred(p.filter, row, stack, p.filter_span)) continue;
    out.push_back(std::move(row));
  }
  // Back to nearest first, so that the cut to k drops the furthest rows.
  std::reverse(out.begin(), out.end());
  if (out.size() > p.k) out.resize(p.k);
  return out;
}

}  // namespace drelm
