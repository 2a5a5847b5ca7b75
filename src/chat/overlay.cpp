/*
 * Answers one prompt by alternating model requests and tool calls until the model stops asking for
 * tools. overlay_agent_chat picks provider, model and key once, then sends the whole conversation
 * again in each round, appending the assistant's turn and the tool results as it goes. Anthropic
 * and the OpenAI-compatible providers place the system prompt, tool calls and tool results
 * differently, and the claude flag selects the form throughout. Any provider error ends the run
 * and discards the tool executions gathered so far.
 */
#include "chat/overlay.hpp"

#include <nlohmann/json.hpp>

#include "chat/content.hpp"
#include "chat/json_access.hpp"
#include "chat/prompts.hpp"
#include "chat/stream.hpp"
#include "config/app_config.hpp"
#include "config/settings.hpp"
#include "http/status.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "records/agent.hpp"
#include "records/tool_calls.hpp"

namespace nusk::chat {

namespace {

struct Choice {
  ProviderKind kind;
  std::string model;
  std::string key;
  std::string url;
};

// In restricted mode only OpenRouter is considered, even when keys for the other two are
// configured. The model name, URL and key are chosen together because each provider accepts only
// its own.
std::optional<Choice> choose_provider(const AppConfig& config, bool restricted,
                                      const http::Endpoints& endpoints) {
  if (!restricted) {
    if (auto key = configured_key(config.anthropic_api_key)) {
      return Choice{ProviderKind::Anthropic, "claude-sonnet-4-6", *key,
                    endpoints.anthropic + "/v1/messages"};
    }
    if (auto key = configured_key(config.openai_api_key)) {
      return Choice{ProviderKind::OpenAi, "gpt-4o", *key,
                    endpoints.openai + "/v1/chat/completions"};
    }
  }
  if (auto key = configured_key(config.openrouter_api_key)) {
    return Choice{ProviderKind::OpenRouter, "anthropic/claude-sonnet-4-6", *key,
                  endpoints.openrouter + "/api/v1/chat/completions"};
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& overlay_tool_names() {
  static const std::vector<std::string> names = {"search_conversations", "read_conversation",
                                                 "list_conversations"};
  return names;
}

std::string overlay_system_prompt(const OverlayPrompt& page) {
  std::string context = "\n\nThe user is currently browsing: " + page.url;
  // With no page text the title is left out as well, and the prompt names only the URL.
  if (!page.page_content.empty()) {
    const std::string tag = page.has_selection ? "selected_text" : "page_content";
    context += " (\"" + page.page_title + "\")\n\n<" + tag + ">\n" + page.page_content + "\n</" +
               tag + ">";
  }
  return std::string(AGENT_BASE_PROMPT) + context + OVERLAY_CLOSING;
}

std::expected<AgentChatResult, std::string> overlay_agent_chat(const ChatEnv& env,
                                                               const OverlayPrompt& page,
                                                               std::shared_ptr<IndexDb> db) {
  auto loaded = load_config();
  if (!loaded) return std::unexpected(loaded.error());
  // Shared ownership lets the tool environment, which is copied into the tool callback below, keep
  // the config alive.
  auto config = std::make_shared<const AppConfig>(std::move(*loaded));
  const bool restricted = is_restricted(*config);
  const auto choice = choose_provider(*config, restricted, env.endpoints);
  if (!choice) {
    return std::unexpected(
        "No API key configured. Set OpenAI, Anthropic, or OpenRouter in Settings.");
  }
  const bool claude = choice->kind == ProviderKind::Anthropic;
  const std::string system = overlay_system_prompt(page);
  // The names narrow whatever tool_box offers for the privacy mode; they cannot add a tool that is
  // missing from it.
  auto tools =
      std::make_shared<const ToolBox>(keep_only(env.tool_box(restricted), overlay_tool_names()));
  ToolEnvironment environment;
  environment.db = std::move(db);
  environment.config = config;

  nlohmann::json conversation = nlohmann::json::array();
  // Anthropic's Messages API takes the system prompt as a top-level field, set in each request
  // body below; the OpenAI form expects it as the first message.
  if (!claude) conversation.push_back({{"role", "system"}, {"content", system}});
  conversation.push_back({{"role", "user"}, {"content", page.prompt}});

  AgentChatResult result;
  for (;;) {
    // Counts before sending, so requests 1 to 20 go out and the 21st pass returns the error. On
    // success the counter equals the number of requests made.
    if (++result.iterations > 20) return std::unexpected("Agent reached maximum iteration limit");
    nlohmann::json body = {{"model", choice->model}, {"messages", conversation}};
    const auto& schemas = claude ? tools->anthropic_tools : tools->openai_tools;
    if (!schemas.empty()) body["tools"] = schemas;
    if (claude) {
      body["system"] = system;
      // The Messages API requires this field; the OpenAI form can do without it.
      body["max_tokens"] = 4096;
    } else {
      body["stream"] = false;
      if (choice->kind == ProviderKind::OpenRouter) privacy_routing_prefs(body, restricted);
    }
    auto stream = env.http().open(provider_post(choice->kind, choice->url, choice->key,
                                                json::dump(body), false, env.max_reply_bytes));
    if (!stream) {
      return std::unexpected((claude ? "Anthropic request failed: " : "API request failed: ") +
                             stream.error());
    }
    const long status = stream->head().status;
    if (!http::is_success(status)) {
      return std::unexpected(
          status_error("API error", status, error_body(*stream), 500, choice->key));
    }

    std::vector<ToolCall> calls;
    nlohmann::json reply;
    std::vector<std::string> texts;
    if (claude) {
      auto text = stream->read_all();
      if (!text) return std::unexpected("Failed to parse response: " + text.error());
      auto parsed = json::parse(*text);
      if (!parsed) return std::unexpected("Failed to parse response: " + parsed.error());
      reply = std::move(*parsed);
      const auto& content = member(reply, "content");
      // Content that is not an array leaves both lists empty, so the run ends below with an empty
      // answer.
      if (content.is_array()) {
        for (const auto& block : content) {
          const auto type = string_or_empty(member(block, "type"));
          if (type == "text" && member(block, "text").is_string()) {
            texts.push_back(member(block, "text").get<std::string>());
          } else if (type == "tool_use") {
            calls.push_back({string_or_empty(member(block, "id")),
                             string_or_empty(member(block, "name")), member(block, "input")});
          }
        }
      }
      // The content goes back whole, tool_use blocks included, because the API matches each
      // tool_result in the next message to a tool_use id in this one.
      conversation.push_back({{"role", "assistant"}, {"content", content}});
      // Both conditions are needed: a tool_use stop without any call would otherwise send a user
      // turn with no results. Any other stop reason, such as reaching max_tokens, returns the text
      // received so far.
      if (string_or_empty(member(reply, "stop_reason")) != "tool_use" || calls.empty()) {
        std::string answer;
        for (std::size_t i = 0; i < texts.size(); ++i) answer += (i ? "\n" : "") + texts[i];
        result.content = std::move(answer);
        return result;
      }
    } else {
      auto parsed = read_sse_stream(*stream, "OpenAI-compatible agent");
      if (!parsed) return std::unexpected(parsed.error());
      reply = std::move(*parsed);
      const nlohmann::json& first = first_choice(reply);
      const auto& message = member(first, "message");
      // Has to come before the tool messages appended below, which refer to the call ids in it.
      // The reference points into reply, not into conversation, so it remains valid after the
      // array grows.
      conversation.push_back(message);
      const auto& list = member(message, "tool_calls");
      if (string_or_empty(member(first, "finish_reason")) != "tool_calls" || !list.is_array()) {
        result.content = content_text(member(message, "content")).value_or("");
        return result;
      }
      calls = parse_tool_calls_json(list);
    }

    ToolBatch batch;
    // The callback holds its own copies of the tool box pointer and the environment, so the calls
    // do not depend on references to this function's locals.
    push_tool_call_futures(
        batch, calls,
        [tools, environment](const std::string& name, const nlohmann::json& arguments,
                             std::stop_token stop) {
          return run_tool(*tools, name, arguments, environment, stop);
        });
    // Waits for the whole batch before the next request. The loop below pairs results[i] with
    // calls[i], so it relies on one result per call, in the order of the calls.
    const auto results = batch.await_all();
    nlohmann::json blocks = nlohmann::json::array();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      result.tool_executions.push_back({calls[i].name, calls[i].arguments, results[i]});
      if (claude) {
        blocks.push_back(
            {{"type", "tool_result"}, {"tool_use_id", calls[i].id}, {"content", results[i]}});
      } else {
        conversation.push_back(
            {{"role", "tool"}, {"tool_call_id", calls[i].id}, {"content", results[i]}});
      }
    }
    // Anthropic expects all results of a round in a single user message, so they are collected
    // first; the OpenAI form gets one "tool" message per call, already appended in the loop.
    if (claude) conversation.push_back({{"role", "user"}, {"content", std::move(blocks)}});
  }
}

}  // namespace nusk::chat
