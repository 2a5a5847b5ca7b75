// The knowledge graph as the other areas reach it: the ingest server's project routes and the
// agent's graph tools. Both take the database from KgState for each call, so that a graph reset
// (which must close the folder before it opens it again) is never held up by a stale copy.
// Also the start-up's opening of the graph, which the window does not wait for.
#pragma once

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>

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

// Opens the graph into `state` on a thread of its own, `open` running with KgState's mutex
// held: whatever needs the graph meanwhile waits on that mutex and then finds it as it would
// had the graph been opened before the window. A graph that something opened first is kept
// (`open` is not called). An open that fails gives its error to `failed` and leaves the state
// empty, to be opened when next needed (KgState::reopen). The answer is ready once the opening
// has ended: whether the state then holds a graph; `ended` (when given) is told the same. When
// no thread can be started, the opening runs here.
std::shared_future<bool> open_graph_off_path(
    std::shared_ptr<KgState> state,
    std::function<std::expected<std::shared_ptr<KgDatabase>, std::string>()> open,
    std::function<void(const std::string&)> failed, std::function<void(bool)> ended = {});

// The graph tools' queries over one database handle (the chat run's copy).
std::shared_ptr<const tools::GraphStore> kg_graph_store(std::shared_ptr<KgDatabase> db);

}  // namespace nusk::lib
