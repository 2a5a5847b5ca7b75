// Conversation summaries and the latest digest.
#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "kg/database.hpp"
#include "kg/rows.hpp"
#include "kg/store.hpp"

namespace nusk {

namespace {

using kg_rows::text;

// conv_id alone stands before `=>`, so it is the key: putting a summary for a conversation that
// already has one replaces the whole row, embedding included.
constexpr const char* PUT_SUMMARY =
    "?[conv_id, summary, project_hint, phase, key_decisions, key_topics, embedding] <- "
    "[[$conv_id, $summary, $project_hint, $phase, $key_decisions, $key_topics, $embedding]] "
    ":put kg_summary { conv_id => summary, project_hint, phase, key_decisions, key_topics, "
    "embedding }";

// The digest's texts are bound, not spliced into literals, so they come back exactly.
constexpr const char* PUT_DIGEST =
    "?[id, content, generated_at, conv_hash] <- [[\"latest\", $content, $generated_at, "
    "$conv_hash]] :put kg_digest { id => content, generated_at, conv_hash }";

}  // namespace

// Reads the one row kept under the fixed id "latest". A failed query is an error, while a digest
// that was never stored is a normal result and comes back as nullopt, so callers have to test both
// levels.
std::expected<std::optional<LatestDigest>, std::string> kg_get_latest_digest(const KgDatabase& db) {
  auto rows = db.query(
      "?[content, generated_at, conv_hash] := *kg_digest[\"latest\", content, generated_at, "
      "conv_hash]");
  if (!rows) return std::unexpected(rows.error());
  // text() below reads columns 0 to 2, so a row with fewer than three counts as no digest.
  if (rows->rows.empty() || rows->rows.front().size() < 3) return std::nullopt;
  const auto& row = rows->rows.front();
  // Columns are read by position, in the order the query head names them; reordering the head
  // means reordering these arguments.
  return LatestDigest{text(row, 0), text(row, 1), text(row, 2)};
}

// The id is the constant "latest", so each put replaces the digest before it and no history builds
// up.
KgResult kg_put_latest_digest(const KgDatabase& db, const std::string& content,
                              const std::string& generated_at, const std::string& conv_hash) {
  auto put = db.mutate(PUT_DIGEST, {{"content", kg_text(content)},
                                    {"generated_at", kg_text(generated_at)},
                                    {"conv_hash", kg_text(conv_hash)}});
  if (!put) return std::unexpected(put.error());
  return {};
}

// conv_id is bound in the key position, so at most one row can match. The pattern is positional
// too: its three underscores stand for the decisions, topics and embedding, and a column added to
// the relation needs a place here and in the other kg_summary patterns.
std::expected<std::optional<SummaryHead>, std::string> kg_get_summary(const KgDatabase& db,
                                                                      const std::string& conv_id) {
  auto rows = db.query(
      "?[summary, project_hint, phase] := *kg_summary[$cid, summary, project_hint, phase, _, _, _]",
      {{"cid", kg_text(conv_id)}});
  if (!rows) return std::unexpected(rows.error());
  if (rows->rows.empty() || rows->rows.front().size() < 3) return std::nullopt;
  const auto& row = rows->rows.front();
  return SummaryHead{text(row, 0), text(row, 1), text(row, 2)};
}

// The two lists and the embedding are stored as JSON text rather than native lists.
// kg_get_key_topics parses the topics back, so both sides have to keep to the same form.
KgResult kg_put_summary(const KgDatabase& db, const std::string& conv_id,
                        const std::string& summary, const std::string& project_hint,
                        const std::string& phase, const std::vector<std::string>& key_decisions,
                        const std::vector<std::string>& key_topics,
                        const std::vector<double>& embedding) {
  auto put = db.mutate(PUT_SUMMARY, {{"conv_id", kg_text(conv_id)},
                                     {"summary", kg_text(summary)},
                                     {"project_hint", kg_text(project_hint)},
                                     {"phase", kg_text(phase)},
                                     {"key_decisions", kg_text(texts_to_json_text(key_decisions))},
                                     {"key_topics", kg_text(texts_to_json_text(key_topics))},
                                     {"embedding", kg_text(embedding_to_json_text(embedding))}});
  if (!put) return std::unexpected(put.error());
  return {};
}

// Key decisions and topics come back as the stored JSON text, not parsed; the embedding is left
// out.
std::expected<std::vector<SummaryRow>, std::string> kg_list_summaries(const KgDatabase& db) {
  auto rows = db.query(
      "?[conv_id, summary, project_hint, phase, key_decisions, key_topics] := "
      "*kg_summary[conv_id, summary, project_hint, phase, key_decisions, key_topics, _]");
  if (!rows) return std::unexpected(rows.error());
  std::vector<SummaryRow> out;
  for (const auto& row : rows->rows) {
    // A short row is skipped and does not fail the whole listing.
    if (row.size() < 6) continue;
    out.push_back(
        {text(row, 0), text(row, 1), text(row, 2), text(row, 3), text(row, 4), text(row, 5)});
  }
  return out;
}

// Only a failed query is an error. An unknown conversation, text that is not JSON and JSON that is
// not an array all give an empty list, so callers cannot tell these apart from a summary without
// topics.
std::expected<std::vector<std::string>, std::string> kg_get_key_topics(const KgDatabase& db,
                                                                       const std::string& conv_id) {
  auto rows = db.query("?[key_topics] := *kg_summary[$cid, _, _, _, _, key_topics, _]",
                       {{"cid", kg_text(conv_id)}});
  if (!rows) return std::unexpected(rows.error());
  if (rows->rows.empty()) return std::vector<std::string>{};
  auto parsed = json::parse(text(rows->rows.front(), 0));
  std::vector<std::string> topics;
  if (!parsed || !parsed->is_array()) return topics;
  for (const auto& item : *parsed) {
    // One item of another type discards the topics gathered so far: ["a", 1, "b"] gives an empty
    // list, not ["a"].
    if (!item.is_string()) return std::vector<std::string>{};
    topics.push_back(item.get<std::string>());
  }
  return topics;
}

}  // namespace nusk
