/*
 * Produces the digest in two stages: it first tries to hand back the stored one, and otherwise
 * collects projects, links and summaries, asks the model and stores the answer. The fingerprint is
 * taken from the conversation list at the start and saved with the new digest, so changes made
 * while the model works lead to a mismatch at the next call. Each graph read locks separately, so
 * the collected data is not one snapshot.
 */
#include "digest/generate.hpp"

#include <algorithm>

#include "config/settings.hpp"
#include "digest/clock.hpp"
#include "digest/graph.hpp"
#include "digest/prompts.hpp"
#include "digest/requests.hpp"
#include "kg/locked.hpp"
#include "records/conversation.hpp"

namespace nusk::digest {
namespace {

// A stored digest of today (or of a later day) with the same fingerprint.
bool reusable(const LatestDigest& stored, const std::string& hash, const std::string& today) {
  // A date needs ten characters, as in "2024-05-01"; anything shorter cannot be compared and
  // counts as stale.
  if (stored.conv_hash != hash || stored.generated_at.size() < 10) return false;
  auto stored_day = parse_date_part(stored.generated_at);
  auto this_day = parse_date_part(today);
  // Whole days are compared: the same day gives 0 and is reused, the day before gives 1 and is
  // not, and a later stored day gives a negative number and is reused.
  return stored_day && this_day && (*this_day - *stored_day).count() < 1;
}

}  // namespace

std::string conv_hash(const std::vector<ConversationRow>& conversations) {
  std::string newest = "none";
  if (!conversations.empty() && conversations.front().updated_at) {
    newest = *conversations.front().updated_at;
  }
  return std::to_string(conversations.size()) + ":" + newest;
}

std::expected<DigestResult, std::string> generate_digest(
    DbState& db, const GraphSource& graph, const chat::ChatEnv& env, const Clock& clock,
    bool force_refresh, const std::optional<std::string>& provider) {
  const std::string today = utc_date_text(clock.wall_now());
  auto conversations = db_list_conversations(db);
  if (!conversations) return std::unexpected(conversations.error());
  const std::string hash = conv_hash(*conversations);

  if (!force_refresh) {
    auto stored = with_locked_graph(graph, [](const DigestGraph& g) { return g.latest_digest(); });
    if (!stored) return std::unexpected(stored.error());
    // The outer result tells whether the read worked, the inner optional whether a digest is
    // stored at all. Having none is no error and leads on to generation.
    if (*stored && reusable(**stored, hash, today)) {
      return DigestResult{(*stored)->content, (*stored)->generated_at, true};
    }
  }

  using Pair = std::pair<std::vector<ProjectSummary>, std::vector<SummaryRow>>;
  auto read =
      with_locked_graph(graph, [](const DigestGraph& g) -> std::expected<Pair, std::string> {
        auto projects = g.projects();
        if (!projects) return std::unexpected(projects.error());
        auto summaries = g.summaries();
        if (!summaries) return std::unexpected(summaries.error());
        return Pair{std::move(*projects), std::move(*summaries)};
      });
  if (!read) return std::unexpected(read.error());
  auto& [projects, summaries] = *read;
  // Returns before the model is asked, and the notice is not stored, so the next call looks at the
  // graph again.
  if (projects.empty() && summaries.empty()) return DigestResult{NO_DIGEST_DATA, today, false};

  DigestInputs inputs;
  inputs.today = today;
  // Only a pointer is kept, so conversations must stay alive and unmoved until the prompt is
  // built.
  inputs.conversations = &*conversations;
  std::vector<std::string> linked_ids;
  for (const auto& project : projects) {
    auto links = with_locked_graph(
        graph, [&](const DigestGraph& g) { return g.project_conversations(project.id); });
    if (!links) return std::unexpected(links.error());
    ProjectSnapshot snapshot{project.name, project.description, project.conversation_count, {}};
    for (const auto& link : *links) {
      snapshot.links.push_back({link.conv_id, link.phase});
      linked_ids.push_back(link.conv_id);
    }
    inputs.projects.push_back(std::move(snapshot));
  }
  // std::unique removes only neighbouring duplicates, hence the sort. A conversation linked to two
  // projects is then looked up once.
  std::sort(linked_ids.begin(), linked_ids.end());
  linked_ids.erase(std::unique(linked_ids.begin(), linked_ids.end()), linked_ids.end());
  auto linked = db_conversations_by_ids(db, linked_ids);
  if (!linked) return std::unexpected(linked.error());
  for (auto& [id, row] : *linked) inputs.linked[id] = {row.created_at, row.updated_at};
  for (const auto& [id, texts] : summaries_by_conversation(summaries)) {
    inputs.summaries[id] = {texts.summary, texts.phase, texts.key_decisions, texts.key_topics};
  }

  const std::string prompt = build_digest_prompt(inputs);
  auto config = load_config();
  // Settings that fail to load do not stop the digest; the defaults are used instead.
  auto content =
      request_digest_text(env, config ? *config : app_config_default(), provider, prompt);
  if (!content) return std::unexpected(content.error());
  // Read anew after the model has answered. If the request ran past midnight, the digest counts
  // for the new day, not for the one named in the prompt.
  const std::string generated_at = format_rfc3339_utc(clock.wall_now());
  (void)with_locked_graph(graph, [&](const DigestGraph& g) {
    return g.put_latest_digest(*content, generated_at, hash);
  });
  return DigestResult{std::move(*content), generated_at, false};
}

}  // namespace nusk::digest
