// Topics and the links that put conversations under them.
#include <unordered_map>
#include <unordered_set>

#include "kg/database.hpp"
#include "kg/rows.hpp"
#include "kg/store.hpp"

namespace nusk {

namespace {

using kg_rows::text;

// Two braced blocks, each selecting the keys of all rows and deleting them. The PUT texts below
// begin with a line break so that they can be appended as further blocks.
constexpr const char* CLEAR_TOPICS = R"({
  ?[id] := *kg_topic[id, _, _]
  :delete kg_topic { id }
}
{
  ?[topic_id, conv_id] := *kg_topic_conv[topic_id, conv_id]
  :delete kg_topic_conv { topic_id, conv_id }
})";
// The columns are bound by position, so topic_rows must build its rows as id, name, description. A
// topic's keywords are not stored.
constexpr const char* PUT_TOPICS = R"(
{
  ?[id, name, description] <- $topics
  :put kg_topic { id => name, description }
})";
// Both columns form the key, with no value after them, so a pair that occurs twice ends up as one
// link. Repeated positions in an assignment therefore do no harm.
constexpr const char* PUT_LINKS = R"(
{
  ?[topic_id, conv_id] <- $links
  :put kg_topic_conv { topic_id, conv_id }
})";

// The topics as rows; of two with one id the later one, as successive writes would leave.
drelm::DataValue topic_rows(const std::vector<Topic>& topics) {
  std::unordered_map<std::string, std::size_t> last;
  // For the ids a, b, a this leaves a at 2 and b at 1; the loop below then skips index 0 and gives
  // the rows b, a.
  for (std::size_t i = 0; i < topics.size(); ++i) last[topics[i].id] = i;
  std::vector<drelm::DataValue> rows;
  for (std::size_t i = 0; i < topics.size(); ++i) {
    if (last[topics[i].id] != i) continue;
    rows.push_back(drelm::DataValue::list(
        {kg_text(topics[i].id), kg_text(topics[i].name), kg_text(topics[i].description)}));
  }
  return drelm::DataValue::list(std::move(rows));
}

// One row per assignment position that names a conversation of the list.
std::vector<drelm::DataValue> link_rows(const std::vector<TopicAssignment>& assignments,
                                        const std::vector<ConversationKeywords>& conversations) {
  std::vector<drelm::DataValue> rows;
  for (const auto& assignment : assignments) {
    for (const std::size_t position : assignment.positions) {
      // Positions are indexes into the very list that was classified. One past its end is dropped
      // here, as the access below is unchecked; a different list of the same length would link the
      // wrong conversations without any error.
      if (position >= conversations.size()) continue;
      rows.push_back(drelm::DataValue::list(
          {kg_text(assignment.id), kg_text(conversations[position].conv_id)}));
    }
  }
  return rows;
}

}  // namespace

// The old links go too, since they are cleared by the same script; conversations have no topics
// afterwards until links are put again.
KgResult kg_replace_topics(const KgDatabase& db, const std::vector<Topic>& topics) {
  return kg_replace_topics_with_links(db, topics, {}, {});
}

KgResult kg_replace_topics_with_links(const KgDatabase& db, const std::vector<Topic>& topics,
                                      const std::vector<TopicAssignment>& assignments,
                                      const std::vector<ConversationKeywords>& conversations) {
  // Clearing has to come first in the script, or the blocks after it would have their new rows
  // deleted. Everything goes to the database in one mutate call.
  std::string script = CLEAR_TOPICS;
  drelm::Params params;
  // A put block and its parameter are added together or not at all, so the script names no
  // parameter that is unbound. Without topics and links the call simply clears both relations.
  if (!topics.empty()) {
    script += PUT_TOPICS;
    params.emplace("topics", topic_rows(topics));
  }
  auto links = link_rows(assignments, conversations);
  if (!links.empty()) {
    script += PUT_LINKS;
    params.emplace("links", drelm::DataValue::list(std::move(links)));
  }
  auto done = db.mutate(script, std::move(params));
  if (!done) return std::unexpected(done.error());
  return {};
}

// Adds to the links already there and removes none. With nothing to link it succeeds without a
// call to the database.
KgResult kg_put_topic_links(const KgDatabase& db, const std::vector<TopicAssignment>& assignments,
                            const std::vector<ConversationKeywords>& conversations) {
  auto links = link_rows(assignments, conversations);
  if (links.empty()) return {};
  auto done = db.mutate(PUT_LINKS, {{"links", drelm::DataValue::list(std::move(links))}});
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<std::vector<Topic>, std::string> kg_list_topics(const KgDatabase& db) {
  auto rows = db.query("?[id, name, description] := *kg_topic[id, name, description]");
  if (!rows) return std::unexpected(rows.error());
  std::vector<Topic> out;
  for (const auto& row : rows->rows) {
    if (row.size() < 3) continue;
    // The keywords come back empty, so a topic read here is not equal to the one discovery
    // produced.
    out.push_back({text(row, 0), text(row, 1), text(row, 2), {}});
  }
  return out;
}

// The result always holds a value, never an error, so callers cannot tell a failed read from an
// empty graph.
std::expected<bool, std::string> kg_has_topics(const KgDatabase& db) {
  // A failed read counts as "no topics": the callers then start a discovery run, which
  // rebuilds what it needs rather than refusing.
  auto rows = db.query("?[id] := *kg_topic[id, _, _] :limit 1");
  return rows && !rows->rows.empty();
}

std::expected<std::set<std::string>, std::string> kg_classified_conversation_ids(
    const KgDatabase& db) {
  // A conversation under several topics has several link rows; the set reduces them to one id.
  auto rows = db.query("?[conv_id] := *kg_topic_conv[_, conv_id]");
  if (!rows) return std::unexpected(rows.error());
  std::set<std::string> out;
  for (const auto& row : rows->rows) {
    if (!row.empty()) out.insert(text(row, 0));
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> kg_topic_conversations(
    const KgDatabase& db, const std::string& topic_id) {
  auto rows = db.query("?[conv_id] := *kg_topic_conv[tid, conv_id], tid = $tid",
                       {{"tid", kg_text(topic_id)}});
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  for (const auto& row : rows->rows) {
    if (!row.empty()) out.push_back(text(row, 0));
  }
  return out;
}

// Maps conversation ids to topic names, not topic ids. Both relations are read whole and filtered
// here, and a conversation without topics has no entry, so look it up with find rather than at.
std::expected<std::unordered_map<std::string, std::vector<std::string>>, std::string>
kg_conversation_topics(const KgDatabase& db, const std::vector<std::string>& conv_ids) {
  std::unordered_map<std::string, std::vector<std::string>> out;
  if (conv_ids.empty()) return out;
  const std::unordered_set<std::string> wanted(conv_ids.begin(), conv_ids.end());
  auto topics = db.query("?[id, name] := *kg_topic[id, name, _]");
  if (!topics) return std::unexpected(topics.error());
  std::unordered_map<std::string, std::string> names;
  for (const auto& row : topics->rows) {
    if (row.size() >= 2) names[text(row, 0)] = text(row, 1);
  }
  auto links = db.query("?[topic_id, conv_id] := *kg_topic_conv[topic_id, conv_id]");
  if (!links) return std::unexpected(links.error());
  for (const auto& row : links->rows) {
    if (row.size() < 2) continue;
    const std::string conv = text(row, 1);
    if (!wanted.contains(conv)) continue;
    // Links are not checked against the topics when they are written, so one may name a topic
    // without a row; it is left out.
    if (auto name = names.find(text(row, 0)); name != names.end())
      out[conv].push_back(name->second);
  }
  return out;
}

}  // namespace nusk
