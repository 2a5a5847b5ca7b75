// Vault indexing, topic discovery and classification, and the topic graph: the commands that
// read the vault and may ask a language model. The graph is locked only around each store
// step, never while a model answers.
#include <malloc.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "chat/provider.hpp"
#include "common/logging.hpp"
#include "config/app_config.hpp"
#include "config/settings.hpp"
#include "json/writer.hpp"
#include "kg/commands_graph.hpp"
#include "kg/keywords.hpp"
#include "kg/locked.hpp"
#include "kg/store.hpp"
#include "kg/topic_llm.hpp"
#include "kg/vault_documents.hpp"
#include "records/stored.hpp"
#include "records/text.hpp"

namespace nusk {

namespace {

// Used by cmd_kg_get_topic_graph when nothing is stored and the caller names no provider; a
// provider without a model gets a different message there.
constexpr const char* NO_TOPIC_MODEL =
    "No topic data cached. Please configure a model for agentic tasks in Settings \u2192 Model "
    "Assignments.";

auto commands_log() { return logger("nusk_lib::commands"); }

void emit_index_progress(const KgEmitter& emit, std::uint32_t current, std::uint32_t total,
                         const std::string& title) {
  // An empty emitter turns progress into a no-op, so index_vault can report every stage without
  // checking for a listener.
  if (!emit) return;
  nlohmann::json payload = {{"current", current}, {"total", total}, {"title", title}};
  emit("kg_index_progress", json::dump(payload));
}

// The first entry of the "agentic" role, or none.
std::optional<ModelEntry> agentic_model(const AppConfig& config) {
  if (!config.model_assignments) return std::nullopt;
  const auto it = config.model_assignments->find("agentic");
  // A missing role and a role with an empty list both end as none, so front() below only runs on a
  // list that has an entry.
  if (it == config.model_assignments->end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// Files read at once for the vault's keywords.
constexpr std::size_t INDEX_READ_BATCH = 256;

// The vault's keywords with each conversation's file, in the same order.
struct VaultKeywords {
  // The two vectors run in parallel: keywords[i] and file_paths[i] belong to the same
  // conversation, and write_keyword_entities reads both with one index. Adding to or filtering one
  // without the other would attach mentions to the wrong file.
  std::vector<ConversationKeywords> keywords;
  std::vector<std::string> file_paths;
};

// Reads the vault in batches and keeps each file's term counts, not its text: the memory a run
// takes grows with the number of conversations, not with the size of their text. Only the first
// prompt of each is kept (all the topic steps read).
std::expected<VaultKeywords, std::string> read_vault_keywords() {
  KeywordExtractor extractor(KeywordExtractor::Prompts::first);
  VaultKeywords out;
  auto read = read_vault_conversations(INDEX_READ_BATCH, [&](std::vector<VaultDocument>& batch) {
    for (const auto& document : batch) {
      // The extractor and the path list each take one item per document in the same pass; this is
      // what keeps their orders equal.
      extractor.add({document.conversation_id, document.title, document.platform, document.body});
      out.file_paths.push_back(document.file_path);
    }
  });
  if (!read) return std::unexpected(read.error());
  // finish() is called on an rvalue and consumes the extractor, so it comes once, after the last
  // batch has been added.
  out.keywords = std::move(extractor).finish();
  return out;
}

// For callers that have already stored their topic rows: a failed clear is dropped there instead
// of turning finished work into an error. index_vault checks the result of its own clears.
void empty_cache_quietly(GraphCacheState& cache) { (void)clear_graph_cache(cache); }

// One script per conversation, the lock taken for each: a conversation's rows land whole, and
// other commands get the graph between two conversations. Counts distinct entities and distinct
// (entity, conversation) mentions, as the graph's statistics do.
std::expected<void, std::string> write_keyword_entities(KgState& kg, const VaultKeywords& vault,
                                                        std::set<std::string>& entity_ids,
                                                        std::size_t& mentions) {
  const auto& keywords = vault.keywords;
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    ConversationEntities rows{
        keywords[i].conv_id, keywords[i].title, vault.file_paths[i], keywords[i].platform, {}};
    std::set<std::string> conversation_ids;
    for (const auto& keyword : keywords[i].keywords) {
      // The slug is made from the matching form, not from the raw term, so terms that share a
      // matching form share one entity id.
      std::string name = keyword_matching_form(keyword.term);
      std::string id = identifier_slug(name);
      // A term whose slug comes out empty has no usable key and is left out of both the rows and
      // the counts.
      if (id.empty()) continue;
      // The set takes its copy of the id before the next line moves the string away. Two terms
      // with the same slug add two entries to rows.entities but only one mention.
      conversation_ids.insert(id);
      rows.entities.emplace_back(std::move(id), std::move(name));
    }
    // A conversation without usable terms takes no lock and writes nothing, though the callers
    // still count it among the conversations read.
    if (rows.entities.empty()) continue;
    auto written = with_kg_state(
        kg, [&](const KgDatabase& db) { return kg_put_conversation_entities(db, rows); });
    // Stopping here leaves the conversations before this one stored, because each was written in
    // its own step.
    if (!written) return std::unexpected(written.error());
    // The size must be taken before merge, which moves ids not yet known out of conversation_ids.
    // With ids {a, b} in one conversation and {b, c} in the next, mentions reaches 4 while
    // entity_ids ends with 3.
    mentions += conversation_ids.size();
    entity_ids.merge(conversation_ids);
  }
  return {};
}

// Runs in a fixed order: clear the cache, optionally wipe the index, store keyword entities, then
// do one topic step. The topic step is either a full discovery or the classification of unlinked
// conversations. Failures of the vault, the configuration or the store end the command with an
// error; failures of a model step only add a sentence to the summary, since the entities are
// stored by then.
KgAnswer index_vault(const chat::ChatEnv& env, const KgEmitter& emit, KgState& kg,
                     GraphCacheState& cache, const std::optional<std::string>& provider,
                     const std::optional<std::string>& model, std::optional<bool> force_reindex) {
  const bool rebuild = force_reindex.value_or(false);
  if (auto cleared = clear_graph_cache(cache); !cleared) return std::unexpected(cleared.error());
  if (rebuild) {
    // Topics stay: the discovery below replaces them in one script once new ones exist.
    auto wiped = with_kg_state(kg, [](const KgDatabase& db) { return kg_clear_index(db); });
    if (!wiped) return std::unexpected(wiped.error());
  }
  emit_index_progress(emit, 0, 3, "Reading vault conversations");
  auto vault = read_vault_keywords();
  if (!vault) return std::unexpected(vault.error());
  // An empty vault is an error, not a summary with zero counts, and stops the run before any model
  // is asked.
  if (vault->file_paths.empty()) {
    return std::unexpected(std::string("Vault is empty \u2014 nothing to index."));
  }
  emit_index_progress(
      emit, 1, 3,
      "Extracting keywords from " + std::to_string(vault->file_paths.size()) + " conversations");
  const auto& keywords = vault->keywords;
  emit_index_progress(emit, 2, 5, "Building knowledge graph from keywords");

  std::set<std::string> entity_ids;
  std::size_t mentions = 0;
  if (auto written = write_keyword_entities(kg, *vault, entity_ids, mentions); !written) {
    return std::unexpected(written.error());
  }
  // Read once after the entities are written; this one answer picks the topic branch below and the
  // wording of its failure sentences.
  auto has_topics = kg_locked_has_topics(kg);
  if (!has_topics) return std::unexpected(has_topics.error());

  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  std::string topic_provider;
  std::string topic_model;
  // The caller's pair counts only when both parts are present and non-empty; otherwise both come
  // from the configuration. A provider given with an empty model is therefore ignored, and the two
  // sources are never mixed.
  if (provider && model && !provider->empty() && !model->empty()) {
    topic_provider = *provider;
    topic_model = *model;
  } else if (auto entry = agentic_model(*config)) {
    topic_provider = entry->provider;
    topic_model = entry->model;
  }

  std::size_t topics_stored = 0;
  std::size_t classified = 0;
  std::string topic_failure;  // a sentence for the summary when a model step failed
  // Filled only when topics existed before the run. They are still there even after a rebuild,
  // because kg_clear_index does not touch them.
  const std::string kept = *has_topics ? ", the earlier topics are kept" : "";
  const bool chosen = !topic_provider.empty() && !topic_model.empty();
  // Discovery runs for a graph without topics or on a forced rebuild. With topics present and no
  // rebuild, the last branch only links conversations that have no topic yet.
  const bool discover = !*has_topics || rebuild;
  if (discover && !chosen) {
    // With no model the entities still count as a full result. The skip is logged only when the
    // graph has no topics at all; the summary does not mention it.
    if (!*has_topics) {
      commands_log()->info("Skipping topic discovery: no agentic model configured");
    }
  } else if (discover) {
    emit_index_progress(emit, 3, 5, "Discovering topics via LLM");
    auto topics = discover_topics(env, topic_provider, topic_model, keywords);
    if (!topics) {
      commands_log()->warn("Topic discovery failed (graph still built): {}", topics.error());
      topic_failure = " Topic discovery failed" + kept + ": " + topics.error();
    } else if (topics->empty()) {
      commands_log()->info("Topic discovery returned no topics");
      topic_failure = " Topic discovery returned no topics" + kept + ".";
    } else {
      emit_index_progress(
          emit, 4, 5,
          "Classifying conversations into " + std::to_string(topics->size()) + " topics");
      auto assignments =
          classify_conversations(env, topic_provider, topic_model, *topics, keywords);
      if (!assignments) {
        commands_log()->warn("Topic classification failed (graph still built): {}",
                             assignments.error());
        topic_failure = " Topic classification failed" + kept + ": " + assignments.error();
      } else {
        // Reached only after both model steps succeeded, so the old topics are replaced by a
        // complete new set or not at all. A store failure is returned as an error, unlike the
        // model failures above.
        auto stored = kg_locked_replace_topics(kg, *topics, *assignments, keywords);
        if (!stored) return std::unexpected(stored.error());
        topics_stored = topics->size();
      }
    }
  } else if (chosen) {
    auto linked = kg_locked_classified_conversation_ids(kg);
    if (!linked) return std::unexpected(linked.error());
    std::vector<ConversationKeywords> fresh;
    for (const auto& c : keywords) {
      // Conversations that already have a link are passed over, so a repeated run sends the model
      // only what is new. If 100 of 103 are linked, 3 are classified.
      if (!linked->contains(c.conv_id)) fresh.push_back(c);
    }
    if (!fresh.empty()) {
      emit_index_progress(emit, 3, 5,
                          "Classifying " + std::to_string(fresh.size()) + " new conversations");
      auto topics = kg_locked_list_topics(kg);
      if (!topics) return std::unexpected(topics.error());
      auto assignments = classify_conversations(env, topic_provider, topic_model, *topics, fresh);
      if (!assignments) {
        commands_log()->warn("New conversation classification failed: {}", assignments.error());
        topic_failure = " Classifying new conversations failed: " + assignments.error();
      } else {
        auto stored = kg_locked_put_topic_links(kg, *assignments, fresh);
        if (!stored) return std::unexpected(stored.error());
        // Counts the conversations sent for classification, not the links stored for them.
        classified = fresh.size();
      }
    }
  }

  emit_index_progress(emit, 5, 5, "Done");
  // The second clear is needed as well as the first: other commands can run between the store
  // steps, and anything cached meanwhile may describe a half-written graph.
  if (auto cleared = clear_graph_cache(cache); !cleared) return std::unexpected(cleared.error());
  std::string summary = "Indexed " + std::to_string(vault->file_paths.size()) +
                        " conversations: " + std::to_string(entity_ids.size()) + " entities, " +
                        std::to_string(mentions) + " mentions.";
  // Discovery and classification are exclusive branches, so at most one of these two counts is
  // above zero. With 12 conversations, 40 entities, 95 mentions and 6 topics the text is "Indexed
  // 12 conversations: 40 entities, 95 mentions. Discovered 6 topics."
  if (topics_stored != 0) summary += " Discovered " + std::to_string(topics_stored) + " topics.";
  if (classified != 0)
    summary += " Classified " + std::to_string(classified) + " new conversations.";
  // The failure sentences begin with a space, so they can be appended directly; after a run
  // without a model failure this adds nothing.
  summary += topic_failure;
  return json::dump(nlohmann::json(summary));
}

}  // namespace

KgAnswer cmd_kg_index_vault(const chat::ChatEnv& env, const KgEmitter& emit, KgState& kg,
                            GraphCacheState& cache, const std::optional<std::string>& provider,
                            const std::optional<std::string>& model,
                            std::optional<bool> force_reindex) {
  // The work sits in a function of its own so that its keyword lists and sets are destroyed, on
  // success and on error alike, before the trim below runs.
  auto answer = index_vault(env, emit, kg, cache, provider, model, force_reindex);
  // A run reads the whole vault and builds its keywords on a worker thread; the pages it freed
  // stay with that worker's allocator arena otherwise (the engine sets a 64 MiB trim threshold),
  // and runs on one worker after another added to what the process kept. They go back here.
  ::malloc_trim(0);
  return answer;
}

// Rewrites only the keyword entities: it wipes nothing, asks no model, and leaves clearing a graph
// cache to its caller. The result is the number of conversations read, including those that gave
// no entity; the entity and mention counts are needed only for the shared helper.
std::expected<std::size_t, std::string> kg_rebuild_keywords(KgState& kg) {
  auto vault = read_vault_keywords();
  if (!vault) return std::unexpected(vault.error());
  std::set<std::string> entity_ids;
  std::size_t mentions = 0;
  auto written = write_keyword_entities(kg, *vault, entity_ids, mentions);
  ::malloc_trim(0);
  if (!written) return std::unexpected(written.error());
  return vault->file_paths.size();
}

// Builds topics on the first call and afterwards only reads them: once the graph has topics,
// provider and model are ignored and may be absent. Here a model failure is the command's error,
// because without topics there is no graph to show.
KgAnswer cmd_kg_get_topic_graph(const chat::ChatEnv& env, KgState& kg, GraphCacheState& cache,
                                const std::optional<std::string>& provider,
                                const std::optional<std::string>& model) {
  auto has_topics = kg_locked_has_topics(kg);
  if (!has_topics) return std::unexpected(has_topics.error());
  if (!*has_topics) {
    if (!provider) return std::unexpected(std::string(NO_TOPIC_MODEL));
    if (!model) return std::unexpected(std::string("No topic data cached. Model not specified."));
    auto documents = load_vault_conversations();
    if (!documents) return std::unexpected(documents.error());
    if (documents->empty()) {
      return std::unexpected(std::string("Vault is empty \u2014 nothing to analyze."));
    }
    const auto keywords = extract_keywords(keyword_documents(*documents));
    auto topics = discover_topics(env, *provider, *model, keywords);
    if (!topics) return std::unexpected(topics.error());
    auto assignments = classify_conversations(env, *provider, *model, *topics, keywords);
    if (!assignments) return std::unexpected(assignments.error());
    // Nothing is stored until discovery and classification have both succeeded, so a failed first
    // call leaves the graph without topics and the next call starts over.
    auto stored = kg_locked_replace_topics(kg, *topics, *assignments, keywords);
    if (!stored) return std::unexpected(stored.error());
    empty_cache_quietly(cache);
  }
  // Both paths end here, so freshly made topics are read back from the store just as older ones
  // are.
  auto view = kg_locked_topic_graph(kg);
  if (!view) return std::unexpected(view.error());
  return graph_export_to_json(*view);
}

// A preview: the topics go back to the caller as JSON and nothing is stored, which is why it takes
// neither the graph state nor the cache.
KgAnswer cmd_kg_discover_topics(const chat::ChatEnv& env, const std::string& provider,
                                const std::string& model) {
  auto documents = load_vault_conversations();
  if (!documents) return std::unexpected(documents.error());
  if (documents->empty()) {
    return std::unexpected(std::string("Vault is empty \u2014 nothing to analyze."));
  }
  auto topics =
      discover_topics(env, provider, model, extract_keywords(keyword_documents(*documents)));
  if (!topics) return std::unexpected(topics.error());
  return topics_to_json(*topics);
}

KgAnswer cmd_kg_classify_new_conversations(const chat::ChatEnv& env, KgState& kg,
                                           GraphCacheState& cache) {
  auto topics = kg_locked_list_topics(kg);
  if (!topics) return std::unexpected(topics.error());
  // Checked before the configuration is loaded, so a graph without topics answers "0" even when no
  // model is configured.
  if (topics->empty()) return std::string("0");
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  const auto entry = agentic_model(*config);
  if (!entry) return std::unexpected(std::string("No agentic model configured"));
  auto linked = kg_locked_classified_conversation_ids(kg);
  if (!linked) return std::unexpected(linked.error());
  auto documents = load_vault_conversations();
  if (!documents) return std::unexpected(documents.error());
  std::vector<VaultDocument> fresh;
  for (auto& d : *documents) {
    // Moves the document out, so *documents must not be read after this loop; everything below
    // works on fresh.
    if (!linked->contains(d.conversation_id)) fresh.push_back(std::move(d));
  }
  if (fresh.empty()) return std::string("0");
  commands_log()->info("Classifying {} new conversations into {} existing topics", fresh.size(),
                       topics->size());
  // Keywords are extracted from the unlinked documents alone, whereas index_vault extracts from
  // the whole vault and filters afterwards.
  const auto keywords = extract_keywords(keyword_documents(fresh));
  auto assignments = classify_conversations(env, entry->provider, entry->model, *topics, keywords);
  if (!assignments) return std::unexpected(assignments.error());
  auto stored = kg_locked_put_topic_links(kg, *assignments, keywords);
  if (!stored) return std::unexpected(stored.error());
  empty_cache_quietly(cache);
  return std::to_string(fresh.size());
}

}  // namespace nusk
