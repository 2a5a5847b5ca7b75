// The once-per-database check of HNSW graphs for unreachable nodes (contract in hnsw_mend.hpp).
#include "runtime/hnsw_mend.hpp"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "catalog/relation_handle.hpp"
#include "catalog/vector_cache.hpp"
#include "data/log.hpp"
#include "data/memcmp.hpp"
#include "drelm/value.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/hnsw_graph.hpp"
#include "runtime/index_build.hpp"
#include "runtime/plain_index.hpp"
#include "runtime/relation_read.hpp"
#include "runtime/script_tx.hpp"
#include "runtime/search_index_create.hpp"
#include "runtime/stored_rows.hpp"

namespace drelm {
namespace {

// Reads the catalogue's relation handles into memory, then for each HNSW index compares the self
// rows counted per layer with those a walk over live links reaches, and replaces the graph when
// the two counts differ. The mark is looked up before any of this and written after all of it, in
// the caller's transaction, so mark and rebuilt graphs commit together. Its Null key column keeps
// it outside the catalogue scan, which is bounded by strings and decodes each value as a relation
// handle.
Bytes mark_key() {
  const DataValue v[] = {DataValue::null(), DataValue::str("HNSW_GRAPHS_MENDED")};
  return encode_tuple_key(0, v);
}

constexpr char kMark[] = {'\x01'};

// Reads n base key columns from `at`, then field and sub_index, so the row must hold at least at +
// n + 2 columns.
CompoundKey node_in(const Tuple& row, std::size_t at, std::size_t n) {
  CompoundKey k;
  k.keys.assign(row.begin() + static_cast<std::ptrdiff_t>(at),
                row.begin() + static_cast<std::ptrdiff_t>(at + n));
  k.field = static_cast<std::uint64_t>(hnsw::int_of(row[at + n]));
  k.sub_index = static_cast<std::int32_t>(hnsw::int_of(row[at + n + 1]));
  return k;
}

// Every relation of the catalogue (keys [Str name]).
std::vector<RelationHandle> catalogued(ScriptTx& tx) {
  const DataValue lo[] = {DataValue::str("")};
  const DataValue hi[] = {DataValue::str("\U0010FFFF")};
  const Bytes lower = encode_tuple_key(0, lo), upper = encode_tuple_key(0, hi);
  tx.catalogue_read_all = true;
  std::vector<RelationHandle> out;
  // The handles are collected first, so this scan is over before a rebuild changes catalogue rows.
  auto scan = tx.storage().range_scan(lower, upper);
  while (auto kv = scan->next()) out.push_back(decode_relation_handle(kv->second));
  return out;
}

// Writes the graph of `index` on `base` anew from the base rows, under a relation of a new id
// (so that its rows are written as a new relation's are), the old rows deleted.
void rebuild(ScriptTx& tx, const std::string& base_name, const std::string& index) {
  RelationHandle base = get_relation(tx, base_name, true);
  // A copy, because `base` is assigned again below while the old columns and manifest are still
  // needed.
  const HnswIndexEntry entry = base.hnsw_indices.at(index);
  for (const auto& [lower, upper] : remove_index(tx, Symbol(ShortStr(std::string_view(base_name))),
                                                 Symbol(ShortStr(std::string_view(index)))))
    tx.storage().del_range_from_persisted(lower, upper);
  // Read again for the handle without the removed index: the emplace below would leave an entry
  // already under that name as it is.
  base = get_relation(tx, base_name, true);
  const RelationHandle rel = create_index_relation(
      tx, base_name, index, entry.relation->metadata.keys, entry.relation->metadata.non_keys);
  fill_hnsw_index(tx, base, rel, entry.manifest);
  base.hnsw_indices.emplace(index, HnswIndexEntry{rel, entry.manifest});
  put_relation_handle(tx, base, false);
}

}  // namespace

HnswReach hnsw_reach(const ScriptTx& tx, const RelationHandle& graph) {
  // A row's key is the layer and two nodes of n + 2 columns, 2n + 5 in all: 9 key columns give n =
  // 2, with the nodes at 1 and 5, and the trimmed flag at 2n + 7 = 11.
  const std::size_t n = (graph.metadata.keys.size() - 5) / 2;
  // Each layer's rows, node by node: ids by key, and each node's live links.
  struct Layer {
    std::unordered_map<CompoundKey, std::uint32_t, CompoundKeyHash> ids;
    std::vector<std::vector<std::uint32_t>> links;
    std::vector<char> has_self;
    // An id is the node's index in both `links` and `has_self`, so the two must grow together.
    std::uint32_t id_of(CompoundKey k) {
      const auto [it, fresh] =
          ids.try_emplace(std::move(k), static_cast<std::uint32_t>(links.size()));
      if (fresh) {
        links.emplace_back();
        has_self.push_back(0);
      }
      return it->second;
    }
  };
  std::map<std::int64_t, Layer> layers;
  const DataValue lowest[] = {DataValue::from_int(std::numeric_limits<std::int64_t>::min())};
  const DataValue bottom[] = {DataValue::from_int(0)};
  // Layers count down from 0, so this spans them all; the trailing 0xFF takes in layer 0's rows,
  // whose keys extend the bound's prefix.
  auto rows = relation_store_range(tx, false, encode_partial_key_for_store(graph, lowest),
                                   encode_partial_key_for_store(graph, bottom) + '\xFF');
  while (auto row = rows->next()) {
    if (row->size() < 2 * n + 8 || !(*row)[0].is_int()) continue;
    Layer& l = layers[(*row)[0].get_int()];
    const std::uint32_t from = l.id_of(node_in(*row, 1, n));
    const std::uint32_t to = l.id_of(node_in(*row, 1 + n + 2, n));
    if (from == to) {
      l.has_self[from] = 1;
    } else if (!((*row)[2 * n + 7].is_bool() && (*row)[2 * n + 7].get_bool())) {
      l.links[from].push_back(to);
    }
  }
  HnswReach out;
  const hnsw::Graph g(tx, graph);
  const auto entry = g.entry_point();
  // On each layer, the walk from the entry point over live links.
  for (auto& [layer, l] : layers) {
    for (const char s : l.has_self) out.nodes += s != 0;
    // Where the entry node has no self row on a layer, nothing there counts as reached, though its
    // nodes are still counted.
    const auto start = entry ? l.ids.find(entry->node) : l.ids.end();
    if (start == l.ids.end() || !l.has_self[start->second]) continue;
    std::vector<char> seen(l.links.size(), 0);
    std::vector<std::uint32_t> stack{start->second};
    seen[start->second] = 1;
    while (!stack.empty()) {
      const std::uint32_t at = stack.back();
      stack.pop_back();
      // A node known only as a link's target has no self row and counts on neither side.
      out.reached += l.has_self[at] != 0;
      for (const std::uint32_t next : l.links[at]) {
        if (seen[next]) continue;
        // Marked when pushed, so a node is stacked and counted once even when several links lead
        // to it.
        seen[next] = 1;
        stack.push_back(next);
      }
    }
  }
  return out;
}

std::optional<std::vector<std::string>> mend_unreachable_hnsw_graphs(ScriptTx& tx) {
  const Bytes mark = mark_key();
  if (tx.storage().get(mark, false)) return std::nullopt;
  std::vector<std::string> mended;
  for (const RelationHandle& base : catalogued(tx)) {
    for (const auto& [index, entry] : base.hnsw_indices) {
      const HnswReach reach = hnsw_reach(tx, *entry.relation);
      // With 5 nodes on layer 0 and 2 of them also on layer -1, nodes is 7; missing one on either
      // layer gives 6 and a rebuild. An empty graph compares 0 with 0 and is left alone.
      if (reach.reached == reach.nodes) continue;
      // Passes the name, not this handle, which goes stale once one of the base's indices is
      // rebuilt.
      rebuild(tx, base.name, index);
      mended.push_back(entry.relation->name);
      named_logger("drelm::runtime::hnsw")
          ->warn(
              "HNSW index {} reached {} of its {} nodes (over all its layers) from its entry "
              "point; rebuilt it from the rows of {}",
              entry.relation->name, reach.reached, reach.nodes, base.name);
    }
  }
  tx.storage().put(mark, ByteView(kMark, sizeof kMark));
  return mended;
}

}  // namespace drelm
