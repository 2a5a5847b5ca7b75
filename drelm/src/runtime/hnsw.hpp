#pragma once
// The HNSW vector index: a layered proximity graph over the vectors of a base relation, kept in
// the index relation "<base>:<index>".
//
// Layout (fixed by stored data), with n the base relation's key columns and a node written as its
// n key values, its field (column position) and its sub-index (-1: the column is the vector,
// otherwise its position in the column's list):
//   key   [layer, source node, target node]    value [dist, hash, ignore_link]
// Layers are stored negated: 0 is the bottom (every node), -1 the layer above, and so on.
//   self row   [L, X, X]: X is on layer L; dist = X's link count there, hash = SHA-256 of X's
//              vector, ignore_link false
//   link row   [L, X, Y]: dist = the distance of X and Y, hash Null, ignore_link true when the
//              link was trimmed (then skipped by searches)
//   marker row [1, Null x (2n+4)]: dist = Int top layer, hash = a storage key of the index
// The entry point is the first row in key order on a layer <= 0. Links between two vectors of one
// base row are never listed as neighbours.
//
// Every operation runs on the caller's thread in the caller's transaction and throws its errors
// unchanged, leaving the writes already made. Node levels are bounded by kHnswMaxLevel. No query
// number (k, ef) sizes an allocation. A search keeps what it decodes of the graph (nodes,
// vectors, neighbour lists, result rows) in the database's index caches (index_cache.hpp) for
// the committed state it reads, when the transaction may read that state; a commit that wrote
// rows of the index or its base relation makes them forget what it changed (the nodes and layers
// whose rows it wrote, the nodes of each base row it wrote), and any other write of them drops
// them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "catalog/relation_handle.hpp"
#include "catalog/vector_cache.hpp"
#include "expr/eval.hpp"
#include "runtime/script_tx.hpp"
#include "runtime/spill_buffer.hpp"
#include "storage/mod.hpp"

namespace drelm {

// The highest level a node may draw: a draw of u = 0, or a huge level multiplier, would otherwise
// ask for self rows on every layer down to the smallest integer.
inline constexpr std::int64_t kHnswMaxLevel = 64;

// The base relation, the index relation and the manifest of one index.
struct HnswIndexRefs {
  const RelationHandle* base = nullptr;
  const RelationHandle* index = nullptr;
  const HnswIndexManifest* manifest = nullptr;
  // Vectors kept across consecutive `hnsw_put` calls while no base row changes but through those
  // calls (an index build over existing rows); emptied when it outgrows kHnswSharedCacheBytes.
  // Null: each call reads the vectors it needs anew.
  VectorCache* shared_cache = nullptr;
};

inline constexpr std::size_t kHnswSharedCacheBytes = std::size_t{64} << 20;

// Inserts the vectors of `row` (all columns, key first): a column of `vec_fields` holding a
// vector gives one node, a list one node per element that is a vector. An unchanged vector is
// left alone; a changed one is removed and inserted anew. With `filter` (the compiled index
// filter), false removes the row's nodes instead. Returns whether the row holds an indexed vector
// that the filter accepted. Neighbours are chosen by the selection heuristic, which takes no
// second copy of a vector already chosen (so that many rows sharing one vector cannot take every
// link), and a neighbour's links past the layer's bound are trimmed except one to a node that it
// reaches no other way (so that every node stays reachable on each layer).
bool hnsw_put(ScriptTx& tx, const HnswIndexRefs& refs, std::span<const Bytecode> filter,
              std::vector<DataValue>& stack, std::span<const DataValue> row);

// Builds the index over the base rows `rows` gives (whole rows in key order, each taken as it
// comes; the index relation empty) in memory and writes its rows once, in key order: the model's
// room is taken at once for `expected_rows` rows of one vector each. The same rows, byte for
// byte, that
// hnsw_put of each row in turn, with the same level draws, would leave. False, with nothing
// written, when a vector is not of the index's element type and length (each row's insertion
// then reports it), or when the vectors hold NaN elements of more than one bit pattern (each
// row's insertion then writes the rows). `read_before_commit` false: the transaction reads none of
// the index's rows again before it commits, so they may be written as ones it does not read.
bool hnsw_build(ScriptTx& tx, const HnswIndexRefs& refs, std::span<const Bytecode> filter,
                std::vector<DataValue>& stack, TupleSequence& rows, std::size_t expected_rows,
                bool read_before_commit = true);

// Removes every node of the base row whose key is row[0..n). Each neighbour of a removed node
// keeps its live links and adds those of the removed node's other neighbours that the selection
// heuristic chooses among its own links and them, each written both ways; its links are trimmed
// as an insertion trims them only past the layer's bound, and its count is rewritten. A node that
// the removed one linked to and that nothing links to live afterwards is linked to by one of its
// neighbours. The marker row follows the entry point. The base rows of the remaining nodes must
// be readable.
void hnsw_remove(ScriptTx& tx, const HnswIndexRefs& refs, std::span<const DataValue> row);
// Removes one node from every layer it is on, repairing the graph around it as above.
void hnsw_remove_vector(ScriptTx& tx, const HnswIndexRefs& refs, const CompoundKey& node);

// What an HNSW search join asks.
struct HnswSearchParams {
  HnswIndexRefs refs;
  std::uint64_t k = 0;
  std::uint64_t ef = 0;
  std::optional<double> radius;      // in the distance's own units (squared for L2)
  std::span<const Bytecode> filter;  // empty: none; else evaluated over each extended row
  SourceSpan filter_span;
  bool bind_field = false;      // the vector's column name (String)
  bool bind_field_idx = false;  // its list position (Int), Null for a vector column
  bool bind_distance = false;   // its distance (Float)
  bool bind_vector = false;     // the vector itself
  // By column of the base relation, nonzero where no one reads the column: without a filter,
  // such columns of the found rows are Null.
  std::span<const std::uint8_t> unread;
};

// The base rows of the nearest nodes to `query`, nearest first, at most k, each extended by the
// bindings asked for. A query whose length is not vec_dim fails with "query vector dimension
// mismatch"; one of the other element type is converted first.
std::vector<Tuple> hnsw_knn_search(const ScriptTx& tx, const Vector& query,
                                   const HnswSearchParams& params, std::vector<DataValue>& stack);

}  // namespace drelm
