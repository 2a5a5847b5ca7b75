// Pieces the graph views share: the conversation and provider nodes, the phase map and the
// byte-wise ordering of an edge's two conversation ids.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>

#include "records/graph.hpp"

namespace nusk {

class KgDatabase;

namespace kg_view {

using PhaseMap = std::unordered_map<std::string, std::string>;

// Conversation id to its non-empty phase; empty when the read fails.
PhaseMap read_phases(const KgDatabase& db);

// A "conversation" node: the title through title_from_file_name, path and platform present
// even when empty, the phase when the conversation has one.
GraphNode conversation_node(const std::string& id, const std::string& title,
                            const std::string& file_path, const std::string& platform,
                            const PhaseMap& phases);

// "provider:<platform>" named "Claude", "Gemini", "ChatGPT" or the platform with its first
// character upper-cased.
GraphNode provider_node(const std::string& platform);

// (smaller, larger) of two ids, compared byte by byte.
inline std::pair<const std::string&, const std::string&> ordered(const std::string& a,
                                                                 const std::string& b) {
  if (b < a) return {b, a};
  return {a, b};
}

}  // namespace kg_view
}  // namespace nusk
