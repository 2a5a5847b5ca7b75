// One model turn of a curator run in either dialect: the request, its status, the retries of
// the OpenAI-compatible dialect and the reading of the reply.
#include <spdlog/spdlog.h>

#include "chat/content.hpp"
#include "chat/json_access.hpp"
#include "chat/provider.hpp"
#include "chat/stream.hpp"
#include "common/logging.hpp"
#include "digest/clock.hpp"
#include "digest/curator.hpp"
#include "http/client.hpp"
#include "http/status.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "records/events.hpp"
#include "records/tool_calls.hpp"

namespace nusk::digest {
namespace {

using Json = nlohmann::json;

// Caps how much of a provider's error body ends up in the error text.
constexpr std::size_t ERROR_BODY_BYTES = 500;
constexpr std::size_t CONTENT_PREVIEW_BYTES = 120;
// Counted per turn and shared by connection failures and rate limits. The notices spell the limit
// out as "/3", so the two must change together.
constexpr std::uint32_t MAX_RETRIES = 3;

// The openrouter flag matters only in the OpenAI-compatible dialect; with the Anthropic dialect it
// is not looked at.
chat::ProviderKind kind_of(const CuratorProvider& provider) {
  if (provider.dialect == CuratorDialect::Anthropic) return chat::ProviderKind::Anthropic;
  return provider.openrouter ? chat::ProviderKind::OpenRouter : chat::ProviderKind::OpenAi;
}

// "Request failed: " with the client's error, each cause beneath it after " — caused by: ", and
// the kind of failure.
std::string request_failed(const http::Failure& failure) {
  // A refused connection ends up as "Request failed: ", the client's text, " — caused by:
  // Connection refused" and " [CONNECTION]". Causes keep their order, and if both tags apply the
  // timeout comes first.
  std::string error = "Request failed: " + failure.text;
  for (const auto& cause : failure.causes) error += " \u2014 caused by: " + cause;
  if (failure.timeout) error += " [TIMEOUT]";
  if (failure.connection) error += " [CONNECTION]";
  return error;
}

// Sends the text in the tool name's place of a "tool_call" event, without arguments, so a retry
// reaches the listener by the same route as a tool call.
void notice(const CuratorEnv& env, const std::string& text, std::uint32_t iteration) {
  if (!env.emit) return;
  chat::emit_tool_progress(env.emit, "suggest-progress",
                           AgentToolProgress{"tool_call", text, std::nullopt, iteration});
}

// Reads the error body from the stream, so the stream cannot be used for a reply afterwards.
std::string refused(const CuratorProvider& provider, http::Stream& stream) {
  return chat::status_error("API error", stream.head().status, chat::error_body(stream),
                            ERROR_BODY_BYTES, provider.api_key);
}

}  // namespace

// Sends one request and makes no second attempt: a transport failure, a refusal or an unreadable
// reply each end the turn with an error. The system prompt travels in its own field here, not as
// the first message.
std::expected<CuratorTurn, std::string> send_curator_anthropic_turn(const CuratorEnv& env,
                                                                    const CuratorProvider& provider,
                                                                    const std::string& system,
                                                                    const Json& messages,
                                                                    const Json& tools) {
  Json body = {{"model", provider.model},
               {"max_tokens", 4096},
               {"system", system},
               {"messages", messages},
               {"tools", tools}};
  auto request = chat::provider_post(kind_of(provider), provider.url, provider.api_key,
                                     json::dump(body), false, env.chat->max_reply_bytes);
  auto stream = env.chat->http().open(request);
  if (!stream) return std::unexpected("Request failed: " + stream.error());
  // The status is checked before the body is read, so an error page is reported as a refusal and
  // not as a parse error.
  if (!http::is_success(stream->head().status)) return std::unexpected(refused(provider, *stream));
  auto text = stream->read_all();
  if (!text) return std::unexpected("Parse error: " + text.error());
  auto reply = json::parse(*text);
  if (!reply) return std::unexpected("Parse error: " + reply.error());

  CuratorTurn turn;
  turn.stop_reason = chat::string_or_empty(chat::member(*reply, "stop_reason"));
  for (const auto& block : chat::array_or_empty(chat::member(*reply, "content"))) {
    // Every block is kept as received, whatever its type, because the loop sends the whole list
    // back as the assistant's message. Text and calls are only extracted from it.
    turn.blocks.push_back(block);
    const std::string type = chat::string_or_empty(chat::member(block, "type"));
    if (type == "text") {
      // Text blocks are joined without a separator: "Look" and "ing." give "Looking."
      turn.text += chat::string_or_empty(chat::member(block, "text"));
    } else if (type == "tool_use") {
      turn.calls.push_back({chat::string_or_empty(chat::member(block, "id")),
                            chat::string_or_empty(chat::member(block, "name")),
                            chat::member(block, "input")});
    }
  }
  return turn;
}

// Opens the same request until it gets a reply that is neither a retryable failure nor a rate
// limit, or until the retries are used up. A turn therefore sends at most four requests and sleeps
// at most 5 + 10 + 15 = 30 seconds. The pause between turns is not made here.
std::expected<CuratorTurn, std::string> send_curator_openai_turn(
    const CuratorEnv& env, const CuratorProvider& provider, const Json& messages, const Json& tools,
    std::uint32_t iteration, bool restricted) {
  Json body = {
      {"model", provider.model}, {"messages", messages}, {"tools", tools}, {"stream", false}};
  // Iterations count from 1. Forcing the listing tool on the first one makes the model start from
  // the conversations that exist.
  if (iteration == 1) {
    body["tool_choice"] = {{"type", "function"}, {"function", {{"name", "list_conversations"}}}};
  } else {
    body["tool_choice"] = "auto";
  }
  chat::privacy_routing_prefs(body, restricted);
  // Built once, outside the loop, so each retry sends the identical body.
  const auto request = chat::provider_post(kind_of(provider), provider.url, provider.api_key,
                                           json::dump(body), false, env.chat->max_reply_bytes);
  std::uint32_t retries = 0;
  for (;;) {
    auto stream = env.chat->http().open_traced(request);
    if (!stream) {
      const http::Failure& failure = stream.error();
      // Only failures marked as transmitted are retried; others return at once, even when retries
      // are left.
      if (failure.transmitted && retries < MAX_RETRIES) {
        ++retries;
        // The count is raised first, so the waits are 5, 10 and 15 seconds and the notice starts
        // at 1/3.
        const auto wait = 5 * retries;
        notice(env,
               "Connection error, retry " + std::to_string(retries) + "/3 in " +
                   std::to_string(wait) + "s...",
               iteration);
        env.clock->sleep(std::chrono::seconds(wait));
        continue;
      }
      return std::unexpected(request_failed(failure));
    }
    const long status = stream->head().status;
    // Once the retries are spent, a further 429 falls through to the success check below and
    // becomes an "API error" like any other refused status.
    if (status == 429 && retries < MAX_RETRIES) {
      ++retries;
      const auto wait = 5 * retries;
      notice(env,
             "Rate limited, retry " + std::to_string(retries) + "/3 in " + std::to_string(wait) +
                 "s...",
             iteration);
      env.clock->sleep(std::chrono::seconds(wait));
      continue;
    }
    if (!http::is_success(status)) return std::unexpected(refused(provider, *stream));
    auto reply = chat::read_sse_stream(*stream, "suggest");
    // Retries cover opening the request and its status. A failure while reading the reply ends the
    // turn.
    if (!reply) return std::unexpected(reply.error());

    CuratorTurn turn;
    const Json& choice = chat::first_choice(*reply);
    // The message is kept whole, since the next request must repeat it, with its tool calls,
    // before the tool results.
    turn.message = chat::member(choice, "message");
    turn.stop_reason = chat::string_or_empty(chat::member(choice, "finish_reason"));
    const Json& calls = chat::member(turn.message, "tool_calls");
    // A missing, null or empty list leaves calls empty, which the loop reads as a turn that asks
    // for no tools.
    if (calls.is_array() && !calls.empty()) turn.calls = parse_curator_tool_calls_json(calls);
    const Json& content = chat::member(turn.message, "content");
    logger("nusk_lib::chat")
        ->info("[suggest] iter={} finish_reason={} has_tool_calls={} content_preview={}", iteration,
               turn.stop_reason, calls.is_array() ? calls.size() : 0,
               content.is_string() ? "Some(" +
                                         json::quote(chat::cut_text(content.get<std::string>(),
                                                                    CONTENT_PREVIEW_BYTES)) +
                                         ")"
                                   : std::string("None"));
    return turn;
  }
}

}  // namespace nusk::digest
