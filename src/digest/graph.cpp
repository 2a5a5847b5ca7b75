/*
 * Carries out the DigestGraph operations with the kg store functions and hands out such graphs
 * from the application's KgState. StateSource takes the state's mutex, picks up the database held
 * there and wraps it in a KgDigestGraph, either releasing the mutex at once or passing it on
 * inside a lease. Every store result then goes through seen, which reports a failure to the state
 * so that damage can be repaired. The two error text functions turn an unavailable graph into the
 * wording that each kind of caller expects.
 */
#include "digest/graph.hpp"

#include "kg/database.hpp"
#include "kg/locked.hpp"
#include "state/states.hpp"

namespace nusk::digest {
namespace {

class KgDigestGraph final : public DigestGraph {
 public:
  // `state`, when given, holds `db`: damage met here starts its repair.
  explicit KgDigestGraph(std::shared_ptr<KgDatabase> db, std::shared_ptr<KgState> state = {})
      : db_(std::move(db)), state_(std::move(state)) {}

  std::expected<std::optional<SummaryHead>, std::string> summary(
      const std::string& conv_id) const override {
    return seen(kg_get_summary(*db_, conv_id));
  }
  std::expected<std::vector<std::string>, std::string> key_topics(
      const std::string& conv_id) const override {
    return seen(kg_get_key_topics(*db_, conv_id));
  }
  KgResult put_summary(const std::string& conv_id, const std::string& summary,
                       const std::string& project_hint, const std::string& phase,
                       const std::vector<std::string>& key_decisions,
                       const std::vector<std::string>& key_topics,
                       const std::vector<double>& embedding) const override {
    return seen(kg_put_summary(*db_, conv_id, summary, project_hint, phase, key_decisions,
                               key_topics, embedding));
  }
  std::expected<std::vector<SummaryRow>, std::string> summaries() const override {
    return seen(kg_list_summaries(*db_));
  }
  std::expected<std::unordered_map<std::string, std::pair<std::string, std::string>>, std::string>
  conversation_projects(const std::vector<std::string>& conv_ids) const override {
    return seen(kg_conversation_projects(*db_, conv_ids));
  }
  std::expected<std::unordered_map<std::string, std::vector<std::string>>, std::string>
  conversation_topics(const std::vector<std::string>& conv_ids) const override {
    return seen(kg_conversation_topics(*db_, conv_ids));
  }
  std::expected<std::vector<ProjectSummary>, std::string> projects() const override {
    return seen(kg_list_projects(*db_));
  }
  std::expected<std::vector<ProjectConversationLink>, std::string> project_conversations(
      const std::string& project_id) const override {
    return seen(kg_list_project_conversations(*db_, project_id));
  }
  KgResult put_project(const std::string& id, const std::string& name,
                       const std::string& description) const override {
    // The last argument is the embedding, left empty.
    return seen(kg_put_project(*db_, id, name, description, {}));
  }
  KgResult link_project_conversation(const std::string& project_id, const std::string& conv_id,
                                     const std::string& phase,
                                     std::int64_t order_hint) const override {
    return seen(kg_link_project_conversation(*db_, project_id, conv_id, phase, order_hint));
  }
  std::expected<std::optional<LatestDigest>, std::string> latest_digest() const override {
    return seen(kg_get_latest_digest(*db_));
  }
  KgResult put_latest_digest(const std::string& content, const std::string& generated_at,
                             const std::string& conv_hash) const override {
    return seen(kg_put_latest_digest(*db_, content, generated_at, conv_hash));
  }

 private:
  // Hands the result back unchanged after reporting a failure, so callers still get the error of
  // the operation that met the damage; a repair does not run that operation again. It can run
  // while a lease holds the state's mutex, as under with_locked_graph.
  template <typename R>
  R seen(R result) const {
    // Each failure is passed on with its text, not only damage. Without a state there is nobody to
    // report to, and the error is just returned.
    if (!result && state_) kg_report_damage(state_, db_, result.error());
    return result;
  }

  // Shared ownership keeps this database open for as long as the graph is in use, even if the
  // state drops it or takes another in its place.
  std::shared_ptr<KgDatabase> db_;
  std::shared_ptr<KgState> state_;
};

class StateSource final : public GraphSource {
 public:
  explicit StateSource(std::shared_ptr<KgState> state) : state_(std::move(state)) {}

  std::expected<std::shared_ptr<const DigestGraph>, GraphUnavailable> current() const override {
    auto guard = state_->kg.lock();
    if (!guard) return std::unexpected(GraphUnavailable{true, guard.error()});
    // Two ways of holding nothing are checked: the optional is empty, or it contains a null
    // pointer. Both give the "not initialized" answer, with poisoned left false.
    if (!**guard || !***guard) return std::unexpected(GraphUnavailable{});
    // The shared pointer is copied while the mutex is still held; the guard then goes at return,
    // and the copy stays usable without it.
    return std::make_shared<KgDigestGraph>(***guard, state_);
  }

  std::expected<GraphLease, GraphUnavailable> locked() const override {
    auto guard = state_->kg.lock();
    if (!guard) return std::unexpected(GraphUnavailable{true, guard.error()});
    // Unlike current, this may open the database again when the state holds none, and it does so
    // under the mutex.
    auto held = kg_held_or_reopened(*state_, **guard);
    if (!held) return std::unexpected(GraphUnavailable{});
    std::shared_ptr<const DigestGraph> graph = std::make_shared<KgDigestGraph>(*held, state_);
    using Guard = decltype(state_->kg)::Guard;
    // The guard moves to the heap and its type is hidden behind shared_ptr<void>, which still runs
    // the guard's own destructor. The mutex is therefore released when the last copy of the lease
    // goes, not when this function returns.
    return GraphLease{std::move(graph), std::make_shared<Guard>(std::move(*guard))};
  }

 private:
  std::shared_ptr<KgState> state_;
};

}  // namespace

std::string handle_error_text(const GraphUnavailable& why) {
  return why.poisoned ? KG_LOCK_ERROR + why.cause : std::string(KG_NOT_INITIALIZED);
}

// The idle summarizer's store_summary uses this wording too, although it reaches the graph through
// current.
std::string locked_error_text(const GraphUnavailable& why) {
  return why.poisoned ? KG_LOCK_ERROR + why.cause : std::string(KG_DATABASE_NOT_INITIALIZED);
}

std::expected<std::shared_ptr<const DigestGraph>, std::string> kg_state_handle(
    const GraphSource& source) {
  auto graph = source.current();
  if (!graph) return std::unexpected(handle_error_text(graph.error()));
  return *graph;
}

// A graph made this way has no state behind it, so its failures start no repair.
std::shared_ptr<const DigestGraph> kg_digest_graph(std::shared_ptr<KgDatabase> db) {
  return std::make_shared<KgDigestGraph>(std::move(db));
}

std::shared_ptr<const GraphSource> kg_state_source(std::shared_ptr<KgState> state) {
  return std::make_shared<StateSource>(std::move(state));
}

}  // namespace nusk::digest
