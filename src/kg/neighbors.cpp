// The conversations around one node: those a provider hosts, those of a topic, or those that
// share an entity with a conversation. The node asked for is never part of the answer.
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

// The entity is left out of the columns, yet a conversation can still come in several rows if its
// mentions differ in title, path or platform; the loops keep the first row of a conv_id.
constexpr const char* CONVERSATIONS =
    "?[conv_id, conv_title, file_path, platform] := *kg_mention[_, conv_id, _, conv_title, "
    "file_path, platform]";

}  // namespace

// The prefix of `node_id` chooses the branch, and an id without one of the two prefixes is taken
// as a conversation's. An id that matches nothing gives an empty view, not an error.
std::expected<GraphExport, std::string> kg_get_neighbors(const KgDatabase& db,
                                                         const std::string& node_id) {
  const auto phases = kg_view::read_phases(db);
  GraphExport view;
  std::unordered_set<std::string> met;

  if (node_id.starts_with("provider:")) {
    // 9 is the length of "provider:", so "provider:abc" leaves "abc".
    const std::string platform = node_id.substr(9);
    auto rows = db.query(CONVERSATIONS);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : rows->rows) {
      if (row.size() < 4 || text(row, 3) != platform) continue;
      const std::string conv = text(row, 0);
      if (!met.insert(conv).second) continue;
      view.nodes.push_back(
          kg_view::conversation_node(conv, text(row, 1), text(row, 2), text(row, 3), phases));
      view.edges.push_back({node_id, conv, "hosts", 1});
    }
    return view;
  }

  if (node_id.starts_with("topic:")) {
    auto ids = db.query("?[conv_id] := *kg_topic_conv[$tid, conv_id]",
                        {{"tid", kg_text(node_id.substr(6))}});
    if (!ids) return std::unexpected(ids.error());
    std::unordered_set<std::string> members;
    for (const auto& row : ids->rows) {
      if (!row.empty()) members.insert(text(row, 0));
    }
    // Without members the larger read of all mentions is spared.
    if (members.empty()) return view;
    auto rows = db.query(CONVERSATIONS);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : rows->rows) {
      if (row.size() < 4) continue;
      const std::string conv = text(row, 0);
      if (!members.contains(conv) || !met.insert(conv).second) continue;
      view.nodes.push_back(
          kg_view::conversation_node(conv, text(row, 1), text(row, 2), text(row, 3), phases));
      view.edges.push_back({node_id, conv, "belongs_to", 2});
    }
    return view;
  }

  // First the entities this conversation mentions, then all mentions, from which the loop below
  // keeps those of the same entities.
  auto own = db.query("?[entity_id] := *kg_mention[entity_id, $cid, _, _, _, _]",
                      {{"cid", kg_text(node_id)}});
  if (!own) return std::unexpected(own.error());
  std::unordered_set<std::string> entities;
  for (const auto& row : own->rows) {
    if (!row.empty()) entities.insert(text(row, 0));
  }
  if (entities.empty()) return view;
  auto rows = db.query(
      "?[entity_id, conv_id, conv_title, file_path, platform] := *kg_mention[entity_id, conv_id, "
      "_, conv_title, file_path, platform]");
  if (!rows) return std::unexpected(rows.error());
  std::unordered_map<std::string, std::int64_t> counts;
  std::vector<std::string> order;
  for (const auto& row : rows->rows) {
    if (row.size() < 5 || !entities.contains(text(row, 0))) continue;
    const std::string conv = text(row, 1);
    // The conversation matches its own entities too; without this it would become its own
    // neighbor.
    if (conv == node_id) continue;
    // The count before the increment is 0 only at the first match, so a conversation gets one node
    // however many entities it shares. If the node mentions e1, e2 and e3, and c2 has one row each
    // for e2 and e3, c2's count ends at 2, which its edge carries.
    if (counts[conv]++ == 0) {
      order.push_back(conv);
      view.nodes.push_back(
          kg_view::conversation_node(conv, text(row, 2), text(row, 3), text(row, 4), phases));
    }
  }
  // `order` gives the edges the sequence of the nodes, which iterating the unordered map would
  // not.
  for (const auto& conv : order) {
    const auto [low, high] = kg_view::ordered(node_id, conv);
    view.edges.push_back({low, high, "shared_keywords", counts[conv]});
  }
  return view;
}

}  // namespace nusk
