// POST /api/agent/chat: one overlay agent conversation about the page the user looks at. The
// token is copied under its lock and the lock released at once, so chats may run side by side.
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "json/writer.hpp"
#include "records/agent.hpp"
#include "server/checks.hpp"
#include "server/routes.hpp"

namespace nusk::server {

namespace {

constexpr const char* RESTRICTED =
    "Agent chat is disabled in restricted privacy mode. Page content and browsing context are "
    "not sent to LLMs in this mode.";

std::string string_or(const nlohmann::json& body, const char* key, std::string fallback) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

}  // namespace

Response handle_agent_chat(const ServerState& state, const Request& request) {
  // The body is parsed before the token is looked at, so malformed JSON gets its 400 even when the
  // request carries no token.
  auto body = read_json_value(request.body);
  if (!body) return std::move(body.error());
  const auto token = copy_token(*state.token);
  if (!token) return text_answer(500, TOKEN_LOCK_ERROR);
  if (!check_auth(request, *token)) return text_answer(401, INVALID_TOKEN);
  const auto config = load_config();
  if (!config) return text_answer(500, config.error());
  // This stands before the body's fields are read, so in restricted mode nothing of the page
  // reaches state.chat, and a request without a prompt gets 403 rather than 400.
  if (is_restricted(*config)) return text_answer(403, RESTRICTED);
  // The order matters: operator[] throws on a JSON value such as an array when given a text key,
  // and on an object it would insert a missing key as null.
  if (!body->is_object() || !body->contains("prompt") || !(*body)["prompt"].is_string()) {
    return text_answer(400, "Missing 'prompt' field");
  }

  OverlayChatRequest chat;
  chat.prompt = (*body)["prompt"].get<std::string>();
  chat.url = string_or(*body, "url", "unknown");
  chat.page_title = string_or(*body, "page_title", "");
  chat.page_content = string_or(*body, "page_content", "");
  // Only a JSON true counts; 1, "true" and an absent key all give false.
  const auto selection = body->find("has_selection");
  chat.has_selection =
      selection != body->end() && selection->is_boolean() && selection->get<bool>();

  // The hook may be unset, so it is tested before the call; a bad body has already had its 400 by
  // then.
  if (!state.chat) return text_answer(503, "Agent chat is not available");
  const auto result = state.chat(chat, state.db);
  if (!result) return text_answer(500, result.error());

  nlohmann::json tools = nlohmann::json::array();
  for (const auto& execution : result->tool_executions) {
    tools.push_back(tool_execution_to_value(execution));
  }
  const nlohmann::json answer = {{"content", result->content},
                                 {"iterations", result->iterations},
                                 {"status", "ok"},
                                 {"tool_executions", std::move(tools)}};
  return json_answer(json::dump(answer));
}

}  // namespace nusk::server
