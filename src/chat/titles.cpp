/*
 * Asks one of three hosted providers to name a conversation and returns the cleaned answer, or an
 * error text for the caller. Control runs straight down: the config supplies the key, the platform
 * decides the URL and the shape of the body, and the reply is read in the way that provider needs.
 * Each failing step returns at once, so nothing is sent without a configured key and no body is
 * taken for a title before its status is checked. Both ways of reading the reply end in the same
 * cleaning step.
 */
#include "chat/titles.hpp"

#include <nlohmann/json.hpp>

#include "chat/content.hpp"
#include "chat/json_access.hpp"
#include "chat/prompts.hpp"
#include "chat/stream.hpp"
#include "common/utf8.hpp"
#include "config/app_config.hpp"
#include "config/settings.hpp"
#include "http/status.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "records/agent.hpp"

namespace nusk::chat {

// The second trim is needed because removing the quotes can expose more white space: `"  Trip plan
// "` loses its quotes first and its inner padding after, giving `Trip plan`. The views only narrow
// over the caller's text, and the copy is made at the return.
std::string clean_title(std::string_view raw) {
  std::string_view text = trim_unicode_whitespace(raw);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(trim_unicode_whitespace(text));
}

std::expected<std::string, std::string> generate_title(const ChatEnv& env,
                                                       const TitleRequest& request) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  const auto kind = provider_kind(request.platform);
  // Ollama is a known kind but is refused like an unknown name, which lets the conditionals below
  // treat whatever is neither OpenAi nor Anthropic as OpenRouter.
  if (!kind || *kind == ProviderKind::Ollama) {
    return std::unexpected("Unknown platform: " + request.platform);
  }
  const char* name = *kind == ProviderKind::OpenAi      ? "OpenAI"
                     : *kind == ProviderKind::Anthropic ? "Anthropic"
                                                        : "OpenRouter";
  // A reference into config, which therefore has to stay alive while the key is in use.
  const auto& stored = *kind == ProviderKind::OpenAi      ? config->openai_api_key
                       : *kind == ProviderKind::Anthropic ? config->anthropic_api_key
                                                          : config->openrouter_api_key;
  const auto key = configured_key(stored);
  if (!key) return std::unexpected(std::string(name) + " API key not configured");

  nlohmann::json body = {{"model", request.model}};
  std::string url;
  // Anthropic takes the instruction as a top-level field, while the chat completions format takes
  // it as the first message.
  if (*kind == ProviderKind::Anthropic) {
    url = env.endpoints.anthropic + "/v1/messages";
    body["system"] = TITLE_PROMPT;
    body["messages"] = nlohmann::json::array({{{"role", "user"}, {"content", request.message}}});
    body["max_tokens"] = 30;
  } else {
    body["messages"] = nlohmann::json::array({{{"role", "system"}, {"content", TITLE_PROMPT}},
                                              {{"role", "user"}, {"content", request.message}}});
    body["stream"] = false;
    if (*kind == ProviderKind::OpenAi) {
      url = env.endpoints.openai + "/v1/chat/completions";
      body["max_completion_tokens"] = 1000;
    } else {
      url = env.endpoints.openrouter + "/api/v1/chat/completions";
      body["max_tokens"] = 10000;
      privacy_routing_prefs(body, is_restricted(*config));
    }
  }

  auto stream = env.http().open(
      provider_post(*kind, url, *key, json::dump(body), false, env.max_reply_bytes));
  if (!stream) return std::unexpected("Title generation failed: " + stream.error());
  const long status = stream->head().status;
  if (!http::is_success(status)) {
    return std::unexpected(
        status_error(std::string(name) + " API error", status, error_body(*stream), 500, *key));
  }

  nlohmann::json reply;
  std::string raw;
  // OpenRouter's reply goes through the event stream reader although the body asks for no
  // streaming, so it has its own empty check and return.
  if (*kind == ProviderKind::OpenRouter) {
    auto read = read_sse_stream(*stream, "OpenRouter");
    if (!read) return std::unexpected(read.error());
    reply = std::move(*read);
    raw = content_text_or_empty(at_path(reply, {"choices", std::size_t{0}, "message"}));
    if (raw.empty()) {
      return std::unexpected("OpenRouter returned empty title. Response: " + json::dump(reply));
    }
    return clean_title(raw);
  }
  auto text = stream->read_all();
  if (!text) return std::unexpected("Failed to parse response: " + text.error());
  auto parsed = json::parse(*text);
  if (!parsed) return std::unexpected("Failed to parse response: " + parsed.error());
  reply = std::move(*parsed);
  const auto& value = *kind == ProviderKind::OpenAi
                          ? at_path(reply, {"choices", std::size_t{0}, "message", "content"})
                          : at_path(reply, {"content", std::size_t{0}, "text"});
  // The type is tested first because get<std::string>() throws on null or an array; this way such
  // a reply becomes an ordinary error that quotes it.
  if (!value.is_string() || trim_unicode_whitespace(value.get<std::string>()).empty()) {
    return std::unexpected(std::string(name) +
                           " returned empty title. Response: " + json::dump(reply));
  }
  return clean_title(value.get<std::string>());
}

}  // namespace nusk::chat
