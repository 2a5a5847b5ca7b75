/*
 * Writes projects and their conversation links to the graph, and proposes new projects from digest
 * cards. Both writers take a graph handle first and pass its error on before anything is written.
 * Suggestions run from the index's cards through normalize_title_key, which turns differently
 * written hints into one grouping key, to groups sorted by size.
 */
#include "digest/projects.hpp"

#include <algorithm>
#include <unordered_map>

#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "digest/cards.hpp"
#include "digest/graph.hpp"
#include "kg/locked.hpp"
#include "records/text.hpp"

namespace nusk::digest {
namespace {

constexpr const char* LINK_PHASE = "exploration";

// One scan from left to right that does not look again at inserted text. `from` must not be empty,
// because the scan advances by its length.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(from, at)) != std::string::npos;) {
    out.append(text, at, found - at);
    out += to;
    at = found + from.size();
  }
  out.append(text, at);
  text = std::move(out);
}

}  // namespace

std::expected<std::string, std::string> create_project_with_conversations(
    const GraphSource& source, const std::string& name, const std::string& description,
    const std::vector<std::string>& conversation_ids) {
  const std::string id = uuid_v4();
  auto graph = kg_state_handle(source);
  if (!graph) return std::unexpected(graph.error());
  // The project goes in before its links. If a link fails later, the caller gets the error and not
  // the id, though the project stays.
  if (auto put = (*graph)->put_project(id, name, description); !put) {
    return std::unexpected(put.error());
  }
  for (const auto& conversation : conversation_ids) {
    auto linked = (*graph)->link_project_conversation(id, conversation, LINK_PHASE, 0);
    if (!linked) return std::unexpected(linked.error());
  }
  return id;
}

std::expected<void, std::string> link_conversation_to_project(const GraphSource& source,
                                                              const std::string& project_id,
                                                              const std::string& conversation_id) {
  auto graph = kg_state_handle(source);
  if (!graph) return std::unexpected(graph.error());
  return (*graph)->link_project_conversation(project_id, conversation_id, LINK_PHASE, 0);
}

std::string normalize_title_key(std::string_view hint) {
  std::string text = lowercase_text(hint);
  // "The Data Pipeline" becomes " data pipeline", then " dat pipeline" because "data " ends in "a
  // ", and finally "dat pipeline".
  replace_all(text, "the ", " ");
  replace_all(text, "a ", " ");
  replace_all(text, "an ", " ");
  std::string out;
  bool blank = false;
  for_each_char(text, [&](char32_t c) {
    if (is_white_space(c)) {
      // A blank is only remembered here and written before the next kept character, so runs shrink
      // to one and the ends stay bare. Punctuation leaves the flag alone: "front-end" gives
      // "frontend", "front - end" gives "front end".
      blank = !out.empty();
    } else if (is_alphanumeric(c)) {
      if (blank) out += ' ';
      blank = false;
      append_utf8(out, c);
    }
  });
  return out;
}

std::vector<ProjectSuggestion> suggest_projects(const std::vector<DigestItem>& cards) {
  struct Group {
    std::string name;
    // Points into the caller's `cards`, which outlives the groups.
    std::vector<const DigestItem*> cards;
  };
  std::vector<Group> groups;  // in the order their first card came
  std::unordered_map<std::string, std::size_t> by_key;
  for (const auto& card : cards) {
    if (card.project_id || !card.project_hint) continue;
    // Trimming must come before the key: with its trailing blanks "alpha  " would lose its last
    // letter to the "a " rule and miss the group of "alpha".
    const std::string hint(trim_unicode_whitespace(*card.project_hint));
    if (hint.empty()) continue;
    const std::string key = normalize_title_key(hint);
    if (key.empty()) continue;
    // The index offered is the one a new group will get; for a known key emplace changes nothing
    // and `it` gives the existing group.
    auto [it, added] = by_key.emplace(key, groups.size());
    if (added) groups.push_back({hint, {}});
    groups[it->second].cards.push_back(&card);
  }

  std::vector<ProjectSuggestion> out;
  for (const auto& group : groups) {
    if (group.cards.size() < 2) continue;
    ProjectSuggestion suggestion;
    suggestion.suggested_name = group.name;
    std::vector<std::string> summaries;
    for (const auto* card : group.cards) {
      if (card->summary && summaries.size() < 2) summaries.push_back(*card->summary);
      suggestion.conversation_ids.push_back(card->conversation_id);
      suggestion.conversation_titles.push_back(card->title);
    }
    suggestion.suggested_description =
        summaries.empty()       ? std::to_string(group.cards.size()) + " related conversations"
        : summaries.size() == 1 ? summaries[0]
                                : summaries[0] + " " + summaries[1];
    out.push_back(std::move(suggestion));
  }
  // Groups of equal size stay in the order of their first cards.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.conversation_ids.size() > b.conversation_ids.size();
  });
  return out;
}

std::expected<std::vector<ProjectSuggestion>, std::string> get_suggested_projects(
    DbState& db, const GraphSource& graph) {
  auto cards = get_digest_items(db, graph);
  if (!cards) return std::unexpected(cards.error());
  return suggest_projects(*cards);
}

}  // namespace nusk::digest
