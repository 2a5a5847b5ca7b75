// Entities and mentions, each write counting up its stored counter, and the statistics.
#include <algorithm>
#include <map>

#include "kg/database.hpp"
#include "kg/rows.hpp"
#include "kg/store.hpp"

namespace nusk {

namespace {

using kg_rows::integer;
using kg_rows::text;

// Stores entities and mentions with a running count and reads totals back. The single writes ask
// for the stored count, add one in C++ and put the whole row; the conversation write sums repeats
// in memory first and lets the script add them to the stored counts. A put names every column, so
// the newest name, type and embedding replace the old ones while the count carries on. Database
// errors are handed back to the caller, except for the project total in kg_stats.
constexpr const char* PUT_ENTITY =
    "?[id, name, frequency, embedding, entity_type] <- [[$id, $name, $freq, $emb, $etype]] "
    ":put kg_entity { id => name, frequency, embedding, entity_type }";
constexpr const char* PUT_MENTION =
    "?[entity_id, conv_id, mention_count, conv_title, file_path, platform] <- [[$entity_id, "
    "$conv_id, $count, $conv_title, $file_path, $platform]] :put kg_mention { entity_id, conv_id "
    "=> mention_count, conv_title, file_path, platform }";

// One conversation's keyword entities and mentions, counted up inside the script: `n` is how
// often the id occurs among the conversation's keywords.
constexpr const char* PUT_CONVERSATION = R"({
  kw[id, name, n] <- $entities
  old[id, f] := kw[id, _, _], *kg_entity[id, _, f, _, _]
  old[id, f] := kw[id, _, _], not *kg_entity[id, _, _, _, _], f = 0
  ?[id, name, frequency, embedding, entity_type] := kw[id, name, n], old[id, f],
    frequency = f + n, embedding = "[]", entity_type = "keyword"
  :put kg_entity { id => name, frequency, embedding, entity_type }
}
{
  kw[id, name, n] <- $entities
  old[id, c] := kw[id, _, _], *kg_mention[id, $conv_id, c, _, _, _]
  old[id, c] := kw[id, _, _], not *kg_mention[id, $conv_id, _, _, _, _], c = 0
  ?[entity_id, conv_id, mention_count, conv_title, file_path, platform] := kw[entity_id, _, n],
    old[entity_id, c], conv_id = $conv_id, mention_count = c + n, conv_title = $conv_title,
    file_path = $file_path, platform = $platform
  :put kg_mention { entity_id, conv_id => mention_count, conv_title, file_path, platform }
})";

}  // namespace

// At most one row can match because id is the key. An id that is not stored gives 0, so the first
// write of an entity comes out as 1.
std::expected<std::int64_t, std::string> kg_entity_frequency(const KgDatabase& db,
                                                             const std::string& id) {
  auto rows = db.query("?[freq] := *kg_entity[$id, _, freq, _, _]", {{"id", kg_text(id)}});
  if (!rows) return std::unexpected(rows.error());
  if (rows->rows.empty()) return 0;
  return integer(rows->rows.front(), 0);
}

// Reads the count first and returns early if that fails, so a failed read cannot reset the stored
// count to 1. An empty type is stored as concept.
KgResult kg_put_entity(const KgDatabase& db, const std::string& id, const std::string& name,
                       const std::vector<double>& embedding, const std::string& entity_type) {
  auto frequency = kg_entity_frequency(db, id);
  if (!frequency) return std::unexpected(frequency.error());
  auto put =
      db.mutate(PUT_ENTITY, {{"id", kg_text(id)},
                             {"name", kg_text(name)},
                             {"freq", kg_int(*frequency + 1)},
                             {"emb", kg_text(embedding_to_json_text(embedding))},
                             {"etype", kg_text(entity_type.empty() ? "concept" : entity_type)}});
  if (!put) return std::unexpected(put.error());
  return {};
}

KgResult kg_put_mention(const KgDatabase& db, const std::string& entity_id,
                        const std::string& conv_id, const std::string& conv_title,
                        const std::string& file_path, const std::string& platform) {
  // The counter belongs to the pair of entity and conversation, so one entity has a separate count
  // in every conversation. A third write of the same pair reads 2 and stores 3, with title, path
  // and platform taken from this call.
  auto stored = db.query("?[cnt] := *kg_mention[$eid, $cid, cnt, _, _, _]",
                         {{"eid", kg_text(entity_id)}, {"cid", kg_text(conv_id)}});
  if (!stored) return std::unexpected(stored.error());
  const std::int64_t count = stored->rows.empty() ? 0 : integer(stored->rows.front(), 0);
  auto put = db.mutate(PUT_MENTION, {{"entity_id", kg_text(entity_id)},
                                     {"conv_id", kg_text(conv_id)},
                                     {"count", kg_int(count + 1)},
                                     {"conv_title", kg_text(conv_title)},
                                     {"file_path", kg_text(file_path)},
                                     {"platform", kg_text(platform)}});
  if (!put) return std::unexpected(put.error());
  return {};
}

// Counts each keyword as one write of its entity and one of its mention, all in one script call.
// For a, b, a the rows sent are a with 2 and b with 1; an entity a stored at 5 becomes 7. The
// result is 3, the number of keywords given and not of rows written. Stored entities met here also
// get an empty embedding list and the type keyword.
std::expected<std::size_t, std::string> kg_put_conversation_entities(
    const KgDatabase& db, const ConversationEntities& conversation) {
  if (conversation.entities.empty()) return 0;
  // Repeats of one id add up, as repeated single writes would.
  std::vector<std::string> order;
  std::map<std::string, std::pair<std::string, std::int64_t>> counted;
  for (const auto& [id, name] : conversation.entities) {
    // A new id starts at 0 because the increment below also runs for it.
    auto [it, fresh] = counted.try_emplace(id, name, 0);
    if (fresh) order.push_back(id);
    it->second.first = name;  // the last write's name
    ++it->second.second;
  }
  std::vector<drelm::DataValue> rows;
  rows.reserve(order.size());
  for (const auto& id : order) {
    const auto& [name, n] = counted.at(id);
    rows.push_back(drelm::DataValue::list({kg_text(id), kg_text(name), kg_int(n)}));
  }
  auto put = db.mutate(PUT_CONVERSATION, {{"entities", drelm::DataValue::list(std::move(rows))},
                                          {"conv_id", kg_text(conversation.conv_id)},
                                          {"conv_title", kg_text(conversation.title)},
                                          {"file_path", kg_text(conversation.file_path)},
                                          {"platform", kg_text(conversation.platform)}});
  if (!put) return std::unexpected(put.error());
  return conversation.entities.size();
}

// A failing query ends the call, except the one for projects, which then count as 0.
// conversation_count covers only conversations that have a mention.
std::expected<KgStats, std::string> kg_stats(const KgDatabase& db) {
  KgStats stats;
  auto entities = db.query("?[id] := *kg_entity[id, _, _, _, _]");
  if (!entities) return std::unexpected(entities.error());
  stats.entity_count = static_cast<std::int64_t>(entities->rows.size());
  auto triples = db.query("?[f, r, t] := *kg_triple[f, r, t, _]");
  if (!triples) return std::unexpected(triples.error());
  stats.triple_count = static_cast<std::int64_t>(triples->rows.size());
  auto conversations = db.query("?[cid] := *kg_mention[_, cid, _, _, _, _]");
  if (!conversations) return std::unexpected(conversations.error());
  stats.conversation_count = static_cast<std::int64_t>(conversations->rows.size());
  auto projects = db.query("?[id] := *kg_project[id, _, _, _]");
  stats.project_count = projects ? static_cast<std::int64_t>(projects->rows.size()) : 0;
  auto top = db.query("?[name, freq] := *kg_entity[_, name, freq, _, _]");
  if (!top) return std::unexpected(top.error());
  for (const auto& row : top->rows) {
    if (row.size() < 2) continue;
    stats.top_entities.emplace_back(text(row, 0), integer(row, 1));
  }
  // Stable, so entities of equal frequency keep the order of the query when the list is cut to
  // ten.
  std::ranges::stable_sort(stats.top_entities,
                           [](const auto& a, const auto& b) { return a.second > b.second; });
  if (stats.top_entities.size() > 10) stats.top_entities.resize(10);
  return stats;
}

}  // namespace nusk
