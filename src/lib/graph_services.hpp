// The knowledge graph as the other areas reach it: the ingest server's project routes and the
// agent's graph tools. Both take the database from KgState for each call, so that a graph reset
// (which must close the folder before it opens it again) is never held up by a stale copy.
#pragma once

#include <memory>

namespace nusk {
struct KgState;
class KgDatabase;
namespace server {
class ProjectGraph;
}
namespace tools {
class GraphStore;
}
}  // namespace nusk

namespace nusk::lib {

// The project operations over whatever KgState holds at each request; not available while it
// holds nothing.
std::shared_ptr<server::ProjectGraph> kg_project_graph(std::shared_ptr<KgState> state);

// The graph tools' queries over one database handle (the chat run's copy).
std::shared_ptr<const tools::GraphStore> kg_graph_store(std::shared_ptr<KgDatabase> db);

}  // namespace nusk::lib
