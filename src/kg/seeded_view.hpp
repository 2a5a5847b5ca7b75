// A graph view seeded by entities with its "shared_keywords" edges counted but not yet written
// out. The whole view (search, the dump, the agent's tools) and the graph page's answer, cut to
// a size, are both made from it; the cut answer never holds more edges than it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kg/shared_pairs.hpp"
#include "records/graph.hpp"

namespace nusk {

namespace json {
class JsonWriter;
enum class Style;
}  // namespace json

class KgDatabase;

struct SeededView {
  // Conversations first (the pairs name them by position), then providers, projects, topics.
  std::vector<GraphNode> nodes;
  kg_view::SharedKeywordPairs shared;
  // "hosts", then "contains", then "belongs_to", each group in view order.
  std::vector<GraphEdge> other_edges;
};

// The view around the given seed entity ids (duplicates count once). Reads the graph only:
// callers that share the database hold KgState for the call, and may let go of it before the
// view is written out. With `max_conversations`, only that many conversations are kept: those
// that mention the most seeds (equal ones in the order first met), with the providers, groups
// and edges of those alone; `omitted`, when given, is set to the number left out.
std::expected<SeededView, std::string> kg_seeded_view(
    const KgDatabase& db, const std::vector<std::string>& seed_ids,
    std::size_t max_conversations = std::numeric_limits<std::size_t>::max(),
    std::size_t* omitted = nullptr);
// The view seeded by the `limit` most frequent entities (ties in the engine's row order), its
// conversations bounded as kg_seeded_view's.
std::expected<SeededView, std::string> kg_top_seeded_view(
    const KgDatabase& db, std::uint64_t limit,
    std::size_t max_conversations = std::numeric_limits<std::size_t>::max(),
    std::size_t* omitted = nullptr);
// The view that kg_search writes out (store.hpp).
std::expected<SeededView, std::string> kg_search_view(const KgDatabase& db,
                                                      const std::vector<std::string>& terms,
                                                      const std::vector<double>& query_vector,
                                                      double min_similarity, std::uint64_t limit);

// Every edge written out: the "shared_keywords" ones, ordered by the positions of their two
// nodes, then the others.
GraphExport whole_view(SeededView view);

// The number of edges whole_view writes out, counted without writing them.
std::size_t whole_view_edge_count(const SeededView& view);
// The whole view's JSON, byte for byte graph_export_to_json (compact) or
// graph_export_to_pretty_json (indented) of whole_view(view), written into `out` as it is made:
// the edges are never held as a list, so with a draining writer the text takes only the
// writer's buffer. The caller flushes the writer.
void write_whole_view(const SeededView& view, json::JsonWriter& out);
// The same text, whole.
std::string whole_view_json(const SeededView& view, json::Style style);

// Whether a "shared_keywords" edge between conversation nodes `low` < `high` is written.
using SharedEdgeFilter =
    std::function<bool(std::uint32_t low, std::uint32_t high, std::int64_t weight)>;
// The view's JSON as write_whole_view writes it, with only the "shared_keywords" edges of at
// least `min_weight` that `keep_shared` admits (asked in the order written; it may raise
// `min_weight` for the rows after, the largest value ending them) and the other edges whose
// entry in `keep_other` is set. An empty filter or a null `keep_other` keeps every one.
void write_view(const SeededView& view, json::JsonWriter& out, std::int64_t& min_weight,
                const SharedEdgeFilter& keep_shared, const std::vector<bool>* keep_other);

// The compact JSON of the whole view when it takes at most `max_bytes`. Otherwise the nodes
// and the heaviest edges that fit (heaviest first, equal weights in view order, stopping at
// the first that does not fit), written in view order, and "omitted_edges": the number left
// out. Counts the pairs twice and keeps only the edges it writes.
std::string graph_answer_json(const SeededView& view, std::size_t max_bytes);

}  // namespace nusk
