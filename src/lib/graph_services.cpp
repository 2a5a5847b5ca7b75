/*
 * Gives the server routes and the chat tools their views of the knowledge graph, and opens the
 * graph on a thread of its own. The routes' view holds the shared KgState and asks it anew on each
 * call, so it sees a graph that was opened later. The tools' view holds one database instead and
 * keeps it alive as long as the view exists. Opening fills the graph slot of a KgState under its
 * lock, so a graph already there is left in place.
 */
#include "lib/graph_services.hpp"

#include <utility>

#include "common/thread.hpp"
#include "kg/locked.hpp"
#include "kg/seeded_view.hpp"
#include "kg/store.hpp"
#include "server/server.hpp"
#include "state/states.hpp"
#include "tools/graph_store.hpp"

namespace nusk::lib {

namespace {

class StateProjectGraph final : public server::ProjectGraph {
 public:
  explicit StateProjectGraph(std::shared_ptr<KgState> state) : state_(std::move(state)) {}

  // A graph that could not be opened is tried again here, so the routes find it once it can.
  bool available() override { return current_kg(*state_).has_value(); }
  std::string unavailable_text() override {
    return state_->repairing.load() ? "Knowledge graph is being repaired"
                                    : "Knowledge graph not available";
  }
  std::expected<std::vector<ProjectSummary>, std::string> list_projects() override {
    return with_kg_state(*state_, [](const KgDatabase& db) { return kg_list_projects(db); });
  }
  std::expected<void, std::string> put_project(const std::string& id, const std::string& name,
                                               const std::string& description) override {
    return with_kg_state(*state_, [&](const KgDatabase& db) {
      return kg_put_project(db, id, name, description, {});
    });
  }
  std::expected<void, std::string> link_project_conversation(const std::string& project_id,
                                                             const std::string& conversation_id,
                                                             const std::string& phase,
                                                             std::int64_t order_hint) override {
    return with_kg_state(*state_, [&](const KgDatabase& db) {
      return kg_link_project_conversation(db, project_id, conversation_id, phase, order_hint);
    });
  }

 private:
  std::shared_ptr<KgState> state_;
};

class DatabaseGraphStore final : public tools::GraphStore {
 public:
  explicit DatabaseGraphStore(std::shared_ptr<KgDatabase> db) : db_(std::move(db)) {}

  std::expected<std::vector<GraphNode>, std::string> view_nodes(std::size_t limit) const override {
    auto view = kg_top_seeded_view(*db_, limit);
    if (!view) return std::unexpected(view.error());
    // Only the nodes are handed on; the rest of the view ends here.
    return std::move(view->nodes);
  }
  std::expected<GraphExport, std::string> search(const std::vector<std::string>& keywords,
                                                 const std::vector<float>& embedding,
                                                 double threshold,
                                                 std::size_t limit) const override {
    return kg_search(*db_, keywords, std::vector<double>(embedding.begin(), embedding.end()),
                     threshold, limit);
  }
  std::expected<GraphExport, std::string> neighbors(const std::string& node_id) const override {
    return kg_get_neighbors(*db_, node_id);
  }
  std::expected<KgStats, std::string> stats() const override { return kg_stats(*db_); }

 private:
  std::shared_ptr<KgDatabase> db_;
};

}  // namespace

std::shared_ptr<server::ProjectGraph> kg_project_graph(std::shared_ptr<KgState> state) {
  return std::make_shared<StateProjectGraph>(std::move(state));
}

// Returns a future while the graph is opened on a detached thread. open runs with kg locked, and
// so does failed when open brings no graph, so neither may wait for anyone who needs that lock. A
// graph already held counts as success without calling open. ended runs last, after the lock is
// released and the future is ready.
std::shared_future<bool> open_graph_off_path(
    std::shared_ptr<KgState> state,
    std::function<std::expected<std::shared_ptr<KgDatabase>, std::string>()> open,
    std::function<void(const std::string&)> failed, std::function<void(bool)> ended) {
  // A promise cannot be copied, so the closure holds it by pointer and stays copyable.
  auto promise = std::make_shared<std::promise<bool>>();
  std::shared_future<bool> answer = promise->get_future().share();
  auto opening = [state = std::move(state), open = std::move(open), failed = std::move(failed),
                  ended = std::move(ended), promise] {
    bool result = false;
    {
      auto guard = state->kg.lock();
      if (!guard) {
        failed(KG_LOCK_ERROR + guard.error());
      } else if (auto& held = **guard; held && *held) {
        result = true;
      } else if (auto opened = open(); !opened || !*opened) {
        // open may also succeed with a null pointer, which counts as a failure with a text of its
        // own.
        failed(opened ? std::string("no graph") : opened.error());
      } else {
        held = std::move(*opened);
        result = true;
      }
    }
    // Stands outside the block, so whoever wakes on the future does not find kg still locked by
    // this function.
    promise->set_value(result);
    if (ended) ended(result);
  };
  // Without a new thread the work is done here, on the calling thread, so the future still becomes
  // ready; the function then returns only after the attempt to open.
  if (!spawn_detached(opening, DEFAULT_STACK_SIZE, "open-graph")) opening();
  return answer;
}

// No database gives no store, so callers can test the result for null.
std::shared_ptr<const tools::GraphStore> kg_graph_store(std::shared_ptr<KgDatabase> db) {
  if (!db) return nullptr;
  return std::make_shared<DatabaseGraphStore>(std::move(db));
}

}  // namespace nusk::lib
