// The graph view seeded by entities: the most frequent ones (kg_get_graph) or those a search
// matched (kg_search). Entities never become nodes; they decide which conversations appear and
// which are joined by "shared_keywords" edges.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "json/parse.hpp"
#include "kg/database.hpp"
#include "kg/rows.hpp"
#include "kg/seeded_view.hpp"
#include "kg/store.hpp"
#include "kg/view_parts.hpp"

namespace nusk {

namespace {

using kg_rows::integer;
using kg_rows::text;

// Builds the nodes and edges of the graph page from a list of seed entities. kg_top_seeded_view
// picks seeds by frequency and kg_search_view by match score; both pass the ids on to
// kg_seeded_view, which reads the mentions, makes the conversation nodes and then adds providers,
// projects and topics. Conversation nodes must stay first in the node list, because the shared
// pairs refer to them by position. The exported forms flatten the result with whole_view, which
// writes out the shared pairs as ordinary edges.
constexpr const char* ENTITIES =
    "?[id, name, freq, entity_type] := *kg_entity[id, name, freq, _, entity_type]";
constexpr const char* MENTIONS =
    "?[entity_id, conv_id, conv_title, file_path, platform] := *kg_mention[entity_id, conv_id, "
    "_, conv_title, file_path, platform]";

// Adds the project or topic nodes and edges of the conversations shown: one node per known
// group in the order of its first link, one edge per distinct (group, conversation) pair.
void add_groups(const KgDatabase& db, const char* links_script, const char* groups_script,
                const char* id_prefix, const char* node_type, const char* relation,
                std::int64_t weight, const std::unordered_set<std::string>& shown,
                SeededView& view) {
  auto links = db.query(links_script);
  // A failed read leaves the view as it is: groups are an addition and do not make the whole view
  // fail.
  if (!links) return;
  std::unordered_map<std::string, std::pair<std::string, std::string>> groups;
  if (auto rows = db.query(groups_script)) {
    for (const auto& row : rows->rows) {
      if (row.size() >= 3) groups[text(row, 0)] = {text(row, 1), text(row, 2)};
    }
  }
  std::unordered_set<std::string> seen_groups;
  std::unordered_set<std::string> seen_pairs;
  for (const auto& row : links->rows) {
    if (row.size() < 2) continue;
    const std::string conv = text(row, 1);
    if (!shown.contains(conv)) continue;
    const std::string id = id_prefix + text(row, 0);
    if (seen_groups.insert(id).second) {
      if (auto group = groups.find(text(row, 0)); group != groups.end()) {
        GraphNode node;
        node.id = id;
        node.name = group->second.first;
        node.node_type = node_type;
        node.description = group->second.second;
        view.nodes.push_back(std::move(node));
      }
    }
    // The zero byte keeps the two ids apart. Without it, group ab with conversation c and group a
    // with conversation bc would make the same key.
    std::string pair = id;
    pair.push_back('\0');
    pair += conv;
    if (seen_pairs.insert(std::move(pair)).second) {
      view.other_edges.push_back({id, conv, relation, weight});
    }
  }
}

// The embedding text as numbers; empty when it is not an array of numbers.
std::vector<double> parse_embedding(const std::string& textual) {
  std::vector<double> out;
  auto parsed = json::parse(textual);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& item : *parsed) {
    // One item that is not a number discards the whole vector, since dropping just that item would
    // shift the rest.
    if (!item.is_number()) return {};
    out.push_back(item.get<double>());
  }
  return out;
}

double cosine(const std::vector<double>& a, const std::vector<double>& b) {
  // Vectors of different length cannot be compared and count as unrelated. A vector of zeros does
  // too, as it would divide by zero below. For (1, 0) and (1, 1) the result is 1 / (1 * 1.414),
  // about 0.71.
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Keeps the `max` conversation nodes that mention the most seeds (equal ones in view order),
// in view order, with their seed lists.
void keep_most_connected(std::vector<GraphNode>& nodes,
                         std::vector<std::vector<std::uint32_t>>& seeds_of, std::size_t max) {
  // Sorts positions instead of nodes, so that the ones kept can be put back in view order by the
  // second sort. With seed counts 1, 2, 3 and a max of 2 the order is 2, 1, 0, cut to 2, 1 and
  // then sorted to 1, 2.
  std::vector<std::uint32_t> order(nodes.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, [&](std::uint32_t a, std::uint32_t b) {
    return seeds_of[a].size() > seeds_of[b].size();
  });
  // max must not exceed the number of nodes, or the positions added here would all be 0. The
  // caller checks this.
  order.resize(max);
  std::ranges::sort(order);
  std::vector<GraphNode> kept_nodes;
  std::vector<std::vector<std::uint32_t>> kept_seeds;
  kept_nodes.reserve(max);
  kept_seeds.reserve(max);
  for (const auto i : order) {
    kept_nodes.push_back(std::move(nodes[i]));
    kept_seeds.push_back(std::move(seeds_of[i]));
  }
  nodes = std::move(kept_nodes);
  seeds_of = std::move(kept_seeds);
}

}  // namespace

std::expected<SeededView, std::string> kg_top_seeded_view(const KgDatabase& db, std::uint64_t limit,
                                                          std::size_t max_conversations,
                                                          std::size_t* omitted) {
  if (omitted) *omitted = 0;
  auto rows = db.query(ENTITIES);
  if (!rows) return std::unexpected(rows.error());
  if (rows->rows.empty()) return SeededView{};
  std::vector<const drelm::Tuple*> order;
  order.reserve(rows->rows.size());
  for (const auto& row : rows->rows) order.push_back(&row);
  std::ranges::stable_sort(order, [](const drelm::Tuple* a, const drelm::Tuple* b) {
    return integer(*a, 2) > integer(*b, 2);
  });
  // Entities tied at the cut are chosen by query order, as the sort is stable.
  if (order.size() > limit) order.resize(static_cast<std::size_t>(limit));
  std::vector<std::string> seeds;
  seeds.reserve(order.size());
  for (const auto* row : order) seeds.push_back(text(*row, 0));
  return kg_seeded_view(db, seeds, max_conversations, omitted);
}

std::expected<SeededView, std::string> kg_seeded_view(const KgDatabase& db,
                                                      const std::vector<std::string>& seed_ids,
                                                      std::size_t max_conversations,
                                                      std::size_t* omitted) {
  if (omitted) *omitted = 0;
  std::unordered_map<std::string, std::uint32_t> seed_number;
  for (const auto& id : seed_ids) {
    // Numbers the distinct seeds from 0 without gaps: a, b, a, c give a 0, b 1 and c 2.
    seed_number.try_emplace(id, static_cast<std::uint32_t>(seed_number.size()));
  }
  const auto phases = kg_view::read_phases(db);
  auto mentions = db.query(MENTIONS);
  if (!mentions) return std::unexpected(mentions.error());

  SeededView view;
  std::unordered_map<std::string, std::uint32_t> node_of;  // conversation id to node position
  std::vector<std::vector<std::uint32_t>> seeds_of;        // per conversation node
  std::vector<std::string> platforms;
  std::unordered_set<std::string> platform_seen;
  for (const auto& row : mentions->rows) {
    if (row.size() < 5) continue;
    const auto seed = seed_number.find(text(row, 0));
    if (seed == seed_number.end()) continue;
    const std::string conv = text(row, 1);
    // The position recorded is where the node is about to be pushed, so nodes and seeds_of must
    // grow together, once per new conversation.
    auto [it, fresh] = node_of.try_emplace(conv, static_cast<std::uint32_t>(view.nodes.size()));
    if (fresh) {
      view.nodes.push_back(
          kg_view::conversation_node(conv, text(row, 2), text(row, 3), text(row, 4), phases));
      seeds_of.emplace_back();
    }
    seeds_of[it->second].push_back(seed->second);
    const std::string platform = text(row, 4);
    if (!platform.empty() && platform_seen.insert(platform).second) platforms.push_back(platform);
  }
  // Frees the mention rows before the pairs are built; nothing below reads them.
  mentions = {};
  if (view.nodes.size() > max_conversations) {
    // Bounded: the conversations kept, and only the providers that host one of them.
    keep_most_connected(view.nodes, seeds_of, max_conversations);
    // node_of still holds the conversations from before the cut, so this has to come before it is
    // cleared. 500 found and 300 kept give 200 omitted.
    if (omitted) *omitted = node_of.size() - view.nodes.size();
    node_of.clear();
    // The kept nodes have moved up, so the old positions no longer hold.
    for (std::size_t i = 0; i < view.nodes.size(); ++i) {
      node_of.emplace(view.nodes[i].id, static_cast<std::uint32_t>(i));
    }
    std::unordered_set<std::string> hosting;
    for (const auto& node : view.nodes) hosting.insert(node.platform.value_or(""));
    std::erase_if(platforms, [&](const std::string& p) { return !hosting.contains(p); });
  }
  // List i belongs to node i. No conversation node may be added, removed or moved after this.
  view.shared = kg_view::SharedKeywordPairs(std::move(seeds_of));

  const std::size_t conversation_nodes = view.nodes.size();
  for (const auto& platform : platforms) {
    GraphNode provider = kg_view::provider_node(platform);
    const std::string provider_id = provider.id;
    view.nodes.push_back(std::move(provider));
    // Runs to the count taken before the first provider was added, so provider nodes are not
    // tested themselves.
    for (std::size_t i = 0; i < conversation_nodes; ++i) {
      if (view.nodes[i].platform == platform) {
        view.other_edges.push_back({provider_id, view.nodes[i].id, "hosts", 1});
      }
    }
  }
  if (conversation_nodes == 0) return view;

  std::unordered_set<std::string> shown;
  for (const auto& [conv, index] : node_of) shown.insert(conv);
  // Topic edges weigh 2 and project edges 1, so when graph_answer_json cuts by weight the project
  // edges go first. The topic: prefix keeps a topic and a project with the same id apart.
  add_groups(db, "?[project_id, conv_id] := *kg_project_conv[project_id, conv_id, _, _]",
             "?[id, name, description] := *kg_project[id, name, description, _]", "", "project",
             "contains", 1, shown, view);
  add_groups(db, "?[topic_id, conv_id] := *kg_topic_conv[topic_id, conv_id]",
             "?[id, name, description] := *kg_topic[id, name, description]", "topic:", "topic",
             "belongs_to", 2, shown, view);
  return view;
}

// Takes the view by value so callers can hand over their nodes and edges. The shared pairs come
// first, then the other edges in their stored order, which is also how graph_answer_json settles
// equal weights.
GraphExport whole_view(SeededView view) {
  GraphExport out;
  out.nodes = std::move(view.nodes);
  // A pair needs at least two seeds in common; one shared entity makes no edge. Ids are read from
  // out.nodes because view.nodes has already been moved from.
  view.shared.for_each_row(2, true, [&](std::uint32_t low, auto highs) {
    for (const auto& high : highs) {
      const auto [a, b] = kg_view::ordered(out.nodes[low].id, out.nodes[high.node].id);
      out.edges.push_back({a, b, "shared_keywords", high.weight});
    }
  });
  out.edges.reserve(out.edges.size() + view.other_edges.size());
  for (auto& edge : view.other_edges) out.edges.push_back(std::move(edge));
  return out;
}

std::expected<GraphExport, std::string> kg_get_graph(const KgDatabase& db, std::uint64_t limit) {
  auto view = kg_top_seeded_view(db, limit);
  if (!view) return std::unexpected(view.error());
  return whole_view(std::move(*view));
}

std::expected<GraphExport, std::string> kg_build_graph_export(
    const KgDatabase& db, const std::vector<std::string>& seed_ids) {
  auto view = kg_seeded_view(db, seed_ids);
  if (!view) return std::unexpected(view.error());
  return whole_view(std::move(*view));
}

std::expected<SeededView, std::string> kg_search_view(const KgDatabase& db,
                                                      const std::vector<std::string>& terms,
                                                      const std::vector<double>& query_vector,
                                                      double min_similarity, std::uint64_t limit) {
  auto rows = db.query("?[id, name, freq, emb] := *kg_entity[id, name, freq, emb, _]");
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::pair<std::string, double>> hits;
  for (const auto& row : rows->rows) {
    if (row.size() < 4) continue;
    std::string id = text(row, 0);
    std::int64_t matched = 0;
    for (const auto& term : terms) {
      // The test is on the id and byte for byte, so case matters. An empty term would be found in
      // every id and is skipped.
      if (!term.empty() && id.find(term) != std::string::npos) ++matched;
    }
    double similarity = 0;
    // With no query vector the similarity stays 0, and a min_similarity above 0 then leaves term
    // matches only.
    if (!query_vector.empty()) similarity = cosine(parse_embedding(text(row, 3)), query_vector);
    const bool admitted = matched > 0 || (!std::isnan(similarity) && similarity >= min_similarity);
    if (!admitted) continue;
    hits.emplace_back(std::move(id), 2.0 * static_cast<double>(matched) + similarity);
  }
  std::ranges::stable_sort(hits, [](const auto& a, const auto& b) { return a.second > b.second; });
  if (hits.size() > limit) hits.resize(static_cast<std::size_t>(limit));
  if (hits.empty()) return SeededView{};
  std::vector<std::string> seeds;
  seeds.reserve(hits.size());
  for (auto& hit : hits) seeds.push_back(std::move(hit.first));
  return kg_seeded_view(db, seeds);
}

std::expected<GraphExport, std::string> kg_search(const KgDatabase& db,
                                                  const std::vector<std::string>& terms,
                                                  const std::vector<double>& query_vector,
                                                  double min_similarity, std::uint64_t limit) {
  auto view = kg_search_view(db, terms, query_vector, min_similarity, limit);
  if (!view) return std::unexpected(view.error());
  return whole_view(std::move(*view));
}

}  // namespace nusk
