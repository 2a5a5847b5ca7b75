// Projects made from digest cards or single conversations, links to existing projects, and
// project suggestions: digest cards not yet in a project whose summaries name the same project
// hint (normalised) become one suggestion per hint shared by two or more cards.
//
// The writes are separate graph transactions; a failed link leaves what was written before it.
// Nothing is logged.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "records/digest.hpp"

namespace nusk {
struct DbState;
}

namespace nusk::digest {

class GraphSource;

// Creates the project (a new random id, an empty embedding) and links each conversation to it
// in order with phase "exploration" and order 0, stopping at the first failure. Answers the id.
// Errors: "KG not initialized", "KG lock error: ...", the graph's write errors.
std::expected<std::string, std::string> create_project_with_conversations(
    const GraphSource& graph, const std::string& name, const std::string& description,
    const std::vector<std::string>& conversation_ids);

// Links one conversation with phase "exploration" and order 0; neither side is checked.
std::expected<void, std::string> link_conversation_to_project(const GraphSource& graph,
                                                              const std::string& project_id,
                                                              const std::string& conversation_id);

// The grouping key of a hint: Unicode lower case; "the ", then "a ", then "an " each replaced
// by a blank wherever they occur (also inside words); every character that is not alphabetic,
// numeric or white space removed; white-space runs joined by one blank, none at the ends.
std::string normalize_title_key(std::string_view hint);

// The suggestions from completed cards, largest group first (stable).
std::vector<ProjectSuggestion> suggest_projects(const std::vector<DigestItem>& cards);

// The index's cards completed from the graph, grouped. Errors: those of the cards' listing and
// of load_digest_items.
std::expected<std::vector<ProjectSuggestion>, std::string> get_suggested_projects(
    DbState& db, const GraphSource& graph);

}  // namespace nusk::digest
