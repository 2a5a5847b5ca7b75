// HNSW graphs written before every trim kept a node reachable may hold nodes that no search
// reaches from the entry point. A database is checked for them once, when it opens: each such
// graph is written anew from its base rows, and a mark in the catalogue's own key space
// ([Null, "HNSW_GRAPHS_MENDED"], fixed by stored data: the one byte 0x01) says that the check
// was made, so later opens read nothing. Builds that know no mark pass over it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace drelm {

class ScriptTx;
struct RelationHandle;

// The nodes of an HNSW graph relation, counted on each layer they are on (their self rows), and
// how many of them a walk of live links on each layer from the entry point reaches.
struct HnswReach {
  std::size_t nodes = 0;
  std::size_t reached = 0;
};
HnswReach hnsw_reach(const ScriptTx& tx, const RelationHandle& graph);

// Where the mark is absent: every HNSW graph of the catalogue whose walk reaches fewer nodes
// than it holds is rebuilt from its base rows (a warning names it and the count of nodes it
// reached), and the mark is written. Answers the names ("<base>:<index>") of the graphs
// rebuilt; none, with nothing written, where the mark was there. Does not commit; `tx` must be
// able to write.
std::optional<std::vector<std::string>> mend_unreachable_hnsw_graphs(ScriptTx& tx);

}  // namespace drelm
