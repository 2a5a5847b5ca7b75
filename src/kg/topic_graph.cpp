// The topic graph: topics, the conversations linked to them, and links between conversations
// that share topics.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "kg/database.hpp"
#include "kg/rows.hpp"
#include "kg/store.hpp"
#include "kg/view_parts.hpp"

namespace nusk {

namespace {

using kg_rows::text;

struct Conversation {
  std::string title;
  std::string file_path;
  std::string platform;
};

}  // namespace

// Without topics the graph is empty and the other tables are not read. Otherwise one walk over the
// topics makes the nodes and the "belongs_to" edges and records the order in which conversations
// are met; the edges between conversations are then built from that order.
std::expected<GraphExport, std::string> kg_topic_graph(const KgDatabase& db) {
  auto topics = db.query("?[id, name, description] := *kg_topic[id, name, description]");
  if (!topics) return std::unexpected(topics.error());
  if (topics->rows.empty()) return GraphExport{};
  auto links = db.query("?[topic_id, conv_id] := *kg_topic_conv[topic_id, conv_id]");
  if (!links) return std::unexpected(links.error());
  std::unordered_map<std::string, std::vector<std::string>> members;    // topic to conversations
  std::unordered_map<std::string, std::vector<std::string>> topics_of;  // conversation to topics
  for (const auto& row : links->rows) {
    if (row.size() < 2) continue;
    members[text(row, 0)].push_back(text(row, 1));
    topics_of[text(row, 1)].push_back(text(row, 0));
  }
  auto rows = db.query(
      "?[conv_id, conv_title, file_path, platform] := *kg_mention[_, conv_id, _, conv_title, "
      "file_path, platform]");
  if (!rows) return std::unexpected(rows.error());
  std::unordered_map<std::string, Conversation> conversations;
  for (const auto& row : rows->rows) {
    if (row.size() < 4) continue;
    // A conversation can have several mention rows; try_emplace keeps the first one's title, path
    // and platform and ignores the rest.
    conversations.try_emplace(text(row, 0), Conversation{text(row, 1), text(row, 2), text(row, 3)});
  }
  const auto phases = kg_view::read_phases(db);

  GraphExport view;
  // The set answers whether a conversation was met before, and the vector keeps the order of first
  // meeting, so the pair loop below does not depend on hash order.
  std::unordered_set<std::string> met;
  std::vector<std::string> met_order;
  for (const auto& row : topics->rows) {
    if (row.size() < 3) continue;
    GraphNode topic;
    // The prefix keeps topic ids apart from conversation ids, which the edges use bare.
    topic.id = "topic:" + text(row, 0);
    topic.name = text(row, 1);
    topic.node_type = "topic";
    topic.description = text(row, 2);
    // Copied because `topic` is moved into the node list before the edges need its id.
    const std::string topic_id = topic.id;
    view.nodes.push_back(std::move(topic));
    const auto it = members.find(text(row, 0));
    if (it == members.end()) continue;
    for (const auto& conv : it->second) {
      // A conversation in three topics gets its node at the first one but an edge for each of the
      // three.
      if (met.insert(conv).second) {
        met_order.push_back(conv);
        if (auto found = conversations.find(conv); found != conversations.end()) {
          view.nodes.push_back(kg_view::conversation_node(
              conv, found->second.title, found->second.file_path, found->second.platform, phases));
        }
      }
      view.edges.push_back({topic_id, conv, "belongs_to", 1});
    }
  }

  // binary_search below needs sorted lists, and a topic left in twice would be counted twice.
  for (auto& [conv, list] : topics_of) {
    std::ranges::sort(list);
    const auto last = std::ranges::unique(list);
    list.erase(last.begin(), last.end());
  }
  for (std::size_t i = 0; i < met_order.size(); ++i) {
    // Every entry of met_order came from a link row that also filled topics_of, so operator[]
    // finds a list and inserts nothing.
    const auto& first = topics_of[met_order[i]];
    // Starting at i + 1 visits each pair once. Topics {a, b, c} against {b, c, d} give a count of
    // 2 and one edge carrying it; pairs with nothing in common get no edge.
    for (std::size_t j = i + 1; j < met_order.size(); ++j) {
      const auto& second = topics_of[met_order[j]];
      std::int64_t count = 0;
      for (const auto& topic : first) {
        if (std::ranges::binary_search(second, topic)) ++count;
      }
      if (count == 0) continue;
      const auto [low, high] = kg_view::ordered(met_order[i], met_order[j]);
      view.edges.push_back({low, high, "shared_keywords", count});
    }
  }
  return view;
}

}  // namespace nusk
