// The knowledge graph's commands: statistics, the graph view and its search, neighbours and
// topic graph, indexing the vault, topics and their conversations, keyword extraction,
// projects and their links, the summary text and the reset of the graph's database.
#pragma once

#include "state/command.hpp"

namespace nusk {

const CommandTable& kg_commands();

}  // namespace nusk
