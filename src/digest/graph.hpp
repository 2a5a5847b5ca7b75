// The knowledge graph as the digest, the idle summarizer, the digest cards and the projects use
// it: summaries, project and topic links, projects, and the latest digest. The graph's own
// area stores them (kg/store.hpp); this interface keeps the digest's logic apart from how, so
// that tests run it over an in-memory graph.
//
// A GraphSource hands out the graph as the managed state KgState holds it at the moment of
// asking: `current` gives a reference that the caller uses without the state's mutex (as the
// commands' kg_state_handle does), `locked` holds the mutex until its lease goes (as the
// kg_locked_ operations do). Each caller turns an unavailable graph into its own text.
// Nothing here retries, logs or keeps a graph between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kg/store.hpp"
#include "records/stored.hpp"
#include "records/tool_calls.hpp"

namespace nusk {
struct KgState;
}

namespace nusk::digest {

// Each operation runs its own transaction; failures are the graph's "DrelmDB query error: "
// and "DrelmDB mutation error: " texts. Thread-safe.
class DigestGraph {
 public:
  virtual ~DigestGraph() = default;

  // The summary of `conv_id`, or none.
  virtual std::expected<std::optional<SummaryHead>, std::string> summary(
      const std::string& conv_id) const = 0;
  // Its key topics; empty when it has none or they do not read as a list of texts.
  virtual std::expected<std::vector<std::string>, std::string> key_topics(
      const std::string& conv_id) const = 0;
  // Replaces the summary of `conv_id`.
  virtual KgResult put_summary(const std::string& conv_id, const std::string& summary,
                               const std::string& project_hint, const std::string& phase,
                               const std::vector<std::string>& key_decisions,
                               const std::vector<std::string>& key_topics,
                               const std::vector<double>& embedding) const = 0;
  // Every summary, embeddings not read.
  virtual std::expected<std::vector<SummaryRow>, std::string> summaries() const = 0;

  // For the requested conversations linked to a project that exists: (project id, name).
  virtual std::expected<std::unordered_map<std::string, std::pair<std::string, std::string>>,
                        std::string>
  conversation_projects(const std::vector<std::string>& conv_ids) const = 0;
  // For the requested conversations: the names of their topics, in link order.
  virtual std::expected<std::unordered_map<std::string, std::vector<std::string>>, std::string>
  conversation_topics(const std::vector<std::string>& conv_ids) const = 0;

  // Every project with its number of links.
  virtual std::expected<std::vector<ProjectSummary>, std::string> projects() const = 0;
  virtual std::expected<std::vector<ProjectConversationLink>, std::string> project_conversations(
      const std::string& project_id) const = 0;
  // Creates or replaces a project with an empty embedding.
  virtual KgResult put_project(const std::string& id, const std::string& name,
                               const std::string& description) const = 0;
  // Creates or replaces a link, whether or not the project exists.
  virtual KgResult link_project_conversation(const std::string& project_id,
                                             const std::string& conv_id, const std::string& phase,
                                             std::int64_t order_hint) const = 0;

  // The row "latest", or none.
  virtual std::expected<std::optional<LatestDigest>, std::string> latest_digest() const = 0;
  // Replaces the row "latest"; the texts are kept exactly.
  virtual KgResult put_latest_digest(const std::string& content, const std::string& generated_at,
                                     const std::string& conv_hash) const = 0;
};

// Why no graph could be had: the state's lock is poisoned (with the cause), or it holds none.
struct GraphUnavailable {
  bool poisoned = false;
  std::string cause;
};

// The graph with the state's mutex held for as long as the lease lives.
struct GraphLease {
  std::shared_ptr<const DigestGraph> graph;
  std::shared_ptr<void> hold;

  const DigestGraph* operator->() const { return graph.get(); }
};

class GraphSource {
 public:
  virtual ~GraphSource() = default;
  // The graph as the state holds it now; the mutex is released before this returns.
  virtual std::expected<std::shared_ptr<const DigestGraph>, GraphUnavailable> current() const = 0;
  // The graph with the state's mutex held until the lease goes.
  virtual std::expected<GraphLease, GraphUnavailable> locked() const = 0;
};

// The texts of the two ways in. kg_state_handle: "KG not initialized", or "KG lock error: " and
// the cause. The locked operations: "KG database not initialized", or "KG lock error: " and the
// cause.
std::string handle_error_text(const GraphUnavailable& why);
std::string locked_error_text(const GraphUnavailable& why);

// `current` with the kg_state_handle texts.
std::expected<std::shared_ptr<const DigestGraph>, std::string> kg_state_handle(
    const GraphSource& source);

// Runs `op(graph)` under `locked`, with the locked operations' texts.
template <typename F>
auto with_locked_graph(const GraphSource& source, F&& op)
    -> decltype(op(std::declval<const DigestGraph&>())) {
  auto lease = source.locked();
  if (!lease) return std::unexpected(locked_error_text(lease.error()));
  return std::forward<F>(op)(*lease->graph);
}

// The graph's store operations over one database.
std::shared_ptr<const DigestGraph> kg_digest_graph(std::shared_ptr<KgDatabase> db);

// The source over the application's KgState, taking the database anew at each call.
std::shared_ptr<const GraphSource> kg_state_source(std::shared_ptr<KgState> state);

}  // namespace nusk::digest
