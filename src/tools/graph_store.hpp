// The four knowledge-graph queries the graph tools call, as an interface, so the tools do not
// depend on how the graph is stored. The graph's own area provides the implementation over its
// database; each query runs in its own transaction and fails with "DrelmDB query error: ...".
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "records/graph.hpp"

namespace nusk::tools {

class GraphStore {
 public:
  virtual ~GraphStore() = default;
  // The nodes of the view built around the `limit` most frequent entities, in view order; its
  // edges, which may run to millions, are not made.
  virtual std::expected<std::vector<GraphNode>, std::string> view_nodes(
      std::size_t limit) const = 0;
  // Entities scored by keyword hits in their names (2 each) plus embedding similarity.
  virtual std::expected<GraphExport, std::string> search(const std::vector<std::string>& keywords,
                                                         const std::vector<float>& embedding,
                                                         double threshold,
                                                         std::size_t limit) const = 0;
  // The nodes directly connected to `node_id` and the connecting edges.
  virtual std::expected<GraphExport, std::string> neighbors(const std::string& node_id) const = 0;
  virtual std::expected<KgStats, std::string> stats() const = 0;
};

}  // namespace nusk::tools
