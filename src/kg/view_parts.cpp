/*
 * Builds the conversation and provider nodes for the graph views. The phases are read once into a
 * map, which conversation_node then searches by id, so making a node needs no query of its own.
 */
#include "kg/view_parts.hpp"

#include "kg/database.hpp"
#include "kg/rows.hpp"
#include "kg/text.hpp"

namespace nusk::kg_view {

PhaseMap read_phases(const KgDatabase& db) {
  PhaseMap phases;
  auto rows = db.query("?[conv_id, phase] := *kg_summary[conv_id, _, _, phase, _, _, _]");
  if (!rows) return phases;
  for (const auto& row : rows->rows) {
    // The query returns id and phase in that order; a shorter row is passed over before either is
    // read.
    if (row.size() < 2) continue;
    auto phase = kg_rows::text(row, 1);
    if (!phase.empty()) phases[kg_rows::text(row, 0)] = std::move(phase);
  }
  return phases;
}

GraphNode conversation_node(const std::string& id, const std::string& title,
                            const std::string& file_path, const std::string& platform,
                            const PhaseMap& phases) {
  GraphNode node;
  node.id = id;
  node.name = title_from_file_name(title);
  node.node_type = "conversation";
  node.file_path = file_path;
  node.platform = platform;
  // Without an entry the phase keeps the value a new GraphNode has.
  if (auto it = phases.find(id); it != phases.end()) node.phase = it->second;
  return node;
}

GraphNode provider_node(const std::string& platform) {
  GraphNode node;
  node.id = "provider:" + platform;
  if (platform == "claude") {
    node.name = "Claude";
  } else if (platform == "gemini") {
    node.name = "Gemini";
  } else if (platform == "chatgpt") {
    node.name = "ChatGPT";
  } else {
    node.name = uppercase_first_char(platform);
  }
  node.node_type = "provider";
  node.platform = platform;
  return node;
}

}  // namespace nusk::kg_view
