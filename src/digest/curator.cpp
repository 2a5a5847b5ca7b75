/*
 * Lets a language model search the conversation archive and collects the conversations it
 * recommends for a project. The entry function loads the configuration and the existing links,
 * picks a provider, builds the prompt and enters the loop for that provider's dialect. Each loop
 * alternates a model turn with a batch of tool calls, whose results join the message history for
 * the next turn and whose recommendations gather in Run. A run ends on a turn without calls, at
 * the iteration limit, or, for Anthropic, on a stop reason other than tool use. An error from a
 * turn or batch discards what was collected.
 */
#include "digest/curator.hpp"

#include <spdlog/spdlog.h>

#include <memory>

#include "chat/agent_tools.hpp"
#include "chat/content.hpp"
#include "chat/provider.hpp"
#include "chat/stream.hpp"
#include "common/logging.hpp"
#include "config/app_config.hpp"
#include "config/settings.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "digest/clock.hpp"
#include "digest/graph.hpp"
#include "json/writer.hpp"
#include "records/conversation.hpp"
#include "records/events.hpp"
#include "records/tool_calls.hpp"
#include "state/locked.hpp"
#include "state/states.hpp"

namespace nusk::digest {

// PROMPT_TASK refers to these tools by name, so the two must change together. The first three run
// through the chat tool runner; recommend_conversation is handled in this file.
const std::vector<std::string> CURATOR_OFFERED_TOOLS = {
    "search_conversations", "list_conversations", "read_conversation", "recommend_conversation"};

namespace {

using Json = nlohmann::json;

constexpr const char* KG_LOCK = "KG lock: ";
constexpr const char* NO_KEY = "No API key configured. Set a provider key in Settings.";
constexpr const char* USER_MESSAGE =
    "Find conversations relevant to this project and recommend them.";
// Limits just the log line; the model receives the full result text.
constexpr std::size_t RESULT_PREVIEW_BYTES = 200;
constexpr auto OPENAI_PAUSE = std::chrono::seconds(3);

constexpr std::string_view PROMPT_TASK =
    "Your task: find conversations that are directly PART OF this project \u2014 conversations "
    "where the user was actively working on, discussing, building, or debugging this specific "
    "project. These are conversations from the user's journey through this project.\n"
    "\n"
    "A conversation belongs to a project if:\n"
    "- It directly discusses the project's subject matter (e.g. writing code for it, designing "
    "it, debugging it)\n"
    "- The conversation content shows the user working on tasks that are part of this project\n"
    "- It contains project-specific terminology, code, or decisions\n"
    "\n"
    "A conversation does NOT belong if it merely mentions a related topic in passing.\n"
    "\n"
    "Strategy:\n"
    "1. First list_conversations to see all available titles.\n"
    "2. From the titles alone, recommend any that clearly match the project.\n"
    "3. Then search_conversations with 2-3 keyword queries using specific project terminology.\n"
    "4. For ambiguous search results, use read_conversation to check a snippet and confirm the "
    "conversation is truly part of this project before recommending.\n"
    "5. Batch multiple recommend_conversation calls in a single response to be efficient.\n"
    "\n"
    "IMPORTANT: Quality over quantity. Only recommend conversations that are genuinely part of "
    "this project's journey. Use search snippets and read_conversation to verify when unsure.";

// One run's state, shared by its turns.
struct Run {
  // Neither this nor the database is owned: both must outlive the run, which holds because a Run
  // stays on the stack of the entry function.
  const CuratorEnv& env;
  DbState& db;
  CuratorDialect dialect;
  // Shared so that each batch's tool environment can hold the same copy of the configuration.
  std::shared_ptr<const AppConfig> config;
  chat::ToolBox tools;
  // Counts turns from 1 once a loop starts, and is stamped on each progress event.
  std::uint32_t iteration = 0;
  // Grows turn by turn, in call order within a turn, whatever order the tools finish in.
  std::vector<ConversationRecommendation> recommendations;
  // The whole history, passed to each turn; its shape depends on the dialect.
  Json messages = Json::array();

  // Does nothing without a sink, so a caller that wants no progress can leave `env.emit` empty.
  void emit(const std::string& stage, std::optional<std::string> tool = std::nullopt,
            std::optional<Json> arguments = std::nullopt) const {
    if (!env.emit) return;
    chat::emit_tool_progress(
        env.emit, "suggest-progress",
        AgentToolProgress{stage, std::move(tool), std::move(arguments), iteration});
  }
};

// What one call produced: the text goes back to the model, and the recommendation is present just
// for recommend_conversation.
struct Outcome {
  std::string text;
  std::optional<ConversationRecommendation> recommendation;
};

// The model writes these arguments, so none can be relied on: a non-object, a missing key or a
// value of another type gives an empty string. For example, `{"title": 5}` yields "" for title
// instead of throwing.
std::string text_argument(const Json& arguments, const char* key) {
  auto it = arguments.is_object() ? arguments.find(key) : arguments.end();
  return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A failed lookup or an unknown path leaves conversation_id at its default, and the recommendation
// is still recorded with its path, title and reason.
Outcome recommend(IndexDb& index, const Json& arguments) {
  ConversationRecommendation r;
  r.file_path = text_argument(arguments, "file_path");
  r.title = text_argument(arguments, "title");
  r.reason = text_argument(arguments, "reason");
  if (auto id = conversation_id_for_path(index, r.file_path); id && *id) r.conversation_id = **id;
  // Braced initializers are evaluated left to right, so the title is read before `r` is moved
  // from.
  return {"Recommendation recorded: " + r.title, std::move(r)};
}

// Runs the calls of one turn together and hands their results back in call order.
std::expected<void, std::string> run_curator_tool_calls(Run& run,
                                                        const std::vector<ToolCall>& calls,
                                                        const Json& blocks) {
  // Announces the whole turn's calls before any of them starts. The arguments are included for the
  // OpenAI-compatible dialect alone.
  for (const auto& call : calls) {
    run.emit("tool_call", call.name,
             run.dialect == CuratorDialect::OpenAiCompatible ? std::optional<Json>(call.arguments)
                                                             : std::nullopt);
  }
  std::shared_ptr<IndexDb> index;
  {
    // The lock is held just long enough to copy the shared pointer. Tools then run without it, and
    // the copy keeps the index alive even if the state is replaced meanwhile.
    auto guard = lock_db_state(run.db);
    if (!guard) return std::unexpected(guard.error());
    if (!**guard || !***guard) return std::unexpected(std::string(DB_NOT_INITIALIZED));
    index = ***guard;
  }
  // One slot per call, sized before any task starts. Each task writes its own slot, so the vector
  // never reallocates under them and no lock is needed.
  auto outcomes = std::make_shared<std::vector<Outcome>>(calls.size());
  chat::ToolEnvironment environment;
  environment.db = index;
  environment.config = run.config;
  environment.app = run.env.app;
  ToolBatch batch;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Captures copies of the call, environment and tools, so a task does not depend on this
    // function's locals.
    batch.add([outcomes, i, call = calls[i], index, environment,
               tools = run.tools](std::stop_token stop) {
      // Handled here because it must leave a structured record besides the text the model sees.
      if (call.name == "recommend_conversation") {
        (*outcomes)[i] = recommend(*index, call.arguments);
      } else {
        (*outcomes)[i].text = chat::run_tool(tools, call.name, call.arguments, environment, stop);
      }
      // The real result is already in the slot, so the batch's own return value is left empty.
      return std::string();
    });
  }
  // The slots may be read only after this: until then tasks can still be writing them.
  batch.await_all();

  Json results = Json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto& outcome = (*outcomes)[i];
    if (outcome.recommendation) run.recommendations.push_back(std::move(*outcome.recommendation));
    if (run.dialect == CuratorDialect::OpenAiCompatible) {
      logger("nusk_lib::chat")
          ->info("[suggest] tool={} result_len={} result_preview={}", calls[i].name,
                 outcome.text.size(), chat::cut_text(outcome.text, RESULT_PREVIEW_BYTES));
      // This dialect takes one message per result, matched to its call by id. The loop has already
      // appended the assistant message holding the calls, which must come first.
      run.messages.push_back(
          {{"role", "tool"}, {"tool_call_id", calls[i].id}, {"content", outcome.text}});
    } else {
      results.push_back(
          {{"type", "tool_result"}, {"tool_use_id", calls[i].id}, {"content", outcome.text}});
    }
  }
  // Here the assistant's blocks and the results are appended as a pair, with all results in one
  // user message. Three calls add two messages here, where the other dialect adds three tool
  // messages.
  if (run.dialect == CuratorDialect::Anthropic) {
    run.messages.push_back({{"role", "assistant"}, {"content", blocks}});
    run.messages.push_back({{"role", "user"}, {"content", results}});
  }
  return {};
}

// Moves the recommendations out of the run, so it must be the last use of it.
ProjectRecommendations finish(Run& run, std::string summary) {
  run.emit("done");
  return {std::move(run.recommendations), std::move(summary)};
}

std::expected<ProjectRecommendations, std::string> anthropic_loop(Run& run,
                                                                  const CuratorProvider& provider,
                                                                  const std::string& system) {
  const Json& tools = run.tools.anthropic_tools;
  for (;;) {
    // The count rises before the test: with a limit of 3, turns 1 to 3 are sent and the fourth
    // pass ends the run without a request. Reaching the limit is a success that keeps the
    // recommendations so far.
    if (++run.iteration > CURATOR_MAX_ITERATIONS) return finish(run, CURATOR_FINISHED);
    run.emit("thinking");
    auto turn = send_curator_anthropic_turn(run.env, provider, system, run.messages, tools);
    if (!turn) return std::unexpected(turn.error());
    if (turn->calls.empty()) return finish(run, turn->text);
    if (auto ran = run_curator_tool_calls(run, turn->calls, turn->blocks); !ran) {
      return std::unexpected(ran.error());
    }
    // Tested after the tools have run, so recommendations made in a turn that stopped for another
    // reason are still kept.
    if (turn->stop_reason != "tool_use") return finish(run, CURATOR_FINISHED);
  }
}

std::expected<ProjectRecommendations, std::string> openai_loop(Run& run,
                                                               const CuratorProvider& provider,
                                                               bool restricted) {
  const Json& tools = run.tools.openai_tools;
  for (;;) {
    if (++run.iteration > CURATOR_MAX_ITERATIONS) return finish(run, CURATOR_FINISHED);
    // Spaces out requests after the first. No stop token is given, so the full pause is waited.
    if (run.iteration > 1) run.env.clock->sleep(OPENAI_PAUSE);
    run.emit("thinking");
    auto turn =
        send_curator_openai_turn(run.env, provider, run.messages, tools, run.iteration, restricted);
    if (!turn) return std::unexpected(turn.error());
    // Appended before the tools run, so that the results follow the message that asked for them.
    run.messages.push_back(turn->message);
    if (turn->calls.empty()) return finish(run, chat::content_text_or_empty(turn->message));
    if (auto ran = run_curator_tool_calls(run, turn->calls, Json()); !ran) {
      return std::unexpected(ran.error());
    }
  }
}

// The conversation ids linked to the project; none when the graph is not open or the query
// fails.
std::expected<std::vector<std::string>, std::string> linked_ids(const GraphSource& graph,
                                                                const std::string& project_id) {
  std::vector<std::string> ids;
  auto lease = graph.locked();
  if (!lease) {
    // A poisoned lock is the one graph failure that ends the run; the others merely leave the
    // model without a list of links to avoid.
    if (lease.error().poisoned) return std::unexpected(KG_LOCK + lease.error().cause);
    return ids;
  }
  if (auto links = (*lease)->project_conversations(project_id)) {
    for (const auto& link : *links) ids.push_back(link.conv_id);
  }
  return ids;
}

// A failed lock is an error, but a closed database or a failed listing gives no titles. The result
// follows the order of the listing, not of `ids`, and linked ids absent from the index are left
// out.
std::expected<std::vector<std::string>, std::string> linked_titles(
    DbState& db, const std::vector<std::string>& ids) {
  std::vector<std::string> titles;
  if (ids.empty()) return titles;
  auto guard = lock_db_state(db);
  if (!guard) return std::unexpected(guard.error());
  if (!**guard || !***guard) return titles;
  auto rows = list_indexed_conversations(****guard, std::nullopt);
  if (!rows) return titles;
  for (const auto& row : *rows) {
    if (std::find(ids.begin(), ids.end(), row.conversation_id) != ids.end()) {
      titles.push_back(row.title);
    }
  }
  return titles;
}

}  // namespace

// The first configured key wins. With all three keys set, an unrestricted configuration uses
// OpenAI; a restricted one skips both direct providers and can use OpenRouter alone. Nothing is
// returned when no permitted provider has a key.
std::optional<CuratorProvider> choose_curator_provider(const AppConfig& config,
                                                       const chat::ChatEnv& env) {
  const bool restricted = is_restricted(config);
  if (!restricted) {
    if (auto key = chat::configured_key(config.openai_api_key)) {
      return CuratorProvider{CuratorDialect::OpenAiCompatible, false, "gpt-4o", *key,
                             env.endpoints.openai + "/v1/chat/completions"};
    }
    if (auto key = chat::configured_key(config.anthropic_api_key)) {
      return CuratorProvider{CuratorDialect::Anthropic, false, "claude-sonnet-4-6", *key,
                             env.endpoints.anthropic + "/v1/messages"};
    }
  }
  if (auto key = chat::configured_key(config.openrouter_api_key)) {
    // OpenRouter speaks the OpenAI-compatible format even for a Claude model, so the dialect
    // follows the endpoint and not the model's maker.
    return CuratorProvider{CuratorDialect::OpenAiCompatible, true, "anthropic/claude-sonnet-4-6",
                           *key, env.endpoints.openrouter + "/api/v1/chat/completions"};
  }
  return std::nullopt;
}

// An empty description is replaced by a fixed phrase, and the section on linked conversations is
// left out when there are none.
std::string curator_system_prompt(const std::string& name, const std::string& description,
                                  const std::vector<std::string>& linked_titles) {
  std::string prompt =
      "You are a project curator for Nusk, a personal AI conversation archive.\n\n";
  prompt += "Project: \"" + name + "\"\n";
  prompt += "Description: \"" +
            (description.empty() ? std::string("No description provided") : description) + "\"\n\n";
  prompt += PROMPT_TASK;
  if (!linked_titles.empty()) {
    prompt +=
        "\n\nThe following conversations are ALREADY linked to this project \u2014 do NOT "
        "recommend them again:\n";
    for (std::size_t i = 0; i < linked_titles.size(); ++i) {
      if (i) prompt += '\n';
      prompt += "- " + linked_titles[i];
    }
  }
  return prompt;
}

// The links are read before the provider is chosen, so a poisoned graph lock is reported ahead of
// a missing key.
std::expected<ProjectRecommendations, std::string> suggest_project_conversations_llm(
    const CuratorEnv& env, DbState& db, const GraphSource& graph, const std::string& project_id,
    const std::string& name, const std::string& description) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  const bool restricted = is_restricted(*config);
  auto ids = linked_ids(graph, project_id);
  if (!ids) return std::unexpected(ids.error());
  auto titles = linked_titles(db, *ids);
  if (!titles) return std::unexpected(titles.error());
  Json title_list = Json::array();
  for (const auto& title : *titles) title_list.push_back(title);
  logger("nusk_lib::chat")
      ->info("[suggest] project={} already_linked={} titles={}", name, titles->size(),
             json::dump(title_list));

  auto provider = choose_curator_provider(*config, *env.chat);
  if (!provider) return std::unexpected(NO_KEY);
  const std::string system = curator_system_prompt(name, description, *titles);

  // Initialized by position, so these values must stay in the order of Run's fields.
  Run run{env,
          db,
          provider->dialect,
          std::make_shared<const AppConfig>(*config),
          chat::keep_only(env.chat->tool_box(restricted), CURATOR_OFFERED_TOOLS),
          0,
          {},
          Json::array()};
  // Anthropic takes the system prompt as a separate argument on each turn; the other dialect
  // carries it as the first message of the history.
  if (provider->dialect == CuratorDialect::Anthropic) {
    run.messages.push_back({{"role", "user"}, {"content", USER_MESSAGE}});
    return anthropic_loop(run, *provider, system);
  }
  run.messages.push_back({{"role", "system"}, {"content", system}});
  run.messages.push_back({{"role", "user"}, {"content", USER_MESSAGE}});
  return openai_loop(run, *provider, restricted);
}

}  // namespace nusk::digest
